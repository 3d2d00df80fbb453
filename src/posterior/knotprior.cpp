// Prior on the number of interior knots of an adaptive curve.
#include "posterior/posterior.h"

#include "host/services.h"

// Recursion x * (x - 1)! in double precision, ending at 1 for x <= 1.  Any
// x above 200 gives +Inf, as the recursion would (171! already overflows),
// without descending that deep.
double dfactorial(double x) {
  if (x > 200.0) return INFINITY;
  if (x > 1.0) return x * dfactorial(x - 1.0);
  return 1.0;
}

// Plain probabilities, never logarithms: the full log-likelihood logs the
// value and the knot step forms quotients of values.  "poissonmix" takes its
// second mean from SplineNknotsHyper[1]; "power" is not normalised.
double KnotCountPrior(Curve *curve, double k) {
  const double *h = curve->SplineNknotsHyper;
  switch (curve->SplineNknotsPrior) {
    case 1:
      return Rf_dgeom(k, h[0], 0);
    case 2:
      return 0.5 * (Rf_dpois(k, h[0], 0) + Rf_dpois(k, h[1], 0));
    case 3:
      return HostGammafn(k + h[0]) / dfactorial(k) / HostGammafn(h[0]) *
             std::pow(h[1], h[0]) * std::pow(1.0 - h[1], k);
    case 4:
      return std::pow(k, h[0]);
    default:
      return Rf_dpois(k, h[0], 0);
  }
}

// log(1 / C(Kmax, k)) + log P(k): every choice of k of the Kmax places is
// equally likely.
double KnotConfigurationLogPrior(Curve *curve) {
  const double k = curve->SplineNknots;
  const double kmax = curve->SplineMaxoccknots;
  return std::log(dfactorial(kmax - k) * dfactorial(k) / dfactorial(kmax)) +
         std::log(KnotCountPrior(curve, k));
}
