// The moves of one sweep and the pieces they share.
#include <testthat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/services.h"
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
        {0.0, NAN, 1.0, 0},                        // a NaN L* rejects
        {-INFINITY, NAN, 1.0, 0},                  // ... whatever L is
        {-DBL_MAX, NAN, 1.0, 0},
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

namespace {

CurveSpec HazardSpec(int hasSpline, int hasPar, int n) {
  CurveSpec s;
  s.isHazard = 1;
  s.hasSpline = hasSpline;
  s.hasPar = hasPar;
  s.lo = 0.0;
  s.hi = 4.0;
  s.interior = {0.8, 1.6, 2.5};
  s.dist = 2;
  s.parampar = {-0.3, 0.2};
  s.weight = 0.4;
  for (int j = 0; j < n; j++) s.x.push_back(0.05 + 3.9 * ((j * 29) % n) / n);
  s.par = {-0.5, 0.1, 0.3, -0.2, 0.0, 0.4, -0.1};
  return s;
}

CurveSpec FrailtySpec(int hasSpline, int hasPar, int m) {
  CurveSpec s;
  s.isHazard = 0;
  s.hasSpline = hasSpline;
  s.hasPar = hasPar;
  s.lo = 0.2;
  s.hi = 2.6;
  s.interior = {0.7, 1.0, 1.3};
  s.dist = 4;
  s.parampar = {std::log(0.3)};
  s.weight = 0.5;
  s.fixedind = 3;
  for (int c = 0; c < m; c++) s.x.push_back(0.6 + 0.8 * ((c * 7) % m) / m);
  s.par = {-1.0, -0.3, 0.2, 0.0, 0.3, -0.4, -1.2};
  return s;
}

// Moves every point of a frailty curve by d, through the curve routines,
// and evaluates the components at all points at once, as a whole-vector
// update or a restore does: a sum of the points away from their number
// makes the term in (s - m)^2 of the frailty sum's prior weigh.
void ShiftFrailties(Curve *F, double d) {
  for (int i = 0; i < F->nx; i++) UpdateCurveX(F, F->X[i] + d, i);
  EvalSpline(F, -1);
  EvalParametric(F, -1);
}

// Solves one coefficient so that sum_i SplineEPar_i SplineBasisexp_i = 0,
// the mean-one constraint of the frailty spline density.
void MakeMeanOne(CurveFixture &F) {
  Curve &c = F.c;
  double S = 0.0;
  for (int i = 0; i < c.nj; i++) S += c.SplineEPar[i] * c.SplineBasisexp[i];
  int best = -1;
  for (int k = 1; k < c.nj - 1; k++) {
    const double e = c.SplineEPar[k] - S / c.SplineBasisexp[k];
    if (e > 0 && (best < 0 || std::fabs(c.SplineBasisexp[k]) >
                                  std::fabs(c.SplineBasisexp[best])))
      best = k;
  }
  if (best < 0) return;  // the mean checks of the caller then fail
  Doubles p(c.SplinePar, c.SplinePar + c.nj);
  p[best] = std::log(c.SplineEPar[best] - S / c.SplineBasisexp[best]);
  UpdateSplinePar(&c, p.data(), -1);
}

double MeanOneResidual(const Curve &c) {
  double S = 0.0;
  for (int i = 0; i < c.nj; i++) S += c.SplineEPar[i] * c.SplineBasisexp[i];
  return S / c.SplineEParSum;
}

// Order 4 without interior knots on [0.2, 2.6], mean one: SplineBasisexp
// is (0.32, -0.16, -0.64, -1.12) and index 1 is the only admissible partner.
void SetUpFourBasisFrailty(CurveFixture &F) {
  CurveSpec fs = FrailtySpec(1, 0, 8);
  fs.interior = {};
  fs.par = {2.0, 0.0, -0.5, -1.5};
  fs.fixedind = 0;
  F.SetUp(fs);
  MakeMeanOne(F);
}

// No proposal spread: every candidate is the coefficient itself, and the
// normal draw is not made (a zero standard deviation returns the mean).
void PinCandidates(CurveFixture &F) {
  F.candsd.assign(F.candsd.size(), 0.0);
  F.c.SplineCandsd = F.candsd.data();
}

// Hazard, frailty and regression records in agreement: m clusters of J
// observations, frailrep and frailelp from the frailty curve's points.
struct SweepState {
  CurveFixture H, F;
  RegressionFixture R;
  SweepState(int m, int J, int hs, int hp, int fs, int fp) {
    const int n = m * J;
    H.SetUp(HazardSpec(hs, hp, n));
    CurveSpec fspec = FrailtySpec(fs, fp, m);
    F.SetUp(fspec);
    if (fs) MakeMeanOne(F);
    Doubles cov(2 * n), stat(n);
    for (int j = 0; j < n; j++) {
      cov[j] = std::sin(1.3 * j);
      cov[j + n] = (j % 2) ? 0.5 : -0.5;
      stat[j] = (j % 5 == 2) ? 0.0 : 1.0;
    }
    R.SetUp(std::vector<int>(m, J), cov, {0.2, -0.4}, stat, fspec.x);
  }
};

struct CurveSnapshot {
  Doubles par, epar, y, ycum, splineY, splineYcum, paramY, paramYcum, x,
      parampar;
  double weight, eparsum, fvar;
  explicit CurveSnapshot(const CurveFixture &f)
      : par(f.par), epar(f.epar), y(f.y), ycum(f.ycum), splineY(f.splineY),
        splineYcum(f.splineYcum), paramY(f.paramY), paramYcum(f.paramYcum),
        x(f.x), parampar(f.parampar), weight(f.weight[0]),
        eparsum(f.c.SplineEParSum), fvar(f.c.SplineFvar) {}
  bool Equals(const CurveFixture &f) const {
    return par == f.par && epar == f.epar && y == f.y && ycum == f.ycum &&
           splineY == f.splineY && splineYcum == f.splineYcum &&
           paramY == f.paramY && paramYcum == f.paramYcum && x == f.x &&
           parampar == f.parampar && weight == f.weight[0] &&
           eparsum == f.c.SplineEParSum && fvar == f.c.SplineFvar;
  }
};

// The stored values of a curve against the point evaluations of the curve
// routines at its points.
bool CurveIsCurrent(CurveFixture &f, double tol) {
  Curve &c = f.c;
  bool ok = true;
  const double w = c.Weight[0];
  for (int i = 0; i < c.nx; i++) {
    double s = 0.0, scum = 0.0;
    if (c.hasSpline) {
      for (int j = 0; j < c.nj; j++) {
        s += c.SplineBasis[i + j * c.nx] * std::exp(c.SplinePar[j]);
        if (c.isHazard) scum += c.SplineBasiscum[i + j * c.nx] * std::exp(c.SplinePar[j]);
      }
      if (!c.isHazard) s /= c.SplineEParSum;
      ok = ok && Near(c.SplineY[i], s, tol);
      if (c.isHazard) ok = ok && Near(c.SplineYcum[i], scum, tol);
    }
    double p = 0.0, pcum = 0.0;
    if (c.hasPar) {
      p = EvalParamAtOnePoint(&c, c.X[i], 0);
      ok = ok && Near(c.ParamY[i], p, tol);
      if (c.isHazard) {
        pcum = EvalParamAtOnePoint(&c, c.X[i], 1);
        ok = ok && Near(c.ParamYcum[i], pcum, tol);
      }
    }
    const double y = c.hasSpline && c.hasPar ? w * s + (1 - w) * p : c.hasSpline ? s : p;
    ok = ok && Near(c.Y[i], y, tol);
    if (!c.isHazard) ok = ok && Near(c.Y[i], EvalCurveAtOnePoint(&c, c.X[i]), tol);
    if (c.isHazard) {
      const double yc = c.hasSpline && c.hasPar ? w * scum + (1 - w) * pcum
                                                : c.hasSpline ? scum : pcum;
      ok = ok && Near(c.Ycum[i], yc, tol);
    }
  }
  for (int j = 0; c.hasSpline && j < c.nj; j++)
    ok = ok && c.SplineEPar[j] == std::exp(c.SplinePar[j]);
  return ok;
}

bool IsFraction(double a, int denom) {
  const double k = a * denom;
  return a >= 0 && a <= 1 && std::fabs(k - std::round(k)) < 1e-9;
}

}  // namespace

context("Frailty move") {
  test_that("accepted pairs keep the sum, the curve and frailelp current") {
    SweepState s(12, 3, 0, 1, 1, 1);
    double sum0 = 0.0;
    for (double u : s.F.x) sum0 += u;
    s.F.tunF[0] = 0.05;
    SeedRNG(31);
    double accepted = 0.0;
    for (int sweep = 0; sweep < 5; sweep++) {
      MH_Frail(&s.H.c, &s.F.c, &s.R.r);
      expect_true(IsFraction(s.F.acceptF[0], 12));
      accepted += s.F.acceptF[0];
    }
    PutRNGstate();
    expect_true(accepted > 0);
    double sum = 0.0;
    for (double u : s.F.x) sum += u;
    expect_true(Near(sum, sum0, 1e-13));
    expect_true(CurveIsCurrent(s.F, 1e-12));
    const Regression &r = s.R.r;
    for (int c = 0; c < r.m; c++)
      for (int j = r.Jicum[c]; j < r.Jicum[c + 1]; j++) {
        expect_true(r.frailrep[j] == s.F.x[c]);
        expect_true(r.frailelp[j] == s.F.x[c] * r.elp[j]);
      }
  }

  test_that("proposals outside the knot range are dropped") {
    // A mixture, mostly a wide gamma density, is positive outside the
    // narrow knot range, so only the range test keeps the frailties inside.
    SweepState s(10, 2, 0, 1, 0, 1);
    CurveSpec fs = FrailtySpec(1, 1, 10);
    fs.lo = 0.5;
    fs.hi = 1.6;
    fs.parampar = {std::log(2.0)};
    fs.weight = 0.1;
    CurveFixture F(fs);
    MakeMeanOne(F);
    F.tunF[0] = 1.0;
    SeedRNG(32);
    double acc = 0.0;
    for (int sweep = 0; sweep < 20; sweep++) {
      MH_Frail(&s.H.c, &F.c, &s.R.r);
      acc += F.acceptF[0];
    }
    PutRNGstate();
    expect_true(acc > 0);
    for (double u : F.x) expect_true((u >= 0.5 && u <= 1.6));
  }

  test_that("a rejected pair restores the frailties exactly") {
    // Gamma frailty density with variance 1e-6 and every frailty at 1: any
    // pair that moves by more than ~0.005 has a density of 0.
    SweepState s(8, 2, 0, 1, 0, 1);
    for (double &u : s.F.x) u = 1.0;
    s.F.parampar[0] = std::log(1e-6);
    UpdateParamPar(&s.F.c, s.F.parampar.data());
    for (double &u : s.R.frailrep) u = 1.0;
    for (int j = 0; j < s.R.r.n; j++) s.R.frailelp[j] = s.R.elp[j];
    s.F.tunF[0] = 0.04;
    const CurveSnapshot before(s.F);
    const RegressionSnapshot rbefore(s.R.r);
    SeedRNG(33);
    MH_Frail(&s.H.c, &s.F.c, &s.R.r);
    PutRNGstate();
    expect_true(s.F.acceptF[0] == 0.0);
    expect_true(before.Equals(s.F));
    expect_true(rbefore.Equals(s.R.r));
  }
}

context("Hazard spline move") {
  test_that("rejected coordinates leave the curve exactly as it was") {
    // Candidates of order 1e5: above 20, or far below the bound.
    for (int hp : {0, 1}) {
      SweepState s(6, 4, 1, hp, 0, 1);
      s.H.tun[0] = 1e6;
      const CurveSnapshot before(s.H);
      const int nj = s.H.c.nj;
      SeedRNG(41);
      Doubles ref(nj);
      for (double &z : ref) z = norm_rand();
      for (int j = 0; j < nj; j++) unif_rand();
      const double next = unif_rand();
      SeedRNG(41);
      MH_SplineHazard(&s.H.c, &s.F.c, &s.R.r);
      expect_true(unif_rand() == next);  // nj normals, then nj uniforms
      PutRNGstate();
      expect_true(s.H.accept[0] == 0.0);
      expect_true(before.Equals(s.H));
    }
  }

  test_that("all candidates are drawn first, centred on the entry values") {
    // A tiny scale: every coordinate is accepted, so the final coefficients
    // are the candidates themselves.
    SweepState s(6, 4, 1, 0, 0, 1);
    const int nj = s.H.c.nj;
    s.H.tun[0] = 1e-9;
    for (int j = 0; j < nj; j++) s.H.candsd[j] = 0.5 + 0.1 * j;
    const Doubles entry(s.H.par.begin(), s.H.par.begin() + nj);
    SeedRNG(43);
    Doubles z(nj);
    for (double &zj : z) zj = norm_rand();
    SeedRNG(43);
    MH_SplineHazard(&s.H.c, &s.F.c, &s.R.r);
    PutRNGstate();
    expect_true(s.H.accept[0] == 1.0);
    for (int j = 0; j < nj; j++)
      expect_true(s.H.par[j] == (0.0 + s.H.candsd[j] * z[j]) * 1e-9 + entry[j]);
  }

  test_that("after accepted steps the stored curve equals a rebuild") {
    SweepState s(6, 4, 1, 1, 0, 1);
    s.H.tun[0] = 0.5;
    SeedRNG(42);
    double total = 0.0;
    for (int sweep = 0; sweep < 4; sweep++) {
      MH_SplineHazard(&s.H.c, &s.F.c, &s.R.r);
      expect_true(IsFraction(s.H.accept[0], s.H.c.nj));
      total += s.H.accept[0];
    }
    PutRNGstate();
    expect_true(total > 0);
    expect_true(CurveIsCurrent(s.H, 1e-11));
  }
}

context("Frailty spline move") {
  test_that("steps keep the mean at one and the fixed coefficient at 0") {
    SweepState s(15, 2, 0, 1, 1, 1);
    expect_true(std::fabs(MeanOneResidual(s.F.c)) < 1e-13);
    s.F.tun[0] = 1.0;
    s.F.candsd.assign(s.F.candsd.size(), 0.3);
    s.F.c.SplineCandsd = s.F.candsd.data();
    SeedRNG(51);
    double total = 0.0;
    for (int sweep = 0; sweep < 6; sweep++) {
      MH_SplineFrailty(&s.H.c, &s.F.c, &s.R.r);
      expect_true(IsFraction(s.F.accept[0], s.F.c.nj));
      total += s.F.accept[0];
    }
    PutRNGstate();
    expect_true(total > 0);
    const Curve &c = s.F.c;
    expect_true(std::fabs(MeanOneResidual(c)) < 1e-12);
    expect_true(c.SplinePar[c.SplineFixedind] == 0.0);
    double sum = 0.0;
    for (int j = 0; j < c.nj; j++) sum += c.SplineEPar[j];
    expect_true(c.SplineEParSum == sum);
    expect_true(Near(c.SplineFvar, FrailtySplineVar(&s.F.c), 1e-13));
    expect_true(CurveIsCurrent(s.F, 1e-12));
  }

  test_that("rejected and abandoned coordinates restore the curve exactly") {
    // Candidates of order 1e5: their weight overflows (the partner's value
    // is NaN or infinite) or vanishes, leaving the coefficient far below
    // the bound.
    SweepState s(10, 2, 0, 1, 1, 1);
    s.F.tun[0] = 1e6;
    const CurveSnapshot before(s.F);
    SeedRNG(52);
    MH_SplineFrailty(&s.H.c, &s.F.c, &s.R.r);
    PutRNGstate();
    expect_true(s.F.accept[0] == 0.0);
    expect_true(before.Equals(s.F));
  }

  test_that("a coordinate whose partner weight would be negative draws no acceptance uniform") {
    // Partners must be index 1 (SplineBasisexp -0.16); off the mean-one
    // surface, with the weight of index 3 (-1.12) large, the sum that index
    // 1 must balance is negative for every candidate equal to its
    // coefficient.  So j = 0, 2, 3 draw partners only (no normal: zero
    // spread), and coordinate 1, without a partner, draws nothing.
    CurveFixture F;
    SetUpFourBasisFrailty(F);
    Doubles p = {0.0, 0.0, 0.0, 2.0};
    UpdateSplinePar(&F.c, p.data(), -1);
    PinCandidates(F);
    SweepState s(8, 2, 0, 1, 0, 1);
    const CurveSnapshot before(F);
    SeedRNG(54);
    for (int j = 0; j < 3; j++) {
      while (static_cast<int>(std::floor(4 * unif_rand())) != 1) {
      }
    }
    const double next = unif_rand();
    SeedRNG(54);
    MH_SplineFrailty(&s.H.c, &F.c, &s.R.r);
    expect_true(unif_rand() == next);
    PutRNGstate();
    expect_true(F.accept[0] == 0.0);
    expect_true(before.Equals(F));
  }

  test_that("an accepted step puts the mean back at one from a state just off it") {
    // The partner is solved from the whole sum, so one accepted step
    // removes a residual that a solve from the change alone would carry on.
    CurveFixture F;
    SetUpFourBasisFrailty(F);
    Doubles p(F.c.SplinePar, F.c.SplinePar + F.c.nj);
    p[2] += 1e-7;
    UpdateSplinePar(&F.c, p.data(), -1);
    expect_true(std::fabs(MeanOneResidual(F.c)) > 1e-9);
    F.tun[0] = 1e-6;
    SweepState s(8, 2, 0, 1, 0, 1);
    SeedRNG(55);
    MH_SplineFrailty(&s.H.c, &F.c, &s.R.r);
    PutRNGstate();
    expect_true(F.accept[0] > 0);
    expect_true(std::fabs(MeanOneResidual(F.c)) < 1e-15);
  }

  test_that("a coordinate without an admissible partner is skipped") {
    // Partners must be index 1, so coordinate 1 has none.
    CurveFixture F;
    SetUpFourBasisFrailty(F);
    SweepState s(8, 2, 0, 1, 0, 1);
    F.tun[0] = 0.2;
    SeedRNG(53);
    for (int sweep = 0; sweep < 5; sweep++) {
      MH_SplineFrailty(&s.H.c, &F.c, &s.R.r);
      expect_true(F.accept[0] <= 0.75);
      expect_true(IsFraction(F.accept[0], 4));
    }
    PutRNGstate();
    expect_true(std::fabs(MeanOneResidual(F.c)) < 1e-12);
  }
}

context("Parametric moves") {
  test_that("a rejected candidate leaves the doubles of re-evaluating the kept parameters") {
    // Parameters of order 1e3 overflow the Weibull and gamma formulas.  The
    // stored values are those of the parameters (a rejection restores
    // them), or one rounding step off, as values computed in R may be (a
    // rejection must then re-evaluate them, not restore them).
    for (int current = 1; current >= 0; current--) {
      SweepState s(6, 3, 1, 1, 1, 1);
      s.H.paramtun[0] = 1e8;
      s.F.paramtun[0] = 1e8;
      const CurveSnapshot hb(s.H), fb(s.F);
      expect_true((s.H.c.ParamCurrent == 1 && s.F.c.ParamCurrent == 1));
      if (!current) {
        for (CurveFixture *C : {&s.H, &s.F}) {
          for (double &v : C->paramY) v = std::nextafter(v, INFINITY);
          if (C->c.isHazard)
            for (double &v : C->paramYcum) v = std::nextafter(v, INFINITY);
          C->c.ParamCurrent = 0;
        }
      }
      SeedRNG(61);
      MH_ParamHazard(&s.H.c, &s.F.c, &s.R.r);
      MH_ParamFrailty(&s.H.c, &s.F.c, &s.R.r);
      PutRNGstate();
      expect_true((s.H.paramaccept[0] == 0.0 && s.F.paramaccept[0] == 0.0));
      expect_true(hb.Equals(s.H));
      expect_true(fb.Equals(s.F));
      expect_true((s.H.c.ParamCurrent == 1 && s.F.c.ParamCurrent == 1));
    }
  }

  test_that("accepted candidates leave the curves current") {
    SweepState s(6, 3, 1, 1, 1, 1);
    SeedRNG(62);
    double acc = 0.0;
    for (int i = 0; i < 10; i++) {
      MH_ParamHazard(&s.H.c, &s.F.c, &s.R.r);
      MH_ParamFrailty(&s.H.c, &s.F.c, &s.R.r);
      for (double a : {s.H.paramaccept[0], s.F.paramaccept[0]}) {
        expect_true((a == 0.0 || a == 1.0));
        acc += a;
      }
    }
    PutRNGstate();
    expect_true(acc > 0);
    expect_true(CurveIsCurrent(s.H, 1e-12));
    expect_true(CurveIsCurrent(s.F, 1e-12));
  }
}

context("Weight move") {
  test_that("a rejection restores the unclamped weight and the mixture") {
    // A beta prior with its mode at 0.005 and almost no spread: every
    // proposal (centred on 0.01) is rejected.
    SweepState s(6, 3, 1, 1, 1, 1);
    for (CurveFixture *C : {&s.H, &s.F}) {
      C->weight[0] = 0.005;
      ReweightCurve(&C->c, -1);
      C->weighthyper = {1 + 1e6, 1 + 1.99e8};
      C->c.WeightHyper = C->weighthyper.data();
      C->weighttun[0] = 1e-5;
    }
    const CurveSnapshot hb(s.H), fb(s.F);
    SeedRNG(71);
    MH_Weight(&s.H.c, &s.H.c, &s.F.c, &s.R.r);
    MH_Weight(&s.F.c, &s.H.c, &s.F.c, &s.R.r);
    PutRNGstate();
    expect_true((s.H.weightaccept[0] == 0.0 && s.F.weightaccept[0] == 0.0));
    expect_true(hb.Equals(s.H));
    expect_true(fb.Equals(s.F));
  }

  test_that("accepted weights re-mix the stored components") {
    SweepState s(6, 3, 1, 1, 1, 1);
    SeedRNG(72);
    double acc = 0.0;
    for (int i = 0; i < 10; i++) {
      MH_Weight(&s.H.c, &s.H.c, &s.F.c, &s.R.r);
      MH_Weight(&s.F.c, &s.H.c, &s.F.c, &s.R.r);
      acc += s.H.weightaccept[0] + s.F.weightaccept[0];
    }
    PutRNGstate();
    expect_true(acc > 0);
    expect_true((s.H.weight[0] > 0 && s.H.weight[0] < 1));
    expect_true(CurveIsCurrent(s.H, 1e-12));
    expect_true(CurveIsCurrent(s.F, 1e-12));
  }
}

context("Spline prior variance") {
  test_that("follows the inverse gamma with rate Q/2 times the factor plus b") {
    // Penalty type 0: Q is the sum of squares of the coefficients.
    for (double factor : {1.0, 2.5}) {
      CurveFixture C(HazardSpec(1, 0, 5));
      C.hyper = {3.0, 0.4};
      C.c.SplineHyper = C.hyper.data();
      C.penfactor[0] = factor;
      double Q = 0.0;
      for (int j = 0; j < C.c.nj; j++) Q += C.par[j] * C.par[j];
      const double shape = 0.5 * C.c.nj + 3.0, rate = factor * Q / 2 + 0.4;
      SeedRNG(81);
      const int N = 20000;
      double sum = 0.0;
      for (int i = 0; i < N; i++) {
        UpdatePostvarCurve(&C.c);
        sum += C.priorvar[0];
      }
      PutRNGstate();
      const double mean = rate / (shape - 1);
      const double sd = mean / std::sqrt(shape - 2) / std::sqrt((double)N);
      expect_true(std::fabs(sum / N - mean) < 4 * sd);
    }
  }
}

context("Prior-variance updates: draws that are not positive and finite") {
  test_that("leave the variance as it was") {
    // Each case makes the draw NaN (a negative rate), infinite (a tiny
    // variance that turns the rate infinite, so the gamma variate is 0) or
    // 0 (a zero rate, so the gamma variate is infinite).
    struct Case {
      int which;  // 0 spline, 1 parametric, 2 regression
      double priorvar, rate;
      bool negativePenalty;
    };
    const Case cases[] = {
        {0, 1.0, 0.01, true},    // raw penalty -Q: rate < 0
        {0, 1e-320, 0.01, false},  // Q / 2e-320 = Inf
        {1, 1.0, 0.0, false},    // zero parameters, rate 0
        {2, 1.0, -1.0, false},   // rate 0.5 |beta|^2 - 1 < 0
    };
    for (const Case &cs : cases) {
      CurveFixture C(HazardSpec(1, 1, 5));
      RegressionFixture R;
      R.SetUp({3}, Doubles(6, 0.0), {0.1, -0.2}, {1, 0, 1}, {1.0});
      if (cs.negativePenalty) {
        // -I as the penalty matrix of code 1: Q = -|theta|^2.
        C.c.SplinePenalty = 1;
        for (int j = 0; j < C.c.nj; j++) C.penmat[j + j * C.c.nj] = -1.0;
      }
      C.priorvar[0] = cs.which == 0 ? cs.priorvar : 1.0;
      C.hyper = {1.0, cs.which == 0 ? cs.rate : 0.01};
      C.c.SplineHyper = C.hyper.data();
      if (cs.which == 1) {
        C.parampar.assign(C.parampar.size(), 0.0);
        C.paramhyper = {1.0, cs.rate};
        C.c.ParamHyper = C.paramhyper.data();
      }
      R.hyper = {1.0, cs.which == 2 ? cs.rate : 0.01};
      R.r.hyper = R.hyper.data();
      const double spline = C.priorvar[0], param = C.parampriorvar[0],
                   reg = R.priorvar[0];
      SeedRNG(90 + cs.which);
      UpdatePostvarCurve(&C.c);
      UpdatePostvarRegression(&R.r);
      PutRNGstate();
      const double kept = cs.which == 0 ? C.priorvar[0]
                          : cs.which == 1 ? C.parampriorvar[0] : R.priorvar[0];
      const double was = cs.which == 0 ? spline : cs.which == 1 ? param : reg;
      expect_true(kept == was);
      // The others drew as usual.
      for (double v : {C.priorvar[0], C.parampriorvar[0], R.priorvar[0]})
        expect_true((std::isfinite(v) && v > 0));
      expect_true((cs.which == 0 || C.priorvar[0] != spline));
    }
  }
}

namespace {

// The acceptance decision for a replayed uniform U: NaN candidate target
// -DBL_MAX, ratio capped at 1, NaN ratio 0, accepted when U is below it.
// Counts the ratios well inside (0, 1), which give a test its power, and
// flags a uniform within 1e-9 of the ratio, where the replay's plain sums
// might decide otherwise than the move.
struct Decider {
  int inside = 0;
  bool close = false;
  int operator()(double U, double L, double Lstar, double q) {
    if (std::isnan(Lstar)) Lstar = -DBL_MAX;
    double r = std::exp(Lstar - L) * q;
    if (r > 1) r = 1;
    if (std::isnan(r)) r = 0;
    if (std::fabs(U - r) < 1e-9) close = true;
    inside += r > 0.02 && r < 0.98;
    return U < r;
  }
};

// The decision of the same rule, for a target without some term: where it
// differs from the move's, the term is seen to matter.
bool Decides(double U, double L, double Lstar, double q) {
  return Decider()(U, L, Lstar, q);
}

// The uniform after the draws of the move; ends the stream.
double NextDraw() {
  const double v = Rf_runif(0, 1);
  PutRNGstate();
  return v;
}

// Plain evaluations for other parameter values, from the stored bases.
double HazardSplineAt(const Curve &c, const Doubles &th, int i, int cum) {
  const double *B = cum ? c.SplineBasiscum : c.SplineBasis;
  double s = 0;
  for (int j = 0; j < c.nj; j++) s += B[i + j * c.nx] * std::exp(th[j]);
  return s;
}

double FrailtySplineAt(const Curve &c, const Doubles &th, int i) {
  double s = 0, total = 0;
  for (int j = 0; j < c.nj; j++) {
    s += c.SplineBasis[i + j * c.nx] * std::exp(th[j]);
    total += std::exp(th[j]);
  }
  return s / total;
}

// Weibull hazard lambda alpha x^(alpha - 1) or its integral lambda x^alpha,
// p = (log lambda, log alpha).
double WeibullAt(const Doubles &p, double x, int cum) {
  const double lambda = std::exp(p[0]), alpha = std::exp(p[1]);
  return cum ? lambda * std::pow(x, alpha)
             : lambda * alpha * std::pow(x, alpha - 1);
}

// Gamma density of mean 1 and variance exp(p0).
double GammaFrailtyAt(double p0, double x) {
  const double v = std::exp(p0);
  return Rf_dgamma(x, 1 / v, v, 0);
}

// theta + sqrt(tun) U'z, U k x k column-major.
Doubles CholeskyStep(const Doubles &theta, double tun, const double *U,
                     const Doubles &z) {
  const int k = static_cast<int>(theta.size());
  Doubles out(k);
  for (int i = 0; i < k; i++) {
    double d = 0;
    for (int l = 0; l < k; l++) d += U[l + i * k] * z[l];
    out[i] = theta[i] + std::sqrt(tun) * d;
  }
  return out;
}

}  // namespace

context("Acceptance of each move against a replay of its draws") {
  test_that("regression and parametric blocks: min(1, exp(L* - L)) with their targets") {
    // Which block: 0 regression, 1 hazard Weibull, 2 gamma frailty (of a
    // mixture); with the frailty sum's prior, 3 the same, 4 a gamma frailty
    // alone (whose sum has an exact gamma density).
    for (int block = 0; block < 5; block++) {
      Decider decide;
      int changed = 0;  // decisions that the sum's prior decides
      for (int seed = 1; seed <= 60; seed++) {
        SweepState s(8, 3, 1, 1, block == 4 ? 0 : 1, 1);
        Regression &r = s.R.r;
        const Curve &H = s.H.c;
        Curve &F = s.F.c;
        // Narrow priors, so that the prior terms weigh in the ratios.
        r.tun[0] = 0.3;
        r.priorvar[0] = 0.05;
        s.H.paramtun[0] = 0.2;
        s.H.parampriorvar[0] = 0.05;
        s.F.paramtun[0] = 2.0;
        s.F.parampriorvar[0] = 0.2;
        const int n = r.n;
        double *par = block == 0 ? r.coefficients
                                 : block == 1 ? s.H.c.ParamPar : F.ParamPar;
        const int k = block == 0 ? r.p : block == 1 ? H.np : F.np;
        const double tun = block == 0 ? r.tun[0]
                                      : block == 1 ? H.ParamTun[0] : F.ParamTun[0];
        const double *chol = block == 0 ? r.cholcandcov
                                        : block == 1 ? H.ParamCholcandcov
                                                     : F.ParamCholcandcov;
        auto target = [&](const Doubles &th, bool sum) {
          double L = 0;
          if (block == 0) {
            for (int j = 0; j < n; j++) {
              double lp = 0;
              for (int l = 0; l < r.p; l++) lp += r.covariates[j + l * n] * th[l];
              L += r.status[j] * lp - r.frailrep[j] * std::exp(lp) * H.Ycum[j];
            }
            return L - SumSquares(th) / (2 * r.priorvar[0]);
          }
          if (block == 1) {
            for (int j = 0; j < n; j++) {
              if (r.status[j] > 0) L += std::log(WeibullAt(th, H.X[j], 0));
              L -= r.frailelp[j] * WeibullAt(th, H.X[j], 1);
            }
            return L - SumSquares(th) / (2 * H.ParamPriorvar[0]);
          }
          for (int i = 0; i < F.nx; i++) L += std::log(GammaFrailtyAt(th[0], F.X[i]));
          L -= SumSquares(th) / (2 * F.ParamPriorvar[0]);
          const double w = F.Weight[0], v = std::exp(th[0]);
          if (sum && block == 3)
            L -= PlainFrailtySumLogDensity(F, w * F.SplineFvar + (1 - w) * v, false);
          if (sum && block == 4) L -= PlainFrailtySumLogDensity(F, v, true);
          return L;
        };
        F.FrailtySumPrior = block >= 3;
        if (block >= 3) ShiftFrailties(&F, 1.0);
        const Doubles theta(par, par + k);
        SeedRNG(seed);
        Doubles z(k);
        for (double &v : z) v = Rf_rnorm(0, 1);
        const double U = Rf_runif(0, 1), after = Rf_runif(0, 1);
        PutRNGstate();
        const Doubles cand = CholeskyStep(theta, tun, chol, z);
        decide.close = false;
        const int accepted = decide(U, target(theta, true), target(cand, true), 1);
        changed += Decides(U, target(theta, false), target(cand, false), 1) != accepted;

        SeedRNG(seed);
        if (block == 0) MH_Regression(&s.H.c, &s.F.c, &r);
        if (block == 1) MH_ParamHazard(&s.H.c, &s.F.c, &r);
        if (block >= 2) MH_ParamFrailty(&s.H.c, &s.F.c, &r);
        expect_true(NextDraw() == after);
        if (decide.close) continue;
        const double flag =
            block == 0 ? r.accept[0] : block == 1 ? H.ParamAccept[0] : F.ParamAccept[0];
        expect_true(flag == accepted);
        const Doubles &want = accepted ? cand : theta;
        for (int i = 0; i < k; i++) expect_true(Near(par[i], want[i]));
      }
      expect_true(decide.inside >= 10);
      if (block >= 3) expect_true(changed >= 3);
    }
  }

  test_that("weight: beta proposal around the clamped weight, q the reverse over the forward density") {
    Decider decide;
    int changed = 0;  // decisions that the sum's prior decides
    for (int hazard = 1; hazard >= 0; hazard--) {
      for (double w0 : {0.004, 0.3, 0.7, 0.996}) {
        for (int seed = 1; seed <= 25; seed++) {
          SweepState s(8, 3, 1, 1, 1, 1);
          CurveFixture &C = hazard ? s.H : s.F;
          const Regression &r = s.R.r;
          C.weight[0] = w0;
          ReweightCurve(&C.c, -1);
          C.weighttun[0] = 0.004;
          C.weighthyper = {2.0, 3.0};
          C.c.WeightHyper = C.weighthyper.data();
          // Odd seeds add the frailty sum's prior, whose variance is that of
          // the mixture, w Var_spline + (1 - w) Var_gamma.
          const int sum = !hazard && seed % 2;
          s.F.c.FrailtySumPrior = sum;
          if (sum) {
            // A gamma variance far below the spline's, so that the
            // mixture's variance follows the weight.
            Doubles p0 = {std::log(0.01)};
            UpdateParamPar(&s.F.c, p0.data());
            ShiftFrailties(&s.F.c, 0.5);
          }
          // Target at weight w from the stored components, plain sums.
          auto target = [&](double w, bool withSum) {
            const Curve &c = C.c;
            double L = (2.0 - 1) * std::log(w) + (3.0 - 1) * std::log(1 - w);
            for (int i = 0; i < c.nx; i++) {
              const double y = w * c.SplineY[i] + (1 - w) * c.ParamY[i];
              if (!hazard) {
                L += std::log(y);
                continue;
              }
              if (r.status[i] > 0) L += std::log(y);
              L -= r.frailelp[i] * (w * c.SplineYcum[i] + (1 - w) * c.ParamYcum[i]);
            }
            const double v = w * c.SplineFvar + (1 - w) * std::exp(c.ParamPar[0]);
            if (sum && withSum) L -= PlainFrailtySumLogDensity(c, v, false);
            return L;
          };
          const double tau = 0.004;
          auto shape_a = [&](double x) { return x * (x * (1 - x) / tau - 1); };
          auto shape_b = [&](double x) { return shape_a(x) * (1 - x) / x; };
          const double b = w0 <= 0.01 ? 0.01 : w0 >= 0.99 ? 0.99 : w0;
          SeedRNG(seed);
          const double wstar = Rf_rbeta(shape_a(b), shape_b(b));
          const double U = Rf_runif(0, 1), after = Rf_runif(0, 1);
          PutRNGstate();
          const double q = Rf_dbeta(b, shape_a(wstar), shape_b(wstar), 0) /
                           Rf_dbeta(wstar, shape_a(b), shape_b(b), 0);
          decide.close = false;
          const int accepted = decide(U, target(w0, true), target(wstar, true), q);
          changed += Decides(U, target(w0, false), target(wstar, false), q) != accepted;

          SeedRNG(seed);
          MH_Weight(&C.c, &s.H.c, &s.F.c, &s.R.r);
          expect_true(NextDraw() == after);
          if (decide.close) continue;
          expect_true(C.weightaccept[0] == accepted);
          expect_true(C.weight[0] == (accepted ? wstar : w0));
        }
      }
    }
    expect_true(decide.inside >= 20);
    expect_true(changed >= 3);
  }

  test_that("frailty pairs: q the reverse over the forward gamma density, cluster terms d log u - u S") {
    Decider decide;
    for (int seed = 1; seed <= 40; seed++) {
      // A gamma frailty density (no spline, so no knot range).
      SweepState s(8, 3, 1, 1, 0, 1);
      const Regression &r = s.R.r;
      const Curve &H = s.H.c;
      const int m = r.m;
      const double tau = s.F.tunF[0], p0 = s.F.c.ParamPar[0];
      Doubles d(m, 0.0), S(m, 0.0);
      for (int c = 0; c < m; c++)
        for (int j = r.Jicum[c]; j < r.Jicum[c + 1]; j++) {
          d[c] += std::fabs(r.status[j]);
          S[c] += H.Ycum[j] * r.elp[j];
        }
      auto ell = [&](int c, double u) {
        return d[c] * std::log(u) + std::log(GammaFrailtyAt(p0, u)) - u * S[c];
      };
      Doubles X = s.F.x;
      int count = 0;
      decide.close = false;
      SeedRNG(seed);
      for (int t = 0; t < m; t++) {
        const double u = X[t];
        const double ustar = Rf_rgamma(u * u / tau, tau / u);
        if (std::isnan(ustar) || ustar < 1e-5) continue;
        int a;
        do {
          a = static_cast<int>(std::floor(Rf_runif(0, m)));
        } while (a == t);
        const double v = X[a], vstar = (u + v) - ustar;
        if (vstar < 1e-5) continue;
        const double q = Rf_dgamma(u, ustar * ustar / tau, tau / ustar, 0) /
                         Rf_dgamma(ustar, u * u / tau, tau / u, 0);
        if (decide(Rf_runif(0, 1), ell(t, u) + ell(a, v),
                   ell(t, ustar) + ell(a, vstar), q)) {
          X[t] = ustar;
          X[a] = vstar;
          count++;
        }
      }
      const double after = Rf_runif(0, 1);
      PutRNGstate();

      SeedRNG(seed);
      MH_Frail(&s.H.c, &s.F.c, &s.R.r);
      expect_true(NextDraw() == after);
      if (decide.close) continue;
      expect_true(s.F.acceptF[0] == static_cast<double>(count) / m);
      for (int c = 0; c < m; c++) expect_true(Near(s.F.x[c], X[c]));
    }
    expect_true(decide.inside >= 20);
  }

  test_that("spline coordinates: L_H and L_F from the spline component alone") {
    Decider decide;
    for (int seed = 1; seed <= 30; seed++) {
      SweepState s(8, 3, 1, 1, 1, 1);
      const Regression &r = s.R.r;
      s.H.priorvar[0] = 0.05;
      s.F.priorvar[0] = 0.05;
      // Hazard: all candidates first, then one uniform per coordinate.
      {
        const Curve &H = s.H.c;
        const int nj = H.nj;
        auto target = [&](const Doubles &th) {
          double L = 0;
          for (int i = 0; i < H.nx; i++) {
            if (r.status[i] > 0) L += std::log(HazardSplineAt(H, th, i, 0));
            L -= r.frailelp[i] * HazardSplineAt(H, th, i, 1);
          }
          return L - SumSquares(th) / (2 * H.SplinePriorvar[0]) +
                 Guard(th, H.SplineMin[0]);
        };
        const Doubles entry(H.SplinePar, H.SplinePar + nj);
        Doubles th = entry, cand(nj);
        int count = 0;
        decide.close = false;
        SeedRNG(seed);
        for (int i = 0; i < nj; i++)
          cand[i] = Rf_rnorm(0, H.SplineCandsd[i]) * H.SplineTun[0] + entry[i];
        double L = target(th);
        for (int j = 0; j < nj; j++) {
          Doubles next = th;
          next[j] = cand[j];
          const double Lstar = target(next);
          if (decide(Rf_runif(0, 1), L, Lstar, 1)) {
            th = next;
            L = Lstar;
            count++;
          }
        }
        const double after = Rf_runif(0, 1);
        PutRNGstate();
        SeedRNG(seed);
        MH_SplineHazard(&s.H.c, &s.F.c, &s.R.r);
        expect_true(NextDraw() == after);
        if (!decide.close) {
          expect_true(s.H.accept[0] == static_cast<double>(count) / nj);
          for (int j = 0; j < nj; j++) expect_true(Near(H.SplinePar[j], th[j]));
        }
      }
      // Frailty: partner draws, one normal, the uniform unless the partner
      // value is NaN; the whole vector is shifted to zero at SplineFixedind.
      // The candidate is centred on the coefficient itself, the partner is
      // solved from the whole sum for mean one, and q = E_k / E'_k (the
      // target's density where k is the solved coefficient).  Odd seeds put
      // the soft bound above some coefficients, where the guard acts.
      {
        Curve &F = s.F.c;
        if (seed % 2) F.SplineMin[0] = -0.5;
        const int nj = F.nj, h = F.SplineOrd / 2, fixed = F.SplineFixedind;
        const double bound = F.SplineMin[0];
        auto target = [&](const Doubles &th) {
          double L = 0;
          for (int i = 0; i < F.nx; i++) L += std::log(FrailtySplineAt(F, th, i));
          return L - SumSquares(th) / (2 * F.SplinePriorvar[0]) + Guard(th, bound);
        };
        Doubles P(F.SplinePar, F.SplinePar + nj);
        const Doubles bexp(F.SplineBasisexp, F.SplineBasisexp + nj);
        int count = 0;
        decide.close = false;
        SeedRNG(seed);
        double L = target(P);
        for (int j = 0; j < nj; j++) {
          int partners = 0;
          for (int k = h - 1; k < nj - h; k++) partners += k >= 0 && k != j;
          if (partners == 0) continue;
          int k;
          do {
            k = static_cast<int>(std::floor(Rf_runif(0, nj)));
          } while (k < h - 1 || k == j || k >= nj - h);
          Doubles th = P;
          th[j] = P[j] + Rf_rnorm(0, F.SplineCandsd[j]) * F.SplineTun[0];
          double rest = 0;
          for (int i = 0; i < nj; i++)
            if (i != k) rest += std::exp(th[i]) * bexp[i];
          th[k] = std::log(-rest / bexp[k]);
          if (std::isnan(th[k])) continue;
          const double shift = th[fixed];
          for (double &x : th) x -= shift;
          const double Lstar = target(th);
          const double q = std::exp(P[k]) / std::exp(th[k]);
          if (decide(Rf_runif(0, 1), L, Lstar, q)) {
            P = th;
            L = Lstar;
            count++;
          }
        }
        const double after = Rf_runif(0, 1);
        PutRNGstate();
        SeedRNG(seed);
        MH_SplineFrailty(&s.H.c, &s.F.c, &s.R.r);
        expect_true(NextDraw() == after);
        if (!decide.close) {
          expect_true(s.F.accept[0] == static_cast<double>(count) / nj);
          for (int j = 0; j < nj; j++) expect_true(Near(F.SplinePar[j], P[j], 1e-10));
        }
      }
    }
    expect_true(decide.inside >= 40);
  }
}

namespace {

bool SameBits(const Doubles &a, const double *b) {
  return Same(a.data(), b, static_cast<int>(a.size()));
}

// Every array a move may write, bit for bit (NaN included).
struct Bits {
  std::vector<Doubles> arrays;
  Bits(std::initializer_list<std::pair<const double *, int>> from) {
    for (const auto &f : from) arrays.emplace_back(f.first, f.first + f.second);
  }
  bool Equals(std::initializer_list<const double *> now) const {
    size_t i = 0;
    bool ok = true;
    for (const double *p : now) ok = ok && SameBits(arrays[i++], p);
    return ok;
  }
};

}  // namespace

context("NaN candidate targets") {
  // With a current target of -Inf, a candidate whose target is NaN must be
  // rejected like any other numerical failure; each case below makes the
  // candidates' targets NaN (for most seeds) and checks that the move leaves
  // its state exactly as it found it and still draws the acceptance uniform.
  test_that("a move rejects them and restores its state exactly") {
    for (int seed = 1; seed <= 6; seed++) {
      // Regression: one observation with an infinite cumulative hazard
      // makes L = -Inf; its covariate of 1e6 sends exp(lp) to 0 or Inf for
      // any candidate, and 0 * Inf is NaN.
      {
        RegState s(6, 3);
        Regression &r = s.R.r;
        for (int k = 0; k < r.p; k++) r.coefficients[k] = 0.0;
        for (int j = 0; j < r.n; j++) {
          r.lp[j] = 0.0;
          r.elp[j] = 1.0;
          r.frailelp[j] = r.frailrep[j];
        }
        r.covariates[0] = 1e6;
        s.ycum[0] = INFINITY;
        const RegressionSnapshot before(r);
        SeedRNG(seed);
        for (int k = 0; k < r.p + 1; k++) k < r.p ? norm_rand() : unif_rand();
        const double next = unif_rand();
        SeedRNG(seed);
        MH_Regression(&s.H, nullptr, &r);
        expect_true(unif_rand() == next);
        PutRNGstate();
        expect_true(r.accept[0] == 0.0);
        expect_true(before.Equals(r));
      }
      // Hazard spline: a bound of 1e308 puts every coefficient infinitely
      // far below it (L = -Inf); candidates of order 1e300 overflow exp,
      // and the stored values become Inf and 0 * Inf.
      {
        SweepState s(6, 4, 1, 0, 0, 1);
        s.H.splinemin[0] = 1e308;
        s.H.candsd.assign(s.H.candsd.size(), 1e300);
        s.H.c.SplineCandsd = s.H.candsd.data();
        const Curve &c = s.H.c;
        const Bits before({{c.SplinePar, c.nj}, {c.SplineEPar, c.nj},
                           {c.SplineY, c.nx}, {c.SplineYcum, c.nx},
                           {c.Y, c.nx}, {c.Ycum, c.nx}});
        SeedRNG(seed);
        for (int j = 0; j < 2 * c.nj; j++) j < c.nj ? norm_rand() : unif_rand();
        const double next = unif_rand();
        SeedRNG(seed);
        MH_SplineHazard(&s.H.c, &s.F.c, &s.R.r);
        expect_true(unif_rand() == next);
        PutRNGstate();
        expect_true(s.H.accept[0] == 0.0);
        expect_true(before.Equals({c.SplinePar, c.SplineEPar, c.SplineY,
                                   c.SplineYcum, c.Y, c.Ycum}));
      }
      // Frailty spline: the same bound; every candidate coefficient is
      // 1e308, whose exponential makes the partner and the density infinite
      // or NaN.
      {
        SweepState s(10, 2, 0, 1, 1, 1);
        s.F.splinemin[0] = 1e308;
        const Curve &c = s.F.c;
        const Bits before({{c.SplinePar, c.nj}, {c.SplineEPar, c.nj},
                           {c.SplineY, c.nx}, {c.Y, c.nx}});
        const double eparsum = c.SplineEParSum, fvar = c.SplineFvar;
        SeedRNG(seed);
        MH_SplineFrailty(&s.H.c, &s.F.c, &s.R.r);
        PutRNGstate();
        expect_true(s.F.accept[0] == 0.0);
        expect_true(before.Equals({c.SplinePar, c.SplineEPar, c.SplineY, c.Y}));
        expect_true((c.SplineEParSum == eparsum && c.SplineFvar == fvar));
      }
      // Frailties: the stored density is 0 at every frailty (L = -Inf), and
      // a lognormal component of variance exp(800) is NaN at any proposal.
      {
        SweepState s(8, 2, 0, 1, 0, 1);
        CurveSpec fs = FrailtySpec(0, 1, 8);
        fs.dist = 3;
        fs.parampar = {800.0};
        CurveFixture F(fs);
        F.y.assign(F.y.size(), 0.0);
        F.tunF[0] = 0.01;
        const Curve &c = F.c;
        const Bits before({{c.X, c.nx}, {c.Y, c.nx}, {c.ParamY, c.nx}});
        const RegressionSnapshot rbefore(s.R.r);
        SeedRNG(seed);
        MH_Frail(&s.H.c, &F.c, &s.R.r);
        PutRNGstate();
        expect_true(F.acceptF[0] == 0.0);
        expect_true(before.Equals({c.X, c.Y, c.ParamY}));
        expect_true(rbefore.Equals(s.R.r));
      }
      // Parametric components: an exponential hazard rate exp(-800) = 0
      // and a lognormal frailty variance exp(709) give densities of 0
      // (L = -Inf); a candidate above log(DBL_MAX) gives Inf - Inf or NaN.
      for (int hazard = 1; hazard >= 0; hazard--) {
        CurveSpec cs = hazard ? HazardSpec(0, 1, 12) : FrailtySpec(0, 1, 6);
        cs.dist = hazard ? 1 : 3;
        cs.parampar = {hazard ? -800.0 : 709.0};
        CurveFixture C(cs);
        C.paramtun[0] = hazard ? 1e12 : 1e4;
        SweepState s(6, 2, 0, 1, 0, 1);
        const Curve &c = C.c;
        const Bits before({{c.ParamPar, c.np}, {c.ParamY, c.nx},
                           {c.ParamYcum, c.nx}, {c.Y, c.nx}, {c.Ycum, c.nx}});
        SeedRNG(seed);
        norm_rand();
        unif_rand();
        const double next = unif_rand();
        SeedRNG(seed);
        if (hazard) MH_ParamHazard(&C.c, &s.F.c, &s.R.r);
        else MH_ParamFrailty(&s.H.c, &C.c, &s.R.r);
        expect_true(unif_rand() == next);
        PutRNGstate();
        expect_true(C.paramaccept[0] == 0.0);
        expect_true(before.Equals({c.ParamPar, c.ParamY, c.ParamYcum, c.Y, c.Ycum}));
      }
      // Weight of a frailty curve with 21 points, log-summed in the groups
      // {0}, {1..10}, {11..20}: the second is 0 at any weight (L = L* =
      // -Inf, a NaN ratio); the third, 2e33 w + 1e-40 (1 - w), overflows
      // its group's product and is summed by logarithms.
      {
        const int nx = 21;
        Doubles sy(nx, 1.0), py(nx, 1.0), y(nx), w{0.001}, hyper{1.0, 1.0},
            tun{1e-5}, acc{0.5};
        for (int i = 1; i <= 10; i++) sy[i] = py[i] = 0.0;
        for (int i = 11; i <= 20; i++) {
          sy[i] = 2e33;
          py[i] = 1e-40;
        }
        Curve F = Curve();
        F.hasSpline = F.hasPar = 1;
        F.nx = nx;
        F.SplineY = sy.data();
        F.ParamY = py.data();
        F.Y = y.data();
        F.Weight = w.data();
        F.WeightHyper = hyper.data();
        F.WeightTun = tun.data();
        F.WeightAccept = acc.data();
        ReweightCurve(&F, -1);
        const Bits before({{F.Y, nx}, {F.Weight, 1}});
        SeedRNG(seed);
        const double b = 0.01, t = 1e-5;
        const double alpha = b * (b * (1 - b) / t - 1);
        Rf_rbeta(alpha, alpha * (1 - b) / b);
        unif_rand();
        const double next = unif_rand();
        SeedRNG(seed);
        MH_Weight(&F, nullptr, &F, nullptr);
        expect_true(unif_rand() == next);
        PutRNGstate();
        expect_true(acc[0] == 0.0);
        expect_true(before.Equals({F.Y, F.Weight}));
      }
    }
  }
}

context("The frailty density by its log kernel") {
  test_that("the frailty move and the frailty parameters' move decide as with the densities themselves") {
    // Twin states, one taking its gamma or lognormal density by the log
    // kernel: the same draws give the same decisions (the log ratios differ
    // in rounding only), the same frailties and parameters to rounding,
    // and stored values that are the density's own.
    for (int dist : {4, 3}) {
      double accepted[2] = {0, 0};
      for (int seed = 1; seed <= 20; seed++) {
        SweepState a(8, 3, 0, 1, 0, 1), b(8, 3, 0, 1, 0, 1);
        for (SweepState *s : {&a, &b}) {
          s->F.c.ParamDist = dist;
          UpdateParamPar(&s->F.c, s->F.parampar.data());
          s->F.paramtun[0] = 0.5;
          s->F.tunF[0] = 0.05;
        }
        b.F.c.ParamKernel = 1;
        double next[2];
        for (int k = 0; k < 2; k++) {
          SweepState &s = k ? b : a;
          SeedRNG(seed);
          for (int sweep = 0; sweep < 3; sweep++) {
            MH_Frail(&s.H.c, &s.F.c, &s.R.r);
            MH_ParamFrailty(&s.H.c, &s.F.c, &s.R.r);
          }
          next[k] = NextDraw();
        }
        expect_true(next[0] == next[1]);
        expect_true(a.F.acceptF[0] == b.F.acceptF[0]);
        expect_true(a.F.paramaccept[0] == b.F.paramaccept[0]);
        accepted[0] += b.F.acceptF[0];
        accepted[1] += b.F.paramaccept[0];
        expect_true(Near(a.F.parampar[0], b.F.parampar[0]));
        bool same = true, own = true;
        for (int c = 0; c < 8; c++) {
          same = same && Near(a.F.x[c], b.F.x[c], 1e-12);
          own = own && b.F.paramY[c] == EvalParamAtOnePoint(&b.F.c, b.F.x[c], 0) &&
                b.F.y[c] == b.F.paramY[c];
        }
        for (int j = 0; j < b.R.r.n; j++)
          own = own && b.R.frailelp[j] == b.R.frailrep[j] * b.R.elp[j];
        expect_true(same);
        expect_true(own);
      }
      expect_true((accepted[0] > 0 && accepted[1] > 0));
    }
  }
}

context("Grid quantile map of a mixture") {
  test_that("the map and its reverse are inverses whose log Jacobians are the map's derivative, below, on and above the grid") {
    // Points 0, 0.5, ..., 3 (a spline range [0.5, 3] with the mixture's 0
    // before it) and one basis function whose CDF rises linearly over the
    // range; gamma parts of variance 0.5 and 0.8 at weights 0.3 and 0.7.
    const int n = 7;
    Doubles x(n), A(n);
    for (int g = 0; g < n; g++) {
      x[g] = 0.5 * g;
      A[g] = g == 0 ? 0.0 : (x[g] - 0.5) / 2.5;
    }
    FrailtyGrid grid;
    grid.n = n;
    grid.nj = 1;
    grid.x = x.data();
    grid.A = A.data();
    Doubles Pa(n), Pb(n);
    auto part = [&](double v, Doubles &P) {
      ParamGridPart p;
      for (int g = 0; g < n; g++) P[g] = Rf_pgamma(x[g], 1 / v, v, 1, 0);
      p.P = P.data();
      p.logPbar = Rf_pgamma(3.0, 1 / v, v, 0, 1);
      p.loghaz = Rf_dgamma(3.0, 1 / v, v, 1) - p.logPbar;
      return p;
    };
    const ParamGridPart pa = part(0.5, Pa), pb = part(0.8, Pb);
    const double E = 1.0;
    GridCurve from, to;
    expect_true(MixtureGridCdf(&grid, &E, 1.0, 0.3, &pa, &from) == 1);
    expect_true(MixtureGridCdf(&grid, &E, 1.0, 0.7, &pb, &to) == 1);
    expect_true(from.tail);
    expect_true(to.tail);
    for (double u : {1e-3, 0.2, 0.7, 1.9, 2.99, 3.5, 6.0, 12.0}) {
      double logJ, back;
      const double v = GridMap(&grid, &from, &to, u, &logJ);
      const double w = GridMap(&grid, &to, &from, v, &back);
      expect_true(Near(w, u, 1e-10));
      expect_true(std::fabs(logJ + back) < 1e-9);
      const double h = 1e-6 * u;
      double lo, hi;
      const double slope =
          (GridMap(&grid, &from, &to, u + h, &hi) - GridMap(&grid, &from, &to, u - h, &lo)) /
          (2 * h);
      expect_true(std::fabs(std::log(slope) - logJ) < 1e-5);
    }
  }
  test_that("a span walked from any start is the one bisection finds, at the points, between, beyond the ends and for a NaN") {
    const double v[] = {0.0, 0.1, 0.25, 0.3, 0.7, 0.71, 1.0};
    const int n = 7;
    Doubles at = {-1.0, 0.0, 0.05, 0.1, 0.2, 0.25, 0.3, 0.5, 0.7, 0.705, 0.71, 0.9, 1.0, 2.0, NAN};
    bool same = true;
    for (double a : at) {
      const int want = GridSpan(v, n, a, -1);
      const int k = static_cast<int>(std::upper_bound(v, v + n, a) - v) - 1;
      same = same && want == (k < 0 ? 0 : k > n - 2 ? n - 2 : k);
      for (int from = 0; from < n + 2; from++) same = same && GridSpan(v, n, a, from) == want;
    }
    expect_true(same);
  }
}
