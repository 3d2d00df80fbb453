// B-spline evaluation by the Cox-de Boor recursion and the design matrix.
#include <cstddef>

#include "spline/spline.h"

// The recursion keeps the offset o: (k, r) is made of (k - 1, r - 1) on
// t[o + r - k] .. t[o + r - 1] and (k - 1, r) on t[o + r - k + 1] .. t[o + r].
// A term on a knot span of zero width contributes nothing, so nothing is
// ever divided by zero.  The first term is evaluated before the second.
double csplineeval(double x, int r, int k, const double *t, int o, int last) {
  const double tR = t[o + r];
  const double tL = t[o + r - 1];
  if (k == 1) {
    if (tL <= x && x < tR) return 1.0;
    if (x == tR && o + r == last) return 1.0;
    return 0.0;
  }
  const double f = t[o + r - k];
  const double c = tL - f;
  double g = 0.0;
  if (c > 0) {
    const double B1 = csplineeval(x, r - 1, k - 1, t, o, last);
    g = B1 * ((x - f) / c);
  }
  const double t2 = t[o + r - k + 1];
  const double d = tR - t2;
  if (d > 0) {
    const double B2 = csplineeval(x, r, k - 1, t, o, last);
    return B2 * ((tR - x) / d) + g;
  }
  return g;
}

// out: nx x nj, column-major, nj = ord + K.
void csplinedesign(double *out, double *x, int *nx, double *t, int *ord,
                   int *K) {
  CheckSplineKnots("csplinedesign", t, *ord, *K);
  CheckSplineCount("csplinedesign", "nx", *nx, 0);
  const int n = *nx;
  const int o = *ord;
  const int nj = o + *K;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < nj; j++)
      out[i + static_cast<std::ptrdiff_t>(j) * n] = csplineeval(x[i], j, o, t, o, nj);
}
