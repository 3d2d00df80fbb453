// Integrals of products of B-splines and of their derivatives, and the
// matrix of integrated products of second derivatives.
//
// Both recursions lower the order of one function at a time by the
// Cox-de Boor recursion until both are indicators of the same knot
// interval, where the integral of x^n is exact.  Every entry is therefore an
// exact piecewise-polynomial integral.  The cost is exponential in the
// orders (up to four calls a level), which is acceptable because R builds
// a penalty matrix once per knot configuration.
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
  // B1 = ((x - L)/d1) B(k1 - 1, r1 - 1) + ((R - x)/d2) B(k1 - 1, r1), each
  // factor x raising the power n by one.
  const double L = t[o + r1 - k1];
  const double R = t[o + r1];
  const double d1 = t[o + r1 - 1] - L;
  const double d2 = R - t[o + r1 - k1 + 1];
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
  const double L = t[o + r1 - k1];
  const double R = t[o + r1];
  const double d1 = t[o + r1 - 1] - L;
  const double d2 = R - t[o + r1 - k1 + 1];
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
