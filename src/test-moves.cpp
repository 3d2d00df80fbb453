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
