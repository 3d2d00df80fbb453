// The moves of one sweep and the pieces they share.
#include <testthat.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "moves/moves.h"
#include "posterior/posterior.h"
#include "test-fixtures.h"

namespace {

bool Near(double a, double b, double rel = 1e-12) {
  if (a == b) return true;
  return std::fabs(a - b) <=
         rel * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

bool Same(const double *a, const double *b, int n) {
  return std::memcmp(a, b, sizeof(double) * n) == 0;
}

// The first draws of a seeded stream, for checking what a routine consumed.
Doubles Uniforms(int seed, int k) {
  SeedRNG(seed);
  Doubles u(k);
  for (int i = 0; i < k; i++) u[i] = unif_rand();
  return u;
}

}  // namespace

context("Acceptance test") {
  test_that("draws one uniform in every case and accepts when it is below r") {
    const int seed = 11;
    const Doubles u = Uniforms(seed, 2);
    struct Case {
      double L, Lstar, q;
      int accepted;
    };
    const Case cases[] = {
        {0.0, 0.0, u[0], 0},                      // tie w == r rejects
        {0.0, 0.0, std::nextafter(u[0], 1.0), 1},  // just above
        {0.0, 5.0, 1.0, 1},                        // r capped at 1, still draws
        {0.0, NAN, 1.0, 0},                        // NaN L* counts as -DBL_MAX
        {-INFINITY, NAN, 1.0, 1},                  // ... which is finite
        {NAN, 0.0, 1.0, 0},                        // NaN ratio rejects
        {0.0, 0.0, NAN, 0},
        {0.0, INFINITY, 0.0, 0},                   // inf * 0
        {0.0, -INFINITY, 1.0, 0},                  // r = 0
        {1.0, 1.0 + std::log(0.5), 2.0 * u[0] * 1.000001, 1},
    };
    for (const Case &cs : cases) {
      SeedRNG(seed);
      expect_true(AcceptTest(cs.L, cs.Lstar, cs.q) == cs.accepted);
      expect_true(unif_rand() == u[1]);
    }
    PutRNGstate();
  }
}

context("Cholesky proposal and spline guard") {
  test_that("proposal is theta + sqrt(tun) U'z with k normals in order") {
    const int k = 3;
    const Doubles theta = {0.5, -1.0, 2.0};
    // Upper triangular, column-major.
    const Doubles U = {2.0, 0.0, 0.0, 0.5, 1.0, 0.0, -0.3, 0.2, 0.7};
    const double tun = 0.25;
    SeedRNG(5);
    Doubles z(k + 1);
    for (double &zi : z) zi = norm_rand();
    SeedRNG(5);
    Doubles out(k);
    CholeskyProposal(out.data(), theta.data(), tun, U.data(), k);
    for (int i = 0; i < k; i++) {
      double e = 0.0;
      for (int l = 0; l <= i; l++) e += U[l + i * k] * z[l];
      expect_true(Near(out[i], theta[i] + std::sqrt(tun) * e));
    }
    expect_true(norm_rand() == z[k]);
    PutRNGstate();
  }

  test_that("guard: squared distance below the bound, -Inf above 20") {
    const double b = -1.0;
    struct Case {
      Doubles theta;
      double g;
    };
    const Case cases[] = {
        {{0.0, -1.0, 20.0}, 0.0},
        {{-3.0, 0.0, -1.5}, -(4.0 + 0.25)},
        {{-3.0, 20.000001, 0.0}, -INFINITY},
        {{21.0, 25.0}, -INFINITY},
    };
    for (const Case &cs : cases) {
      const double g = SplineGuard(cs.theta.data(), (int)cs.theta.size(), b);
      expect_true(g == cs.g);
    }
  }
}

namespace {

// m clusters of J observations with two covariates, and a hazard record
// that carries only the cumulative hazard the regression move reads.
struct RegState {
  RegressionFixture R;
  Curve H;
  Doubles ycum;
  RegState(int m, int J) : H() {
    const int n = m * J;
    Doubles cov(2 * n), stat(n), frail(m);
    for (int j = 0; j < n; j++) {
      cov[j] = std::cos(0.7 * j);
      cov[j + n] = (j % 3) - 1.0;
      stat[j] = (j % 4 == 0) ? 0.0 : 1.0;
    }
    for (int c = 0; c < m; c++) frail[c] = 0.6 + 0.1 * (c % 5);
    R.SetUp(std::vector<int>(m, J), cov, {0.3, -0.2}, stat, frail);
    ycum.resize(n);
    for (int j = 0; j < n; j++) ycum[j] = 0.1 + 0.05 * (j % 9);
    H.Ycum = ycum.data();
    H.nx = n;
  }
};

struct RegressionSnapshot {
  Doubles coef, lp, elp, frailrep, frailelp;
  explicit RegressionSnapshot(const Regression &r)
      : coef(r.coefficients, r.coefficients + r.p), lp(r.lp, r.lp + r.n),
        elp(r.elp, r.elp + r.n), frailrep(r.frailrep, r.frailrep + r.n),
        frailelp(r.frailelp, r.frailelp + r.n) {}
  bool Equals(const Regression &r) const {
    return Same(coef.data(), r.coefficients, r.p) && Same(lp.data(), r.lp, r.n) &&
           Same(elp.data(), r.elp, r.n) && Same(frailrep.data(), r.frailrep, r.n) &&
           Same(frailelp.data(), r.frailelp, r.n);
  }
};

}  // namespace

context("Regression move") {
  test_that("a rejected candidate leaves every vector as it was") {
    RegState s(6, 3);
    s.R.tun[0] = 1e8;  // coefficients of order 1e3: exp(lp) overflows
    const RegressionSnapshot before(s.R.r);
    SeedRNG(3);
    Doubles ref(4);
    ref[0] = norm_rand();
    ref[1] = norm_rand();
    ref[2] = unif_rand();
    ref[3] = unif_rand();
    SeedRNG(3);
    MH_Regression(&s.H, nullptr, &s.R.r);
    expect_true(s.R.accept[0] == 0.0);
    expect_true(before.Equals(s.R.r));
    expect_true(unif_rand() == ref[3]);  // two normals and one uniform used
    PutRNGstate();
  }

  test_that("an accepted candidate is installed consistently") {
    RegState s(6, 3);
    s.R.tun[0] = 1e-24;  // candidate next to the current state: r = 1
    const RegressionSnapshot before(s.R.r);
    SeedRNG(4);
    MH_Regression(&s.H, nullptr, &s.R.r);
    PutRNGstate();
    const Regression &r = s.R.r;
    expect_true(r.accept[0] == 1.0);
    expect_true(!Same(before.coef.data(), r.coefficients, r.p));
    for (int j = 0; j < r.n; j++) {
      const double lp = r.covariates[j] * r.coefficients[0] +
                        r.covariates[j + r.n] * r.coefficients[1];
      expect_true(Near(r.lp[j], lp, 1e-14));
      expect_true(r.elp[j] == std::exp(r.lp[j]));
      expect_true(r.frailrep[j] == before.frailrep[j]);
      expect_true(r.frailelp[j] == r.frailrep[j] * r.elp[j]);
    }
  }
}

context("Prior-variance updates") {
  test_that("draws follow the inverse-gamma full conditionals") {
    // Three coefficients: an odd count catches an integer half.
    RegressionFixture R;
    R.SetUp({3}, Doubles(9, 0.0), {1.0, -2.0, 0.5}, {1, 1, 1}, {1.0});
    R.hyper = {2.0, 0.7};
    R.r.hyper = R.hyper.data();
    CurveFixture C(CurveSpec{1, 0, 1, 4, 0.0, 1.0, {}, {}, -1, {0.5}, {}, 2, {0.3, -0.4, 1.1}});
    C.paramhyper = {1.5, 0.2};
    C.c.ParamHyper = C.paramhyper.data();
    C.priorvar[0] = 7.0;  // spline variance: no spline, never drawn
    SeedRNG(21);
    const int N = 20000;
    double sumR = 0.0, sumC = 0.0;
    for (int i = 0; i < N; i++) {
      UpdatePostvarRegression(&R.r);
      UpdatePostvarCurve(&C.c);
      sumR += R.priorvar[0];
      sumC += C.parampriorvar[0];
    }
    PutRNGstate();
    struct Case {
      double mean, shape, rate;
    };
    const Case cases[] = {
        {sumR / N, 1.5 + 2.0, 0.5 * (1 + 4 + 0.25) + 0.7},
        {sumC / N, 1.5 + 1.5, 0.5 * (0.09 + 0.16 + 1.21) + 0.2},
    };
    for (const Case &cs : cases) {
      const double mean = cs.rate / (cs.shape - 1);
      const double sd = mean / std::sqrt(cs.shape - 2) / std::sqrt((double)N);
      expect_true(std::fabs(cs.mean - mean) < 4 * sd);
    }
    expect_true(C.priorvar[0] == 7.0);
  }
}

context("Weight targets") {
  test_that("mixed-curve likelihood plus the beta kernel") {
    RegState s(5, 4);
    const int n = s.R.r.n;
    Doubles y(n), fy(5);
    for (int j = 0; j < n; j++) y[j] = 0.1 + 0.07 * (j % 6);
    for (int c = 0; c < 5; c++) fy[c] = 0.2 + 0.3 * c;
    Doubles w(1), hyper(2);
    s.H.Y = y.data();
    s.H.Weight = w.data();
    s.H.WeightHyper = hyper.data();
    Curve F = Curve();
    F.nx = 5;
    F.Y = fy.data();
    F.Weight = w.data();
    F.WeightHyper = hyper.data();
    struct Case {
      double w, a, b;
      bool censored;
    };
    const Case cases[] = {{0.3, 1.0, 1.0, false}, {0.3, 2.0, 4.5, false},
                          {0.9, 1.0, 3.0, true}, {0.5, 2.5, 2.5, true}};
    for (const Case &cs : cases) {
      w[0] = cs.w;
      hyper = {cs.a, cs.b};
      for (int j = 0; j < n; j++)
        s.R.status[j] = cs.censored ? 0.0 : (j % 4 == 0 ? 0.0 : 1.0);
      const double kernel = (cs.a - 1) * std::log(cs.w) + (cs.b - 1) * std::log(1 - cs.w);
      double hz = kernel, fr = kernel;
      for (int j = 0; j < n; j++) {
        if (s.R.status[j] > 0) hz += std::log(y[j]);
        hz -= s.R.frailelp[j] * s.ycum[j];
      }
      for (int c = 0; c < 5; c++) fr += std::log(fy[c]);
      const double got = LikelihoodWeightHazard(&s.H, nullptr, &s.R.r);
      expect_true(Near(got, hz, 1e-12));
      expect_true(LikelihoodWeightHazard(&s.H, nullptr, &s.R.r) == got);
      expect_true(Near(LikelihoodWeightFrailty(nullptr, &F, nullptr), fr, 1e-12));
    }
  }
}

context("Moves without their component") {
  test_that("leave the curve alone and draw nothing") {
    // hazard and frailty with a parametric component only, and with a
    // spline only (weight move); accept fields hold a marker.
    CurveFixture Hp(CurveSpec{1, 0, 1, 4, 0.0, 5.0, {}, {}, -1, {1.0, 2.0}, {}, 1, {0.1}});
    CurveFixture Fp(CurveSpec{0, 0, 1, 4, 0.1, 3.0, {}, {}, -1, {1.0, 1.2}, {}, 4, {-1.0}});
    RegState s(2, 1);
    for (CurveFixture *C : {&Hp, &Fp}) {
      C->accept[0] = 0.123;
      C->weightaccept[0] = 0.456;
      C->paramaccept[0] = 0.789;
    }
    const double pv = Hp.parampriorvar[0];
    const Doubles u = Uniforms(8, 1);
    SeedRNG(8);
    MH_SplineHazard(&Hp.c, &Fp.c, &s.R.r);
    MH_SplineFrailty(&Hp.c, &Fp.c, &s.R.r);
    MH_Weight(&Hp.c, &Hp.c, &Fp.c, &s.R.r);
    MH_Weight(&Fp.c, &Hp.c, &Fp.c, &s.R.r);
    Hp.c.hasPar = 0;
    Fp.c.hasPar = 0;
    MH_ParamHazard(&Hp.c, &Fp.c, &s.R.r);
    MH_ParamFrailty(&Hp.c, &Fp.c, &s.R.r);
    UpdatePostvarCurve(&Hp.c);  // neither component
    Hp.c.hasPar = 1;
    Fp.c.hasPar = 1;
    expect_true(unif_rand() == u[0]);
    PutRNGstate();
    for (CurveFixture *C : {&Hp, &Fp}) {
      expect_true(C->accept[0] == 0.123);
      expect_true(C->weightaccept[0] == 0.456);
      expect_true(C->paramaccept[0] == 0.789);
    }
    expect_true(Hp.parampriorvar[0] == pv);
  }

  test_that("a single cluster makes no frailty proposal") {
    CurveFixture F(CurveSpec{0, 0, 1, 4, 0.1, 3.0, {}, {}, -1, {1.3}, {}, 4, {-1.0}});
    RegState s(1, 3);
    Curve H = s.H;
    F.acceptF[0] = 0.5;
    const Doubles u = Uniforms(9, 1);
    SeedRNG(9);
    MH_Frail(&H, &F.c, &s.R.r);
    expect_true(unif_rand() == u[0]);
    PutRNGstate();
    expect_true(F.acceptF[0] == 0.0);
    expect_true(F.x[0] == 1.3);
  }

  test_that("an improper beta proposal writes WeightAccept 0 and changes nothing") {
    CurveFixture F(CurveSpec{0, 1, 1, 4, 0.1, 3.0, {0.9, 1.3}, {}, -1, {0.8, 1.0, 1.4}, {}, 4, {-1.0}, 0.5});
    const Doubles y = F.y;
    struct Case {
      double w, tau;
    };
    // 0.5: tau above 1/4.  0.001: centred on 0.01, where 0.0099 < tau.
    const Case cases[] = {{0.5, 0.3}, {0.001, 0.0100}, {0.9999, 0.0100}};
    const Doubles u = Uniforms(10, 1);
    for (const Case &cs : cases) {
      F.weight[0] = cs.w;
      F.weighttun[0] = cs.tau;
      F.weightaccept[0] = 1.0;
      SeedRNG(10);
      MH_Weight(&F.c, nullptr, &F.c, nullptr);
      expect_true(unif_rand() == u[0]);
      expect_true(F.weightaccept[0] == 0.0);
      expect_true(F.weight[0] == cs.w);
      expect_true(Same(y.data(), F.y.data(), F.c.nx));
    }
    PutRNGstate();
  }
}
