// The knot birth-death-move step: choice of the proposal, relocation, the
// target of a proposed state and the bookkeeping shared by the proposals.
//
// Invariants relied on and kept (the loader establishes them): 1 <= k <=
// Kmax <= Kc; every candidate lies strictly inside the range; SplineCandocc
// flags exactly the candidates that are interior knots, and the i-th flagged
// one (in index order) is interior knot i.  For penalty codes 1 to 3 the
// penalty matrix is the one of the current knots at leading dimension nj,
// with room for (ord + Kmax)^2 entries.
#include "knots/knots.h"

#include <cmath>

#include "curve/curve.h"
#include "host/services.h"
#include "moves/moves.h"
#include "posterior/posterior.h"
#include "spline/spline.h"

namespace {

int PenaltyFollowsKnots(const Curve *C) {
  return C->SplinePenalty >= 1 && C->SplinePenalty <= 3;
}

double CurveTarget(Curve *C, Regression *R) {
  if (C->isHazard) return SplineTargetHazard(C, R);
  return FrailtySumPriorTarget(C, SplineTargetFrailty(C));
}

// min(1, r), with a NaN r passed on.
double CapOne(double r) { return r > 1 ? 1.0 : r; }

// Scratch of one step, allocated before anything changes.
struct KnotScratch {
  IntScratch O;
  Scratch T, Theta, tw, w, P, B, Bint, Bexp, M2, M2knots;
  KnotStep step;

  KnotScratch(Curve *C, Regression *R) {
    const int ord = C->SplineOrd, k = C->SplineNknots, nj = C->nj;
    const int Kc = C->SplineNcandknots;
    const int nknots = 2 * ord + k;
    O.reserve(k);
    T.assign(C->SplineKnots, C->SplineKnots + nknots);
    Theta.assign(C->SplinePar, C->SplinePar + nj);
    tw.assign(nknots + 1, 0.0);
    w.assign(nj + 1, 0.0);
    if (PenaltyFollowsKnots(C)) {
      P.assign(C->SplinePenaltymatrix,
               C->SplinePenaltymatrix + static_cast<size_t>(nj) * nj);
    }
    if (!C->isHazard) {
      const size_t cells = static_cast<size_t>(C->nx) * nj;
      B.assign(C->SplineBasis, C->SplineBasis + cells);
      Bint.assign(C->SplineBasisint, C->SplineBasisint + nj);
      Bexp.assign(C->SplineBasisexp, C->SplineBasisexp + nj);
      if (C->SplineMom2 != nullptr) {
        M2.assign(C->SplineMom2, C->SplineMom2 + nj);
        M2knots.assign(C->SplineMom2Knots, C->SplineMom2Knots + C->SplineMom2Len);
      }
    }
    Dcopy(nknots, T.data(), 1, tw.data(), 1);
    Dcopy(nj, Theta.data(), 1, w.data(), 1);
    for (int j = ord; j < 2 * ord + Kc; j++)
      if (C->SplineCandocc[j] == 1.0) O.push_back(j);

    step.C = C;
    step.R = R;
    step.ord = ord;
    step.k = k;
    step.nj = nj;
    step.Kc = Kc;
    step.L0 = 0.0;
    step.O = O.data();
    step.T = T.data();
    step.Theta = Theta.data();
    step.tw = tw.data();
    step.w = w.data();
    step.P = P.data();
    step.B = C->isHazard ? nullptr : B.data();
    step.Bint = Bint.data();
    step.Bexp = Bexp.data();
    step.M2 = C->isHazard || C->SplineMom2 == nullptr ? nullptr : M2.data();
    step.M2knots = M2knots.data();
    step.M2len = C->isHazard ? 0 : C->SplineMom2Len;
  }
};

// The frailty curve's entry arrays, copied back.  Every column and
// integral that the proposal's RemakeSplineBasis and the inverse one would
// write is one that a rebuild for the entry knots gives, and those are the
// entry's doubles; the columns and entries beyond the entry's nj keep what
// the proposal left, as after the inverse RemakeSplineBasis.  The moments'
// cache is keyed by its knots, so restoring it leaves what recomputing it
// for the entry knots would.
void RestoreFrailtyBasis(const KnotStep *s) {
  Curve *C = s->C;
  const int nj = s->nj;
  Dcopy(C->nx * nj, s->B, 1, C->SplineBasis, 1);
  Dcopy(nj, s->Bint, 1, C->SplineBasisint, 1);
  Dcopy(nj, s->Bexp, 1, C->SplineBasisexp, 1);
  if (s->M2 != nullptr) {
    Dcopy(nj, s->M2, 1, C->SplineMom2, 1);
    Dcopy(s->M2len, s->M2knots, 1, C->SplineMom2Knots, 1);
    C->SplineMom2Len = s->M2len;
  }
}

int RunProposal(int kind, KnotStep *s) {
  switch (kind) {
    case 'b': return KnotBirth(s);
    case 'd': return KnotDeath(s);
    case 'm': return KnotRelocation(s);
    default: return -1;
  }
}

}  // namespace

void MakeDifferencePenalty(double *P, int nj) {
  static const double d[3] = {1.0, -2.0, 1.0};
  for (size_t e = 0; e < static_cast<size_t>(nj) * nj; e++) P[e] = 0.0;
  for (int i = 0; i + 2 < nj; i++)
    for (int p = 0; p < 3; p++)
      for (int q = 0; q < 3; q++)
        P[(i + p) + static_cast<size_t>(i + q) * nj] += d[p] * d[q];
}

void RebuildPenaltyMatrix(Curve *C) {
  switch (C->SplinePenalty) {
    case 1:
      MakeDifferencePenalty(C->SplinePenaltymatrix, C->nj);
      break;
    case 2:
    case 3:
      MakePenalty2diff(C->SplinePenaltymatrix, C->SplineKnots, C->SplineOrd,
                       C->SplineNknots);
      break;
    default:
      break;
  }
}

void KnotInstall(KnotStep *s, int op, int j) {
  RemakeSplineBasis(s->C, op, j);
  RebuildPenaltyMatrix(s->C);
}

double KnotCandidateTarget(KnotStep *s, int m, int relocation) {
  Curve *C = s->C;
  double *w = s->w;
  if (C->isHazard) {
    if (relocation) {
      EvalSpline(C, -1);
    } else {
      UpdateSplinePar(C, w, -1);
    }
    return CurveTarget(C, s->R);
  }
  // Mean one: sum_j exp(w_j) * SplineBasisexp_j = 0 for the proposed knots;
  // S is that sum without place m.
  const double *be = C->SplineBasisexp;
  double S = -std::exp(w[m]) * be[m];
  for (int j = 0; j < C->nj; j++) S += std::exp(w[j]) * be[j];
  const double v = -S / be[m];
  if (v < 0) return -INFINITY;
  w[m] = std::log(v);
  UpdateSplinePar(C, w, -1);
  return CurveTarget(C, s->R);
}

double KnotSolvedWeight(const Curve *C, const double *par, int m) {
  return std::exp(par[m]) * std::fabs(C->SplineBasisexp[m]);
}

void KnotRestore(KnotStep *s, int op, int j, int relocation) {
  Curve *C = s->C;
  C->SplineNknots = s->k;
  C->nj = s->nj;
  Dcopy(2 * s->ord + s->k, s->T, 1, C->SplineKnots, 1);
  if (s->B != nullptr) {
    RestoreFrailtyBasis(s);
  } else {
    RemakeSplineBasis(C, op, j);
  }
  if (PenaltyFollowsKnots(C)) {
    Dcopy(s->nj * s->nj, s->P, 1, C->SplinePenaltymatrix, 1);
  }
  if (relocation && C->isHazard) {
    EvalSpline(C, -1);
  } else {
    UpdateSplinePar(C, s->Theta, -1);
  }
}

// Draws: the knot, the new candidate among those strictly between the
// neighbours' (its own included), the acceptance uniform unless it drew its
// own.
int KnotRelocation(KnotStep *s) {
  Curve *C = s->C;
  const int ord = s->ord, k = s->k;
  const int i = static_cast<int>(std::floor(Rf_runif(0, k)));
  const int lo = i == 0 ? ord : s->O[i - 1] + 1;
  const int hi = i == k - 1 ? ord + s->Kc - 1 : s->O[i + 1] - 1;
  const int j = static_cast<int>(std::floor(Rf_runif(lo, hi + 1)));
  const double xnew = C->SplineCandknots[j];
  const double xold = s->T[ord + i];
  if (xnew == xold) return -1;

  // The frailty curve's coefficients stay, but the basis of place m moves:
  // q is the ratio of the solved weights (knots.h).
  const int m = ord + i;
  const double entry = C->isHazard ? 0.0 : KnotSolvedWeight(C, s->Theta, m);
  C->SplineKnots[ord + i] = xnew;
  KnotInstall(s, 'm', i);
  const double Lstar = KnotCandidateTarget(s, m, 1);
  const double q =
      C->isHazard ? 1.0 : entry / KnotSolvedWeight(C, C->SplinePar, m);
  if (AcceptTest(s->L0, Lstar, q)) {
    C->SplineCandocc[s->O[i]] = 0.0;
    C->SplineCandocc[j] = 1.0;
    return 1;
  }
  KnotRestore(s, 'm', i, 1);
  return 0;
}

namespace {

// Order 1 has no insertion fraction to draw, so a birth would add a
// dimension from nothing (and read the coefficient before place 0): such a
// curve is left alone.
int KnotStepApplies(const Curve *C) {
  return C->hasSpline && C->SplineOrd >= 2;
}

}  // namespace

int KnotProposal(int kind, Curve *C, Regression *regression) {
  if (!KnotStepApplies(C)) return -1;
  KnotScratch scratch(C, regression);
  scratch.step.L0 = CurveTarget(C, regression);
  return RunProposal(kind, &scratch.step);
}

void MH_BDM(char which, Curve *hazard, Curve *frailty, Regression *regression) {
  if (which != 'h' && which != 'f') return;
  Curve *C = which == 'h' ? hazard : frailty;
  if (!KnotStepApplies(C)) return;
  KnotScratch scratch(C, regression);
  const int k = C->SplineNknots;
  const double P0 = KnotCountPrior(C, k);
  const double Pplus = k < C->SplineMaxoccknots ? KnotCountPrior(C, k + 1) : 0;
  const double Pminus = k >= 2 ? KnotCountPrior(C, k - 1) : 0;
  const double s = C->SplineBdmconst[0];
  const double birth = s * CapOne(Pplus / P0);
  const double death = s * CapOne(Pminus / P0);

  const double u = Rf_runif(0, 1);
  scratch.step.L0 = CurveTarget(C, regression);
  int kind = 0;
  if (u < death) {
    kind = 'd';
  } else if (death < u && u < death + birth) {
    kind = 'b';
  } else if (u > death + birth) {
    kind = 'm';
  }
  RunProposal(kind, &scratch.step);
}
