// Random-walk update of a curve's mixing weight, with a beta proposal
// centred on the current weight.
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

typedef double (*WeightTarget)(Curve *, Curve *, Regression *);

// Parameters of the beta law with mean x and variance tau; proper only
// when tau < x (1 - x), NaN draws follow otherwise.
inline double BetaShapeA(double x, double tau) {
  return x * (x * (1.0 - x) / tau - 1.0);
}
inline double BetaShapeB(double x, double tau) {
  return BetaShapeA(x, tau) * (1.0 - x) / x;
}

}  // namespace

// The terms of the log posterior that depend on the mixed hazard: events
// through Y, everyone through frailelp * Ycum.
double LikelihoodWeightHazard(Curve *hazard, Curve *frailty,
                              Regression *regression) {
  (void)frailty;
  Curve *H = hazard;
  const double A = EventLogSum(regression, H->Y);
  const double D = ObservationDot(regression, regression->frailelp, H->Ycum);
  return WeightLogKernel(H) + (A - D);
}

// The mixed frailty density at every cluster's frailty.
double LikelihoodWeightFrailty(Curve *hazard, Curve *frailty,
                               Regression *regression) {
  (void)hazard;
  (void)regression;
  const double A = FrailtyDensityLogSum(frailty, frailty->Y);
  return FrailtySumPriorTarget(frailty, WeightLogKernel(frailty) + A);
}

namespace {

// The proposal's centre: the weight clamped to [0.01, 0.99] (NaN counts
// as below).
double ProposalCentre(double w) {
  if (!(w > 0.01)) return 0.01;
  return w >= 0.99 ? 0.99 : w;
}

// The beta proposal's ratio q(w | w*) / q(w* | w) about the centre b of w.
double ProposalRatio(double b, double wstar, double tau) {
  return Rf_dbeta(b, BetaShapeA(wstar, tau), BetaShapeB(wstar, tau), 0) /
         Rf_dbeta(wstar, BetaShapeA(b, tau), BetaShapeB(b, tau), 0);
}

// curve is hazard or frailty.  The proposal is centred on the weight
// clamped to [0.01, 0.99], while the current target uses the weight itself
// and a rejection restores it unclamped.  Draws one beta variate and,
// unless it is NaN, the acceptance uniform.  Under "weight.logit.sd" it
// steps logit(w) by a normal of that sd instead, symmetric on the logit
// scale, so that the ratio holds the Jacobian w* (1 - w*) / (w (1 - w));
// one normal and, unless w* rounds to 0 or 1, the acceptance uniform.
// Changing the weight only re-mixes the stored components.  *Lcur is the
// current state's target when known (not NaN), else made here; on return
// it is the new current state's, or NaN when not known.  *mixed says
// whether the stored mixture came from re-mixing every point (as a
// proposal leaves it) rather than point by point, whose doubles may differ
// in the last place: a rejection keeps the target only then.  Returns 1
// when accepted.
int WeightProposal(Curve *C, Curve *hazard, Curve *frailty, Regression *regression,
                   double *Lcur, bool *mixed) {
  const WeightTarget target =
      C->isHazard ? LikelihoodWeightHazard : LikelihoodWeightFrailty;
  const double w = C->Weight[0];
  double wstar, q;
  if (C->WeightLogitSd != nullptr) {
    const double z = std::log(w / (1.0 - w)) + Rf_rnorm(0.0, C->WeightLogitSd[0]);
    wstar = 1.0 / (1.0 + std::exp(-z));
    if (!(wstar > 0.0 && wstar < 1.0)) return 0;
    q = wstar * (1.0 - wstar) / (w * (1.0 - w));
  } else {
    const double b = ProposalCentre(w);
    const double tau = C->WeightTun[0];
    wstar = Rf_rbeta(BetaShapeA(b, tau), BetaShapeB(b, tau));
    if (std::isnan(wstar)) return 0;
    q = ProposalRatio(b, wstar, tau);
  }
  if (std::isnan(*Lcur)) *Lcur = target(hazard, frailty, regression);
  const double L = *Lcur;
  C->Weight[0] = wstar;
  ReweightCurve(C, -1);
  const double Lstar = target(hazard, frailty, regression);
  const int accepted = AcceptTest(L, Lstar, q);
  if (!accepted) {
    C->Weight[0] = w;
    ReweightCurve(C, -1);
    if (!*mixed) *Lcur = NAN;
  } else {
    *Lcur = Lstar;
  }
  *mixed = true;
  return accepted;
}

// The same proposal of a mixture frailty's weight with every frailty moved
// by the grid quantile map from the mixture at w to the mixture at w*
// (quantilemap.cpp), the parts themselves unchanged: the ratio holds the
// mixture at the moved frailties, the map's Jacobian and the likelihood's
// change there (d and S the ClusterSums).  Draws the beta variate and,
// unless it is NaN or the map is not made (a CDF that does not increase
// strictly, a frailty off its range), the acceptance uniform.
int MappedWeightProposal(Curve *F, Regression *R, const double *d, const double *S) {
  const double w = F->Weight[0];
  const double b = ProposalCentre(w);
  const double tau = F->WeightTun[0];
  const double wstar = Rf_rbeta(BetaShapeA(b, tau), BetaShapeB(b, tau));
  if (std::isnan(wstar)) return 0;
  const FrailtyGrid grid = CurveFrailtyGrid(F);
  ParamGridPart part;
  MakeParamGridPart(&grid, F, &part);
  GridCurve from, to;
  const double *E = F->SplineEPar, Esum = F->SplineEParSum;
  if (!MixtureGridCdf(&grid, E, Esum, w, &part, &from) ||
      !MixtureGridCdf(&grid, E, Esum, wstar, &part, &to))
    return 0;
  const double L = LikelihoodWeightFrailty(nullptr, F, R);
  F->Weight[0] = wstar;
  double Lstar = WeightLogKernel(F);
  MappedFrailties frailties;
  if (!frailties.Move(F, &grid, &from, &to, d, S, &Lstar) ||
      !AcceptTest(L, Lstar, ProposalRatio(b, wstar, tau))) {
    F->Weight[0] = w;
    return 0;
  }
  frailties.Install(F, R);
  return 1;
}

}  // namespace

// A frailty curve makes WeightReps proposals (the weight of a mixture
// density whose two parts are alike is all but free, and the proposal's
// variance is capped), a hazard curve, or a curve whose count is unset (0),
// one.
void MH_Weight(Curve *curve, Curve *hazard, Curve *frailty,
               Regression *regression) {
  Curve *C = curve;
  if (!C->hasSpline || !C->hasPar) return;
  const int reps = C->isHazard || C->WeightReps < 1 ? 1 : C->WeightReps;
  // The first WeightMapped proposals of a frailty mixture move the
  // frailties with the weight.
  const int mapped = C->isHazard ? 0 : C->WeightMapped;
  Scratch d(mapped > 0 ? regression->m : 0), S(mapped > 0 ? regression->m : 0);
  if (mapped > 0) ClusterSums(hazard, regression, d.data(), S.data());
  int accepted = 0;
  // The held proposals' current target, kept from one to the next: the
  // mapped ones come first and move the frailties.
  double Lcur = NAN;
  bool mixed = false;
  for (int r = 0; r < reps; r++)
    accepted += r < mapped ? MappedWeightProposal(C, regression, d.data(), S.data())
                           : WeightProposal(C, hazard, frailty, regression, &Lcur, &mixed);
  C->WeightAccept[0] = reps == 1 ? accepted : static_cast<double>(accepted) / reps;
}
