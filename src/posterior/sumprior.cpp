// The density of the sum of the frailties, by which the frailty move's fixed
// sum changes the prior of the frailty distribution's parameters.
//
// The frailty move keeps S = sum_c u_c at its initial value s.  Its target
// is then prod_c f(u_c) restricted to that hyperplane, which equals the
// density of the frailties given their sum times f_S(s), the density of
// their sum at s.  That last factor, about (2 pi m Var u)^(-1/2), acts as an
// extra prior on the parameters of f and grows without bound as the
// frailty variance goes to 0.  A target that subtracts log f_S(s) leaves the
// frailties distributed as f given their sum and the parameters with their
// own prior.
#include "posterior/posterior.h"

#include "host/services.h"

namespace {

const double kTwoPi = 6.283185307179586;

// Variance of the parametric frailty density (mean 1): exp(p0) for the
// gamma; exp(sigma2) - 1 with sigma2 = exp(p0) for the lognormal, whose
// log is normal with variance sigma2; NaN for any other code.
double ParamFrailtyVariance(const Curve *f) {
  const double p0 = f->ParamPar[0];
  if (f->ParamDist == 4) return std::exp(p0);
  if (f->ParamDist == 3) return std::expm1(std::exp(p0));
  return NAN;
}

// Variance of the frailty curve: SplineFvar for the spline (its mean is
// held at 1), and for a mixture of the two mean-one components
// w Var_spline + (1 - w) Var_param.
double FrailtyCurveVariance(const Curve *f) {
  if (f->hasSpline && f->hasPar) {
    const double w = f->Weight[0];
    return w * f->SplineFvar + (1.0 - w) * ParamFrailtyVariance(f);
  }
  return f->hasSpline ? f->SplineFvar : ParamFrailtyVariance(f);
}

}  // namespace

// At s = the current sum of the nx = m frailties (m when they start with
// mean one).  A gamma density with mean 1 and variance theta makes S gamma
// with shape m / theta and scale theta: exact.  A lognormal density alone
// takes the lognormal law with S's mean m and variance m Var u (Fenton and
// Wilkinson's approximation, which keeps much of the sum's skewness):
//   log S ~ N(log m - w / 2, w),  w = log(1 + Var u / m).
// The spline and the mixtures use the normal approximation of S, mean m and
// variance m Var u:
//   log f_S(s) ~ -0.5 log(2 pi m Var u) - (s - m)^2 / (2 m Var u).
// Both become exact as m grows; with few clusters and a skewed density the
// error remains in the parameters' prior.  Measured with ten clusters and
// data that say nothing about the frailties (3 x 10^5 sweeps): a lognormal
// with log sigma2 ~ N(0, 1) gives E[log sigma2] = 0.067 +- 0.03 (0.61 +-
// 0.09 by the normal approximation, -0.63 without the division), 0.024
// with forty clusters; a spline density on a bounded range keeps its prior
// to within the chains' Monte Carlo error.  The frailty move's floor at
// 1e-5 and, with a spline, the knot range cut the frailty law itself, which
// no division by f_S undoes.
double FrailtySumLogDensity(Curve *frailty) {
  const Curve *f = frailty;
  const int m = f->nx;
  double s = 0.0;
  for (int c = 0; c < m; c++) s += f->X[c];
  if (f->hasPar && !f->hasSpline && f->ParamDist == 4) {
    const double theta = ParamFrailtyVariance(f);
    return Rf_dgamma(s, m / theta, theta, 1);
  }
  if (f->hasPar && !f->hasSpline && f->ParamDist == 3) {
    const double w = std::log1p(ParamFrailtyVariance(f) / m);
    return Rf_dlnorm(s, std::log(static_cast<double>(m)) - w / 2, std::sqrt(w), 1);
  }
  const double v = m * FrailtyCurveVariance(f);
  const double d = s - m;
  return -0.5 * std::log(kTwoPi * v) - d * d / (2.0 * v);
}

double FrailtySumPriorTarget(Curve *frailty, double target) {
  if (!frailty->FrailtySumPrior) return target;
  return target - FrailtySumLogDensity(frailty);
}
