// Log of the joint density of the data and every parameter at the current
// state, up to constants; recorded with each iteration, used by no move.
#include "posterior/posterior.h"

#include "curve/curve.h"
#include "host/services.h"

namespace {

// Normal(0, v) prior on k values with squared norm ss, and an inverse-gamma
// (shape a, rate b) prior on v unless v is held fixed (then v is a constant
// of the model and has no prior of its own).
double NormalInvGammaLogPrior(double k, double ss, double v, const double *ab,
                              int fixed) {
  const double logv = std::log(v);
  const double normal = -(0.5 * k) * logv - ss / (2.0 * v);
  if (fixed) return normal;
  return normal - (ab[0] + 1.0) * logv - ab[1] / v;
}

double SplineLogPrior(Curve *c) {
  const double v = c->SplinePriorvar[0];
  const double logv = std::log(v);
  const double smooth = -(0.5 * SplinePriorDimension(c)) * logv -
                        c->SplinePenaltyfactor[0] * SmoothnessPenalty(c) +
                        SplineSurfaceLogJacobian(c);
  if (c->SplinePriorvarFixed) return smooth;
  return smooth - (c->SplineHyper[0] + 1.0) * logv - c->SplineHyper[1] / v;
}

double ParamLogPrior(Curve *c) {
  const double nrm = Dnrm2(c->np, c->ParamPar, 1);
  return NormalInvGammaLogPrior(c->np, nrm * nrm, c->ParamPriorvar[0],
                                c->ParamHyper, c->ParamPriorvarFixed);
}

// Beta kernel of the mixing weight, without its normalising constant.
// Every prior term of one curve, in the order spline, parametric, weight,
// knots; the caller adds each group for the hazard before the frailty.
double CurvePriorTerm(Curve *c, int term) {
  switch (term) {
    case 0:
      return c->hasSpline ? SplineLogPrior(c) : 0.0;
    case 1:
      return c->hasPar ? ParamLogPrior(c) : 0.0;
    case 2:
      return (c->hasSpline && c->hasPar) ? WeightLogKernel(c) : 0.0;
    default:
      return (c->hasSpline && c->SplineAdaptive)
                 ? KnotConfigurationLogPrior(c)
                 : 0.0;
  }
}

}  // namespace

// log w first, then log(1 - w); the products are added.
double WeightLogKernel(Curve *curve) {
  const double w = curve->Weight[0];
  const double lw = std::log(w);
  const double l1w = std::log(1.0 - w);
  return (curve->WeightHyper[0] - 1.0) * lw + (curve->WeightHyper[1] - 1.0) * l1w;
}

// Survival part: sum over events of log(u h0(t) exp(lp)) minus the sum over
// all observations of u exp(lp) H0(t); then the frailty density at each
// cluster's frailty; then the priors; with "sum.prior", less the log density
// of the frailties' sum.  Reads the stored curves only.
double SurvivalLogLik(const Curve *hazard, const Regression *regression) {
  return SurvivalLogLikCum(hazard, regression,
                           ObservationDot(regression, regression->frailelp, hazard->Ycum));
}

double SurvivalLogLikCum(const Curve *hazard, const Regression *regression,
                         double cum) {
  const Regression *r = regression;
  double out = FrailtyEventLogSum(r);
  out += EventLogSum(r, hazard->Y);
  out += EventDot(r, r->lp);
  out -= cum;
  return out;
}

double LikelihoodFull(Curve *hazard, Curve *frailty, Regression *regression) {
  return LikelihoodFullStrata(hazard, hazard, 1, frailty, regression);
}

// Each prior group adds the strata's terms in stratum order before the
// frailty curve's: with one stratum the additions of LikelihoodFull.
double LikelihoodFullStrata(Curve *merged, Curve *curves, int S, Curve *frailty,
                            Regression *regression) {
  Regression *r = regression;
  double out = SurvivalLogLik(merged, r);
  out += FrailtyDensityLogSum(frailty, frailty->Y);
  const double nrm = Dnrm2(r->p, r->coefficients, 1);
  out += NormalInvGammaLogPrior(r->p, nrm * nrm, r->priorvar[0], r->hyper,
                                r->priorvarFixed);
  for (int term = 0; term < 4; term++) {
    for (int s = 0; s < S; s++) out += CurvePriorTerm(curves + s, term);
    out += CurvePriorTerm(frailty, term);
  }
  return FrailtySumPriorTarget(frailty, out);
}

// One term of LikelihoodFull at the stored state, for the check that a
// chain can start (the terms add up to LikelihoodFull, up to the order of
// the additions): 0 the survival part, 1 the frailty density at the
// frailties, 2 the coefficients' prior, then for the hazard (odd) and the
// frailty curve (even) in turn: 3-4 the spline prior, 5-6 the parametric
// prior, 7-8 the weight's beta kernel, 9-10 the knot configuration's prior;
// 11 minus the log density of the frailties' sum ("sum.prior").
double LikelihoodTerm(Curve *hazard, Curve *frailty, Regression *regression,
                      int term) {
  Regression *r = regression;
  if (term == 0) return SurvivalLogLik(hazard, r);
  if (term == 1) return FrailtyDensityLogSum(frailty, frailty->Y);
  if (term == 2) {
    const double nrm = Dnrm2(r->p, r->coefficients, 1);
    return NormalInvGammaLogPrior(r->p, nrm * nrm, r->priorvar[0], r->hyper,
                                  r->priorvarFixed);
  }
  if (term <= 10) return CurvePriorTerm(term % 2 ? hazard : frailty, (term - 3) / 2);
  return FrailtySumPriorTarget(frailty, 0.0);
}
