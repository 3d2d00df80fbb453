// Gibbs draws of the prior variances from their inverse-gamma full
// conditionals, each as the reciprocal of a gamma variate (shape, scale).
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"

namespace {

// Inverse gamma with the given shape and rate.
inline double DrawInvGamma(double shape, double rate) {
  return 1.0 / Rf_rgamma(shape, 1.0 / rate);
}

// A draw that is not a positive finite number (a rate that is not positive,
// or a gamma variate that under- or overflows) is rejected: the variance
// keeps its value, since a 0, an infinity or a NaN would never leave the
// full conditional again.
inline void SetVariance(double *variance, double draw) {
  if (draw > 0 && std::isfinite(draw)) *variance = draw;
}

}  // namespace

// Spline variance first (if present), then the parametric one.  A variance
// held fixed is not drawn and consumes no random number.
// SmoothnessPenalty divides by 2 SplinePriorvar, so multiplying back by the
// old variance gives half the raw penalty; it must run before the variance
// is overwritten.
void UpdatePostvarCurve(Curve *curve) {
  Curve *C = curve;
  if (C->hasSpline && !C->SplinePriorvarFixed) {
    const double shape = 0.5 * SplinePriorDimension(C) + C->SplineHyper[0];
    const double rate =
        SmoothnessPenalty(C) * C->SplinePenaltyfactor[0] * C->SplinePriorvar[0] +
        C->SplineHyper[1];
    SetVariance(C->SplinePriorvar, DrawInvGamma(shape, rate));
  }
  if (C->hasPar && !C->ParamPriorvarFixed) {
    const double nrm = Dnrm2(C->np, C->ParamPar, 1);
    const double shape = 0.5 * C->np + C->ParamHyper[0];
    SetVariance(C->ParamPriorvar, DrawInvGamma(shape, 0.5 * (nrm * nrm) + C->ParamHyper[1]));
  }
}

void UpdatePostvarRegression(Regression *regression) {
  Regression *R = regression;
  if (R->priorvarFixed) return;
  const double nrm = Dnrm2(R->p, R->coefficients, 1);
  const double shape = 0.5 * R->p + R->hyper[0];
  SetVariance(R->priorvar, DrawInvGamma(shape, 0.5 * (nrm * nrm) + R->hyper[1]));
}
