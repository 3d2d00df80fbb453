// The abscissa of the frailty spline: the frailty u itself, or under
// "spline.logscale" v = log u, the spline g then being a density in v and
// the frailty density's spline component g(log u) / u.  Every routine that
// places a frailty on the spline's knots, or that needs the moments of u
// under a basis function, asks here.
#include <cmath>

#include "curve/curve.h"
#include "spline/spline.h"

double FrailtySplineAbscissa(const Curve *f, double u) {
  return f->SplineLogScale ? std::log(u) : u;
}

// The frailty that sits at abscissa v.
double FrailtyAtAbscissa(const Curve *f, double v) {
  return f->SplineLogScale ? std::exp(v) : v;
}

void FrailtySplineRange(const Curve *f, double *lo, double *hi) {
  const double *t = f->SplineKnots;
  *lo = FrailtyAtAbscissa(f, t[0]);
  *hi = FrailtyAtAbscissa(f, t[f->SplineOrd + f->nj - 1]);
}

// Normalised basis function j as a density of u at u: B_j(u) / I_j, or
// B_j(log u) / (I_j u) (0 for u <= 0).
double FrailtyBasisValue(const Curve *f, double u, int j) {
  if (f->SplineLogScale && !(u > 0)) return 0.0;
  const double v = FrailtySplineAbscissa(f, u);
  return FrailtyBasisFromValue(f, u, SupportedSplineEval(v, j, f->SplineOrd, f->SplineKnots, f->nj), j);
}

double FrailtyBasisFromValue(const Curve *f, double u, double b, int j) {
  if (!f->SplineLogScale) return b / f->SplineBasisint[j];
  if (!(u > 0)) return 0.0;
  return b / f->SplineBasisint[j] / u;
}

void FrailtyBasisMoments(const Curve *f, double *out, int n) {
  if (f->SplineLogScale)
    EvalExpEinte(out, f->SplineKnots, f->SplineOrd, f->SplineNknots, n);
  else
    EvalEinte(out, f->SplineKnots, f->SplineOrd, f->SplineNknots, n);
}
