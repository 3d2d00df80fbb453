// Pieces shared by the Metropolis-Hastings moves and the knot step.
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"
#include "posterior/posterior.h"

// r = exp(L* - L) q, capped at 1; a NaN candidate target or a NaN ratio
// gives r = 0, so numerical trouble rejects whatever the current target
// (with L = -Inf a NaN candidate would otherwise win).  The uniform is drawn
// whenever the test is reached, also when r is 0 or 1, which keeps the
// stream of draws independent of the values.
int AcceptTest(double L, double Lstar, double q) {
  const bool failed = std::isnan(Lstar);
  double r = std::exp(Lstar - L) * q;
  if (r > 1.0) r = 1.0;
  if (failed || std::isnan(r)) r = 0.0;
  const double w = Rf_runif(0.0, 1.0);
  return w < r;
}

// theta, out: k entries (distinct arrays); U: k x k column-major upper
// Cholesky factor of the proposal covariance, so out - theta ~ N(0, tun U'U).
// Draws k standard normals in index order.
void CholeskyProposal(double *out, const double *theta, double tun,
                      const double *U, int k) {
  Scratch z(k);
  for (int i = 0; i < k; i++) z[i] = Rf_rnorm(0.0, 1.0);
  Dgemv('T', k, k, std::sqrt(tun), U, k, z.data(), 1, 0.0, out, 1);
  Daxpy(k, 1.0, theta, 1, out, 1);
}

// theta: nj coefficients.  Values below the soft bound cost their squared
// distance to it; a value above the cap makes the target -Inf.
double SplineGuard(const double *theta, int nj, double bound) {
  double g = 0.0;
  for (int i = 0; i < nj; i++) {
    if (theta[i] < bound) g -= (theta[i] - bound) * (theta[i] - bound);
    if (theta[i] > kSplineCoefficientCap) g -= INFINITY;
  }
  return g;
}

// L_H: the spline component's own SplineY and SplineYcum, or the mixture's
// Y and Ycum with "mixed.target"; censored observations enter only through
// the cumulative sum.
double SplineTargetHazard(Curve *hazard, Regression *regression) {
  Curve *h = hazard;
  const bool mixed = h->MixedTarget && h->hasPar;
  const double events = EventLogSum(regression, mixed ? h->Y : h->SplineY);
  const double cum = ObservationDot(regression, regression->frailelp,
                                    mixed ? h->Ycum : h->SplineYcum);
  return events - cum - SmoothnessPenalty(h) * h->SplinePenaltyfactor[0] +
         SplineGuard(h->SplinePar, h->nj, h->SplineMin[0]);
}

// L_F: the spline density at every cluster's frailty (the mixture's with
// "mixed.target"), the penalty, the guard and, under "spline.surface", the
// surface factor (adding 0 leaves every double of the plain target).
double SplineTargetFrailty(Curve *frailty) {
  Curve *f = frailty;
  const double *y = f->MixedTarget && f->hasPar ? f->Y : f->SplineY;
  return FrailtyDensityLogSum(f, y) -
         SmoothnessPenalty(f) * f->SplinePenaltyfactor[0] +
         FrailtySplineGuard(f) + SplineSurfaceLogJacobian(f);
}

// Under "spline.surface" the soft bound stays only where nothing else
// keeps a coefficient from drifting to -Inf: no penalty in force, or a
// penalty in exp(theta) ("2deriv", "log2deriv"), which stays bounded as a
// weight vanishes.  The sum of squares and "2diff" make the prior proper on
// the surface, and the bound would cut it (at -100 it removed 4 % of the
// default prior's draws).
double FrailtySplineGuard(const Curve *f) {
  if (!f->SplineSurface) return SplineGuard(f->SplinePar, f->nj, f->SplineMin[0]);
  const bool proper = f->SplinePenaltyfactor[0] > 0.0 &&
                      (f->SplinePenalty == 0 || f->SplinePenalty == 1);
  double g = 0.0;
  for (int i = 0; i < f->nj; i++) {
    const double t = f->SplinePar[i];
    if (!proper && t < f->SplineMin[0]) g -= (t - f->SplineMin[0]) * (t - f->SplineMin[0]);
    if (t > kSurfaceCoefficientCap) g -= INFINITY;
  }
  return g;
}

