// Spline numerics that R cannot call directly (cevalCinte2, cnBsmom,
// cSplineConvolution, cSplineDerivInt, MakePenalty2diff) and the smoothness
// penalty of a Curve record.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <testthat.h>

#include "curve/curve.h"
#include "driver/records.h"
#include "spline/spline.h"
#include "test-fixtures.h"

namespace {

Doubles KnotVector(double lo, double hi, const Doubles &interior, int ord) {
  Doubles t(ord, lo);
  t.insert(t.end(), interior.begin(), interior.end());
  t.insert(t.end(), ord, hi);
  return t;
}

struct KnotCase {
  int ord;
  double lo, hi;
  Doubles interior;
};

// Orders 1 to 5, with and without repeated interior knots.
const std::vector<KnotCase> kKnotCases = {
    {1, 0.0, 1.0, {0.3, 0.3, 0.6}},
    {2, -1.0, 1.0, {-0.2, 0.4}},
    {2, 0.0, 1.0, {0.5, 0.5}},
    {3, 0.0, 2.0, {0.5, 0.5, 1.5}},
    {4, 0.0, 1.0, {0.3, 0.5, 0.8}},
    {4, 0.0, 1.0, {}},
    {5, 1.0, 4.0, {2.0, 2.0, 2.0, 3.5}},
};

// Integral over the line of f, by 8-point Gauss-Legendre on every knot
// span: exact (up to rounding) for the polynomials of degree <= 15 that
// the integrands are on each span, and the nodes lie inside the spans.
template <class F>
double SpanIntegral(const Doubles &t, F f) {
  static const double node[4] = {0.1834346424956498, 0.5255324099163290,
                                 0.7966664774136267, 0.9602898564975363};
  static const double weight[4] = {0.3626837833783620, 0.3137066458778873,
                                   0.2223810344533745, 0.1012285362903763};
  double total = 0.0;
  for (size_t s = 0; s + 1 < t.size(); s++) {
    const double a = t[s], b = t[s + 1];
    if (!(b > a)) continue;
    const double mid = (a + b) / 2, half = (b - a) / 2;
    for (int g = 0; g < 4; g++)
      total += half * weight[g] *
               (f(mid - half * node[g]) + f(mid + half * node[g]));
  }
  return total;
}

}  // namespace

context("cumulative integrals for one point") {
  test_that("cevalCinte2 equals cevalCinte element by element") {
    for (const KnotCase &kc : kKnotCases) {
      Doubles t = KnotVector(kc.lo, kc.hi, kc.interior, kc.ord);
      int ord = kc.ord;
      int K = static_cast<int>(kc.interior.size());
      const int nj = ord + K;
      Doubles x = {kc.lo, kc.hi, kc.lo - 0.1, kc.hi + 0.1};
      for (double k : kc.interior) x.push_back(k);
      for (int s = 1; s < 8; s++) x.push_back(kc.lo + (kc.hi - kc.lo) * s / 8.3);
      for (double v : {NAN, INFINITY, -INFINITY}) x.push_back(v);
      int nx = static_cast<int>(x.size());
      Doubles I(nj);
      cevalBinte(I.data(), t.data(), &ord, &K);
      Doubles ref(static_cast<size_t>(nx) * nj);
      cevalCinte(ref.data(), x.data(), &nx, t.data(), &ord, &K, I.data());

      // Every column range, each written into an array of sentinels.
      for (int jfrom = 0; jfrom <= nj; jfrom++)
        for (int jto = jfrom; jto <= nj; jto++)
          for (int i = 0; i < nx; i++) {
            Doubles out(ref.size(), -7.0);
            cevalCinte2(out.data(), x.data(), nx, t.data(), nj, ord, I.data(),
                        i, jfrom, jto);
            bool ok = true;
            for (int ii = 0; ii < nx; ii++)
              for (int j = 0; j < nj; j++) {
                const double v = out[ii + j * nx];
                const bool written = ii == i && j >= jfrom && j < jto;
                ok = ok && (written ? v == ref[ii + j * nx] : v == -7.0);
              }
            expect_true(ok);
          }
    }
  }
}

context("a point's basis row") {
  test_that("SplineBasisRow holds SupportedSplineEval's doubles, signed zeros included") {
    // Random knot vectors of orders 1 to 6 whose interior knots come from a
    // coarse grid (so that they repeat, up to ord times and more), at every
    // knot, the ends, outside the range, between knots, at random points
    // and at NaN; one row wider than the stack table takes the recursion.
    std::mt19937 gen(20261225);
    std::uniform_int_distribution<int> grid(1, 9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int rows = 0, mismatches = 0;
    for (int rep = 0; rep < 400; rep++) {
      const int ord = 1 + rep % 6;
      const int K = rep == 0 ? 70 : static_cast<int>(unit(gen) * 13);
      Doubles interior(K);
      for (double &v : interior) v = rep == 0 ? 0.5 : grid(gen) / 10.0;
      std::sort(interior.begin(), interior.end());
      const Doubles t = KnotVector(0.0, 1.0, interior, ord);
      const int nj = ord + K;
      Doubles x = {0.0, 1.0, -0.25, 1.5, NAN, 0.5 * (0.0 + 1e-300)};
      for (double k : interior) x.insert(x.end(), {k, std::nextafter(k, 0.0), std::nextafter(k, 1.0)});
      for (int s = 0; s < 10; s++) x.push_back(unit(gen));
      Doubles row(nj), ref(nj);
      for (double xi : x) {
        SplineBasisRow(xi, ord, t.data(), nj, row.data());
        for (int j = 0; j < nj; j++) ref[j] = SupportedSplineEval(xi, j, ord, t.data(), nj);
        rows++;
        if (std::memcmp(row.data(), ref.data(), nj * sizeof(double)) != 0) mismatches++;
      }
    }
    expect_true(rows > 4000);
    expect_true(mismatches == 0);
  }
}

context("de Boor's algorithm") {
  test_that("DeBoorValue is the sum of the coefficients times the basis row, to a few ulps") {
    // Positive coefficients over 12 orders of magnitude (a density's tail),
    // orders 1 to 6, repeated interior knots, the ends, outside and NaN.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> grid(1, 9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double worst = 0.0;
    int outside = 0;
    for (int rep = 0; rep < 300; rep++) {
      const int ord = 1 + rep % 6;
      const int K = static_cast<int>(unit(gen) * 9);
      Doubles interior(K);
      for (double &v : interior) v = grid(gen) / 10.0;
      std::sort(interior.begin(), interior.end());
      const Doubles t = KnotVector(0.0, 1.0, interior, ord);
      const int nj = ord + K;
      Doubles c(nj), row(nj);
      for (double &v : c) v = std::pow(10.0, -12.0 * unit(gen));
      Doubles x = {0.0, 1.0, -0.5, 1.5, NAN};
      for (double k : interior) x.push_back(k);
      for (int s = 0; s < 12; s++) x.push_back(unit(gen));
      for (double xi : x) {
        SplineBasisRow(xi, ord, t.data(), nj, row.data());
        double sum = 0.0;
        for (int j = 0; j < nj; j++) sum += c[j] * row[j];
        const double v = DeBoorValue(xi, ord, t.data(), nj, c.data());
        if (sum == 0.0) {
          outside += v == 0.0 ? 0 : 1000;
        } else {
          worst = std::max(worst, std::fabs(v - sum) / sum);
        }
      }
    }
    expect_true(worst < 1e-13);
    expect_true(outside == 0);
  }
}

context("integrals of products of B-splines") {
  // The recursion works with powers of x and loses digits to cancellation
  // (about 1e-10 relative on [0, 1] with ord 4, 1e-7 on [1, 4] with ord 5);
  // a fault shows as an error of the size of the value itself.
  test_that("cSplineConvolution agrees with quadrature of x^n B_i B_j") {
    for (const KnotCase &kc : kKnotCases) {
      Doubles t = KnotVector(kc.lo, kc.hi, kc.interior, kc.ord);
      const int ord = kc.ord;
      const int nj = ord + static_cast<int>(kc.interior.size());
      for (int n = 0; n <= 2; n++)
        for (int i = 0; i < nj; i++)
          for (int j = 0; j < nj; j++) {
            const double exact = cSplineConvolution(n, ord, i, ord, j, t.data(), ord);
            const double quad = SpanIntegral(t, [&](double x) {
              return std::pow(x, n) * csplineeval(x, i, ord, t.data(), ord, -1) *
                     csplineeval(x, j, ord, t.data(), ord, -1);
            });
            expect_true(std::fabs(exact - quad) <= 1e-7 * (1.0 + std::fabs(quad)));
          }
    }
  }

  test_that("cSplineConvolution of two different orders agrees with quadrature") {
    Doubles t = KnotVector(0.0, 1.0, {0.3, 0.5, 0.5, 0.8}, 4);
    const int o = 4;
    // Orders 2 and 3 under the offset of the order-4 basis.
    for (int r1 = -1; r1 < 8; r1++)
      for (int r2 = 0; r2 < 8; r2++) {
        const double exact = cSplineConvolution(1, 3, r1, 2, r2, t.data(), o);
        const double quad = SpanIntegral(t, [&](double x) {
          return x * csplineeval(x, r1, 3, t.data(), o, -1) *
                 csplineeval(x, r2, 2, t.data(), o, -1);
        });
        expect_true(std::fabs(exact - quad) <= 1e-7 * (1.0 + std::fabs(quad)));
      }
  }

  test_that("supports that only touch at a knot give 0") {
    // B_0 and B_4 of order 4 meet at t[4]; with 0.5 doubled, the order-2
    // functions 1 and 2 meet at 0.5 although their knot indices overlap.
    Doubles t4 = KnotVector(0.0, 1.0, {0.2, 0.4, 0.6, 0.8}, 4);
    Doubles t2 = KnotVector(0.0, 1.0, {0.5, 0.5}, 2);
    for (int n = 0; n <= 2; n++) {
      expect_true(cSplineConvolution(n, 4, 0, 4, 4, t4.data(), 4) == 0.0);
      expect_true(cSplineConvolution(n, 4, 4, 4, 0, t4.data(), 4) == 0.0);
      expect_true(cSplineConvolution(n, 2, 1, 2, 2, t2.data(), 2) == 0.0);
    }
    expect_true(cSplineDerivInt(2, 4, 0, 2, 4, 4, t4.data(), 4) == 0.0);
    expect_true(cSplineDerivInt(1, 2, 1, 1, 2, 2, t2.data(), 2) == 0.0);
  }

  test_that("first derivatives integrate by parts") {
    // int B_i' B_j + int B_i B_j' = [B_i B_j] over the range, which is -1
    // for i = j = 0, +1 for i = j = nj - 1 and 0 otherwise (ord >= 2).
    for (const KnotCase &kc : kKnotCases) {
      // The basis must be continuous: no interior knot ord times.
      int maxmult = 0, mult = 0;
      for (size_t s = 0; s < kc.interior.size(); s++) {
        mult = (s > 0 && kc.interior[s] == kc.interior[s - 1]) ? mult + 1 : 1;
        if (mult > maxmult) maxmult = mult;
      }
      if (kc.ord < 2 || maxmult >= kc.ord) continue;
      Doubles t = KnotVector(kc.lo, kc.hi, kc.interior, kc.ord);
      const int ord = kc.ord;
      const int nj = ord + static_cast<int>(kc.interior.size());
      for (int i = 0; i < nj; i++)
        for (int j = 0; j < nj; j++) {
          const double sum = cSplineDerivInt(1, ord, i, 0, ord, j, t.data(), ord) +
                             cSplineDerivInt(0, ord, i, 1, ord, j, t.data(), ord);
          double boundary = 0.0;
          if (i == j && i == 0) boundary = -1.0;
          if (i == j && i == nj - 1) boundary += 1.0;
          expect_true(std::fabs(sum - boundary) <= 1e-7);
        }
    }
  }
}

context("smoothness penalty of a curve") {
  test_that("SmoothnessPenalty equals InitSmoothnessPenalty on the same vector") {
    Doubles t = KnotVector(0.0, 1.0, {0.3, 0.5, 0.8}, 4);
    int ord = 4, K = 3;
    const int nj = ord + K;
    Doubles P(nj * nj);
    cMakePenalty2diff(P.data(), t.data(), &ord, &K);
    Doubles par = {0.4, -0.3, 1.1, 0.2, -0.8, 0.5, 0.9};
    Doubles epar(nj);
    for (int j = 0; j < nj; j++) epar[j] = std::exp(par[j]);
    Doubles priorvar = {0.7};

    // The curve's copy has nonsense below the diagonal, which must not be
    // read.
    Doubles Pcurve = P;
    for (int j = 0; j < nj; j++)
      for (int i = j + 1; i < nj; i++) Pcurve[i + j * nj] = 100.0 * (i - 2 * j);

    Curve c = Curve();
    c.hasSpline = 1;
    c.SplineOrd = ord;
    c.SplineNknots = K;
    c.nj = nj;
    c.SplinePar = par.data();
    c.SplineEPar = epar.data();
    c.SplinePenaltymatrix = Pcurve.data();
    c.SplinePriorvar = priorvar.data();

    int n = nj;
    for (int type = 0; type <= 3; type++) {
      c.SplinePenalty = type;
      Doubles v = type >= 2 ? epar : par;
      double viaR = -1.0;
      InitSmoothnessPenalty(&viaR, v.data(), P.data(), &type, priorvar.data(), &n);
      const double own = SmoothnessPenalty(&c);
      expect_true(own == viaR);
      expect_true(own > 0.0);
    }
  }
}

context("penalty matrix and moments") {
  test_that("the penalty matrix holds the doubles of the plain recursion, orders 3 to 7") {
    // Random ranges and interior knots from a coarse grid, drawn with
    // replacement: repeated knots are common.  Fewer knots at the high
    // orders, where the plain recursion is slow.
    SeedRNG(17);
    for (int rep = 0; rep < 50; rep++) {
      const int ord = 3 + rep % 5;
      const int most = ord <= 5 ? 6 : ord == 6 ? 3 : 1;
      const int K = static_cast<int>(std::floor(unif_rand() * (most + 1)));
      const double lo = std::round(unif_rand() * 20 - 10) / 10;
      const double hi = lo + 0.5 + std::round(unif_rand() * 30) / 10;
      Doubles interior(K);
      for (double &x : interior)
        x = lo + (hi - lo) * (1 + std::floor(unif_rand() * 9)) / 10;
      std::sort(interior.begin(), interior.end());
      const Doubles t = KnotVector(lo, hi, interior, ord);
      const int nj = ord + K;
      Doubles P(nj * nj, -1.0), ref(nj * nj);
      MakePenalty2diff(P.data(), t.data(), ord, K);
      for (int i = 0; i < nj; i++)
        for (int j = 0; j < nj; j++)
          ref[i + j * nj] = cSplineDerivInt(2, ord, std::min(i, j), 2, ord,
                                            std::max(i, j), t.data(), ord);
      expect_true(std::memcmp(P.data(), ref.data(), sizeof(double) * nj * nj) == 0);
    }
    PutRNGstate();
  }

  test_that("the log-scale moments hold the doubles of each function's own quadrature") {
    // The reference sums each function over its own knot intervals, its
    // value at every node by its own recursion and its own exponential:
    // EvalExpEinte shares a node's row and exponential among the functions,
    // which must leave every double as it is.  Random knots from a coarse
    // grid (repeats common), ranges long enough to cut intervals into
    // several pieces at n = 2, ends repeated or not.
    const double *gx, *gw;
    GaussLegendre16(&gx, &gw);
    SeedRNG(19);
    for (int rep = 0; rep < 60; rep++) {
      const int ord = 1 + rep % 5, n = 1 + rep % 2;
      const int K = static_cast<int>(std::floor(unif_rand() * 7));
      const double lo = std::round(unif_rand() * 40 - 30) / 10;
      const double hi = lo + 0.5 + std::round(unif_rand() * 50) / 10;
      Doubles interior(K);
      for (double &x : interior)
        x = lo + (hi - lo) * (1 + std::floor(unif_rand() * 9)) / 10;
      std::sort(interior.begin(), interior.end());
      Doubles t = KnotVector(lo, hi, interior, ord);
      if (rep % 3 == 0)
        for (int e = 0; e + 1 < ord; e++) {
          t[e] = lo - 0.25 * (ord - 1 - e);
          t[t.size() - 1 - e] = hi + 0.25 * (ord - 1 - e);
        }
      const int nj = ord + K;
      Doubles got(nj), ref(nj);
      EvalExpEinte(got.data(), t.data(), ord, K, n);
      for (int j = 0; j < nj; j++) {
        const double width = t[j + ord] - t[j];
        if (!(width > 0)) {
          ref[j] = 1.0 - std::exp(n * t[j]);
          continue;
        }
        double s = 0.0;
        for (int i = j; i < j + ord; i++) {
          if (!(t[i + 1] > t[i])) continue;
          const double a = t[i], b = t[i + 1];
          const int pieces = std::max(1, static_cast<int>(std::ceil(n * (b - a))));
          const double h = (b - a) / pieces;
          double piece = 0.0;
          for (int p = 0; p < pieces; p++)
            for (int q = 0; q < 16; q++) {
              const double v = a + (p + 0.5) * h + 0.5 * h * gx[q];
              piece += 0.5 * h * gw[q] * std::exp(n * v) * csplineeval(v, j, ord, t.data(), ord, nj);
            }
          s += piece;
        }
        ref[j] = 1.0 - s / (width / ord);
      }
      expect_true(std::memcmp(got.data(), ref.data(), sizeof(double) * nj) == 0);
    }
    PutRNGstate();
  }

  test_that("the moment recursion ends on a NaN knot") {
    // Equal knots end it; a NaN equals nothing, so the order has to.
    for (int bad = 0; bad < 11; bad++) {
      Doubles t = KnotVector(0.0, 1.0, {0.3, 0.5, 0.8}, 4);
      t[bad] = NAN;
      for (int j = 0; j < 7; j++) {
        const double m = cnBsmom(2, 4, j, t.data(), 4);
        const bool touches = bad >= j && bad <= j + 4;
        expect_true(std::isnan(m) == touches);
      }
    }
  }
}
