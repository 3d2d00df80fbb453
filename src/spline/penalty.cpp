// Integrals of products of B-splines and of their derivatives, and the
// matrix of integrated products of second derivatives.
//
// Both recursions lower the order of one function at a time by the
// Cox-de Boor recursion until both are indicators of the same knot
// interval, where the integral of x^n is exact.  Every entry is therefore an
// exact piecewise-polynomial integral.  The cost is exponential in the
// orders (up to four calls a level), which is acceptable because R builds
// a penalty matrix once per knot configuration.
//
// The convolution works with powers of x, so its terms cancel: about 1e-10
// relative error for x^n B_i B_j with ord 4 on [0, 1], 1e-7 with ord 5 on
// [1, 4].  The second-derivative matrix reaches the convolution only at
// order ord - 2 and keeps about 1e-12 relative to its largest entry.
#include <cmath>
#include <cstddef>
#include <utility>

#include "spline/spline.h"

namespace {

// (k1, r1) on t[o + r1 - k1] .. t[o + r1] and (k2, r2) likewise share an
// open interval only if each one's first knot index lies below the other's
// last.  Knot indices, not values: a zero-width overlap is caught later by
// the zero-width tests.
bool SupportsOverlap(int k1, int r1, int k2, int r2) {
  return (r2 - k2) < r1 && (r1 - k1) < r2;
}

// The Cox-de Boor split of (k, r): B = ((x - L)/d1) B(k - 1, r - 1) +
// ((R - x)/d2) B(k - 1, r), a part with d1 or d2 not above 0 absent.
struct Split {
  double L, R, d1, d2;
};

Split SplitSpline(int k, int r, const double *t, int o) {
  Split s;
  s.L = t[o + r - k];
  s.R = t[o + r];
  s.d1 = t[o + r - 1] - s.L;
  s.d2 = s.R - t[o + r - k + 1];
  return s;
}

}  // namespace

double cSplineConvolution(int n, int k1, int r1, int k2, int r2,
                          const double *t, int o) {
  if (!SupportsOverlap(k1, r1, k2, r2)) return 0.0;
  if (k1 == 1 && k2 == 1) {
    // Overlap of two order-1 functions means r1 == r2: one interval [a, b].
    const double a = t[o + r1 - 1];
    const double b = t[o + r1];
    return (std::pow(b, n + 1) - std::pow(a, n + 1)) * (1.0 / (n + 1));
  }
  if (k1 < k2) {
    std::swap(k1, k2);
    std::swap(r1, r2);
  }
  // Multiplied out, each factor x of the split raises the power n by one.
  const Split s = SplitSpline(k1, r1, t, o);
  const double L = s.L, R = s.R, d1 = s.d1, d2 = s.d2;
  double result = 0.0;
  if (d1 > 0) {
    const double A = cSplineConvolution(n + 1, k1 - 1, r1 - 1, k2, r2, t, o);
    const double Bv = cSplineConvolution(n, k1 - 1, r1 - 1, k2, r2, t, o);
    result = A * (1.0 / d1) - Bv * (L / d1);
  }
  if (d2 > 0) {
    const double C = cSplineConvolution(n, k1 - 1, r1, k2, r2, t, o);
    const double D = cSplineConvolution(n + 1, k1 - 1, r1, k2, r2, t, o);
    result = result + C * (R / d2) - D * (1.0 / d2);
  }
  return result;
}

double cSplineDerivInt(int q1, int k1, int r1, int q2, int k2, int r2,
                       const double *t, int o) {
  if (!SupportsOverlap(k1, r1, k2, r2)) return 0.0;
  if (q1 == 0 && q2 == 0) return cSplineConvolution(0, k1, r1, k2, r2, t, o);
  if (q1 < q2) {
    std::swap(q1, q2);
    std::swap(k1, k2);
    std::swap(r1, r2);
  }
  // B1' = (k1 - 1) (B(k1 - 1, r1 - 1)/d1 - B(k1 - 1, r1)/d2), a part on a
  // zero-width span dropped.
  const Split s = SplitSpline(k1, r1, t, o);
  const double d1 = s.d1, d2 = s.d2;
  double result = 0.0;
  if (d1 > 0)
    result = cSplineDerivInt(q1 - 1, k1 - 1, r1 - 1, q2, k2, r2, t, o) *
             ((k1 - 1) / d1);
  if (d2 > 0)
    result = result - cSplineDerivInt(q1 - 1, k1 - 1, r1, q2, k2, r2, t, o) *
                          ((k1 - 1) / d2);
  return result;
}

// P: nj x nj, column-major, nj = ord + K; P[i + j nj] = integral of
// B_i'' B_j''.  Every entry is written (zero outside the band |i - j| < ord,
// and everywhere for ord <= 2).
void cMakePenalty2diff(double *P, double *t, int *ord, int *K) {
  const int o = *ord;
  const int nj = o + *K;
  for (int i = 0; i < nj; i++)
    for (int j = i; j < nj; j++) {
      const double v = cSplineDerivInt(2, o, i, 2, o, j, t, o);
      P[i + static_cast<std::ptrdiff_t>(j) * nj] = v;
      P[j + static_cast<std::ptrdiff_t>(i) * nj] = v;
    }
}
