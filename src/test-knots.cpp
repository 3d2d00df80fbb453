// Knot birth-death-move step: the coefficient maps and their Jacobians, the
// restoration after a rejection, the bookkeeping after accepted proposals
// and the choice of the move.
#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "test-fixtures.h"

#include "curve/curve.h"
#include "host/services.h"
#include "knots/knots.h"
#include "moves/moves.h"
#include "spline/spline.h"

namespace {

// Knot vector of order ord on [lo, hi] with the given interior knots.
Doubles KnotVector(int ord, double lo, double hi, const Doubles &interior) {
  Doubles t(ord, lo);
  t.insert(t.end(), interior.begin(), interior.end());
  t.insert(t.end(), ord, hi);
  return t;
}

// log(1 + Greville abscissa) for each basis function: the weights of the
// function 1 + x, so that removing any knot has an exact inverse insertion.
Doubles LinearCoefficients(const Doubles &t, int ord) {
  const int nj = static_cast<int>(t.size()) - ord;
  Doubles c(nj);
  for (int j = 0; j < nj; j++) {
    double g = 0;
    for (int r = j + 1; r <= j + ord - 1; r++) g += t[r];
    c[j] = std::log(1 + g / (ord - 1));
  }
  return c;
}

double MaxAbsDiff(const Doubles &a, const Doubles &b) {
  double d = a.size() == b.size() ? 0.0 : INFINITY;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Determinant by Gaussian elimination with partial pivoting; a is n x n,
// column-major, and is destroyed.
double Determinant(Doubles a, int n) {
  double det = 1;
  for (int col = 0; col < n; col++) {
    int piv = col;
    for (int r = col + 1; r < n; r++)
      if (std::fabs(a[r + col * n]) > std::fabs(a[piv + col * n])) piv = r;
    if (a[piv + col * n] == 0) return 0;
    if (piv != col) {
      for (int c = 0; c < n; c++) std::swap(a[piv + c * n], a[col + c * n]);
      det = -det;
    }
    det *= a[col + col * n];
    for (int r = col + 1; r < n; r++) {
      const double f = a[r + col * n] / a[col + col * n];
      for (int c = col; c < n; c++) a[r + c * n] -= f * a[col + c * n];
    }
  }
  return det;
}

int InsertionPlace(const Doubles &t, double x) {
  int ins = 1;
  while (t[ins] < x) ins++;
  return ins - 1;
}

// Every stored array of a curve that the knot step keeps, over the entries
// in use.
struct CurveState {
  int K, nj;
  Doubles knots, candocc, par, epar, basis, basiscum, basisint, basisexp,
      splineY, splineYcum, y, ycum, penmat;
  double eparsum, fvar;

  explicit CurveState(const Curve &c) {
    K = c.SplineNknots;
    nj = c.nj;
    const size_t nx = c.nx;
    knots.assign(c.SplineKnots, c.SplineKnots + 2 * c.SplineOrd + K);
    candocc.assign(c.SplineCandocc,
                   c.SplineCandocc + 2 * c.SplineOrd + c.SplineNcandknots);
    par.assign(c.SplinePar, c.SplinePar + nj);
    epar.assign(c.SplineEPar, c.SplineEPar + nj);
    basis.assign(c.SplineBasis, c.SplineBasis + nx * nj);
    basiscum.assign(c.SplineBasiscum, c.SplineBasiscum + nx * nj);
    basisint.assign(c.SplineBasisint, c.SplineBasisint + nj);
    basisexp.assign(c.SplineBasisexp, c.SplineBasisexp + nj);
    splineY.assign(c.SplineY, c.SplineY + nx);
    splineYcum.assign(c.SplineYcum, c.SplineYcum + nx);
    y.assign(c.Y, c.Y + nx);
    ycum.assign(c.Ycum, c.Ycum + nx);
    penmat.assign(c.SplinePenaltymatrix,
                  c.SplinePenaltymatrix + static_cast<size_t>(nj) * nj);
    eparsum = c.SplineEParSum;
    fvar = c.SplineFvar;
  }

  bool operator==(const CurveState &o) const {
    return K == o.K && nj == o.nj && knots == o.knots &&
           candocc == o.candocc && par == o.par && epar == o.epar &&
           basis == o.basis && basiscum == o.basiscum &&
           basisint == o.basisint && basisexp == o.basisexp &&
           splineY == o.splineY && splineYcum == o.splineYcum && y == o.y &&
           ycum == o.ycum && penmat == o.penmat && eparsum == o.eparsum &&
           fvar == o.fvar;
  }
};

// The penalty matrix of code 1 to 3 for knot vector t, by an independent
// route for code 1 (D'D with D written out).
Doubles ExpectedPenalty(int code, const Doubles &t, int ord) {
  int K = static_cast<int>(t.size()) - 2 * ord;
  const int nj = ord + K;
  Doubles P(static_cast<size_t>(nj) * nj, 0.0);
  if (code == 1) {
    Doubles D(static_cast<size_t>(nj - 2 > 0 ? nj - 2 : 0) * nj, 0.0);
    const int rows = nj - 2;
    for (int i = 0; i < rows; i++) {
      D[i + i * rows] = 1;
      D[i + (i + 1) * rows] = -2;
      D[i + (i + 2) * rows] = 1;
    }
    for (int a = 0; a < nj; a++)
      for (int b = 0; b < nj; b++)
        for (int i = 0; i < rows; i++)
          P[a + b * nj] += D[i + a * rows] * D[i + b * rows];
  } else {
    Doubles tt = t;
    int o = ord;
    cMakePenalty2diff(P.data(), tt.data(), &o, &K);
  }
  return P;
}

// An adaptive frailty curve of order ord on [0, 2] at the points x: knots
// 0.5, 1, 1.5 among the candidates 0.25, 0.5, ..., 1.75, room for five.
CurveSpec FrailtyKnotSpec(int ord, const Doubles &x) {
  CurveSpec fs;
  fs.isHazard = 0;
  fs.ord = ord;
  fs.lo = 0;
  fs.hi = 2;
  fs.interior = {0.5, 1.0, 1.5};
  fs.candidates = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75};
  fs.Kmax = 5;
  fs.x = x;
  return fs;
}

// A hazard curve of order 4 on [0, 1] and a frailty curve of order 4 on
// [0, 2], each with three interior knots among seven candidates, Kmax 5,
// coefficients that allow every death, the frailty density with mean 1,
// and the data of 30 single-observation clusters.
struct KnotModel {
  CurveFixture H, F;
  RegressionFixture R;

  explicit KnotModel(int penalty) {
    const int n = 30;
    Doubles times(n), status(n), frail(n);
    for (int i = 0; i < n; i++) {
      times[i] = (i + 0.5) / n;
      status[i] = i % 3 == 0 ? 0.0 : 1.0;
      frail[i] = 0.4 + 1.2 * ((i * 7) % n) / n;
    }
    R.SetUp(std::vector<int>(n, 1), Doubles(n, 0.0), Doubles{0.0}, status,
            frail);

    CurveSpec hs;
    hs.isHazard = 1;
    hs.interior = {0.3, 0.5, 0.7};
    hs.candidates = {0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9};
    hs.Kmax = 5;
    hs.x = times;
    hs.par = LinearCoefficients(KnotVector(4, 0, 1, hs.interior), 4);
    hs.penalty = penalty;
    H.SetUp(hs);

    CurveSpec fs = FrailtyKnotSpec(4, frail);
    fs.penalty = penalty;
    fs.fixedind = 0;
    const int nj = 7;
    for (int j = 0; j < nj; j++) fs.par.push_back(0.15 * j);
    F.SetUp(fs);
    // Re-solve place 1 for mean 1.
    Doubles p(F.c.SplinePar, F.c.SplinePar + nj);
    double S = 0;
    for (int j = 0; j < nj; j++)
      if (j != 1) S += std::exp(p[j]) * F.c.SplineBasisexp[j];
    p[1] = std::log(-S / F.c.SplineBasisexp[1]);
    UpdateSplinePar(&F.c, p.data(), -1);

    for (Curve *c : {&H.c, &F.c}) {
      c->SplineAdaptive = 1;
      if (penalty >= 1) {
        Doubles t(c->SplineKnots, c->SplineKnots + 2 * 4 + c->SplineNknots);
        Doubles P = ExpectedPenalty(penalty, t, 4);
        std::copy(P.begin(), P.end(), c->SplinePenaltymatrix);
      }
    }
  }
};

// Next uniform after n uniforms from seed.
double UniformAfter(int seed, int n) {
  SeedRNG(seed);
  for (int i = 0; i < n; i++) Rf_runif(0, 1);
  const double v = Rf_runif(0, 1);
  PutRNGstate();
  return v;
}

// The index floor(runif(0, k)) drawn after n uniforms from seed.
int IndexAfter(int seed, int n, int k) {
  SeedRNG(seed);
  for (int i = 0; i < n; i++) Rf_runif(0, 1);
  const int v = static_cast<int>(std::floor(Rf_runif(0, k)));
  PutRNGstate();
  return v;
}

// The uniform that follows what the current stream has drawn; ends the
// stream.
double NextUniform() {
  const double v = Rf_runif(0, 1);
  PutRNGstate();
  return v;
}

int FlaggedMatchesKnots(const Curve &c) {
  const int ord = c.SplineOrd;
  int flagged = 0;
  for (int j = 0; j < 2 * ord + c.SplineNcandknots; j++) {
    if (c.SplineCandocc[j] != 0.0 && c.SplineCandocc[j] != 1.0) return 0;
    if (c.SplineCandocc[j] == 1.0) {
      if (j < ord || j >= ord + c.SplineNcandknots) return 0;
      if (flagged >= c.SplineNknots) return 0;
      if (c.SplineKnots[ord + flagged] != c.SplineCandknots[j]) return 0;
      flagged++;
    }
  }
  return flagged == c.SplineNknots;
}

}  // namespace

context("Knot birth and death maps") {
  test_that("a death undoes the birth of the same knot and inverts its Jacobian") {
    const Doubles interior = {0.2, 0.45, 0.7};
    for (int ord = 2; ord <= 5; ord++) {
      const Doubles tnew = KnotVector(ord, 0, 1, interior);
      const int nj = ord + 3;
      Doubles c(nj);
      for (int j = 0; j < nj; j++) c[j] = 0.7 * std::sin(1.3 * j + ord);
      for (double x : {0.1, 0.3, 0.85}) {
        for (double a : {0.25, 0.8}) {
          const int L = InsertionPlace(tnew, x);
          Doubles w(nj + 1), back(nj);
          double Jb, Jd, aback;
          KnotBirthCoefficients(c.data(), tnew.data(), ord, nj, L, x, a,
                                w.data(), &Jb);
          const int valid = KnotDeathCoefficients(
              w.data(), tnew.data(), ord, nj + 1, L + 1, x, back.data(), &Jd,
              &aback);
          expect_true(valid == 1);
          expect_true(MaxAbsDiff(back, c) < 1e-12);
          expect_true(std::fabs(aback - a) < 1e-12);
          expect_true(std::fabs(Jb * Jd - 1) < 1e-12);
        }
      }
    }
  }

  test_that("a birth with the fraction a death implies restores the coefficients") {
    const Doubles interior = {0.15, 0.4, 0.6, 0.85};
    for (int ord = 2; ord <= 5; ord++) {
      const Doubles t = KnotVector(ord, 0, 1, interior);
      const int nj = ord + 4;
      Doubles c = LinearCoefficients(t, ord);
      for (int j = 0; j < nj; j++) c[j] += 0.002 * std::cos(2.1 * j);
      for (int i = 0; i < 4; i++) {
        const int pos = ord + i;
        const double x = t[pos];
        Doubles tnew = t;
        tnew.erase(tnew.begin() + pos);
        Doubles w(nj - 1), again(nj);
        double Jd, Jb, a;
        const int valid = KnotDeathCoefficients(c.data(), tnew.data(), ord,
                                                nj, pos, x, w.data(), &Jd, &a);
        expect_true(valid == 1);
        KnotBirthCoefficients(w.data(), tnew.data(), ord, nj - 1, pos - 1, x,
                              a, again.data(), &Jb);
        expect_true(MaxAbsDiff(again, c) < 1e-12);
        expect_true(std::fabs(Jb * Jd - 1) < 1e-12);
      }
    }
  }

  test_that("the birth's Jacobian is the determinant of its map") {
    // Central differences of (c, a_L) -> w, all nj + 1 coordinates.
    const Doubles interior = {0.2, 0.45, 0.7};
    const double h = 1e-6;
    for (int ord = 2; ord <= 5; ord++) {
      const Doubles t = KnotVector(ord, 0, 1, interior);
      const int nj = ord + 3, n = nj + 1;
      for (double x : {0.1, 0.55}) {
        const int L = InsertionPlace(t, x);
        Doubles arg(n);
        for (int j = 0; j < nj; j++) arg[j] = 0.5 * std::cos(0.9 * j + ord);
        arg[nj] = 0.35;
        double J;
        Doubles w(n);
        KnotBirthCoefficients(arg.data(), t.data(), ord, nj, L, x, arg[nj],
                              w.data(), &J);
        Doubles jac(static_cast<size_t>(n) * n);
        for (int col = 0; col < n; col++) {
          Doubles up = arg, down = arg, wu(n), wd(n);
          up[col] += h;
          down[col] -= h;
          double dummy;
          KnotBirthCoefficients(up.data(), t.data(), ord, nj, L, x, up[nj],
                                wu.data(), &dummy);
          KnotBirthCoefficients(down.data(), t.data(), ord, nj, L, x,
                                down[nj], wd.data(), &dummy);
          for (int row = 0; row < n; row++)
            jac[row + col * n] = (wu[row] - wd[row]) / (2 * h);
        }
        const double det = Determinant(jac, n);
        expect_true(std::fabs(det - J) < 1e-6 * std::max(1.0, std::fabs(J)));
        expect_true(std::fabs(J) > 1e-3);
      }
    }
  }

  test_that("a death that no birth leads back to is flagged") {
    struct Case {
      int ord;
      Doubles interior, c;
      int i;  // interior knot removed
      int valid;
    };
    const Case cases[] = {
        // Order 2: the implied fraction (e^c1 - e^c0) / (e^c2 - e^c0).
        {2, {0.5}, {0.0, 0.5, 1.0}, 0, 1},
        {2, {0.5}, {0.0, 2.0, 1.0}, 0, 0},   // fraction above 1
        {2, {0.5}, {1.0, 0.0, 2.0}, 0, 0},   // fraction below 0
        {2, {0.5}, {0.0, 0.0, 0.0}, 0, 0},   // fraction 0 / 0
        // Order 4, knot 0.5 of 0.2, 0.5, 0.8: a heavy weight at place 1
        // makes the inverted weight at place 2 negative.
        {4, {0.2, 0.5, 0.8}, {0.0, 3.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 1, 0},
        {4, {0.2, 0.5, 0.8}, {}, 1, 1},
    };
    for (const Case &cs : cases) {
      const Doubles t = KnotVector(cs.ord, 0, 1, cs.interior);
      const Doubles c = cs.c.empty() ? LinearCoefficients(t, cs.ord) : cs.c;
      const int nj = static_cast<int>(c.size());
      const int pos = cs.ord + cs.i;
      Doubles tnew = t;
      tnew.erase(tnew.begin() + pos);
      Doubles w(nj - 1);
      double J, a;
      const int valid = KnotDeathCoefficients(c.data(), tnew.data(), cs.ord,
                                              nj, pos, t[pos], w.data(), &J,
                                              &a);
      expect_true(valid == cs.valid);
    }
  }

  test_that("the second-difference penalty is D'D in exact integers") {
    Doubles P(25);
    MakeDifferencePenalty(P.data(), 5);
    const Doubles expected = {1,  -2, 1,  0,  0,  -2, 5, -4, 1,  0, 1, -4, 6,
                              -4, 1,  0,  1,  -4, 5, -2, 0,  0, 1, -2, 1};
    expect_true(P == expected);
    Doubles small(4, 7.0);
    MakeDifferencePenalty(small.data(), 2);
    expect_true(small == Doubles(4, 0.0));
  }
}

context("Knot step proposals") {
  test_that("a rejected birth, death or relocation leaves the curve as on entry") {
    // A NaN penalty factor makes both targets NaN, so every test rejects
    // after the proposal has run in full.  The frailty curve also with the
    // density-keeping birth and death, whose rejection copies the entry's
    // basis back: the doubles must be the entry's.
    for (int run = 0; run <= 4; run++) {
      const int penalty = run < 4 ? run : 1;
      KnotModel m(penalty);
      if (run == 4) m.F.c.SplineKnotSd = 0.5;
      for (Curve *c : {&m.H.c, &m.F.c}) {
        c->SplinePenaltyfactor[0] = NAN;
        const CurveState entry(*c);
        for (int kind : {'b', 'd', 'm'}) {
          int rejected = 0;
          for (int seed = 1; seed <= 10; seed++) {
            SeedRNG(seed);
            const int result = KnotProposal(kind, c, &m.R.r);
            PutRNGstate();
            expect_true(result != 1);
            rejected += result == 0;
            expect_true(CurveState(*c) == entry);
          }
          expect_true(rejected > 0);
        }
      }
    }
  }

  test_that("a death without reverse birth is rejected after its acceptance draw") {
    // Hazard: removing knot 1 (0.5) needs a negative weight at place 2.
    // Frailty (order 2, knots 0.5, 1, 1.5, weights 1, ., e^0.8, e^0.2, 1
    // with place 1 solved for mean one): removing knot 2 (1.5) keeps a
    // fraction of 0.82 for the coefficient that moves down, but once place
    // 3 is solved for mean one on the shorter knots the fraction is 1.63.
    // A wide prior without its term in the target makes q large, so only
    // the missing reverse birth rejects.
    KnotModel m(1);
    Curve *H = &m.H.c;
    Doubles p(H->SplinePar, H->SplinePar + H->nj);
    p[1] = 3.0;
    UpdateSplinePar(H, p.data(), -1);
    CurveSpec fs = FrailtyKnotSpec(2, {0.6, 0.9, 1.2, 1.6});
    fs.par = {0.0, 0.0, 0.8, 0.2, 0.0};
    CurveFixture F(fs);
    Doubles f(F.c.SplinePar, F.c.SplinePar + F.c.nj);
    double rest = 0;
    for (int j = 0; j < F.c.nj; j++)
      if (j != 1) rest += std::exp(f[j]) * F.c.SplineBasisexp[j];
    f[1] = std::log(-rest / F.c.SplineBasisexp[1]);
    UpdateSplinePar(&F.c, f.data(), -1);
    F.c.SplineAdaptive = 1;
    F.priorvar[0] = 1e4;
    F.penfactor[0] = 0;
    struct Case {
      Curve *c;
      int knot;
    };
    for (const Case &cs : {Case{H, 1}, Case{&F.c, 2}}) {
      const CurveState entry(*cs.c);
      int tried = 0;
      for (int seed = 1; seed <= 20; seed++) {
        if (IndexAfter(seed, 0, cs.c->SplineNknots) != cs.knot) continue;
        tried++;
        SeedRNG(seed);
        expect_true(KnotProposal('d', cs.c, &m.R.r) == 0);
        const double next = NextUniform();
        expect_true(next == UniformAfter(seed, 2));
        expect_true(CurveState(*cs.c) == entry);
      }
      expect_true(tried > 0);
    }
  }

  test_that("after many knot steps both curves equal a rebuild for their knots") {
    for (int penalty = 0; penalty <= 3; penalty++) {
      KnotModel m(penalty);
      // A wide coefficient prior keeps the second-derivative penalties from
      // rejecting nearly every change of a knot.
      m.H.c.SplinePriorvar[0] = m.F.c.SplinePriorvar[0] = 10;
      CurveFixture *fix[2] = {&m.H, &m.F};
      int up[2] = {0, 0}, down[2] = {0, 0}, moved[2] = {0, 0};
      SeedRNG(100 + penalty);
      for (int it = 0; it < 1500; it++) {
        // The coefficient moves between knot steps, as in a sweep, so that
        // births meet weights that differ.
        MH_SplineHazard(&m.H.c, &m.F.c, &m.R.r);
        MH_SplineFrailty(&m.H.c, &m.F.c, &m.R.r);
        for (int w = 0; w < 2; w++) {
          Curve *c = &fix[w]->c;
          const CurveState before(*c);
          MH_BDM(w == 0 ? 'h' : 'f', &m.H.c, &m.F.c, &m.R.r);
          up[w] += c->SplineNknots > before.K;
          down[w] += c->SplineNknots < before.K;
          moved[w] += c->SplineNknots == before.K &&
                      !std::equal(before.knots.begin(), before.knots.end(),
                                  c->SplineKnots);
        }
      }
      PutRNGstate();
      for (int w = 0; w < 2; w++) {
        const Curve &c = fix[w]->c;
        expect_true(up[w] > 0);
        expect_true(down[w] > 0);
        expect_true(moved[w] > 0);
        expect_true(c.SplineNknots >= 1);
        expect_true(c.SplineNknots <= 5);
        expect_true(c.nj == c.SplineOrd + c.SplineNknots);
        expect_true(FlaggedMatchesKnots(c));

        // Rebuild from the final knots and coefficients.
        CurveSpec s;
        s.isHazard = c.isHazard;
        s.lo = c.SplineKnots[0];
        s.hi = c.SplineKnots[2 * c.SplineOrd + c.SplineNknots - 1];
        s.interior.assign(c.SplineKnots + c.SplineOrd,
                          c.SplineKnots + c.SplineOrd + c.SplineNknots);
        s.candidates.assign(c.SplineCandknots + c.SplineOrd,
                            c.SplineCandknots + c.SplineOrd +
                                c.SplineNcandknots);
        s.Kmax = c.SplineMaxoccknots;
        s.x.assign(c.X, c.X + c.nx);
        s.par.assign(c.SplinePar, c.SplinePar + c.nj);
        s.fixedind = c.SplineFixedind;
        CurveFixture rebuilt(s);
        const CurveState got(c), want(rebuilt.c);
        expect_true(got.candocc == want.candocc);
        expect_true(MaxAbsDiff(got.basis, want.basis) < 1e-12);
        expect_true(MaxAbsDiff(got.basisint, want.basisint) < 1e-12);
        expect_true(MaxAbsDiff(got.splineY, want.splineY) < 1e-10);
        if (c.isHazard) {
          expect_true(MaxAbsDiff(got.basiscum, want.basiscum) < 1e-12);
          expect_true(MaxAbsDiff(got.splineYcum, want.splineYcum) < 1e-10);
        } else {
          expect_true(MaxAbsDiff(got.basisexp, want.basisexp) < 1e-12);
          expect_true(std::fabs(got.fvar - want.fvar) < 1e-10);
          expect_true(c.SplinePar[c.SplineFixedind] == 0.0);
          double mean = 0, scale = 0;
          for (int j = 0; j < c.nj; j++) {
            mean += c.SplineEPar[j] * c.SplineBasisexp[j];
            scale += c.SplineEPar[j];
          }
          expect_true(std::fabs(mean) < 1e-12 * scale);
        }
        if (penalty >= 1) {
          const Doubles P = ExpectedPenalty(penalty, got.knots, c.SplineOrd);
          expect_true(MaxAbsDiff(got.penmat, P) <
                      1e-9 * (1 + *std::max_element(P.begin(), P.end())));
        } else {
          expect_true(got.penmat == Doubles(got.penmat.size(), 0.0));
        }
      }
    }
  }
}

context("Knot step move choice") {
  test_that("the knot count stays within 1 .. Kmax and bdmconst 0 only relocates") {
    struct Case {
      double mean;  // Poisson mean of the knot count
      double bdm;
      int lowest, highest;  // the range the count must span exactly
    };
    // A prior mass far above Kmax pushes every proposal to a birth, far
    // below 1 to a death; the chain must stop at the ends.
    const Case cases[] = {{50.0, 0.5, 0, 5}, {0.02, 0.5, 1, 0}, {3.0, 0.0, 3, 3}};
    for (const Case &cs : cases) {
      KnotModel m(0);
      Curve *H = &m.H.c;
      H->SplineNknotsHyper[0] = cs.mean;
      H->SplineBdmconst[0] = cs.bdm;
      // No information from the data: every observation censored, no
      // cumulative hazard.
      for (int j = 0; j < m.R.r.n; j++) m.R.r.status[j] = m.R.r.frailelp[j] = 0;
      int lo = H->SplineNknots, hi = H->SplineNknots, moved = 0;
      SeedRNG(7);
      for (int it = 0; it < 2000; it++) {
        const CurveState before(*H);
        MH_BDM('h', &m.H.c, &m.F.c, &m.R.r);
        lo = std::min(lo, H->SplineNknots);
        hi = std::max(hi, H->SplineNknots);
        moved += H->SplineNknots == before.K &&
                 !std::equal(before.knots.begin(), before.knots.end(),
                             H->SplineKnots);
      }
      PutRNGstate();
      expect_true(lo >= 1);
      expect_true(hi <= H->SplineMaxoccknots);
      if (cs.highest) expect_true(hi == cs.highest);
      if (cs.lowest) expect_true(lo == cs.lowest);
      if (cs.bdm == 0) {
        expect_true(lo == 3);
        expect_true(hi == 3);
        expect_true(moved > 0);
      }
      expect_true(FlaggedMatchesKnots(*H));
    }
  }

  test_that("a relocation that draws the knot's own candidate changes nothing") {
    // One knot, Kmax 1 and a single candidate: neither birth nor death, and
    // the relocation can only draw the knot's own place.
    RegressionFixture R;
    R.SetUp({1, 1}, Doubles{0.0, 0.0}, Doubles{0.0}, Doubles{1.0, 0.0},
            Doubles{1.0, 1.0});
    CurveSpec hs;
    hs.interior = {0.5};
    hs.candidates = {0.5};
    hs.Kmax = 1;
    hs.x = {0.3, 0.6};
    CurveFixture H(hs);
    CurveFixture F;
    const CurveState entry(H.c);
    for (int seed = 1; seed <= 5; seed++) {
      SeedRNG(seed);
      MH_BDM('h', &H.c, &F.c, &R.r);
      const double next = NextUniform();
      expect_true(next == UniformAfter(seed, 3));
      expect_true(CurveState(H.c) == entry);
    }
    // With both neighbours on adjacent candidates, the middle knot's
    // relocation draws it again: the knot index and the candidate only.
    KnotModel m(0);
    Curve *c = &m.H.c;
    c->SplineBdmconst[0] = 0;
    // Knots 0.2, 0.3, 0.5: candidates 1, 2, 3 of the grid.
    Doubles p(c->SplinePar, c->SplinePar + c->nj);
    const double knots[3] = {0.2, 0.3, 0.5};
    std::fill(c->SplineCandocc, c->SplineCandocc + 2 * 4 + 7, 0.0);
    for (int i = 0; i < 3; i++) {
      c->SplineKnots[4 + i] = knots[i];
      c->SplineCandocc[4 + 1 + i] = 1.0;
    }
    MakeSplineBasis(c);
    UpdateSplinePar(c, p.data(), -1);
    const CurveState middle(*c);
    int own = 0;
    for (int seed = 1; seed <= 30; seed++) {
      if (IndexAfter(seed, 1, 3) != 1) continue;
      own++;
      SeedRNG(seed);
      MH_BDM('h', &m.H.c, &m.F.c, &m.R.r);
      const double next = NextUniform();
      expect_true(next == UniformAfter(seed, 3));
      expect_true(CurveState(*c) == middle);
    }
    expect_true(own > 0);
  }

  test_that("a curve without a spline component draws nothing") {
    KnotModel m(0);
    m.F.c.hasSpline = 0;
    const CurveState entry(m.F.c);
    SeedRNG(3);
    MH_BDM('f', &m.H.c, &m.F.c, &m.R.r);
    const double next = NextUniform();
    expect_true(next == UniformAfter(3, 0));
    expect_true(CurveState(m.F.c) == entry);
  }
}

namespace {

// Variance of the frailty spline density with coefficients th on the
// curve's knots, its second moment less 1: the second moment of the
// B-spline density on knots tau_0 .. tau_ord is h_2(tau) / choose(ord + 2, 2),
// h_2 the complete homogeneous symmetric polynomial of degree 2.
double PlainSplineVariance(const Curve &F, const Doubles &th) {
  const int ord = F.SplineOrd;
  double m2 = 0, total = 0;
  for (int j = 0; j < F.nj; j++) {
    double sum = 0, squares = 0;
    for (int r = j; r <= j + ord; r++) {
      sum += F.SplineKnots[r];
      squares += F.SplineKnots[r] * F.SplineKnots[r];
    }
    m2 += std::exp(th[j]) * (sum * sum + squares) / ((ord + 2) * (ord + 1));
    total += std::exp(th[j]);
  }
  return m2 / total - 1;
}

// Spline target of a curve from its stored values, with plain sums: the
// events' log hazard minus the cumulative hazard (hazard curve) or the log
// density at every frailty, minus sum theta^2 / (2 v), the squared distance
// below the bound, -Inf above 20; with the frailty sum's prior, minus the
// log density of the frailties' sum.
double PlainTarget(const Curve &c, const Regression &r, double v,
                   double factor, double bound, bool sum = true) {
  double L = 0;
  for (int i = 0; i < c.nx; i++) {
    if (!c.isHazard) {
      L += std::log(c.SplineY[i]);
    } else {
      if (r.status[i] > 0) L += std::log(c.SplineY[i]);
      L -= r.frailelp[i] * c.SplineYcum[i];
    }
  }
  for (int j = 0; j < c.nj; j++) {
    const double th = c.SplinePar[j];
    L -= factor * th * th / (2 * v);
    if (th < bound) L -= (th - bound) * (th - bound);
    if (th > 20) return -INFINITY;
  }
  if (sum && !c.isHazard && c.FrailtySumPrior) {
    const Doubles th(c.SplinePar, c.SplinePar + c.nj);
    L -= PlainFrailtySumLogDensity(c, PlainSplineVariance(c, th), false);
  }
  return L;
}

// What one knot step on curve c (Poisson knot-count prior) should do with
// the draws of a seed, replayed in their order: u; then the knot, the
// candidates, the fraction and the acceptance uniform of the chosen kind.
// The proposed state is rebuilt from scratch for its knots.
struct KnotReplay {
  int kind = 0;        // 'b', 'd', 'm', or 0 when nothing is proposed
  double U = NAN;      // the acceptance uniform
  double after = NAN;  // the uniform that follows the step's last draw
  double r = NAN;      // min(1, exp(L* - L0) q)
  double rplain = NAN; // the same without the frailty sum's prior
  Doubles interior;    // knots of the proposed state
  Doubles par;         // its stored coefficients (after the frailty shift)
};

// The death's Jacobian and fraction from the entry coefficients theta to
// the new ones w, written out: the birth's J = (e^w[L] - e^w[L-1]) /
// e^theta[L] prod a_r e^w[r] / e^theta[r] inverted, with L = pos - 1.
double DeathJacobian(const Doubles &theta, const Doubles &w, const Doubles &tnew,
                     int ord, int pos, double x, double *a) {
  const double top = std::exp(w[pos - 1]) - std::exp(w[pos - 2]);
  *a = (std::exp(theta[pos - 1]) - std::exp(w[pos - 2])) / top;
  double J = std::exp(theta[pos - 1]) / top;
  for (int r = pos - ord + 1; r <= pos - 2; r++) {
    const double alpha = (x - tnew[r]) / (tnew[r + ord - 1] - tnew[r]);
    J *= std::exp(theta[r]) / (alpha * std::exp(w[r]));
  }
  return J;
}

KnotReplay ReplayKnotStep(const Curve &c, const Regression &R, int seed) {
  const int ord = c.SplineOrd, k = c.SplineNknots, nj = c.nj;
  const int Kc = c.SplineNcandknots;
  const double v = c.SplinePriorvar[0], bound = c.SplineMin[0];
  const double factor = c.SplinePenaltyfactor[0];
  const double scale = std::sqrt(2 * M_PI * v);
  const Doubles t(c.SplineKnots, c.SplineKnots + 2 * ord + k);
  const Doubles theta(c.SplinePar, c.SplinePar + nj);
  const Doubles bexp(c.SplineBasisexp, c.SplineBasisexp + nj);
  Doubles interior(t.begin() + ord, t.begin() + ord + k);
  KnotReplay out;

  SeedRNG(seed);
  const double u = Rf_runif(0, 1);
  const double mean = c.SplineNknotsHyper[0], s = c.SplineBdmconst[0];
  const double P0 = Rf_dpois(k, mean, 0);
  const double birth = k < c.SplineMaxoccknots
                           ? s * std::min(1.0, Rf_dpois(k + 1, mean, 0) / P0)
                           : 0.0;
  const double death =
      k >= 2 ? s * std::min(1.0, Rf_dpois(k - 1, mean, 0) / P0) : 0.0;
  Doubles w, tnew;
  double q = 1, x = 0;
  // Frailty: the solved coefficient of the proposed state (m) and the one
  // the entry state is read with (m0).
  int m = -1, m0 = -1, valid = 1, pos = -1;
  if (u < death) {
    out.kind = 'd';
    const int i = static_cast<int>(std::floor(Rf_runif(0, k)));
    pos = ord + i;
    x = t[pos];
    tnew = t;
    tnew.erase(tnew.begin() + pos);
    w.assign(nj - 1, 0.0);
    double J, a;
    valid = KnotDeathCoefficients(theta.data(), tnew.data(), ord, nj, pos, x,
                                  w.data(), &J, &a);
    q = std::fabs(J) * scale;
    m = pos - 1;
    m0 = pos;
    interior.erase(interior.begin() + i);
  } else if (death < u && u < death + birth) {
    out.kind = 'b';
    int idx;
    do {
      idx = ord + static_cast<int>(std::floor(Rf_runif(0, Kc)));
    } while (c.SplineCandocc[idx] != 0.0);
    x = c.SplineCandknots[idx];
    const int L = InsertionPlace(t, x);
    const double aL = Rf_runif(0, 1);
    w.assign(nj + 1, 0.0);
    double J;
    KnotBirthCoefficients(theta.data(), t.data(), ord, nj, L, x, aL, w.data(),
                          &J);
    q = std::fabs(J) / scale;
    m = L + 1;
    m0 = L;
    interior.insert(std::upper_bound(interior.begin(), interior.end(), x), x);
  } else if (u > death + birth) {
    const int i = static_cast<int>(std::floor(Rf_runif(0, k)));
    std::vector<int> O;
    for (int j = ord; j < ord + Kc; j++)
      if (c.SplineCandocc[j] == 1.0) O.push_back(j);
    const int lo = i == 0 ? ord : O[i - 1] + 1;
    const int hi = i == k - 1 ? ord + Kc - 1 : O[i + 1] - 1;
    const int j = static_cast<int>(std::floor(Rf_runif(lo, hi + 1)));
    if (c.SplineCandknots[j] != t[ord + i]) {
      out.kind = 'm';
      w = theta;
      m = m0 = ord + i;
      interior[i] = c.SplineCandknots[j];
    }
  }
  if (out.kind != 0) out.U = Rf_runif(0, 1);
  out.after = Rf_runif(0, 1);
  PutRNGstate();
  if (out.kind == 0) return out;

  CurveSpec ps;
  ps.isHazard = c.isHazard;
  ps.lo = t.front();
  ps.hi = t.back();
  ps.interior = interior;
  ps.Kmax = c.SplineMaxoccknots;
  ps.x.assign(c.X, c.X + c.nx);
  ps.par = w;
  ps.fixedind = c.SplineFixedind;
  CurveFixture prop(ps);
  prop.c.FrailtySumPrior = c.FrailtySumPrior;
  int possible = valid;
  if (!c.isHazard) {
    // The death's validity and Jacobian are those of the solved state.
    possible = 1;
    for (int r = pos - ord + 1; out.kind == 'd' && r <= pos - 2; r++)
      possible = possible && std::isfinite(w[r]);
    // Mean one: coefficient m carries what the others lack.
    double S = 0;
    for (int j = 0; j < prop.c.nj; j++)
      if (j != m) S += std::exp(w[j]) * prop.c.SplineBasisexp[j];
    const double e = -S / prop.c.SplineBasisexp[m];
    if (!possible || e < 0) {
      possible = 0;
    } else {
      w[m] = std::log(e);
      UpdateSplinePar(&prop.c, w.data(), -1);
      if (out.kind == 'd') {
        double a;
        q = std::fabs(DeathJacobian(theta, w, tnew, ord, pos, x, &a)) * scale;
        possible = a > 0 && a < 1;
      }
      q *= std::exp(theta[m0]) * std::fabs(bexp[m0]) /
           (std::exp(prop.c.SplinePar[m]) * std::fabs(prop.c.SplineBasisexp[m]));
    }
  }
  // Capped at 1, a NaN ratio (a NaN Jacobian of an impossible death)
  // counting as 0.
  auto ratio = [&](bool sum) {
    const double Lstar =
        possible ? PlainTarget(prop.c, R, v, factor, bound, sum) : -INFINITY;
    const double L0 = PlainTarget(c, R, v, factor, bound, sum);
    const double r = std::exp(Lstar - L0) * q;
    return std::isnan(r) ? 0.0 : r > 1 ? 1.0 : r;
  };
  out.r = ratio(true);
  out.rplain = ratio(false);
  out.interior = interior;
  out.par.assign(prop.c.SplinePar, prop.c.SplinePar + prop.c.nj);
  return out;
}

}  // namespace

context("Knot step acceptance") {
  test_that("births, deaths and relocations are accepted with probability min(1, exp(L* - L0) q)") {
    // q: |J| / sqrt(2 pi v) for a birth, |J| sqrt(2 pi v) for a death, 1 for
    // a relocation; the frailty solves place L + 1, pos - 1 or ord + i for
    // mean one (the death's J and fraction from the solved coefficient), and
    // its q has the factor E_m0 |b_m0| / (E'_m |b'_m|) of the entry's and
    // the proposal's solved places.  Each seed starts from the same state.
    // The cases choose v
    // (and leave the prior term out of the target where v is small) so that
    // every kind of proposal meets ratios well inside (0, 1).
    struct Case {
      int hazard;
      double v, factor;
      int sum;  // the frailty sum's prior, with ten clusters near 1.9
    };
    const Case cases[] = {{1, 0.15, 1, 0}, {1, 1e-3, 0, 0}, {1, 1e-5, 0, 0},
                          {0, 0.15, 1, 0}, {0, 1e-2, 0, 0}, {0, 1e-3, 0, 0},
                          {0, 1e-5, 0, 0}, {0, 0.15, 1, 1}, {0, 1e-2, 0, 1},
                          {0, 1e-3, 0, 1}, {0, 1e-5, 0, 1}};
    int inside[2][3] = {{0, 0, 0}, {0, 0, 0}};
    int changed = 0;  // decisions that the frailty sum's prior decides
    for (const Case &cs : cases) {
      for (int seed = 1; seed <= 100; seed++) {
        KnotModel model(0);
        // A frailty curve at five clusters whose weights are those of the
        // cubic spline 1 + (x - 1)^2: every death has a reverse birth, and
        // the density is symmetric about 1, so its mean is 1.  With the
        // frailty sum's prior, ten clusters summing to 19 make the prior's
        // term in (s - m)^2 large, so that the changes of the density's
        // variance weigh.
        CurveSpec fs = FrailtyKnotSpec(4, {0.6, 0.8, 0.95, 1.1, 1.4});
        if (cs.sum) fs.x = {1.8, 1.82, 1.84, 1.86, 1.88, 1.92, 1.94, 1.96, 1.98, 1.9};
        const Doubles ft = KnotVector(4, 0, 2, fs.interior);
        for (int j = 0; j < 7; j++) {
          // Blossom of 2 - 2x + x^2 at the knots j + 1 .. j + 3.
          const double a = ft[j + 1], b = ft[j + 2], d = ft[j + 3];
          fs.par.push_back(
              std::log(2 - 2 * (a + b + d) / 3 + (a * b + a * d + b * d) / 3));
        }
        if (cs.sum) {
          // Symmetric weights about the middle (mean 1) with a peak: a
          // small variance, which the proposals change by larger fractions.
          fs.par = {0.2, 0.4, 1.5, 3.0, 1.5, 0.4, 0.2};
          for (double &p : fs.par) p = std::log(p);
        }
        // The fixed coefficient: place 0, which no proposal changes, or
        // places 1 and 2, which births and deaths may move or mix (the
        // proposal is then shifted to keep it at 0).
        fs.fixedind = seed % 3;
        CurveFixture F(fs);
        F.c.SplineAdaptive = 1;
        F.c.FrailtySumPrior = cs.sum;
        Curve *c = cs.hazard ? &model.H.c : &F.c;
        c->SplinePriorvar[0] = cs.v;
        c->SplinePenaltyfactor[0] = cs.factor;
        const CurveState entry(*c);
        const KnotReplay want = ReplayKnotStep(*c, model.R.r, seed);
        SeedRNG(seed);
        MH_BDM(cs.hazard ? 'h' : 'f', &model.H.c, &F.c, &model.R.r);
        expect_true(NextUniform() == want.after);
        if (want.kind == 0) {
          expect_true(CurveState(*c) == entry);
          continue;
        }
        if (std::fabs(want.U - want.r) < 1e-9) continue;
        const int slot = want.kind == 'b' ? 0 : want.kind == 'd' ? 1 : 2;
        changed += (want.U < want.r) != (want.U < want.rplain);
        inside[cs.hazard][slot] += want.r > 0.02 && want.r < 0.98;
        if (want.U < want.r) {
          const Doubles knots(c->SplineKnots + c->SplineOrd,
                              c->SplineKnots + c->SplineOrd + c->SplineNknots);
          expect_true(knots == want.interior);
          expect_true(c->nj == static_cast<int>(want.par.size()));
          const Doubles par(c->SplinePar, c->SplinePar + c->nj);
          expect_true(MaxAbsDiff(par, want.par) < 1e-10);
          expect_true(FlaggedMatchesKnots(*c));
        } else {
          expect_true(CurveState(*c) == entry);
        }
      }
    }
    for (int h = 0; h < 2; h++)
      for (int kind = 0; kind < 3; kind++) {
        expect_true(inside[h][kind] >= 5);
      }
    expect_true(changed >= 3);
  }
}
