// Coordinate-wise update of the frailty spline coefficients, in pairs that
// keep the mean of the frailty density at one.
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

// Everything the whole-vector update of the frailty curve changes: nj
// coefficients and their exponentials, two nx vectors, two scalars.
struct FrailtyCopy {
  Scratch par, epar, y, splineY;
  double eparsum = 0.0, fvar = 0.0;
  FrailtyCopy(const Curve *f)
      : par(f->nj), epar(f->nj), y(f->nx), splineY(f->nx) {}
  void Take(const Curve *f) {
    Dcopy(f->nj, f->SplinePar, 1, par.data(), 1);
    Dcopy(f->nj, f->SplineEPar, 1, epar.data(), 1);
    Dcopy(f->nx, f->Y, 1, y.data(), 1);
    Dcopy(f->nx, f->SplineY, 1, splineY.data(), 1);
    eparsum = f->SplineEParSum;
    fvar = f->SplineFvar;
  }
  void Give(Curve *f) const {
    Dcopy(f->nj, par.data(), 1, f->SplinePar, 1);
    Dcopy(f->nj, epar.data(), 1, f->SplineEPar, 1);
    Dcopy(f->nx, y.data(), 1, f->Y, 1);
    Dcopy(f->nx, splineY.data(), 1, f->SplineY, 1);
    f->SplineEParSum = eparsum;
    f->SplineFvar = fvar;
  }
};

// Partners k satisfy h - 1 <= k <= nj - h - 1 (h = ord / 2), k != j: the
// first and the last basis functions are never adjusted.  Returns whether
// such a k exists; without one the partner draw could never end.
bool HasPartner(int j, int nj, int h) {
  const int lo = h - 1 > 0 ? h - 1 : 0;
  const int hi = nj - h - 1 < nj - 1 ? nj - h - 1 : nj - 1;
  if (hi < lo) return false;
  const int inside = (j >= lo && j <= hi) ? 1 : 0;
  return hi - lo + 1 - inside > 0;
}

// The partner's log weight that puts the density's mean at one again:
// theta_k = log(-sum_{i != k} E_i bexp_i / bexp_k), E the entry weights
// with E_j = exp(c) in place.  Solved from the whole sum rather than from the
// change of coordinate j alone, so that every step re-imposes the constraint
// instead of carrying the rounding of all earlier steps (which the shift to
// SplineFixedind amplifies).  NaN when no positive weight solves it.
double PartnerFromSum(const double *E, const double *bexp, int nj, int j,
                      double c, int k) {
  double S = 0.0;
  for (int i = 0; i < nj; i++) {
    if (i == k) continue;
    S += (i == j ? std::exp(c) : E[i]) * bexp[i];
  }
  return std::log(-S / bexp[k]);
}

}  // namespace

// Per coordinate j: uniform partner draws until k is admissible, one
// normal, and, unless the partner value is NaN, the acceptance uniform.  A
// coordinate without any admissible partner is skipped (nothing drawn, not
// accepted).  The candidate is a random walk centred on coordinate j itself,
// also below the soft bound, so that it is symmetric: the bound acts through
// the guard of the target only.  The partner k carries the mean-one
// constraint; the whole-vector update then shifts the coefficients so that
// SplineFixedind is 0.  SplineAccept = accepted coordinates / nj.
//
// The state lives on the surface {sum_i E_i bexp_i = 0} (E_fixed = 1) with
// the measure that the limit of a mean-one penalty of growing weight gives:
// in coordinates where k is solved, the target density is the posterior over
// E_k |bexp_k|, the derivative of the constraint along theta_k.  The walk in
// theta_j is symmetric in those coordinates, so the proposal ratio is
// E_k / E'_k, both read with the fixed coefficient at 0 (it is 1 when k is
// the fixed coefficient itself; when j is, reading the state with another
// coefficient fixed gives the same ratio).  With "sum.prior" the target is L_F less
// the log density of the frailties' sum.
void MH_SplineFrailty(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)hazard;
  (void)regression;
  Curve *F = frailty;
  if (!F->hasSpline) return;
  const int nj = F->nj;
  const double *bexp = F->SplineBasisexp;
  Scratch theta(nj);
  FrailtyCopy copy(F);
  double L = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
  copy.Take(F);
  const int h = F->SplineOrd / 2;
  int count = 0;
  for (int j = 0; j < nj; j++) {
    if (!HasPartner(j, nj, h)) continue;
    const double *P = copy.par.data();
    const double *E = copy.epar.data();
    Dcopy(nj, P, 1, theta.data(), 1);
    int k;
    do {
      k = static_cast<int>(std::floor(Rf_runif(0.0, nj)));
    } while (k < h - 1 || k == j || k >= nj - h);
    const double c =
        F->SplinePar[j] + Rf_rnorm(0.0, F->SplineCandsd[j]) * F->SplineTun[0];
    theta[j] = c;
    theta[k] = PartnerFromSum(E, bexp, nj, j, c, k);
    if (std::isnan(theta[k])) continue;
    UpdateSplinePar(F, theta.data(), -1);
    const double Lstar = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
    if (AcceptTest(L, Lstar, E[k] / F->SplineEPar[k])) {
      count++;
      L = Lstar;
      copy.Take(F);
    } else {
      copy.Give(F);
    }
  }
  F->SplineAccept[0] = static_cast<double>(count) / nj;
}
