// Tests of the curve model: the stored basis under knot and point changes,
// the spline and parametric components, the mixture and point evaluation.
#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host/rows.h"
#include "host/services.h"
#include "spline/spline.h"
#include "test-fixtures.h"

namespace {

bool Near(double a, double b, double rel) {
  const double scale = std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
  return std::fabs(a - b) <= rel * scale;
}

// Number of entries in use that differ (!=) between the stored arrays of
// two curves with the same points and knot count.
int BasisMismatches(const CurveFixture &a, const CurveFixture &b) {
  const Curve &c = a.c;
  const size_t cells = static_cast<size_t>(c.nx) * c.nj;
  int bad = 0;
  for (size_t k = 0; k < cells; k++) {
    if (a.basis[k] != b.basis[k]) bad++;
    if (c.isHazard && a.basiscum[k] != b.basiscum[k]) bad++;
  }
  for (int j = 0; j < c.nj; j++) {
    if (a.basisint[j] != b.basisint[j]) bad++;
    if (!c.isHazard && a.basisexp[j] != b.basisexp[j]) bad++;
  }
  return bad;
}

Doubles Interior(const Curve &c) {
  return Doubles(c.SplineKnots + c.SplineOrd,
                 c.SplineKnots + c.SplineOrd + c.SplineNknots);
}

// Knot changes as the knot step makes them: the knot vector and counts
// first, then RemakeSplineBasis.
void MoveKnot(Curve &c, int i, double v, int op = 'm') {
  c.SplineKnots[c.SplineOrd + i] = v;
  RemakeSplineBasis(&c, op, i);
}

// ownPosition: pass the inserted knot's position instead of the one before.
void InsertKnot(Curve &c, double v, bool ownPosition) {
  const int ord = c.SplineOrd;
  int q = ord;
  while (q < ord + c.SplineNknots && c.SplineKnots[q] < v) q++;
  for (int s = 2 * ord + c.SplineNknots; s > q; s--)
    c.SplineKnots[s] = c.SplineKnots[s - 1];
  c.SplineKnots[q] = v;
  c.SplineNknots++;
  c.nj++;
  RemakeSplineBasis(&c, 'b', ownPosition ? q : q - 1);
}

void RemoveKnot(Curve &c, int i) {
  const int ord = c.SplineOrd;
  const int p = ord + i;
  for (int s = p; s < 2 * ord + c.SplineNknots - 1; s++)
    c.SplineKnots[s] = c.SplineKnots[s + 1];
  c.SplineNknots--;
  c.nj--;
  RemakeSplineBasis(&c, 'd', p);
}

// Exact comparison of the arrays of f with a curve built from scratch on
// f's current knots.
int MismatchesWithRebuild(const CurveFixture &f, CurveSpec s) {
  s.interior = Interior(f.c);
  CurveFixture g(s);
  return BasisMismatches(f, g);
}

int UniformIndex(int n) {
  return std::min(n - 1, static_cast<int>(Rf_runif(0.0, 1.0) * n));
}

// Range [lo, hi] with a grid of Kc candidate knots; points: both ends, every
// candidate (so that points fall on knots) and nrandom uniform draws.
CurveSpec GridSpec(int isHazard, int ord, double lo, double hi, int Kc,
                   int Kmax, int nrandom) {
  CurveSpec s;
  s.isHazard = isHazard;
  s.ord = ord;
  s.lo = lo;
  s.hi = hi;
  for (int k = 1; k <= Kc; k++)
    s.candidates.push_back(lo + (hi - lo) * k / (Kc + 1));
  s.Kmax = Kmax;
  s.x = {lo, hi};
  for (double v : s.candidates) s.x.push_back(v);
  for (int k = 0; k < nrandom; k++) s.x.push_back(Rf_runif(lo, hi));
  s.interior = {s.candidates[2], s.candidates[Kc / 2], s.candidates[Kc - 3]};
  for (int j = 0; j < ord + Kmax; j++) s.par.push_back(0.1 * j - 0.3);
  return s;
}

// Every double array of a fixture, for "left unchanged" checks.
std::vector<Doubles> Snapshot(const CurveFixture &f) {
  return {f.knots, f.basis, f.basiscum, f.basisint, f.basisexp, f.par,
          f.epar, f.parampar, f.weight, f.x, f.splineY, f.paramY, f.y,
          f.splineYcum, f.paramYcum, f.ycum};
}

// Clears what belongs to point i in a snapshot: row i of the basis
// matrices and entry i of the point arrays.
void ForgetPoint(std::vector<Doubles> &snap, const Curve &c, int i) {
  for (int m : {1, 2})
    for (int j = 0; j < c.nj; j++) snap[m][i + static_cast<size_t>(j) * c.nx] = 0.0;
  for (int v = 9; v < 16; v++) snap[v][i] = 0.0;
}

// Spline coefficients of a frailty curve with five interior knots.
const Doubles kFrailtyPar = {0.3, -0.2, 0.5, 0.0, 1.1, -0.7, 0.2, 0.4, 0.1};

// Frailty curve on [lo, hi] with spline coefficients par and, when dist is
// set, a parametric component; points are uniform draws.
CurveSpec FrailtySpec(const Doubles &par, int dist, double p0, double w,
                      int nx) {
  CurveSpec s;
  s.isHazard = 0;
  s.lo = 0.1;
  s.hi = 3.0;
  s.interior = {0.5, 0.8, 1.0, 1.3, 2.0};
  s.par = par;
  s.fixedind = 3;
  s.hasPar = dist != 0;
  s.dist = dist;
  s.parampar = {p0};
  s.weight = w;
  for (int i = 0; i < nx; i++) s.x.push_back(Rf_runif(s.lo, s.hi));
  return s;
}

// Midpoint sums of f(u) u^k, k = 0, 1, 2, over [lo, hi] in n steps.
template <class F>
Doubles Moments(F f, double lo, double hi, int n) {
  Doubles m(3, 0.0);
  const double h = (hi - lo) / n;
  for (int k = 0; k < n; k++) {
    const double u = lo + (k + 0.5) * h;
    const double v = f(u) * h;
    m[0] += v;
    m[1] += v * u;
    m[2] += v * u * u;
  }
  return m;
}

}  // namespace

context("curve: stored basis under knot changes") {
  test_that("random moves, births and deaths leave the arrays of a rebuild") {
    SeedRNG(11);
    // keep > 0: only the last keep points, a curve of very few rows, where
    // the column moves after a removal overlap by less than a few doubles.
    struct Case { int isHazard, ord, nrandom, keep; double lo, hi; };
    const Case cases[] = {
        {1, 4, 30, 0, 0.0, 10.0}, {0, 4, 30, 0, 0.05, 4.0},
        {1, 3, 20, 0, 0.0, 2.0},  {0, 2, 25, 0, 0.1, 3.0},
        {1, 1, 10, 0, 0.0, 1.0},  {1, 4, 3, 3, 0.0, 5.0},
        {0, 4, 2, 2, 0.2, 2.5},   {0, 3, 1, 1, 0.2, 2.5}};
    for (const Case &k : cases) {
      CurveSpec s = GridSpec(k.isHazard, k.ord, k.lo, k.hi, 9, 7, k.nrandom);
      if (k.keep > 0) s.x.erase(s.x.begin(), s.x.end() - k.keep);
      CurveFixture f(s);
      Curve &c = f.c;
      int failed[3] = {0, 0, 0};
      int done[3] = {0, 0, 0};
      for (int step = 0; step < 300; step++) {
        const Doubles in = Interior(c);
        const int K = c.SplineNknots;
        const int kind = UniformIndex(3);
        if (kind == 0 && K > 0) {
          const int i = UniformIndex(K);
          const double left = i > 0 ? in[i - 1] : k.lo;
          const double right = i < K - 1 ? in[i + 1] : k.hi;
          Doubles room;
          for (double v : s.candidates)
            if (left < v && v < right && v != in[i]) room.push_back(v);
          if (room.empty()) continue;
          MoveKnot(c, i, room[UniformIndex(static_cast<int>(room.size()))]);
        } else if (kind == 1 && K < c.SplineMaxoccknots) {
          Doubles free;
          for (double v : s.candidates)
            if (std::find(in.begin(), in.end(), v) == in.end()) free.push_back(v);
          InsertKnot(c, free[UniformIndex(static_cast<int>(free.size()))],
                     Rf_runif(0.0, 1.0) < 0.3);
        } else if (kind == 2 && K > 0) {
          RemoveKnot(c, UniformIndex(K));
        } else {
          continue;
        }
        done[kind]++;
        if (MismatchesWithRebuild(f, s) != 0) failed[kind]++;
      }
      expect_true(failed[0] == 0);
      expect_true(failed[1] == 0);
      expect_true(failed[2] == 0);
      expect_true(done[0] > 20);
      expect_true(done[1] > 20);
      expect_true(done[2] > 20);
    }
    PutRNGstate();
  }

  test_that("after knot changes the frailty's columns hold the doubles of its basis functions") {
    // A knot change rewrites the changed columns row by row from one shared
    // recursion; each entry must be what the function alone gives there
    // (sign of a zero included), on the linear and on the log scale, where
    // some frailties lie beyond the range.
    SeedRNG(13);
    for (int logscale : {0, 1}) {
      CurveSpec s = logscale ? GridSpec(0, 4, -1.5, 1.5, 9, 7, 30)
                             : GridSpec(0, 3, 0.05, 4.0, 9, 7, 30);
      if (logscale) {
        for (double &x : s.x) x = std::exp(x);
        s.x.push_back(0.1);
        s.x.push_back(6.0);
      }
      CurveFixture f(s);
      Curve &c = f.c;
      c.SplineLogScale = logscale;
      MakeSplineBasis(&c);
      int bad = 0;
      for (int step = 0; step < 60; step++) {
        const Doubles in = Interior(c);
        const int K = c.SplineNknots;
        Doubles free;
        for (double v : s.candidates)
          if (std::find(in.begin(), in.end(), v) == in.end()) free.push_back(v);
        if (step % 3 == 0 && K < c.SplineMaxoccknots) {
          InsertKnot(c, free[UniformIndex(static_cast<int>(free.size()))], false);
        } else if (step % 3 == 1 && K > 1) {
          RemoveKnot(c, UniformIndex(K));
        } else if (K > 0 && !free.empty()) {
          const int i = UniformIndex(K);
          const double left = i > 0 ? in[i - 1] : s.lo;
          const double right = i < K - 1 ? in[i + 1] : s.hi;
          for (double v : free)
            if (left < v && v < right) {
              MoveKnot(c, i, v);
              break;
            }
        }
        for (int i = 0; i < c.nx; i++)
          for (int j = 0; j < c.nj; j++) {
            const double want = FrailtyBasisValue(&c, c.X[i], j);
            const double got = c.SplineBasis[i + static_cast<std::ptrdiff_t>(j) * c.nx];
            if (std::memcmp(&want, &got, sizeof(double)) != 0) bad++;
          }
      }
      expect_true(bad == 0);
    }
    PutRNGstate();
  }

  test_that("changes at the ends of the knot vector and down to no knot") {
    SeedRNG(12);
    // 'm' / 'd': interior index (-1: the last knot); 'b': the new knot, with
    // the position before it or (own) its own position.
    struct Step { char op; int index; double value; bool own; };
    const Step steps[] = {
        {'m', -1, 0.7, false},  {'b', 0, 0.9, false},  {'d', -1, 0, false},
        {'b', 0, 0.85, true},   {'m', -1, 0.95, false}, {'b', 0, 0.1, false},
        {'b', 0, 0.05, true},   {'m', 0, 0.02, false},  {'d', 0, 0, false},
        {'d', 0, 0, false},     {'d', -1, 0, false},    {'d', -1, 0, false},
        {'d', -1, 0, false},    {'d', -1, 0, false},    {'b', 0, 0.5, false},
        {'d', -1, 0, false},    {'b', 0, 0.3, true},    {'b', 0, 0.6, false}};
    for (int hazard = 0; hazard < 2; hazard++) {
      CurveSpec s = GridSpec(hazard, 4, 0.0, 1.0, 19, 6, 15);
      s.interior = {0.2, 0.4, 0.6};
      CurveFixture f(s);
      Curve &c = f.c;
      int failed = 0;
      for (const Step &st : steps) {
        const int i = st.index < 0 ? c.SplineNknots - 1 : st.index;
        if (st.op == 'm') MoveKnot(c, i, st.value);
        if (st.op == 'b') InsertKnot(c, st.value, st.own);
        if (st.op == 'd') RemoveKnot(c, i);
        if (MismatchesWithRebuild(f, s) != 0) failed++;
      }
      expect_true(failed == 0);
      expect_true(c.SplineNknots == 2);
    }
    PutRNGstate();
  }

  test_that("removing a knot and inserting it again restores the arrays") {
    SeedRNG(13);
    for (int hazard = 0; hazard < 2; hazard++) {
      CurveSpec s = GridSpec(hazard, 4, 0.0, 2.0, 9, 6, 25);
      s.interior = {0.2, 0.6, 0.8, 1.2, 1.6};
      CurveFixture f(s);
      Curve &c = f.c;
      const std::vector<Doubles> before = Snapshot(f);
      for (int i = 0; i + 1 < c.SplineNknots; i++)
        for (int own = 0; own < 2; own++) {
          const double v = c.SplineKnots[c.SplineOrd + i];
          RemoveKnot(c, i);
          InsertKnot(c, v, own != 0);
          expect_true(Snapshot(f) == before);
        }
    }
    PutRNGstate();
  }

  test_that("only the low byte of the change code is read") {
    SeedRNG(14);
    CurveSpec s = GridSpec(1, 3, 0.0, 1.0, 9, 5, 20);
    CurveFixture f(s);
    MoveKnot(f.c, 1, 0.45, 'm' + 0x300);
    expect_true(MismatchesWithRebuild(f, s) == 0);
    // Any other code refreshes the integrals only.
    const Doubles basis = f.basis;
    f.knots[f.c.SplineOrd + 1] = 0.55;
    RemakeSplineBasis(&f.c, 'x', 1);
    expect_true(f.basis == basis);
    s.interior = Interior(f.c);
    CurveFixture g(s);
    expect_true(f.basisint == g.basisint);
    PutRNGstate();
  }
}

namespace {

// Largest relative difference between the spline values of f, evaluated in
// the row plan's chunks from its packed bases (or its dense ones when they
// do not fit), and the dense matrix products.
double PackedError(CurveFixture &f) {
  Curve &c = f.c;
  EvalSpline(&c, -1);
  double worst = 0.0;
  for (int i = 0; i < c.nx; i++) {
    double y = 0.0, ycum = 0.0;
    for (int k = 0; k < c.nj; k++) {
      y += f.basis[i + static_cast<size_t>(k) * c.nx] * f.epar[k];
      ycum += f.basiscum[i + static_cast<size_t>(k) * c.nx] * f.epar[k];
    }
    worst = std::max(worst, std::fabs(f.splineY[i] - y) / std::max(y, 1e-300));
    worst = std::max(worst, std::fabs(f.splineYcum[i] - ycum) / std::max(ycum, 1e-300));
  }
  return worst;
}

}  // namespace

context("curve: packed hazard bases") {
  test_that("packed values equal the dense ones, through knot changes, and a row that does not fit falls back") {
    SeedRNG(31);
    const RowPlan plan = {7, 1};
    for (int ord = 1; ord <= 4; ord++) {
      CurveFixture f(GridSpec(1, ord, 0.0, 3.0, 9, 7, 40));
      Curve &c = f.c;
      Doubles packed(2 * ord * static_cast<size_t>(c.nx));
      std::vector<int> low(c.nx);
      c.Rows = &plan;
      c.SplinePacked = packed.data();
      c.SplineLow = low.data();
      PackSplineBasis(&c);
      expect_true(c.SplinePackedValid == 1);
      expect_true(PackedError(f) < 1e-13);
      // Births, deaths and moves repack the rows.
      for (int step = 0; step < 30; step++) {
        const Doubles in = Interior(c);
        const int K = c.SplineNknots;
        const int kind = K == 0 ? 0 : K == c.SplineMaxoccknots ? 1 + step % 2 : step % 3;
        if (kind == 0) {
          InsertKnot(c, 3.0 * Rf_runif(0.05, 0.95), false);
        } else if (kind == 1) {
          RemoveKnot(c, UniformIndex(K));
        } else {
          const int i = UniformIndex(c.SplineNknots);
          const double left = i > 0 ? in[i - 1] : 0.0;
          const double right = i + 1 < c.SplineNknots ? in[i + 1] : 3.0;
          MoveKnot(c, i, left + (right - left) * Rf_runif(0.1, 0.9));
        }
        expect_true(c.SplinePackedValid == 1);
        expect_true(PackedError(f) < 1e-13);
      }
      // A row whose basis reaches beyond its ord columns: the first point,
      // at the lower end, given a share of the last basis function.
      if (c.SplineNknots == 0) InsertKnot(c, 1.5, false);
      f.basis[static_cast<size_t>(c.nj - 1) * c.nx] += 0.25;
      PackSplineBasis(&c);
      expect_true(c.SplinePackedValid == 0);
      expect_true(PackedError(f) < 1e-13);
    }
    PutRNGstate();
  }
}

context("curve: spline component") {
  test_that("single hazard coefficients agree with a whole-vector update") {
    SeedRNG(21);
    CurveSpec s = GridSpec(1, 4, 0.0, 5.0, 9, 5, 40);
    s.hasPar = 1;
    s.dist = 2;
    s.parampar = {-0.5, 0.2};
    s.weight = 0.3;
    CurveFixture f(s);
    Doubles par(f.par.begin(), f.par.begin() + f.c.nj);
    for (int step = 0; step < 200; step++) {
      const int j = UniformIndex(f.c.nj);
      Doubles newpar(par.size(), 1e300);  // only coordinate j may be read
      newpar[j] = par[j] = Rf_rnorm(0.0, 1.0);
      UpdateSplinePar(&f.c, newpar.data(), j);
    }
    s.par = par;
    CurveFixture g(s);
    bool same = true;
    for (int j = 0; j < f.c.nj; j++)
      same = same && f.par[j] == g.par[j] && f.epar[j] == g.epar[j];
    for (int i = 0; i < f.c.nx; i++)
      same = same && Near(f.splineY[i], g.splineY[i], 1e-12) &&
             Near(f.splineYcum[i], g.splineYcum[i], 1e-12) &&
             Near(f.y[i], g.y[i], 1e-12) && Near(f.ycum[i], g.ycum[i], 1e-12);
    expect_true(same);
    PutRNGstate();
  }

  test_that("evaluation at one point agrees with the stored values") {
    SeedRNG(22);
    CurveSpec hz = GridSpec(1, 4, 0.0, 5.0, 9, 5, 40);
    CurveFixture h(hz);
    CurveFixture f(FrailtySpec(kFrailtyPar,
                               3, std::log(0.4), 0.6, 40));
    bool agree = true;
    for (int i = 0; i < h.c.nx; i++)
      agree = agree && Near(EvalSplineAtOnePoint(&h.c, h.x[i]), h.splineY[i], 1e-13);
    for (int i = 0; i < f.c.nx; i++)
      agree = agree &&
              Near(EvalSplineAtOnePoint(&f.c, f.x[i]), f.splineY[i], 1e-13) &&
              Near(EvalCurveAtOnePoint(&f.c, f.x[i]), f.y[i], 1e-13);
    expect_true(agree);
    PutRNGstate();
  }

  test_that("the frailty spline density integrates to 1 with its variance") {
    SeedRNG(23);
    const Doubles pars[] = {{0, 0, 0, 0, 0, 0, 0, 0, 0},
                            kFrailtyPar,
                            {-2, 1, 0.5, 0, 3, -1, 0, 0.2, -4}};
    for (const Doubles &par : pars) {
      CurveFixture f(FrailtySpec(par, 0, 0, 1, 5));
      const Doubles m = Moments(
          [&](double u) { return EvalSplineAtOnePoint(&f.c, u); }, 0.1, 3.0,
          200000);
      expect_true(Near(m[0], 1.0, 1e-8));
      expect_true(Near(m[2] - 1.0, f.c.SplineFvar, 1e-8));
      expect_true(FrailtySplineVar(&f.c) == f.c.SplineFvar);
    }
    PutRNGstate();
  }

  test_that("frailty coefficients are held at the fixed one") {
    SeedRNG(24);
    // Dyadic coefficients and shift: the shifted differences are exact, so
    // both installs must give the same doubles.
    const Doubles par = {0.25, -0.5, 1.75, 0.125, 1.0, -1.25, 0.5, 0.0, 2.0};
    CurveFixture f(FrailtySpec(par, 0, 0, 1, 30));
    const std::vector<Doubles> installed = Snapshot(f);
    const double fvar = f.c.SplineFvar;
    Doubles shifted = par;
    for (double &v : shifted) v += 3.0;
    UpdateSplinePar(&f.c, shifted.data(), -1);
    expect_true(Snapshot(f) == installed);
    expect_true(f.c.SplineFvar == fvar);
    expect_true(shifted[3] == par[3] + 3.0);  // newpar itself is not changed
    // Any coefficients: the fixed one becomes exactly 0, the density keeps
    // only their ratios, also when the new vector is SplinePar itself.
    for (int k = 0; k < 9; k++) f.par[k] = Rf_rnorm(0.0, 1.0);
    const Doubles ratios = f.par;
    UpdateSplinePar(&f.c, f.par.data(), -1);
    bool shiftedAlike = f.par[3] == 0.0;
    for (int k = 0; k < 9; k++)
      shiftedAlike = shiftedAlike && Near(f.par[k], ratios[k] - ratios[3], 1e-15);
    expect_true(shiftedAlike);
    PutRNGstate();
  }
}

context("curve: parametric component") {
  test_that("hazard values agree with R's densities") {
    // h = f / S and H = -log S for R's exponential (rate lambda) and
    // Weibull (shape alpha, scale lambda^(-1 / alpha)).
    struct Case { int dist; double p0, p1; };
    const Case cases[] = {{1, 0.0, 0.0},  {1, -1.3, 0.0}, {2, 0.4, 0.0},
                          {2, -0.7, 0.6}, {2, 1.1, -0.5}};
    for (const Case &k : cases) {
      CurveSpec s;
      s.hasSpline = 0;
      s.hasPar = 1;
      s.dist = k.dist;
      s.parampar = k.dist == 1 ? Doubles{k.p0} : Doubles{k.p0, k.p1};
      s.x = {0.01, 0.3, 1.0, 2.5, 7.0};
      CurveFixture f(s);
      const double lambda = std::exp(k.p0);
      const double alpha = k.dist == 1 ? 1.0 : std::exp(k.p1);
      bool agree = true;
      for (int i = 0; i < f.c.nx; i++) {
        const double x = f.x[i];
        double dens, logS;
        if (k.dist == 1) {
          dens = Rf_dexp(x, 1.0 / lambda, 0);
          logS = Rf_pexp(x, 1.0 / lambda, 0, 1);
        } else {
          const double scale = std::pow(lambda, -1.0 / alpha);
          dens = Rf_dweibull(x, alpha, scale, 0);
          logS = Rf_pweibull(x, alpha, scale, 0, 1);
        }
        agree = agree && Near(f.paramY[i] * std::exp(logS), dens, 1e-13) &&
                Near(f.paramYcum[i], -logS, 1e-13) && f.y[i] == f.paramY[i] &&
                f.ycum[i] == f.paramYcum[i] &&
                EvalParamAtOnePoint(&f.c, x, 0) == f.paramY[i] &&
                EvalParamAtOnePoint(&f.c, x, 1) == f.paramYcum[i];
      }
      expect_true(agree);
    }
  }

  test_that("frailty densities agree with R's and have mean 1") {
    // Gamma: shape 1 / sigma2, scale sigma2; lognormal: meanlog -sigma2 / 2,
    // sdlog sqrt(sigma2).  Both have mean 1 and variance sigma2 (lognormal:
    // exp(sigma2) - 1).
    struct Case { int dist; double sigma2; };
    const Case cases[] = {{4, 0.2}, {4, 0.5}, {4, 1.0}, {3, 0.1},
                          {3, 0.5}, {3, 0.9}};
    for (const Case &k : cases) {
      CurveSpec s;
      s.isHazard = 0;
      s.hasSpline = 0;
      s.hasPar = 1;
      s.dist = k.dist;
      s.parampar = {std::log(k.sigma2)};
      s.x = {0.05, 0.4, 1.0, 1.7, 4.0};
      CurveFixture f(s);
      const double meanlog = -k.sigma2 / 2, sdlog = std::sqrt(k.sigma2);
      bool agree = true;
      for (int i = 0; i < f.c.nx; i++) {
        const double x = f.x[i];
        const double dens =
            k.dist == 4 ? Rf_dgamma(x, 1.0 / k.sigma2, k.sigma2, 0)
                        : Rf_dlnorm(x, meanlog, sdlog, 0);
        agree = agree && Near(f.paramY[i], dens, 1e-13) && f.y[i] == f.paramY[i] &&
                EvalParamAtOnePoint(&f.c, x, 1) == 0.0;
      }
      expect_true(agree);
      const Doubles m = Moments(
          [&](double u) { return EvalParamAtOnePoint(&f.c, u, 0); }, 0.0,
          200.0, 1000000);
      const double var = k.dist == 4 ? k.sigma2 : std::exp(k.sigma2) - 1.0;
      expect_true(Near(m[0], 1.0, 1e-4));
      expect_true(Near(m[1], 1.0, 1e-4));
      expect_true(Near(m[2] - 1.0, var, 1e-3));
    }
  }
}

context("curve: parametric component, the doubles of the point formulas") {
  test_that("stored values and point evaluations are the formulas bit for bit") {
    // Random parameters and points for every code, against the formulas as
    // the chains depend on them: h = (lambda alpha) x^(alpha - 1),
    // H = x^alpha lambda (two pow), lambda and lambda x for the
    // exponential; dgamma(x, s, 1 / s) with s = exp(-p0); the lognormal
    // density from z = log x + v / 2.
    SeedRNG(35);
    const int dists[] = {1, 2, 3, 4};
    bool exact = true;
    for (int dist : dists) {
      for (int rep = 0; rep < 20; rep++) {
        const bool hazard = dist <= 2;
        CurveSpec s;
        s.isHazard = hazard;
        s.hasSpline = 0;
        s.hasPar = 1;
        s.dist = dist;
        s.parampar = {Rf_runif(-2, 2)};
        if (dist == 2) s.parampar.push_back(Rf_runif(-1.5, 1.5));
        for (int i = 0; i < 30; i++) s.x.push_back(Rf_rgamma(1.0, 1.5));
        CurveFixture f(s);
        const double p0 = s.parampar[0];
        for (int i = 0; i < f.c.nx; i++) {
          const double x = f.x[i];
          double h = 0, H = 0;
          if (dist == 1) {
            h = std::exp(p0);
            H = std::exp(p0) * x;
          } else if (dist == 2) {
            const double lambda = std::exp(p0), alpha = std::exp(s.parampar[1]);
            h = (lambda * alpha) * std::pow(x, alpha - 1.0);
            H = std::pow(x, alpha) * lambda;
          } else if (dist == 4) {
            const double sh = std::exp(-p0);
            h = Rf_dgamma(x, sh, 1.0 / sh, 0);
          } else {
            const double v = std::exp(p0), z = std::log(x) + 0.5 * v;
            h = std::exp(-(z * z) / (v + v)) / (x * std::sqrt(6.283185307179586 * v));
          }
          exact = exact && f.paramY[i] == h && EvalParamAtOnePoint(&f.c, x, 0) == h;
          if (hazard) {
            exact = exact && f.paramYcum[i] == H &&
                    EvalParamAtOnePoint(&f.c, x, 1) == H;
          }
        }
        // One point re-evaluated gives its stored doubles again.
        const Doubles y = f.paramY, ycum = f.paramYcum;
        for (int i = 0; i < f.c.nx; i++) EvalParametric(&f.c, i);
        exact = exact && f.paramY == y && f.paramYcum == ycum;
      }
    }
    PutRNGstate();
    expect_true(exact);
  }
}

context("curve: mixture and point evaluation") {
  test_that("the mixture point by point, whole and at the weight's ends") {
    SeedRNG(31);
    const double weights[] = {0.0, 0.35, 1.0};
    for (int hazard = 0; hazard < 2; hazard++)
      for (double w : weights) {
        CurveSpec s = hazard ? GridSpec(1, 4, 0.0, 5.0, 9, 5, 20)
                             : FrailtySpec(kFrailtyPar,
                                           4, std::log(0.5), w, 20);
        s.hasPar = 1;
        if (hazard) {
          s.dist = 2;
          s.parampar = {-0.5, 0.2};
        }
        s.weight = w;
        CurveFixture f(s);
        const Doubles y = f.y, ycum = f.ycum;
        f.y.assign(f.y.size(), -1.0);
        f.ycum.assign(f.ycum.size(), -1.0);
        bool agree = true;
        for (int i = 0; i < f.c.nx; i++) {
          ReweightCurve(&f.c, i);
          // Point i only: the next point still holds its mark.
          agree = agree && f.y[i] == y[i] && (i + 1 == f.c.nx || f.y[i + 1] == -1.0);
          if (hazard) agree = agree && f.ycum[i] == ycum[i];
        }
        expect_true(agree);
        if (w == 1.0) {
          expect_true(y == f.splineY);
          if (hazard) expect_true(ycum == f.splineYcum);
        }
        if (w == 0.0) {
          expect_true(y == f.paramY);
          if (hazard) expect_true(ycum == f.paramYcum);
        }
      }
    PutRNGstate();
  }

  test_that("a single component is copied at the point index, whole for a negative one") {
    SeedRNG(32);
    // {hasSpline, hasPar}; a curve with neither keeps Y and Ycum as they are.
    const int cases[][2] = {{1, 0}, {0, 1}, {0, 0}};
    for (const auto &k : cases) {
      CurveSpec s = GridSpec(1, 3, 0.0, 5.0, 9, 5, 10);
      s.hasSpline = k[0];
      s.hasPar = k[1];
      s.dist = 1;
      s.parampar = {0.3};
      CurveFixture f(s);
      const Doubles none(f.y.size(), -1.0), nonecum(f.y.size(), -2.0);
      const Doubles y = k[0] ? f.splineY : k[1] ? f.paramY : none;
      const Doubles ycum = k[0] ? f.splineYcum : k[1] ? f.paramYcum : nonecum;
      f.y = none;
      f.ycum = nonecum;
      ReweightCurve(&f.c, 2);
      Doubles want = none, wantcum = nonecum;
      want[2] = y[2];
      wantcum[2] = ycum[2];
      expect_true(f.y == want);
      expect_true(f.ycum == wantcum);
      ReweightCurve(&f.c, -1);
      expect_true(f.y == y);
      expect_true(f.ycum == ycum);
    }
    PutRNGstate();
  }

  test_that("moving one frailty updates its row and nothing else") {
    SeedRNG(33);
    struct Case { int spline, dist; };
    const Case cases[] = {{1, 4}, {1, 3}, {1, 0}, {0, 4}};
    for (const Case &k : cases) {
      CurveSpec s = FrailtySpec(kFrailtyPar, k.dist, std::log(0.5), 0.4, 12);
      s.hasSpline = k.spline;
      CurveFixture f(s), twin(s);
      // New points: a knot, both ends of the range, interior draws.
      const double moves[][2] = {
          {0, 1.0}, {11, 3.0}, {5, 0.1}, {7, 1.77}, {5, 0.93}};
      bool rowOk = true, othersOk = true, twinOk = true;
      for (const auto &mv : moves) {
        const int i = static_cast<int>(mv[0]);
        const std::vector<Doubles> before = Snapshot(f);
        UpdateCurveX(&f.c, mv[1], i);
        // The same doubles from the parametric value of the point evaluation.
        double param = -1.0;
        const double y = EvalCurveParts(&twin.c, mv[1], &param);
        twinOk = twinOk && y == EvalCurveAtOnePoint(&twin.c, mv[1]) &&
                 param == EvalParamAtOnePoint(&twin.c, mv[1], 0);
        InstallCurveX(&twin.c, mv[1], i, param);
        twinOk = twinOk && Snapshot(twin) == Snapshot(f);
        s.x[i] = mv[1];
        CurveFixture g(s);
        for (int j = 0; k.spline && j < f.c.nj; j++)
          rowOk = rowOk && f.basis[i + j * f.c.nx] == g.basis[i + j * f.c.nx];
        rowOk = rowOk && f.x[i] == mv[1] &&
                Near(f.splineY[i], g.splineY[i], 1e-13) &&
                f.paramY[i] == g.paramY[i] && Near(f.y[i], g.y[i], 1e-13);
        // Every other entry of every array is left as it was.
        std::vector<Doubles> after = Snapshot(f);
        std::vector<Doubles> kept = before;
        ForgetPoint(after, f.c, i);
        ForgetPoint(kept, f.c, i);
        othersOk = othersOk && after == kept;
      }
      expect_true(rowOk);
      expect_true(othersOk);
      expect_true(twinOk);
    }
    PutRNGstate();
  }

  test_that("routines of a missing component leave the curve unchanged") {
    SeedRNG(34);
    for (int hazard = 0; hazard < 2; hazard++)
      for (int missingSpline = 0; missingSpline < 2; missingSpline++) {
        CurveSpec s = hazard ? GridSpec(1, 4, 0.0, 5.0, 9, 5, 10)
                             : FrailtySpec(kFrailtyPar,
                                           4, std::log(0.5), 0.4, 10);
        s.hasSpline = !missingSpline;
        s.hasPar = missingSpline;
        s.dist = hazard ? 2 : 4;
        s.parampar = hazard ? Doubles{-0.5, 0.2} : Doubles{std::log(0.5)};
        CurveFixture f(s);
        // A different mark in every stored value, so that any write (a
        // copy from one array to another included) shows.
        double mark = -1.0;
        for (Doubles *v : {&f.y, &f.ycum, &f.splineY, &f.splineYcum, &f.paramY,
                           &f.paramYcum, &f.basis, &f.basiscum, &f.basisint,
                           &f.basisexp, &f.epar})
          for (double &e : *v) e = mark--;
        const std::vector<Doubles> before = Snapshot(f);
        const Curve record = f.c;
        auto scalarsKept = [&]() {
          return record.nj == f.c.nj && record.SplineNknots == f.c.SplineNknots &&
                 record.SplineEParSum == f.c.SplineEParSum &&
                 record.SplineFvar == f.c.SplineFvar;
        };
        Doubles newpar(20, 0.7);
        if (missingSpline) {
          MakeSplineBasis(&f.c);
          UpdateSplineBasis(&f.c, -1, 0, f.c.nj);
          UpdateSplineBasis(&f.c, 1, 0, f.c.nj);
          for (int op : {'m', 'b', 'd'}) RemakeSplineBasis(&f.c, op, f.c.SplineOrd);
          EvalSpline(&f.c, -1);
          EvalSpline(&f.c, 2);
          UpdateSplinePar(&f.c, newpar.data(), -1);
          UpdateSplinePar(&f.c, newpar.data(), 1);
          expect_true(EvalSplineAtOnePoint(&f.c, 1.0) == 0.0);
          expect_true(FrailtySplineVar(&f.c) == 0.0);
        } else {
          EvalParametric(&f.c, -1);
          EvalParametric(&f.c, 2);
          UpdateParamPar(&f.c, newpar.data());
          expect_true(EvalParamAtOnePoint(&f.c, 1.0, 0) == 0.0);
          expect_true(EvalParamAtOnePoint(&f.c, 1.0, 1) == 0.0);
        }
        expect_true(Snapshot(f) == before);
        expect_true(scalarsKept());
      }
    PutRNGstate();
  }
}
