// Full and cumulative integrals of the B-spline basis and raw moments of the
// normalised basis functions.
#include <algorithm>
#include <cmath>

#include "host/services.h"
#include "spline/spline.h"

void EvalBinte(double *out, const double *t, int ord, int K) {
  const int nj = ord + K;
  for (int j = 0; j < nj; j++)
    out[j] = (t[j + ord] - t[j]) / static_cast<double>(ord);
}

void cevalBinte(double *out, double *t, int *ord, int *K) {
  CheckSplineKnots("cevalBinte", t, *ord, *K);
  EvalBinte(out, t, *ord, *K);
}

// The n-th moment of the normalised B-spline on k + 1 knots is the k-th
// divided difference of x^(n + k) over those knots divided by C(n + k, k);
// the recursion below unrolls it and ends on point masses.  At k = 0 the
// two knots are one, so the test k <= 0 changes no value: it ends the
// recursion also when a knot is NaN, which equals nothing.
double cnBsmom(int n, int k, int r, const double *t, int o) {
  const double a = t[o + r - k];
  const double b = t[o + r];
  if (a == b || k <= 0) return std::pow(b, n);
  const double f = (k / (b - a)) / (n + 1);
  const double m1 = cnBsmom(n + 1, k - 1, r, t, o);
  const double m2 = cnBsmom(n + 1, k - 1, r - 1, t, o);
  return (m1 - m2) * f;
}

void EvalEinte(double *out, const double *t, int ord, int K, int n) {
  const int nj = ord + K;
  for (int j = 0; j < nj; j++) out[j] = 1.0 - cnBsmom(n, ord, j, t, ord);
}

void cevalEinte(double *out, double *t, int *ord, int *K, int *n) {
  CheckSplineKnots("cevalEinte", t, *ord, *K);
  CheckSplineCount("cevalEinte", "n", *n, 0);
  EvalEinte(out, t, *ord, *K, *n);
}

namespace {

// The 16-point Gauss-Legendre rule on [-1, 1], its nodes found once by
// Newton steps on the Legendre polynomial from the usual cosine guesses.
struct GaussLegendre {
  static const int kNodes = 16;
  double x[kNodes], w[kNodes];
  GaussLegendre() {
    const int n = kNodes;
    for (int i = 0; i < (n + 1) / 2; i++) {
      double z = std::cos(3.14159265358979323846 * (i + 0.75) / (n + 0.5)), dp = 1.0;
      for (int it = 0; it < 100; it++) {
        double p1 = 1.0, p2 = 0.0;
        for (int k = 1; k <= n; k++) {
          const double p3 = p2;
          p2 = p1;
          p1 = ((2.0 * k - 1.0) * z * p2 - (k - 1.0) * p3) / k;
        }
        dp = n * (z * p1 - p2) / (z * z - 1.0);
        const double step = p1 / dp;
        z -= step;
        if (std::fabs(step) < 1e-16) break;
      }
      x[i] = -z;
      x[n - 1 - i] = z;
      w[i] = w[n - 1 - i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
  }
};

const GaussLegendre &Rule() {
  static const GaussLegendre rule;
  return rule;
}

// The integrals of exp(n v) B_j(v) over the knot interval [t[i], t[i + 1]]
// for the functions jfrom .. jto (those of i - ord + 1 .. i that exist)
// supported there, added to piece[j]: the interval cut into pieces with
// n (b - a) / pieces at most 1, each by the 16-point rule, which leaves an
// error far below the doubles' rounding for a polynomial of degree below 16
// times an exponential over so short a piece.  Every node's functions come from one SplineBasisRow (each
// the double of csplineeval, all of them supported at a node of the
// interval) and one exponential, and each function's sum takes its terms in
// the order of the nodes.
void ExpMomentInterval(int i, int n, int ord, const double *t, int nj, double *row,
                       double *piece, int jfrom, int jto) {
  const GaussLegendre &g = Rule();
  const double a = t[i], b = t[i + 1];
  const int pieces = std::max(1, static_cast<int>(std::ceil(n * (b - a))));
  const double h = (b - a) / pieces;
  for (int p = 0; p < pieces; p++) {
    const double mid = a + (p + 0.5) * h;
    for (int q = 0; q < GaussLegendre::kNodes; q++) {
      const double v = mid + 0.5 * h * g.x[q];
      const double c = 0.5 * h * g.w[q] * std::exp(n * v);
      SplineBasisRow(v, ord, t, nj, row);
      for (int j = jfrom; j <= jto; j++) piece[j] += c * row[j];
    }
  }
}

}  // namespace

void GaussLegendre16(const double **x, const double **w) {
  *x = Rule().x;
  *w = Rule().w;
}

// E[exp(n V)] for V of the normalised basis function j, summed over the
// knot intervals of its support (the intervals in increasing order, each
// interval's integral summed on its own first); a function on coinciding
// knots is a point mass there.
void EvalExpEinte(double *out, const double *t, int ord, int K, int n) {
  const int nj = ord + K;
  Scratch s(nj, 0.0), piece(nj, 0.0), row(nj, 0.0);
  for (int i = 0; i + 1 < nj + ord; i++) {
    if (!(t[i + 1] > t[i])) continue;
    const int jfrom = std::max(i - ord + 1, 0), jto = std::min(i, nj - 1);
    for (int j = jfrom; j <= jto; j++) piece[j] = 0.0;
    ExpMomentInterval(i, n, ord, t, nj, row.data(), piece.data(), jfrom, jto);
    for (int j = jfrom; j <= jto; j++) s[j] += piece[j];
  }
  for (int j = 0; j < nj; j++) {
    const double width = t[j + ord] - t[j];
    if (!(width > 0)) {
      out[j] = 1.0 - std::exp(n * t[j]);
      continue;
    }
    out[j] = 1.0 - s[j] / (width / ord);
  }
}

void cevalExpEinte(double *out, double *t, int *ord, int *K, int *n) {
  CheckSplineKnots("cevalExpEinte", t, *ord, *K);
  CheckSplineCount("cevalExpEinte", "n", *n, 0);
  EvalExpEinte(out, t, *ord, *K, *n);
}

namespace {

// The extended knot vector e (2*ord + K + 2 entries) repeats each end of the
// range once more than t; on it the order-(ord + 1) B-splines with offset
// ord + 1 and right-end index l = 0 .. nj are the basis of one order higher,
// closed at the upper end by the closing index nj + 1.
void ExtendKnots(const double *t, int nt, double *e) {
  e[0] = t[0];
  for (int s = 0; s < nt; s++) e[s + 1] = t[s];
  e[nt + 1] = t[nt - 1];
}

double HigherOrderBasis(double x, int l, int ord, const double *e, int nj) {
  return csplineeval(x, l, ord + 1, e, ord + 1, nj + 1);
}

// C_j(x) = I_j * sum over l > j of E_l(x), with E[l * incE] the
// higher-order basis at x; zero below the support, I_j above it.  The sum
// is taken term by term in increasing l, from 0.
double CumulativeFromHigher(double x, int j, int ord, int nj, const double *t,
                            const double *basisint, const double *E,
                            std::ptrdiff_t incE) {
  double u = 0.0;
  if (x >= t[j + ord]) {
    u = basisint[j];
  } else if (t[j] <= x) {
    for (int l = j + 1; l <= nj; l++) u += basisint[j] * E[l * incE];
  }
  return u;
}

}  // namespace

namespace {

// All points first into an nx x (nj + 1) matrix of higher-order values
// (column l holds E_l at every point), then every output from it.  With
// support, E_l is evaluated only where x lies in its support e[l] ..
// e[l + ord + 1] and is +0 elsewhere: the sums of CumulativeFromHigher,
// which start from +0, come out the same to the bit.
void CinteMatrix(double *out, const double *x, int n, const double *t, int o,
                 int K, const double *basisint, bool support) {
  const int nj = o + K;
  if (n <= 0 || nj <= 0) return;
  Scratch e(2 * o + K + 2);
  ExtendKnots(t, 2 * o + K, e.data());
  Scratch E(static_cast<size_t>(n) * (nj + 1));
  for (int i = 0; i < n; i++)
    for (int l = 0; l <= nj; l++) {
      double &v = E[i + static_cast<size_t>(l) * n];
      if (support && !(e[l] <= x[i] && x[i] <= e[l + o + 1])) {
        v = 0.0;
      } else {
        v = HigherOrderBasis(x[i], l, o, e.data(), nj);
      }
    }
  for (int i = 0; i < n; i++)
    for (int j = 0; j < nj; j++)
      out[i + static_cast<size_t>(j) * n] =
          CumulativeFromHigher(x[i], j, o, nj, t, basisint, E.data() + i, n);
}

}  // namespace

void cevalCinteOld(double *out, double *x, int *nx, double *t, int *ord,
                   int *K, double *basisint) {
  CheckSplineKnots("cevalCinteOld", t, *ord, *K);
  CheckSplineCount("cevalCinteOld", "nx", *nx, 0);
  ORVANE_C_BEGIN
  CinteMatrix(out, x, *nx, t, *ord, *K, basisint, false);
  ORVANE_C_END
}

void cCurveCinte(double *out, double *x, int *nx, double *t, int *ord, int *K,
                 double *basisint) {
  CheckSplineKnots("cCurveCinte", t, *ord, *K);
  CheckSplineCount("cCurveCinte", "nx", *nx, 0);
  ORVANE_C_BEGIN
  CinteMatrix(out, x, *nx, t, *ord, *K, basisint, true);
  ORVANE_C_END
}

// Point by point, with the scratch made afresh for every point.
void cevalCinte(double *out, double *x, int *nx, double *t, int *ord, int *K,
                double *basisint) {
  CheckSplineKnots("cevalCinte", t, *ord, *K);
  CheckSplineCount("cevalCinte", "nx", *nx, 0);
  ORVANE_C_BEGIN
  const int n = *nx;
  const int o = *ord;
  const int nj = o + *K;
  if (n <= 0 || nj <= 0) return;
  for (int i = 0; i < n; i++) {
    Scratch e(2 * o + *K + 2);
    ExtendKnots(t, 2 * o + *K, e.data());
    Scratch E(nj + 1);
    for (int l = 0; l <= nj; l++) E[l] = HigherOrderBasis(x[i], l, o, e.data(), nj);
    for (int j = 0; j < nj; j++)
      out[i + static_cast<size_t>(j) * n] =
          CumulativeFromHigher(x[i], j, o, nj, t, basisint, E.data(), 1);
  }
  ORVANE_C_END
}

// One point, columns jfrom .. jto - 1; only E_l for l > jfrom is read.
// The higher-order row comes from SplineBasisRow: each function supported
// at the point gets the double of HigherOrderBasis, the others +0 where
// the recursion gives a zero of either sign, which leaves the sums of
// CumulativeFromHigher (from +0) the same to the bit; at a point that is
// not finite those sums read no E_l.
void cevalCinte2(double *out, const double *x, int ld, const double *t,
                 int nj, int ord, const double *basisint, int i, int jfrom,
                 int jto) {
  if (nj <= 0) return;
  const int nt = nj + ord;  // 2 * ord + K
  Scratch e(nt + 2);
  ExtendKnots(t, nt, e.data());
  Scratch E(nj + 1, 0.0);
  SplineBasisRow(x[i], ord + 1, e.data(), nj + 1, E.data());
  for (int j = jfrom; j < jto; j++)
    out[i + static_cast<size_t>(j) * ld] =
        CumulativeFromHigher(x[i], j, ord, nj, t, basisint, E.data(), 1);
}
