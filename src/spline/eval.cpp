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

double SupportedSplineEval(double x, int j, int ord, const double *t, int nj) {
  if (!(t[j] <= x && x <= t[j + ord])) return 0.0;
  return csplineeval(x, j, ord, t, ord, nj);
}

namespace {

// The room of SplineBasisRow's table on the stack; wider rows (more than
// 64 - ord functions supported at one point) take the recursion.
const int kBasisRowTable = 64;

// One node (r, k) of csplineeval's recursion from its two children B1 =
// (r - 1, k - 1) and B2 = (r, k - 1) (offset ord): the very expressions of
// the recursion, so that the node's double is the one it returns.
inline double RecursionNode(double x, int r, int k, const double *t, int o,
                            double B1, double B2) {
  const double tR = t[o + r];
  const double tL = t[o + r - 1];
  const double f = t[o + r - k];
  const double c = tL - f;
  double g = 0.0;
  if (c > 0) g = B1 * ((x - f) / c);
  const double t2 = t[o + r - k + 1];
  const double d = tR - t2;
  if (d > 0) return B2 * ((tR - x) / d) + g;
  return g;
}

}  // namespace

// The span is t[i] <= x < t[i + 1] with ord - 1 <= i <= nj - 1, or i = nj
// - 1 at the upper end itself; d holds the span's coefficients c[i - ord +
// 1 .. i] and after step k those of the order-(k + 1) ... combination.
double DeBoorValue(double x, int ord, const double *t, int nj, const double *c) {
  const double lo = t[ord - 1], hi = t[nj];
  if (!(x >= lo && x <= hi)) return 0.0;
  int i = ord - 1;
  while (i < nj - 1 && x >= t[i + 1]) i++;
  if (ord > 32 || !(t[i + 1] > t[i])) {
    // A span of no width (knots repeated at the upper end) or an order
    // beyond the table: the sum itself.
    double s = 0.0;
    for (int j = 0; j < nj; j++) s += c[j] * SupportedSplineEval(x, j, ord, t, nj);
    return s;
  }
  double d[32];
  for (int r = 0; r < ord; r++) d[r] = c[i - ord + 1 + r];
  for (int k = 1; k < ord; k++)
    for (int r = ord - 1; r >= k; r--) {
      const int j = i - ord + 1 + r;
      const double a = (x - t[j]) / (t[j + ord - k] - t[j]);
      d[r] = (1.0 - a) * d[r - 1] + a * d[r];
    }
  return d[ord - 1];
}

// The functions supported at x are j = lo .. hi (t[j] <= x, a prefix, and
// x <= t[j + ord], a suffix).  Their recursions share their nodes: the
// nodes (r, k) with lo - ord + k <= r <= hi, level by level from k = 1, r
// descending so that one row holds both levels (node (r, k) reads (r - 1,
// k - 1) and (r, k - 1), neither overwritten yet).  A node's value is a
// function of x and the knots alone, so each function gets the double its
// own recursion gives: about ord^2 nodes a point instead of ord (2^ord - 1).
void SplineBasisRow(double x, int ord, const double *t, int nj, double *b) {
  for (int j = 0; j < nj; j++) b[j] = 0.0;
  int hi = -1;
  while (hi + 1 < nj && t[hi + 1] <= x) hi++;
  int lo = hi + 1;
  while (lo > 0 && x <= t[lo - 1 + ord]) lo--;
  if (hi < lo) return;
  const int base = lo - ord + 1;  // the lowest node index, at level 1
  const int width = hi - base + 1;
  if (width > kBasisRowTable) {
    for (int j = lo; j <= hi; j++) b[j] = csplineeval(x, j, ord, t, ord, nj);
    return;
  }
  double w[kBasisRowTable];
  for (int r = base; r <= hi; r++) {
    const double tR = t[ord + r], tL = t[ord + r - 1];
    w[r - base] = (tL <= x && x < tR) || (x == tR && ord + r == nj) ? 1.0 : 0.0;
  }
  for (int k = 2; k <= ord; k++)
    for (int r = hi; r >= lo - ord + k; r--)
      w[r - base] = RecursionNode(x, r, k, t, ord, w[r - 1 - base], w[r - base]);
  for (int j = lo; j <= hi; j++) b[j] = w[j - base];
}

namespace {

// out: nx x nj, column-major.  With support, a basis function is evaluated
// only where x lies in its support t[j] .. t[j + o] (both ends included)
// and is +0 elsewhere, where the recursion gives a zero of either sign: the
// values differ at most in the sign of a zero.
void DesignMatrix(double *out, const double *x, int n, const double *t, int o,
                  int nj, bool support) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < nj; j++) {
      double &b = out[i + static_cast<std::ptrdiff_t>(j) * n];
      b = support ? SupportedSplineEval(x[i], j, o, t, nj)
                  : csplineeval(x[i], j, o, t, o, nj);
    }
}

}  // namespace

// out: nx x nj, column-major, nj = ord + K.
void csplinedesign(double *out, double *x, int *nx, double *t, int *ord,
                   int *K) {
  CheckSplineKnots("csplinedesign", t, *ord, *K);
  CheckSplineCount("csplinedesign", "nx", *nx, 0);
  DesignMatrix(out, x, *nx, t, *ord, *ord + *K, false);
}

void cCurveDesign(double *out, double *x, int *nx, double *t, int *ord,
                  int *K) {
  CheckSplineKnots("cCurveDesign", t, *ord, *K);
  CheckSplineCount("cCurveDesign", "nx", *nx, 0);
  DesignMatrix(out, x, *nx, t, *ord, *ord + *K, true);
}
