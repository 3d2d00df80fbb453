// Knot-count prior, chunked log-sums and the full log-likelihood.
#include <testthat.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "posterior/posterior.h"
#include "test-fixtures.h"

namespace {

// The scale has a floor of 1, so the tolerance is relative above magnitude 1 and absolute below
// it: 1e-30 and 2e-30 count as near. A NaN on either side fails both comparisons.
bool Near(double a, double b, double rel = 1e-12) {
  // Equal infinities must match here, because their difference is NaN and would fail the test
  // below.
  if (a == b) return true;
  return std::fabs(a - b) <= rel * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

// log of the product of f[from .. to - 1], the factors with status > 0.
double GroupLog(const Doubles &f, const Doubles *status, int from, int to) {
  // Starting at 1 makes an empty range, or one with no positive status, give log(1) = 0.
  double p = 1.0;
  // Factors are multiplied in index order, since the callers compare with == and another order
  // could round differently.
  for (int i = from; i < to; i++)
    if (status == nullptr || (*status)[i] > 0) p *= f[i];
  return std::log(p);
}

// Curve record with only the knot-count prior fields set.
struct PriorCurve {
  Curve c;
  // The curve keeps a pointer into this vector, so a copied PriorCurve would still point at the
  // source's buffer. Use each object where it is built.
  Doubles hyper;
  PriorCurve(int code, double h0, double h1, int k, int kmax)
      : c(), hyper{h0, h1} {
    c.SplineNknotsPrior = code;
    c.SplineNknotsHyper = hyper.data();
    c.SplineNknots = k;
    c.SplineMaxoccknots = kmax;
  }
};

// Poisson probability through logarithms, with lgamma(k + 1) for log k!, so no large power or
// factorial is formed. It needs mu > 0: at mu = 0 and k = 0 the product 0 * log(0) is NaN.
double PoissonP(double k, double mu) {
  return std::exp(k * std::log(mu) - mu - std::lgamma(k + 1.0));
}

}  // namespace

context("Chunked log-sum") {
  test_that("factors are grouped as {0}, {1..10}, {11..20}, ... exactly") {
    Doubles f(25);
    // The residues 0 to 10 give positive factors from 0.3 to 2.0 in scrambled order, so that a
    // different grouping is likely to show in the last bits.
    for (int i = 0; i < 25; i++) f[i] = 0.3 + 0.17 * ((i * 7) % 11);
    const double expected = GroupLog(f, nullptr, 0, 1) + GroupLog(f, nullptr, 1, 11) +
                            GroupLog(f, nullptr, 11, 21) + GroupLog(f, nullptr, 21, 25);
    expect_true(ChunkedLogSum(25, f.data(), nullptr) == expected);

    Doubles two(11, 2.0);
    // Index 0 stands alone and gives log 2, indices 1 to 10 give log 2^10 = log 1024, and the last
    // group is empty and gives log 1 = 0.
    const double eleven = std::log(2.0) + std::log(1024.0) + std::log(1.0);
    expect_true(ChunkedLogSum(11, two.data(), nullptr) == eleven);
    expect_true(Near(eleven, 11 * std::log(2.0)));
    expect_true(ChunkedLogSum(0, f.data(), nullptr) == 0.0);
  }

  test_that("ten tiny factors share one product, eleven would underflow") {
    // Ten factors multiply to 1e-300, still a normal double. An eleventh would make 1e-330, below
    // the smallest subnormal (about 4.9e-324), so the product would be 0 and its logarithm -Inf.
    Doubles f(25, 1e-30);
    const double s = ChunkedLogSum(25, f.data(), nullptr);
    expect_true(std::isfinite(s));
    expect_true(Near(s, 25 * std::log(1e-30), 1e-10));
  }

  test_that("a group whose product leaves the doubles is summed by logarithms, in both forms") {
    // Ten event hazards of 1e40 (a product of 1e400) or 1e-40 (1e-400):
    // +Inf and -Inf before, where every factor is positive and finite.
    std::vector<int> idx(25);
    // Reversed indices visit each factor once, so both forms share the same expected sum although
    // their groups hold different factors.
    for (int k = 0; k < 25; k++) idx[k] = 24 - k;
    for (double x : {1e40, 1e-40}) {
      Doubles f(25, x);
      // With x = 1e40 the group of indices 1 to 10 multiplies to 2e360, and with x = 1e-40 to
      // 2e-360; both lie outside the range of a double.
      f[3] = 2.0;  // a mixed group: its product still overflows
      const double exact = 24 * std::log(x) + std::log(2.0);
      expect_true(Near(ChunkedLogSum(25, f.data(), nullptr), exact, 1e-12));
      expect_true(Near(IndexedLogSum(25, idx.data(), f.data()), exact, 1e-12));
    }
  }

  test_that("a factor whose status is not positive enters as 1") {
    Doubles f(25), st(25);
    for (int i = 0; i < 25; i++) {
      f[i] = 0.5 + 0.1 * (i % 4);
      // Events fall on multiples of 3, so indices 2, 4 and 5, changed below, are all censored.
      st[i] = (i % 3 == 0) ? 1.0 : 0.0;
    }
    f[2] = 0.0;         // censored: never logged
    // A NaN shows that the factor is skipped: multiplying it by a zero status would still give
    // NaN.
    f[4] = NAN;         // censored
    st[5] = -1.0;       // not positive
    const double expected = GroupLog(f, &st, 0, 1) + GroupLog(f, &st, 1, 11) +
                            GroupLog(f, &st, 11, 21) + GroupLog(f, &st, 21, 25);
    expect_true(ChunkedLogSum(25, f.data(), st.data()) == expected);
    st[2] = 1.0;  // the zero becomes an event
    // One zero event makes its group's product 0 and the whole sum -Inf, while the NaN at index 4
    // stays censored and must not turn the result into NaN.
    expect_true(ChunkedLogSum(25, f.data(), st.data()) == -INFINITY);
  }
}

context("Knot-count prior") {
  test_that("dfactorial is n! and ends at 1") {
    // 20! still has an exact double, as its odd part fits in 53 bits, so == is fair for these
    // cases.
    const double cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {5, 120},
                               {20, 2432902008176640000.0}};
    for (const auto &cs : cases) expect_true(dfactorial(cs[0]) == cs[1]);
    // 170! is the largest factorial a double can hold. The looser tolerance allows for exp
    // magnifying the rounding of a logarithm near 707.
    expect_true(Near(dfactorial(170), std::exp(std::lgamma(171.0)), 1e-10));
    expect_true(dfactorial(171) == INFINITY);
    expect_true(dfactorial(1e6) == INFINITY);
  }

  test_that("each family gives its probability") {
    struct Case {
      int code;
      double h0, h1, k, expected;
    };
    const double r = 2.5, p = 0.3;
    // Code 1 is geometric (0.2 * 0.8^3 = 0.1024), 2 an equal mixture of two Poissons with means h0
    // and h1, 3 negative binomial with size r and probability p, and 4 the unnormalised power k^h0
    // (3^2 = 9).
    const Case cases[] = {
        {0, 3.0, 0.0, 4, PoissonP(4, 3.0)},
        {7, 3.0, 0.0, 2, PoissonP(2, 3.0)},  // unknown code: Poisson
        {1, 0.2, 0.0, 3, 0.2 * std::pow(0.8, 3)},
        {2, 1.0, 6.0, 5, 0.5 * (PoissonP(5, 1.0) + PoissonP(5, 6.0))},
        {3, r, p, 0, std::pow(p, r)},
        {3, r, p, 4,
         std::exp(std::lgamma(4 + r) - std::lgamma(5.0) - std::lgamma(r)) *
             std::pow(p, r) * std::pow(1 - p, 4)},
        {4, 0.0, 0.0, 6, 1.0},
        {4, 2.0, 0.0, 3, 9.0},
    };
    for (const Case &cs : cases) {
      // The record's own knot count is 0, so the nonzero k cases pass only if the prior uses its
      // argument and not the stored count.
      PriorCurve pc(cs.code, cs.h0, cs.h1, 0, 10);
      expect_true(Near(KnotCountPrior(&pc.c, cs.k), cs.expected, 1e-12));
    }
  }

  test_that("configuration prior: -log C(Kmax, k) + log P(k)") {
    // power with exponent 0 has P(k) = 1: the position term alone.
    const int kmax = 12;
    for (int k = 0; k <= kmax; k++) {
      PriorCurve pc(4, 0.0, 0.0, k, kmax);
      // log C(kmax, k), the number of ways to place k knots on kmax candidates. It is 0 at both
      // ends and log 12 at k = 1.
      const double lchoose = std::lgamma(kmax + 1.0) - std::lgamma(k + 1.0) -
                             std::lgamma(kmax - k + 1.0);
      expect_true(Near(KnotConfigurationLogPrior(&pc.c), -lchoose, 1e-12));
    }
    PriorCurve one(4, 0.0, 0.0, 1, kmax);
    expect_true(Near(KnotConfigurationLogPrior(&one.c), -std::log(12.0)));
    // With all candidates occupied there is one arrangement, so the position term must be exactly
    // 0 for == to hold.
    PriorCurve full(0, 3.0, 0.0, kmax, kmax);
    expect_true(KnotConfigurationLogPrior(&full.c) == std::log(KnotCountPrior(&full.c, kmax)));
  }
}

namespace {

// Hazard, frailty and regression records for m clusters of size J, with
// the components chosen by the flags.  The stored curve values are then
// overwritten with arbitrary positive numbers: the full log-likelihood only
// reads them.
struct LikState {
  CurveFixture H, F;
  RegressionFixture R;
  LikState(int m, int J, int hs, int hp, int fs, int fp) {
    const int n = m * J;
    CurveSpec hs_;
    hs_.isHazard = 1;
    hs_.hasSpline = hs;
    hs_.hasPar = hp;
    hs_.lo = 0.0;
    hs_.hi = 5.0;
    hs_.interior = {1.0, 2.5};
    hs_.candidates = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
    hs_.dist = 2;
    hs_.parampar = {-0.2, 0.3};
    hs_.weight = 0.35;
    // For the sizes used here, n = 28 and 25, 37 shares no factor with n, so the points are
    // distinct, unsorted and inside (0, 5).
    for (int j = 0; j < n; j++) hs_.x.push_back(0.1 + 4.8 * ((j * 37) % n) / n);
    hs_.par = {0.1, -0.2, 0.3, 0.0, 0.2, -0.1};
    CurveSpec fs_;
    fs_.isHazard = 0;
    fs_.hasSpline = fs;
    fs_.hasPar = fp;
    fs_.lo = 0.1;
    fs_.hi = 3.0;
    fs_.interior = {0.8, 1.2};
    fs_.candidates = {0.5, 0.8, 1.0, 1.2, 1.6};
    fs_.dist = 4;
    fs_.parampar = {-0.7};
    fs_.weight = 0.6;
    for (int c = 0; c < m; c++) fs_.x.push_back(0.5 + 1.0 * ((c * 13) % m) / m);
    fs_.par = {0.0, 0.1, -0.3, 0.2, 0.1, 0.0};
    H.SetUp(hs_);
    F.SetUp(fs_);
    // Covariates are stored by column: the second one starts at offset n.
    Doubles cov(2 * n), stat(n);
    for (int j = 0; j < n; j++) {
      cov[j] = std::sin(j + 1.0);
      cov[j + n] = (j % 2) - 0.5;
      stat[j] = (j % 3 == 1) ? 0.0 : 1.0;
    }
    R.SetUp(std::vector<int>(m, J), cov, {0.4, -0.3}, stat, fs_.x);
    R.priorvar[0] = 0.7;
    R.hyper = {0.3, 0.05};
    // Assigning a list to the vector may move its buffer, so the record's pointer is set again
    // afterwards. The same holds for the hyperparameter vectors below; single-element writes need
    // no such step.
    R.r.hyper = R.hyper.data();
    for (int j = 0; j < n; j++) {
      H.y[j] = 0.2 + 0.01 * (j % 17);
      H.ycum[j] = 0.05 + 0.03 * (j % 11);
    }
    for (int c = 0; c < m; c++) F.y[c] = 0.3 + 0.02 * (c % 7);
    for (CurveFixture *C : {&H, &F}) {
      C->priorvar[0] = 1.3;
      C->parampriorvar[0] = 2.1;
      C->hyper = {0.2, 0.4};
      C->c.SplineHyper = C->hyper.data();
      C->paramhyper = {0.6, 0.1};
      C->c.ParamHyper = C->paramhyper.data();
      C->weighthyper = {2.0, 3.5};
      C->c.WeightHyper = C->weighthyper.data();
      C->penfactor[0] = 0.8;
      C->nknotshyper = {2.0, 0.0};
      C->c.SplineNknotsHyper = C->nknotshyper.data();
    }
  }
};

// Log density of k zero-mean normals with variance v and sum of squares ss, plus the
// inverse-gamma(a, b) log prior of v. Constants free of v and ss are dropped, so an exact match
// requires the likelihood to drop them too.
double InvGammaNormal(double k, double ss, double v, double a, double b) {
  return -0.5 * k * std::log(v) - ss / (2 * v) - (a + 1) * std::log(v) - b / v;
}

// The same terms with one logarithm per factor.
double LikelihoodOracle(LikState &s) {
  Regression &r = s.R.r;
  double out = 0.0;
  // Only events add log terms, but every observation subtracts its cumulative hazard.
  for (int j = 0; j < r.n; j++) {
    if (r.status[j] > 0)
      out += std::log(r.frailrep[j]) + std::log(s.H.y[j]) + r.lp[j];
    out -= r.frailelp[j] * s.H.ycum[j];
  }
  for (int c = 0; c < r.m; c++) out += std::log(s.F.y[c]);
  double ss = 0.0;
  for (int k = 0; k < r.p; k++) ss += r.coefficients[k] * r.coefficients[k];
  out += InvGammaNormal(r.p, ss, r.priorvar[0], r.hyper[0], r.hyper[1]);
  for (CurveFixture *C : {&s.H, &s.F}) {
    Curve &c = C->c;
    // The sum of squares is passed as 0 because SmoothnessPenalty supplies the quadratic term.
    // That function is shared with the tested code; the spline tests check it on its own.
    if (c.hasSpline)
      out += InvGammaNormal(c.nj, 0.0, c.SplinePriorvar[0], c.SplineHyper[0],
                            c.SplineHyper[1]) -
             c.SplinePenaltyfactor[0] * SmoothnessPenalty(&c);
    if (c.hasPar) {
      double pss = 0.0;
      for (int k = 0; k < c.np; k++) pss += c.ParamPar[k] * c.ParamPar[k];
      out += InvGammaNormal(c.np, pss, c.ParamPriorvar[0], c.ParamHyper[0],
                            c.ParamHyper[1]);
    }
    // Beta log density of the mixing weight without its constant. A weight only matters when both
    // components exist.
    if (c.hasSpline && c.hasPar)
      out += (c.WeightHyper[0] - 1) * std::log(c.Weight[0]) +
             (c.WeightHyper[1] - 1) * std::log(1 - c.Weight[0]);
    if (c.hasSpline && c.SplineAdaptive) {
      // The lgamma terms give -log C(K, k). The Poisson is written in directly, so this oracle
      // fits only records whose count prior is Poisson.
      const double k = c.SplineNknots, K = c.SplineMaxoccknots;
      out += std::lgamma(k + 1) + std::lgamma(K - k + 1) - std::lgamma(K + 1) +
             std::log(PoissonP(k, c.SplineNknotsHyper[0]));
    }
  }
  return out;
}

}  // namespace

context("Full log-likelihood") {
  test_that("agrees with a per-factor recomputation for every component mix") {
    // hazard spline, hazard param, frailty spline, frailty param, adaptive
    const int cases[][6] = {{1, 1, 1, 1, 1, 1}, {0, 1, 0, 1, 0, 0},
                            {1, 0, 0, 1, 1, 0}, {0, 1, 1, 0, 0, 1},
                            {1, 1, 1, 1, 0, 0}, {1, 0, 1, 0, 0, 1}};
    for (const auto &cs : cases) {
      LikState s(7, 4, cs[0], cs[1], cs[2], cs[3]);
      s.H.c.SplineAdaptive = cs[4];
      s.F.c.SplineAdaptive = cs[5];
      const double L = LikelihoodFull(&s.H.c, &s.F.c, &s.R.r);
      expect_true(std::isfinite(L));
      expect_true(Near(L, LikelihoodOracle(s), 1e-11));
      // The terms that the start check tests one by one add up to it.
      double sum = 0.0;
      for (int term = 0; term < kLikelihoodTerms; term++)
        sum += LikelihoodTerm(&s.H.c, &s.F.c, &s.R.r, term);
      expect_true(Near(sum, L, 1e-11));
    }
  }

  test_that("components and knot terms that are absent add nothing") {
    LikState s(7, 4, 1, 1, 1, 1);
    const double fixed = LikelihoodFull(&s.H.c, &s.F.c, &s.R.r);
    // Only this flag changes between the two calls, so the other terms cancel in the difference.
    s.H.c.SplineAdaptive = 1;
    const double adaptive = LikelihoodFull(&s.H.c, &s.F.c, &s.R.r);
    expect_true(Near(adaptive - fixed, KnotConfigurationLogPrior(&s.H.c), 1e-10));
    // Fields of an absent component are never read: poison them.
    LikState p(7, 4, 0, 1, 0, 1);
    const double before = LikelihoodFull(&p.H.c, &p.F.c, &p.R.r);
    for (CurveFixture *C : {&p.H, &p.F}) {
      C->priorvar[0] = NAN;
      C->weight[0] = NAN;
      // Asking for knot terms without a spline, with null hyperparameters, checks that the spline
      // flag is tested first.
      C->c.SplineAdaptive = 1;
      C->c.SplineNknotsHyper = nullptr;
    }
    // Equality also rules out a leaked NaN, which compares unequal to everything.
    expect_true(LikelihoodFull(&p.H.c, &p.F.c, &p.R.r) == before);
  }

  test_that("25 events of tiny hazard stay finite; censored ones enter only the cumulative sum") {
    LikState s(5, 5, 0, 1, 0, 1);
    for (int j = 0; j < 25; j++) {
      s.R.status[j] = 1.0;
      // The product of all 25 hazards would be 1e-750, far below the doubles, so the sum must be
      // split into groups.
      s.H.y[j] = 1e-30;
    }
    const double L = LikelihoodFull(&s.H.c, &s.F.c, &s.R.r);
    expect_true(std::isfinite(L));
    expect_true(Near(L, LikelihoodOracle(s), 1e-11));
    // A censored observation whose hazard is 0 changes only term 4.
    s.R.status[3] = 0.0;
    // Were this hazard logged, the total would be -Inf; its cumulative value is left as it was.
    s.H.y[3] = 0.0;
    expect_true(Near(LikelihoodFull(&s.H.c, &s.F.c, &s.R.r), LikelihoodOracle(s), 1e-11));
    // Repeated calls on unchanged records must give identical doubles, so evaluation may not alter
    // what it reads.
    expect_true(LikelihoodFull(&s.H.c, &s.F.c, &s.R.r) == LikelihoodFull(&s.H.c, &s.F.c, &s.R.r));
  }
}
