// Block random-walk updates of the parametric components' parameters.
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"
#include "posterior/posterior.h"

double NormalLogPrior(int k, const double *x, double priorvar) {
  const double nrm = Dnrm2(k, x, 1);
  return -(nrm * nrm) / (2.0 * priorvar);
}

namespace {

// A frailty curve's target from the log density sum of its frailties: less
// the normal prior of its parameters, and the frailty sum's density when
// that setting is on.
double FrailtyParamTarget(Curve *c, double logsum) {
  const double nrm = Dnrm2(c->np, c->ParamPar, 1);
  return FrailtySumPriorTarget(c, logsum - nrm * nrm / (2.0 * c->ParamPriorvar[0]));
}

// With the parametric component's values y (and ycum on the hazard) for
// the parameters ParamPar, or with "mixed.target" on a mixture the mixture
// of them with the spline's, mixed as ReweightCurve mixes.  The hazard's
// first sum runs over events only; under "param.finite" values beyond the
// doubles have zero density.
double ParamTarget(Curve *c, const Regression *r, const double *y,
                   const double *ycum) {
  if (c->isHazard) {
    if (HazardParamOutside(c, y, ycum, 1.0)) return -INFINITY;
    const double nrm = Dnrm2(c->np, c->ParamPar, 1);
    const bool mixed = c->MixedTarget && c->hasSpline;
    Scratch my(mixed ? c->nx : 0), mycum(mixed ? c->nx : 0);
    if (mixed) {
      const double w = c->Weight[0];
      for (int i = 0; i < c->nx; i++) {
        my[i] = w * c->SplineY[i] + (1.0 - w) * y[i];
        mycum[i] = w * c->SplineYcum[i] + (1.0 - w) * ycum[i];
      }
      y = my.data();
      ycum = mycum.data();
    }
    return EventLogSum(r, y) -
           ObservationDot(r, r->frailelp, ycum) - nrm * nrm / (2.0 * c->ParamPriorvar[0]);
  }
  if (c->MixedTarget && c->hasSpline) {
    // The mixture at the frailties, mixed as ReweightCurve mixes.
    const double w = c->Weight[0];
    Scratch mixed(c->nx);
    for (int i = 0; i < c->nx; i++) mixed[i] = y[i] * (1.0 - w) + c->SplineY[i] * w;
    return FrailtyParamTarget(c, FrailtyDensityLogSum(c, mixed.data()));
  }
  return FrailtyParamTarget(c, FrailtyDensityLogSum(c, y));
}

// The stored values' target.
double StoredParamTarget(Curve *c, const Regression *r) {
  return ParamTarget(c, r, c->ParamY, c->ParamYcum);
}

// The target of a frailty curve that takes its density by the log kernel
// (ParamKernel), from the kernel's sums at its frailties.
double KernelTarget(Curve *F, const double *sums) {
  return FrailtyParamTarget(F, FrailtyKernelLogSumOf(F, F->nx, sums));
}

// A hazard with ParamTotals: the target from its totals (cum: the
// cumulative term), -Inf outside the doubles under "param.finite".
double TotalsTarget(Curve *c, const Regression *r, double cum) {
  if (ParamTotalsOutside(r, c)) return -INFINITY;
  return ParamTotalsEvents(r, c, r->coefficients) - cum +
         NormalLogPrior(c->np, c->ParamPar, c->ParamPriorvar[0]);
}

// The same draws as MH_Param.  The current state's cumulative term from the
// stored rows (the one the regression move carries, when it carries one for
// c's ParamYcum itself: the same doubles), the candidate's from
// the totals; the candidate's values are evaluated only when it is
// accepted, and a rejection leaves every stored value as it was.
void MH_ParamTotals(Curve *c, Regression *r) {
  const int np = c->np;
  Scratch kept(c->ParamPar, c->ParamPar + np), cand(np);
  const double cum = r->cumYcum == c->ParamYcum ? r->cumCarried
                                                : ObservationDot(r, r->frailelp, c->ParamYcum);
  r->cumYcum = nullptr;
  const double L = TotalsTarget(c, r, cum);
  CholeskyProposal(cand.data(), c->ParamPar, c->ParamTun[0], c->ParamCholcandcov, np);
  Dcopy(np, cand.data(), 1, c->ParamPar, 1);
  const int accepted = AcceptTest(L, TotalsTarget(c, r, ParamTotalsCumulativeRows(r, c)), 1.0);
  if (accepted) {
    EvalParametric(c, -1);
  } else {
    Dcopy(np, kept.data(), 1, c->ParamPar, 1);
  }
  c->ParamAccept[0] = accepted ? 1.0 : 0.0;
}

// The same draws as MH_Param; the candidate's density values are evaluated
// only when it is accepted.
void MH_ParamKernel(Curve *F, const RowPlan *plan) {
  const int np = F->np;
  Scratch kept(F->ParamPar, F->ParamPar + np), cand(np);
  // The frailties stay: the current and the candidate target share the sums.
  double sums[3];
  FrailtyKernelSums(F->X, nullptr, F->nx, plan, sums);
  const double L = KernelTarget(F, sums);
  CholeskyProposal(cand.data(), F->ParamPar, F->ParamTun[0],
                   F->ParamCholcandcov, np);
  Dcopy(np, cand.data(), 1, F->ParamPar, 1);
  const int accepted = AcceptTest(L, KernelTarget(F, sums), 1.0);
  if (accepted) {
    EvalParametric(F, -1);
  } else {
    Dcopy(np, kept.data(), 1, F->ParamPar, 1);
  }
  F->ParamAccept[0] = accepted ? 1.0 : 0.0;
}

// Draws np normals, then the acceptance uniform.  When the stored values
// are those of the parameters (ParamCurrent), the candidate is evaluated
// into scratch and installed only when accepted, with the doubles of
// UpdateParamPar; a rejection keeps the stored values, which are the
// doubles of re-evaluating the kept parameters.  Otherwise the candidate is
// installed and a rejection re-evaluates every point.
void MH_Param(Curve *c, Regression *r) {
  if (!c->hasPar) return;
  if (!c->isHazard && c->ParamKernel) {
    MH_ParamKernel(c, r->rows);
    return;
  }
  if (c->isHazard && r->paramTotals != nullptr) {
    MH_ParamTotals(c, r);
    return;
  }
  const int np = c->np, nx = c->nx;
  Scratch kept(c->ParamPar, c->ParamPar + np), cand(np);
  const double L = StoredParamTarget(c, r);
  CholeskyProposal(cand.data(), c->ParamPar, c->ParamTun[0],
                   c->ParamCholcandcov, np);
  if (!c->ParamCurrent) {
    UpdateParamPar(c, cand.data());
    const int accepted = AcceptTest(L, StoredParamTarget(c, r), 1.0);
    if (!accepted) UpdateParamPar(c, kept.data());
    c->ParamAccept[0] = accepted ? 1.0 : 0.0;
    return;
  }
  Dcopy(np, cand.data(), 1, c->ParamPar, 1);
  RawScratch y(nx), ycum(c->isHazard ? nx : 0);
  EvalParamValues(c, y.data(), ycum.data());
  const int accepted = AcceptTest(L, ParamTarget(c, r, y.data(), ycum.data()), 1.0);
  if (accepted) {
    Dcopy(nx, y.data(), 1, c->ParamY, 1);
    if (c->isHazard) Dcopy(nx, ycum.data(), 1, c->ParamYcum, 1);
    ReweightCurve(c, -1);
  } else {
    // One component: Y is a copy of ParamY already.  Two: re-mixed, as a
    // re-evaluation would, for the whole-vector mixture's doubles.
    Dcopy(np, kept.data(), 1, c->ParamPar, 1);
    if (c->hasSpline) ReweightCurve(c, -1);
  }
  c->ParamAccept[0] = accepted ? 1.0 : 0.0;
}

}  // namespace

void MH_ParamHazard(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)frailty;
  MH_Param(hazard, regression);
}

namespace {

// A frailty mixture's parameter (the log variance of its gamma or lognormal
// part) moved by N(0, ParamMappedSd^2), every frailty moved by the grid
// quantile map from the mixture at the parameter to the mixture at the
// candidate (quantilemap.cpp): the ratio holds the parameter's prior, the
// mixture at the moved frailties, the map's Jacobian and the likelihood's
// change there (d and S the ClusterSums).  Draws one normal and, unless
// the map is not made (a CDF that does not increase strictly, a frailty
// off its range), the acceptance uniform.
int MappedParamProposal(Curve *F, Regression *R, const double *d, const double *S) {
  const double p0 = F->ParamPar[0];
  const double pstar = p0 + Rf_rnorm(0.0, F->ParamMappedSd[0]);
  const FrailtyGrid grid = CurveFrailtyGrid(F);
  // Each CDF from its part before the next part takes the curve's buffer.
  ParamGridPart part;
  GridCurve from, to;
  const double *E = F->SplineEPar, Esum = F->SplineEParSum, w = F->Weight[0];
  MakeParamGridPart(&grid, F, &part);
  if (!MixtureGridCdf(&grid, E, Esum, w, &part, &from)) return 0;
  F->ParamPar[0] = pstar;
  MakeParamGridPart(&grid, F, &part);
  const bool made = MixtureGridCdf(&grid, E, Esum, w, &part, &to) != 0;
  F->ParamPar[0] = p0;
  if (!made) return 0;
  const double L = StoredParamTarget(F, R);
  F->ParamPar[0] = pstar;
  double Lstar = FrailtyParamTarget(F, 0.0);
  MappedFrailties frailties;
  if (!frailties.Move(F, &grid, &from, &to, d, S, &Lstar) || !AcceptTest(L, Lstar, 1.0)) {
    F->ParamPar[0] = p0;
    return 0;
  }
  frailties.Install(F, R);
  return 1;
}

}  // namespace

// A frailty mixture with "param.mapped" then makes that many mapped
// proposals.
void MH_ParamFrailty(Curve *hazard, Curve *frailty, Regression *regression) {
  MH_Param(frailty, regression);
  const int mapped = frailty->ParamMapped;
  if (mapped <= 0) return;
  Scratch d(regression->m), S(regression->m);
  ClusterSums(hazard, regression, d.data(), S.data());
  for (int r = 0; r < mapped; r++) MappedParamProposal(frailty, regression, d.data(), S.data());
}
