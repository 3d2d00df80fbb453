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

// curve is hazard or frailty.  The proposal is centred on the weight
// clamped to [0.01, 0.99] (NaN counts as below), while the current target
// uses the weight itself and a rejection restores it unclamped.  Draws one
// beta variate and, unless it is NaN, the acceptance uniform.  Changing the
// weight only re-mixes the stored components.  Returns 1 when accepted.
int WeightProposal(Curve *C, Curve *hazard, Curve *frailty, Regression *regression) {
  const WeightTarget target =
      C->isHazard ? LikelihoodWeightHazard : LikelihoodWeightFrailty;
  const double w = C->Weight[0];
  double b = w;
  if (!(w > 0.01)) {
    b = 0.01;
  } else if (w >= 0.99) {
    b = 0.99;
  }
  const double tau = C->WeightTun[0];
  const double alpha = BetaShapeA(b, tau), beta = BetaShapeB(b, tau);
  const double wstar = Rf_rbeta(alpha, beta);
  if (std::isnan(wstar)) return 0;
  const double L = target(hazard, frailty, regression);
  C->Weight[0] = wstar;
  ReweightCurve(C, -1);
  const double Lstar = target(hazard, frailty, regression);
  const double q =
      Rf_dbeta(b, BetaShapeA(wstar, tau), BetaShapeB(wstar, tau), 0) /
      Rf_dbeta(wstar, alpha, beta, 0);
  const int accepted = AcceptTest(L, Lstar, q);
  if (!accepted) {
    C->Weight[0] = w;
    ReweightCurve(C, -1);
  }
  return accepted;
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
  int accepted = 0;
  for (int r = 0; r < reps; r++) accepted += WeightProposal(C, hazard, frailty, regression);
  C->WeightAccept[0] = reps == 1 ? accepted : static_cast<double>(accepted) / reps;
}
