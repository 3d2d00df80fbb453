// The parametric component of a curve.  ParamPar holds the parameters on
// the log scale: hazard curve, exponential lambda = exp(p0) or Weibull
// lambda = exp(p0), alpha = exp(p1); frailty curve, lognormal or gamma
// density with mean 1 and variance exp(p0) (for the lognormal, log u is
// normal with mean -sigma2 / 2 and variance sigma2).
#include "curve/curve.h"
#include "host/services.h"

namespace {

const double kTwoPi = 6.283185307179586;

// Value (cum = 0) or integral from 0 to x (cum != 0).
double HazardParamAtOnePoint(const Curve *curve, double x, int cum) {
  const double *p = curve->ParamPar;
  if (curve->ParamDist == 1) {
    const double lambda = std::exp(p[0]);
    return cum ? lambda * x : lambda;
  }
  if (curve->ParamDist == 2) {
    const double lambda = std::exp(p[0]);
    const double alpha = std::exp(p[1]);
    const double h = (lambda * alpha) * std::pow(x, alpha - 1.0);
    const double H = std::pow(x, alpha) * lambda;
    return cum ? H : h;
  }
  HostPrintf("distribution not implemented");
  return 0.0;
}

// The frailty density has no cumulative form here: 0 when cum is set.
double FrailtyParamAtOnePoint(const Curve *curve, double x, int cum) {
  const double p0 = curve->ParamPar[0];
  if (curve->ParamDist == 4) {
    const double shape = std::exp(-p0);
    const double d = Rf_dgamma(x, shape, 1.0 / shape, 0);
    return cum ? 0.0 : d;
  }
  if (curve->ParamDist == 3) {
    const double v = std::exp(p0);
    const double z = std::log(x) + 0.5 * v;
    const double d = std::exp(-(z * z) / (v + v)) / (x * std::sqrt(kTwoPi * v));
    return cum ? 0.0 : d;
  }
  return 0.0;
}

}  // namespace

double EvalParamAtOnePoint(Curve *curve, double x, int cum) {
  if (!curve->hasPar) return 0.0;
  if (curve->isHazard) return HazardParamAtOnePoint(curve, x, cum);
  return FrailtyParamAtOnePoint(curve, x, cum);
}

// ParamY (and on the hazard curve ParamYcum) at point i, or at every point
// when i < 0, then the mixture.
void EvalParametric(Curve *curve, int i) {
  if (!curve->hasPar) return;
  const int from = i >= 0 ? i : 0;
  const int to = i >= 0 ? i + 1 : curve->nx;
  for (int k = from; k < to; k++) {
    curve->ParamY[k] = EvalParamAtOnePoint(curve, curve->X[k], 0);
    if (curve->isHazard)
      curve->ParamYcum[k] = EvalParamAtOnePoint(curve, curve->X[k], 1);
  }
  ReweightCurve(curve, i >= 0 ? i : -1);
}

void UpdateParamPar(Curve *curve, double *newpar) {
  if (!curve->hasPar) return;
  for (int k = 0; k < curve->np; k++) curve->ParamPar[k] = newpar[k];
  EvalParametric(curve, -1);
}
