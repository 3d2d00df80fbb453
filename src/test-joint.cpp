// The joint moves (shift, spread, block): each keeps the sampler's target,
// checked on a flat likelihood whose target can be drawn exactly, and each
// acceptance decision against a replay of its draws with a plainly
// computed log ratio, Jacobian included.
#include <testthat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "curve/curve.h"
#include "host/services.h"
#include "moves/moves.h"
#include "spline/spline.h"
#include "test-fixtures.h"

namespace {

bool Near(double a, double b, double rel = 1e-10) {
  if (a == b) return true;
  return std::fabs(a - b) <=
         rel * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

bool NearAll(const Doubles &a, const double *b, double rel = 1e-10) {
  bool ok = true;
  for (size_t i = 0; i < a.size(); i++) ok = ok && Near(a[i], b[i], rel);
  return ok;
}

// The components of the two curves.  Hazard: hDist 1 exponential, 2
// Weibull, hPenalty the spline's penalty code (0 sum of squares, 2 on the
// exponentials with a second-difference matrix); frailty: fDist 3
// lognormal, 4 gamma, fKernel its density by the log kernel.  flat: every
// observation censored at time 0, so that the likelihood is constant.
struct Model {
  int hSpline = 0, hPar = 1, hDist = 2, hPenalty = 0;
  double hLevel = 0;  // added to every hazard spline coefficient
  int fSpline = 0, fPar = 1, fDist = 4, fKernel = 0;
  bool flat = false;
};

// m clusters of J observations.  Covariate 0 is constant within each
// cluster (-1, 0 or 1), covariate 1 varies.  The joint moves' settings are
// set by each test; every move has one repetition.
struct JointState {
  Model md;
  CurveFixture H, F;
  RegressionFixture R;
  JointMoves J;
  std::vector<int> cov, constant;
  Doubles sd, value, spreadSd, blockTun, blockChol, accept;

  JointState(const Model &model, int m, int Jn) : md(model), J() {
    const int n = m * Jn;
    CurveSpec hs;
    hs.isHazard = 1;
    hs.hasSpline = md.hSpline;
    hs.hasPar = md.hPar;
    hs.lo = 0.0;
    hs.hi = 4.0;
    hs.interior = {0.8, 1.6, 2.5};
    hs.dist = md.hDist;
    hs.parampar = md.hDist == 2 ? Doubles{-0.3, 0.2} : Doubles{-0.3};
    hs.weight = 0.4;
    for (int j = 0; j < n; j++)
      hs.x.push_back(md.flat ? 0.0 : 0.05 + 3.9 * ((j * 29) % n) / n);
    hs.par = {-0.5, 0.1, 0.3, -0.2, 0.0, 0.4, -0.1};
    for (double &t : hs.par) t += md.hLevel;
    hs.penalty = md.hPenalty;
    H.SetUp(hs);
    if (md.hPenalty != 0) SecondDifferencePenalty(&H);
    CurveSpec fs;
    fs.isHazard = 0;
    fs.hasSpline = md.fSpline;
    fs.hasPar = md.fPar;
    fs.lo = 0.2;
    fs.hi = 2.6;
    fs.interior = {0.7, 1.0, 1.3};
    fs.dist = md.fDist;
    fs.parampar = {std::log(0.4)};
    fs.weight = 0.5;
    fs.fixedind = 3;
    // Spread over most of the spline's range, so that the Jacobian's
    // sum_c log(u_c' / u_c) weighs in the ratios.
    for (int c = 0; c < m; c++) fs.x.push_back(0.3 + 2.0 * ((c * 7) % m) / m);
    fs.par = {-1.0, -0.3, 0.2, 0.0, 0.3, -0.4, -1.2};
    F.SetUp(fs);
    F.c.ParamKernel = md.fKernel;
    Doubles X(2 * n), stat(n);
    for (int j = 0; j < n; j++) {
      X[j] = (j / Jn) % 3 - 1.0;
      X[j + n] = std::sin(1.3 * j);
      stat[j] = md.flat || j % 5 == 2 ? 0.0 : 1.0;
    }
    R.SetUp(std::vector<int>(m, Jn), X, {0.2, -0.4}, stat, fs.x);
    R.r.moves = &J;
    accept.assign(3, -1.0);
    J.accept = accept.data();
  }

  // Shift of the given zero-based covariates.  The cluster values are
  // computed here plainly: the first value of a constant covariate, the
  // mean of one that varies.
  void Shift(const std::vector<int> &covs, const Doubles &sds) {
    const int m = R.r.m, n = R.r.n;
    cov = covs;
    sd = sds;
    constant.assign(covs.size(), 1);
    value.assign(covs.size() * m, 0.0);
    for (size_t s = 0; s < covs.size(); s++) {
      const double *x = R.r.covariates + covs[s] * n;
      for (int c = 0; c < m; c++) {
        double sum = 0.0;
        for (int j = R.r.Jicum[c]; j < R.r.Jicum[c + 1]; j++) {
          sum += x[j];
          if (x[j] != x[R.r.Jicum[c]]) constant[s] = 0;
        }
        value[s * m + c] = sum / R.r.Ji[c];
      }
    }
    J.shiftReps = 1;
    J.nshift = static_cast<int>(covs.size());
    J.shiftCov = cov.data();
    J.shiftSd = sd.data();
    J.shiftConstant = constant.data();
    J.shiftValue = value.data();
  }

  void Spread(double s) {
    spreadSd.assign(1, s);
    J.spreadReps = 1;
    J.spreadSd = spreadSd.data();
  }

  // A diagonal Cholesky factor; tilt: a hazard spline alone enters by its
  // level and tilt.
  void Block(double tun, const Doubles &diag, int tilt = 0) {
    const int k = static_cast<int>(diag.size());
    blockTun.assign(1, tun);
    blockChol.assign(static_cast<size_t>(k) * k, 0.0);
    for (int i = 0; i < k; i++) blockChol[i + i * k] = diag[i];
    J.blockReps = 1;
    J.blockDim = k;
    J.blockTun = blockTun.data();
    J.blockChol = blockChol.data();
    J.blockTilt = tilt;
  }

  // The full symmetric matrix D'D of the second differences of the nj
  // coefficients (the stored values do not depend on it).
  static void SecondDifferencePenalty(CurveFixture *H) {
    const int nj = H->c.nj;
    std::fill(H->penmat.begin(), H->penmat.end(), 0.0);
    for (int r = 0; r + 2 < nj; r++) {
      const double d[3] = {1.0, -2.0, 1.0};
      for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) H->penmat[(r + a) + (r + b) * nj] += d[a] * d[b];
    }
  }
};

// The parameters and frailties of a state.
struct Point {
  Doubles beta, hpar, theta, fpar, u;
};

Point Current(const JointState &s) {
  Point x;
  const Curve &H = s.H.c, &F = s.F.c;
  x.beta.assign(s.R.r.coefficients, s.R.r.coefficients + s.R.r.p);
  if (H.hasPar) x.hpar.assign(H.ParamPar, H.ParamPar + H.np);
  if (H.hasSpline) x.theta.assign(H.SplinePar, H.SplinePar + H.nj);
  if (F.hasPar) x.fpar.assign(F.ParamPar, F.ParamPar + F.np);
  x.u.assign(F.X, F.X + F.nx);
  return x;
}

// The hazard's components at observation j's time and their integrals
// for the parameters of x: the stored basis rows (which do not depend on
// them) times exp(theta), the parametric formulas.
struct HazardParts {
  double sp = 0, spc = 0, p = 0, pc = 0;
};

HazardParts PlainHazardParts(const JointState &s, const Point &x, int j) {
  const Curve &c = s.H.c;
  HazardParts v;
  if (c.hasSpline) {
    for (int k = 0; k < c.nj; k++) {
      v.sp += c.SplineBasis[j + k * c.nx] * std::exp(x.theta[k]);
      v.spc += c.SplineBasiscum[j + k * c.nx] * std::exp(x.theta[k]);
    }
  }
  if (c.hasPar) {
    const double lambda = std::exp(x.hpar[0]);
    const double alpha = c.ParamDist == 2 ? std::exp(x.hpar[1]) : 1.0;
    const double t = c.X[j];
    v.p = lambda * alpha * std::pow(t, alpha - 1);
    v.pc = lambda * std::pow(t, alpha);
  }
  return v;
}

// The hazard and its integral: the components mixed by the weight.
void PlainHazard(const JointState &s, const Point &x, int j, double *h,
                 double *H0) {
  const Curve &c = s.H.c;
  const HazardParts v = PlainHazardParts(s, x, j);
  const double w = c.hasSpline && c.hasPar ? c.Weight[0] : c.hasSpline ? 1 : 0;
  *h = w * v.sp + (1 - w) * v.p;
  *H0 = w * v.spc + (1 - w) * v.pc;
}

// The frailty density at u with the frailty parameters of x: R's gamma and
// lognormal densities, the spline component from the spline routines.
double PlainFrailtyDensity(const JointState &s, const Point &x, double u) {
  const Curve &c = s.F.c;
  double p = 0, sp = 0;
  if (c.hasPar) {
    const double v = std::exp(x.fpar[0]);
    p = c.ParamDist == 4 ? Rf_dgamma(u, 1 / v, v, 0)
                         : Rf_dlnorm(u, -v / 2, std::sqrt(v), 0);
  }
  if (c.hasSpline) sp = EvalSplineAtOnePoint(const_cast<Curve *>(&c), u);
  const double w = c.hasSpline && c.hasPar ? c.Weight[0] : c.hasSpline ? 1 : 0;
  return w * sp + (1 - w) * p;
}

// The hazard spline's smoothness penalty times its factor at the
// coefficients theta: the sum of squares, or v' P v with v = exp(theta)
// and P the full matrix, over twice the prior variance.
double PlainSplinePenalty(const JointState &s, const Doubles &theta) {
  const Curve &H = s.H.c;
  const int nj = H.nj;
  double Q = 0;
  if (H.SplinePenalty == 0) {
    Q = SumSquares(theta);
  } else {
    for (int a = 0; a < nj; a++)
      for (int b = 0; b < nj; b++)
        Q += std::exp(theta[a]) * H.SplinePenaltymatrix[a + b * nj] * std::exp(theta[b]);
  }
  return Q / (2 * H.SplinePriorvar[0]) * H.SplinePenaltyfactor[0];
}

// The coefficient guard at the hazard's soft bound.
double PlainSplineGuard(const JointState &s, const Doubles &theta) {
  return Guard(theta, s.H.c.SplineMin[0]);
}

// The log posterior at x up to a constant: every event's log(u h0 e^lp),
// minus u e^lp H0 for every observation, the frailty density at each
// frailty, and the priors that x moves (normal priors, the hazard spline's
// penalty and guard).
double PlainLogPosterior(const JointState &s, const Point &x) {
  const Regression &r = s.R.r;
  const Curve &H = s.H.c, &F = s.F.c;
  double L = 0;
  for (int c = 0; c < r.m; c++) {
    for (int j = r.Jicum[c]; j < r.Jicum[c + 1]; j++) {
      double lp = 0;
      for (int k = 0; k < r.p; k++) lp += r.covariates[j + k * r.n] * x.beta[k];
      double h, H0;
      PlainHazard(s, x, j, &h, &H0);
      if (r.status[j] > 0) L += std::log(x.u[c] * h) + lp;
      L -= x.u[c] * std::exp(lp) * H0;
    }
    L += std::log(PlainFrailtyDensity(s, x, x.u[c]));
  }
  L -= SumSquares(x.beta) / (2 * r.priorvar[0]);
  if (H.hasPar) L -= SumSquares(x.hpar) / (2 * H.ParamPriorvar[0]);
  if (H.hasSpline) L += -PlainSplinePenalty(s, x.theta) + PlainSplineGuard(s, x.theta);
  if (F.hasPar) L -= SumSquares(x.fpar) / (2 * F.ParamPriorvar[0]);
  return L;
}

double LogJacobianOnHyperplane(const Doubles &u, const Doubles &unew) {
  double L = 0;
  for (size_t c = 0; c < u.size(); c++) L += std::log(unew[c] / u[c]);
  return L;
}

// u' = kappa a with kappa keeping the sum of u.
Doubles OntoHyperplane(const Doubles &u, const Doubles &a) {
  double su = 0, sa = 0;
  for (size_t c = 0; c < u.size(); c++) {
    su += u[c];
    sa += a[c];
  }
  Doubles out(a.size());
  for (size_t c = 0; c < a.size(); c++) out[c] = su / sa * a[c];
  return out;
}

bool OffRange(const JointState &s, const Doubles &u) {
  for (double v : u) {
    if (v < 1e-5) return true;
    if (s.F.c.hasSpline && (v < s.F.c.SplineKnots[0] ||
                            v > s.F.c.SplineKnots[s.F.c.SplineOrd + s.F.c.nj - 1]))
      return true;
  }
  return false;
}

// The acceptance decision for a replayed uniform U, as the acceptance test
// makes it; counts the ratios well inside (0, 1) and flags a uniform within
// 1e-9 of the ratio, where plain sums might decide otherwise.
struct Decider {
  int inside = 0;
  bool close = false;
  int operator()(double U, double L, double Lstar) {
    if (std::isnan(Lstar)) Lstar = -DBL_MAX;
    double r = std::exp(Lstar - L);
    if (r > 1) r = 1;
    if (std::isnan(r)) r = 0;
    if (std::fabs(U - r) < 1e-9) close = true;
    inside += r > 0.02 && r < 0.98;
    return U < r;
  }
};

// A replayed proposal: the candidate point and its log Jacobian; the
// Jacobian's terms apart for the deliberately broken variants: J_y and
// sum_c log(u_c' / u_c).
struct Proposal {
  Point x;
  double logJy = 0, logJu = 0;
  bool off = false;
};

// The spread map u^r onto the hyperplane, r = exp(eps).
void PlainSpreadMap(const JointState &s, const Point &from, double eps,
                    Proposal *p) {
  const double r = std::exp(eps);
  Doubles a(from.u.size());
  for (size_t c = 0; c < a.size(); c++) a[c] = std::pow(from.u[c], r);
  p->x.u = OntoHyperplane(from.u, a);
  p->x.fpar[0] += 2 * eps;
  p->logJy = (from.u.size() - 1.0) * eps;
  p->logJu = LogJacobianOnHyperplane(from.u, p->x.u);
  p->off = OffRange(s, p->x.u);
}

// Compares the move's decision with the replay's: the flag, the state, the
// draws consumed.  broken counts the proposals on which a replay without
// J_y, without sum_c log(u_c' / u_c), without the hazard spline's penalty
// or without its guard decides otherwise than the move.
struct Replay {
  Decider decide;
  int broken[4] = {0, 0, 0, 0};
  int made = 0, accepted = 0;

  void Check(JointState &s, const Point &x0, const Proposal &p, double U,
             double after, int moved) {
    expect_true(Rf_runif(0, 1) == (p.off ? U : after));
    PutRNGstate();
    // A density by sums is evaluated after the moves, as the sweep does.
    if (moved && BySums(&s.F.c)) EvalParametric(&s.F.c, -1);
    if (p.off) {
      expect_true(moved == 0);
      const Point now = Current(s);
      expect_true((now.beta == x0.beta && now.hpar == x0.hpar &&
                   now.theta == x0.theta && now.fpar == x0.fpar && now.u == x0.u));
      return;
    }
    made++;
    decide.close = false;
    const double L0 = PlainLogPosterior(s, x0), L1 = PlainLogPosterior(s, p.x);
    const int want = decide(U, L0, L1 + p.logJy + p.logJu);
    if (decide.close) return;
    expect_true(moved == want);
    accepted += want;
    Decider other;
    broken[0] += other(U, L0, L1 + p.logJu) != want;
    broken[1] += other(U, L0, L1 + p.logJy) != want;
    if (s.H.c.hasSpline) {
      const double logJ = p.logJy + p.logJu;
      broken[2] += other(U, L0 + PlainSplinePenalty(s, x0.theta),
                         L1 + PlainSplinePenalty(s, p.x.theta) + logJ) != want;
      broken[3] += other(U, L0 - PlainSplineGuard(s, x0.theta),
                         L1 - PlainSplineGuard(s, p.x.theta) + logJ) != want;
    }
    const Point now = Current(s), &w = want ? p.x : x0;
    expect_true(NearAll(w.beta, now.beta.data()));
    expect_true(NearAll(w.hpar, now.hpar.data()));
    expect_true(NearAll(w.theta, now.theta.data()));
    expect_true(NearAll(w.fpar, now.fpar.data()));
    expect_true(NearAll(w.u, now.u.data()));
  }
};

// The stored state against its recomputation: lp, elp, frailrep and
// frailelp from the coefficients and frailties; the hazard's values from
// its parameters; the frailty curve's values and basis rows at the
// frailties.
bool StateIsCurrent(JointState &s) {
  const Regression &r = s.R.r;
  const Curve &H = s.H.c, &F = s.F.c;
  const Point x = Current(s);
  bool ok = true;
  for (int c = 0; c < r.m; c++) {
    for (int j = r.Jicum[c]; j < r.Jicum[c + 1]; j++) {
      double lp = 0;
      for (int k = 0; k < r.p; k++) lp += r.covariates[j + k * r.n] * x.beta[k];
      ok = ok && Near(r.lp[j], lp, 1e-13) && r.elp[j] == std::exp(r.lp[j]) &&
           r.frailrep[j] == F.X[c] && r.frailelp[j] == F.X[c] * r.elp[j];
      double h, H0;
      PlainHazard(s, x, j, &h, &H0);
      ok = ok && Near(H.Y[j], h, 1e-12) && Near(H.Ycum[j], H0, 1e-12);
      const HazardParts v = PlainHazardParts(s, x, j);
      if (H.hasSpline)
        ok = ok && Near(H.SplineY[j], v.sp, 1e-12) && Near(H.SplineYcum[j], v.spc, 1e-12);
      if (H.hasPar)
        ok = ok && Near(H.ParamY[j], v.p, 1e-12) && Near(H.ParamYcum[j], v.pc, 1e-12);
    }
    ok = ok && Near(F.Y[c], PlainFrailtyDensity(s, x, F.X[c]), 1e-12);
    if (F.hasPar) ok = ok && F.ParamY[c] == EvalParamAtOnePoint(&s.F.c, F.X[c], 0);
    for (int k = 0; F.hasSpline && k < F.nj; k++) {
      const double b = csplineeval(F.X[c], k, F.SplineOrd, F.SplineKnots,
                                   F.SplineOrd, F.nj) / F.SplineBasisint[k];
      ok = ok && F.SplineBasis[c + k * F.nx] == b;
    }
  }
  for (int k = 0; H.hasSpline && k < H.nj; k++)
    ok = ok && H.SplineEPar[k] == std::exp(H.SplinePar[k]);
  return ok;
}

}  // namespace

context("Joint moves against a replay of their draws") {
  test_that("shift: the frailties tilted by the cluster values, the hazard's scale divided by kappa") {
    // A covariate constant within clusters (the likelihood cancels) and
    // one that varies, with and without the spline components (the last a
    // hazard with a spline alone), the frailty density by its values or by
    // its log kernel.
    struct Case { int cov, fSpline, hSpline; double sd; int kernel, hPar; };
    const Case cases[] = {{0, 0, 0, 0.3, 0, 1}, {0, 1, 1, 0.3, 0, 1},
                          {1, 0, 1, 0.1, 0, 1}, {0, 1, 0, 2.5, 0, 1},
                          {0, 0, 1, 0.3, 1, 1}, {0, 1, 1, 0.3, 0, 0}};
    int broken = 0;
    for (const Case &k : cases) {
      Replay replay;
      for (int seed = 1; seed <= 50; seed++) {
        Model md;
        md.fSpline = k.fSpline;
        md.hSpline = k.hSpline;
        md.fKernel = k.kernel;
        md.hPar = k.hPar;
        JointState s(md, 8, 3);
        s.Shift({k.cov}, {k.sd});
        s.H.splinemin[0] = -0.3;  // the guard weighs in
        const Point x0 = Current(s);
        SeedRNG(seed);
        const double delta = Rf_rnorm(0, k.sd);
        const double U = Rf_runif(0, 1), after = Rf_runif(0, 1);
        PutRNGstate();
        Proposal p;
        p.x = x0;
        Doubles a(x0.u.size());
        double sumxbar = 0;
        for (size_t c = 0; c < a.size(); c++) {
          a[c] = x0.u[c] * std::exp(-delta * s.value[c]);
          sumxbar += s.value[c];
        }
        p.x.u = OntoHyperplane(x0.u, a);
        const double logk = std::log(p.x.u[0] / a[0]);
        p.x.beta[k.cov] += delta;
        if (!p.x.hpar.empty()) p.x.hpar[0] -= logk;
        for (double &t : p.x.theta) t -= logk;
        p.logJu = LogJacobianOnHyperplane(x0.u, p.x.u);
        p.off = OffRange(s, p.x.u);
        // The move's own form of the Jacobian: m log kappa - delta sum xbar.
        expect_true(Near(p.logJu, 8 * logk - delta * sumxbar, 1e-9));
        SeedRNG(seed);
        const int moved = MH_Shift(&s.H.c, &s.F.c, &s.R.r, 0);
        replay.Check(s, x0, p, U, after, moved);
        expect_true(StateIsCurrent(s));
      }
      expect_true(replay.decide.inside >= replay.made / 6);
      expect_true(replay.accepted > 0);
      // A shift far enough to leave the frailty spline's range is not made.
      if (k.sd > 2) expect_true(replay.made < 50);
      broken += replay.broken[1];
    }
    // The replay tells a shift without sum_c log(u_c' / u_c) apart.
    expect_true(broken >= 5);
  }

  test_that("spread: the frailty variance and u^r together, J_y = r^(m - 1)") {
    // {frailty density, frailty spline, log kernel}.
    struct Case { int dist, fSpline; double sd; int kernel; };
    const Case cases[] = {{4, 0, 0.3, 0}, {3, 0, 0.3, 0}, {4, 1, 0.3, 0},
                          {3, 1, 1.5, 0}, {4, 0, 0.3, 1}, {3, 0, 0.3, 1}};
    int broken[2] = {0, 0};
    for (const Case &k : cases) {
      Replay replay;
      for (int seed = 1; seed <= 50; seed++) {
        Model md;
        md.fDist = k.dist;
        md.fSpline = k.fSpline;
        md.fKernel = k.kernel;
        JointState s(md, 8, 3);
        s.Spread(k.sd);
        s.F.parampriorvar[0] = 0.5;
        const Point x0 = Current(s);
        SeedRNG(seed);
        const double eps = Rf_rnorm(0, k.sd);
        const double U = Rf_runif(0, 1), after = Rf_runif(0, 1);
        PutRNGstate();
        Proposal p;
        p.x = x0;
        PlainSpreadMap(s, x0, eps, &p);
        Doubles d(8), S(8);
        ClusterSums(&s.H.c, &s.R.r, d.data(), S.data());
        SeedRNG(seed);
        const int moved = MH_Spread(&s.H.c, &s.F.c, &s.R.r, d.data(), S.data());
        replay.Check(s, x0, p, U, after, moved);
        expect_true(StateIsCurrent(s));
      }
      expect_true(replay.decide.inside >= replay.made / 6);
      expect_true(replay.accepted > 0);
      if (k.sd > 1) expect_true(replay.made < 50);
      broken[0] += replay.broken[0];
      broken[1] += replay.broken[1];
    }
    // ... and a spread without J_y or without sum_c log(u_c' / u_c).
    expect_true((broken[0] >= 5 && broken[1] >= 5));
  }

  test_that("block: a random walk on the coefficients and both parametric components, the frailties by the spread map") {
    // {hazard spline, hazard parametric, hazard code, frailty parametric,
    // frailty code, log kernel, hazard penalty code, tilt}.  A hazard with a
    // spline alone enters by its level (and its tilt), near the level that
    // the likelihood favours, its penalty and its guard (soft bound -1)
    // weighing in.
    struct Case { int hSpline, hPar, hDist, fPar, fDist, kernel, penalty, tilt; };
    const Case cases[] = {{0, 1, 2, 1, 4, 0, 0, 0}, {1, 1, 1, 1, 3, 0, 0, 0},
                          {0, 1, 2, 0, 0, 0, 0, 0}, {1, 1, 2, 1, 3, 1, 0, 0},
                          {1, 0, 0, 1, 4, 0, 0, 0}, {1, 0, 0, 1, 3, 1, 2, 0},
                          {1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 1, 4, 0, 2, 1}};
    int broken[4] = {0, 0, 0, 0};
    for (const Case &k : cases) {
      Replay replay;
      for (int seed = 1; seed <= 80; seed++) {
        Model md;
        md.hSpline = k.hSpline;
        md.hPar = k.hPar;
        md.hDist = k.hDist;
        md.hPenalty = k.penalty;
        md.hLevel = k.hPar ? 0.0 : -0.9;
        md.fPar = k.fPar;
        md.fDist = k.fDist;
        md.fSpline = !k.fPar;
        md.fKernel = k.kernel;
        JointState s(md, 8, 3);
        const int p = 2, nf = k.fPar ? 1 : 0;
        const int nh = k.hPar ? s.H.c.np : 1 + k.tilt;
        Doubles diag(p + nh + nf, 0.03);
        if (!k.hPar) {
          diag[p] = 0.25;
          if (k.tilt) diag[p + 1] = 0.6;
          s.H.penfactor[0] = k.penalty == 0 ? 1 : 20;
          s.H.splinemin[0] = -1;
        }
        if (nf) diag.back() = 0.35;
        s.Block(0.8, diag, k.tilt);
        s.R.priorvar[0] = 0.3;
        s.H.parampriorvar[0] = 0.3;
        s.F.parampriorvar[0] = 0.5;
        const Point x0 = Current(s);
        const int dim = p + nh + nf;
        SeedRNG(seed);
        Doubles z(dim);
        for (double &v : z) v = Rf_rnorm(0, 1);
        const double U = Rf_runif(0, 1), after = Rf_runif(0, 1);
        PutRNGstate();
        Proposal prop;
        prop.x = x0;
        Doubles step(dim);
        for (int i = 0; i < dim; i++) step[i] = std::sqrt(0.8) * diag[i] * z[i];
        for (int i = 0; i < p; i++) prop.x.beta[i] += step[i];
        if (k.hPar) {
          for (int i = 0; i < nh; i++) prop.x.hpar[i] += step[p + i];
        } else {
          // The level moves every coefficient, the tilt the last one by its
          // step against the first, evenly in between.
          const int nj = static_cast<int>(x0.theta.size());
          for (int j = 0; j < nj; j++) {
            prop.x.theta[j] += step[p];
            if (k.tilt) prop.x.theta[j] += step[p + 1] * (j / (nj - 1.0) - 0.5);
          }
        }
        if (nf) PlainSpreadMap(s, x0, step[p + nh] / 2, &prop);
        SeedRNG(seed);
        const int moved = MH_Block(&s.H.c, &s.F.c, &s.R.r);
        replay.Check(s, x0, prop, U, after, moved);
        expect_true(StateIsCurrent(s));
      }
      expect_true(replay.decide.inside >= replay.made / 6);
      expect_true(replay.accepted > 0);
      for (int b = 0; b < 2; b++) broken[b] += replay.broken[b];
      if (!k.hPar)
        for (int b = 2; b < 4; b++) broken[b] += replay.broken[b];
    }
    // The replay tells apart a block without either term of the spread
    // map's Jacobian, and one of a spline's level without its penalty or
    // without its guard.
    for (int b = 0; b < 4; b++) expect_true(broken[b] >= 5);
  }

  test_that("the sweep's joint moves run in order, each its repetitions, and report their acceptance") {
    Model md;
    JointState s(md, 8, 3);
    s.Shift({0, 1}, {0.3, 0.2});
    s.Spread(0.2);
    s.Block(0.5, Doubles(5, 0.1));
    s.J.shiftReps = 3;
    s.J.spreadReps = 2;
    s.J.blockReps = 4;
    SeedRNG(7);
    MH_JointMoves(&s.H.c, &s.F.c, &s.R.r);
    const double after = Rf_runif(0, 1);
    PutRNGstate();
    // The same draws through the single moves, the spread with the cluster
    // sums taken after the shifts.
    JointState t(md, 8, 3);
    t.Shift({0, 1}, {0.3, 0.2});
    t.Spread(0.2);
    t.Block(0.5, Doubles(5, 0.1));
    SeedRNG(7);
    int shifts = 0, spreads = 0, blocks = 0;
    for (int rep = 0; rep < 3; rep++)
      for (int c = 0; c < 2; c++) shifts += MH_Shift(&t.H.c, &t.F.c, &t.R.r, c);
    Doubles d(8), S(8);
    ClusterSums(&t.H.c, &t.R.r, d.data(), S.data());
    for (int rep = 0; rep < 2; rep++)
      spreads += MH_Spread(&t.H.c, &t.F.c, &t.R.r, d.data(), S.data());
    for (int rep = 0; rep < 4; rep++) blocks += MH_Block(&t.H.c, &t.F.c, &t.R.r);
    expect_true(Rf_runif(0, 1) == after);
    PutRNGstate();
    expect_true(s.accept[0] == shifts / 6.0);
    expect_true(s.accept[1] == spreads / 2.0);
    expect_true(s.accept[2] == blocks / 4.0);
    expect_true(shifts + spreads + blocks > 0);
    const Point a = Current(s), b = Current(t);
    expect_true((a.beta == b.beta && a.hpar == b.hpar && a.fpar == b.fpar && a.u == b.u));
    // A move without repetitions leaves its acceptance as it was.
    JointState q(md, 8, 3);
    q.Spread(0.2);
    SeedRNG(8);
    MH_JointMoves(&q.H.c, &q.F.c, &q.R.r);
    PutRNGstate();
    expect_true((q.accept[0] == -1.0 && q.accept[2] == -1.0 && q.accept[1] != -1.0));
  }
}

namespace {

// Exact draws of the target of a flat likelihood: the priors of the
// coefficients, the hazard's parameters and spline coefficients (normal,
// the spline's sum-of-squares penalty with the guard out of reach), and the
// gamma frailties on the hyperplane sum u = S: given the log variance p0,
// u / S is Dirichlet(s, ..., s) with s = exp(-p0), and p0 has the density
// N(p0; 0, v) times the gamma density of the sum at S, tabulated here.
struct FlatTarget {
  double S = 0, v = 0;
  int m = 0;
  Doubles grid, cdf;
  double mean = 0, var = 0;  // of p0

  FlatTarget(int clusters, double sum, double priorvar)
      : S(sum), v(priorvar), m(clusters) {
    const double lo = -12, hi = 6, h = 0.002;
    double total = 0, m1 = 0, m2 = 0;
    for (double p = lo; p <= hi; p += h) {
      const double s = std::exp(-p);
      const double w = std::exp(-p * p / (2 * v) + Rf_dgamma(S, m * s, 1 / s, 1));
      grid.push_back(p);
      total += w;
      m1 += w * p;
      m2 += w * p * p;
      cdf.push_back(total);
    }
    for (double &c : cdf) c /= total;
    mean = m1 / total;
    var = m2 / total - mean * mean;
  }

  double DrawP0() const {
    const double U = Rf_runif(0, 1);
    const size_t i = std::lower_bound(cdf.begin(), cdf.end(), U) - cdf.begin();
    return grid[i < grid.size() ? i : grid.size() - 1];
  }

  // E(u_c^2) = S^2 (1 / m^2 + (m - 1) / (m^2 (m s + 1))) averaged over p0.
  double SecondMoment() const {
    double e = 0, prev = 0;
    for (size_t i = 0; i < grid.size(); i++) {
      const double s = std::exp(-grid[i]);
      e += (cdf[i] - prev) * S * S *
           (1.0 / (m * m) + (m - 1.0) / (m * m * (m * s + 1)));
      prev = cdf[i];
    }
    return e;
  }
};

// Sets the state to an exact draw of the flat target.
void DrawFlat(JointState &s, const FlatTarget &T) {
  Regression &r = s.R.r;
  Curve &H = s.H.c, &F = s.F.c;
  for (int k = 0; k < r.p; k++)
    r.coefficients[k] = Rf_rnorm(0, std::sqrt(r.priorvar[0]));
  Doubles hp(H.np), th(H.nj);
  for (double &x : hp) x = Rf_rnorm(0, std::sqrt(H.ParamPriorvar[0]));
  for (double &x : th) x = Rf_rnorm(0, std::sqrt(H.SplinePriorvar[0]));
  UpdateParamPar(&H, hp.data());
  UpdateSplinePar(&H, th.data(), -1);
  Doubles fp = {T.DrawP0()};
  UpdateParamPar(&F, fp.data());
  const double shape = std::exp(-fp[0]);
  Doubles g(T.m);
  double sum = 0;
  for (double &x : g) {
    x = Rf_rgamma(shape, 1.0);
    sum += x;
  }
  for (int c = 0; c < T.m; c++) {
    UpdateCurveX(&F, T.S * g[c] / sum, c);
    SpreadFrailty(&r, c, F.X[c]);
  }
  InstallCoefficients(&r);
}

// Running moments of one coordinate: z of its mean against mu for a known
// variance, and of its second moment about 0 against m2 with the standard
// error from the sample's fourth moment.
struct Moments {
  double n = 0, s1 = 0, s2 = 0, s4 = 0;
  void Add(double x) {
    n++;
    s1 += x;
    s2 += x * x;
    s4 += x * x * x * x;
  }
  double ZMean(double mu, double var) const {
    return (s1 / n - mu) / std::sqrt(var / n);
  }
  double ZSecond(double m2) const {
    const double e2 = s2 / n;
    return (e2 - m2) / std::sqrt((s4 / n - e2 * e2) / n);
  }
};

}  // namespace

context("Joint moves keep the target") {
  test_that("from exact draws of a flat likelihood's target, each move leaves the draws' law unchanged") {
    // Observations censored at time 0 carry no information, so the target
    // is the priors with the frailties on their hyperplane; the covariates
    // still give the shift its cluster values.  A hazard with a Weibull and
    // a spline component: the shift moves both.  Each draw takes five
    // steps of one move; the moments of what comes out are compared with
    // the exact ones.
    // Both ways of taking the frailty density: its values, its log kernel.
    // Last, the block of a hazard with a spline alone: its level, then its
    // level and tilt.
    struct Run { int move, kernel, hPar, tilt; };
    const Run runs[] = {{0, 0, 1, 0}, {1, 0, 1, 0}, {2, 0, 1, 0}, {0, 1, 1, 0},
                        {1, 1, 1, 0}, {2, 1, 1, 0}, {2, 0, 0, 0}, {2, 1, 0, 1}};
    Model md;
    md.flat = true;
    md.hSpline = 1;
    const int m = 6, N = 3000;
    for (int run = 0; run < 8; run++) {
      const int move = runs[run].move;
      md.fKernel = runs[run].kernel;
      md.hPar = runs[run].hPar;
      JointState s(md, m, 2);
      s.R.priorvar[0] = 0.6;
      s.H.parampriorvar[0] = 0.5;
      s.H.priorvar[0] = 0.4;  // spline coefficients
      s.F.parampriorvar[0] = 0.8;
      s.Shift({0, 1}, {1.2, 1.0});
      s.Spread(0.7);
      if (md.hPar) {
        s.Block(1.0, {0.7, 0.7, 0.6, 0.6, 0.8});
      } else if (runs[run].tilt) {
        s.Block(1.0, {0.7, 0.7, 0.3, 0.8, 0.8}, 1);
      } else {
        s.Block(1.0, {0.7, 0.7, 0.3, 0.8});
      }
      double S = 0;
      for (double u : s.F.x) S += u;
      const FlatTarget T(m, S, 0.8);
      Moments beta0, beta1, hp0, hp1, theta0, level, p0;
      std::vector<Moments> u(m);
      int accepted = 0;
      SeedRNG(100 + run);
      for (int i = 0; i < N; i++) {
        DrawFlat(s, T);
        for (int step = 0; step < 5; step++) {
          if (move == 0) accepted += MH_Shift(&s.H.c, &s.F.c, &s.R.r, 0) +
                                     MH_Shift(&s.H.c, &s.F.c, &s.R.r, 1);
          if (move == 1) {
            Doubles d(m), Sc(m);
            ClusterSums(&s.H.c, &s.R.r, d.data(), Sc.data());
            accepted += MH_Spread(&s.H.c, &s.F.c, &s.R.r, d.data(), Sc.data());
          }
          if (move == 2) accepted += MH_Block(&s.H.c, &s.F.c, &s.R.r);
        }
        beta0.Add(s.R.coefficients[0]);
        beta1.Add(s.R.coefficients[1]);
        hp0.Add(s.H.parampar[0]);
        hp1.Add(s.H.parampar[1]);
        theta0.Add(s.H.par[0]);
        double sum = 0;
        for (int j = 0; j < s.H.c.nj; j++) sum += s.H.par[j];
        level.Add(sum / s.H.c.nj);
        p0.Add(s.F.parampar[0]);
        for (int c = 0; c < m; c++) u[c].Add(s.F.x[c]);
      }
      PutRNGstate();
      expect_true(accepted > N);  // the draws moved
      const double lim = 4.5;
      expect_true(std::fabs(beta0.ZMean(0, 0.6)) < lim);
      expect_true(std::fabs(beta0.ZSecond(0.6)) < lim);
      expect_true(std::fabs(beta1.ZMean(0, 0.6)) < lim);
      if (md.hPar) {
        expect_true(std::fabs(hp0.ZMean(0, 0.5)) < lim);
        expect_true(std::fabs(hp0.ZSecond(0.5)) < lim);
        expect_true(std::fabs(hp1.ZSecond(0.5)) < lim);
      }
      expect_true(std::fabs(theta0.ZMean(0, 0.4)) < lim);
      expect_true(std::fabs(theta0.ZSecond(0.4)) < lim);
      const double lvar = 0.4 / s.H.c.nj;
      expect_true(std::fabs(level.ZMean(0, lvar)) < lim);
      expect_true(std::fabs(level.ZSecond(lvar)) < lim);
      expect_true(std::fabs(p0.ZMean(T.mean, T.var)) < lim);
      expect_true(std::fabs(p0.ZSecond(T.var + T.mean * T.mean)) < lim);
      const double m2 = T.SecondMoment(), uvar = m2 - (S / m) * (S / m);
      for (int c = 0; c < m; c++) {
        expect_true(std::fabs(u[c].ZMean(S / m, uvar)) < lim);
        expect_true(std::fabs(u[c].ZSecond(m2)) < lim);
      }
    }
  }
}
