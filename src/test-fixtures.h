// Records for the C++ unit tests, with every array owned by the fixture.
//
// A fixture is built once and never copied: the record's fields point into
// its vectors.  SetUpCurve fills the stored arrays through the curve
// routines themselves (MakeSplineBasis, UpdateSplinePar, UpdateParamPar), so
// a test of an incremental path compares against a rebuild.
#ifndef ORVANE_TEST_FIXTURES_H
#define ORVANE_TEST_FIXTURES_H

#include <cmath>
#include <vector>

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Random.h>

#include "curve/curve.h"
#include "driver/records.h"

typedef std::vector<double> Doubles;

inline double SumSquares(const Doubles &v) {
  double s = 0;
  for (double x : v) s += x * x;
  return s;
}

// Guard of spline coefficients: squared distance below the bound, -Inf
// above 20.
inline double Guard(const Doubles &th, double bound) {
  double g = 0;
  for (double t : th) {
    if (t < bound) g -= (t - bound) * (t - bound);
    if (t > 20) g = -INFINITY;
  }
  return g;
}

// set.seed(seed) in R, then GetRNGstate(): a fixed stream for the draws of
// a test, which ends with PutRNGstate().
inline void SeedRNG(int seed) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("set.seed"), Rf_ScalarInteger(seed)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  GetRNGstate();
}

// The log density of the sum of a frailty curve's m points at their sum s:
// for gamma frailties of variance v exactly (shape m / v, scale v), else by
// the normal approximation, mean m and variance m v.
inline double PlainFrailtySumLogDensity(const Curve &F, double v, bool gamma) {
  const int m = F.nx;
  double s = 0;
  for (int i = 0; i < m; i++) s += F.X[i];
  if (gamma) {
    const double shape = m / v;
    return (shape - 1) * std::log(s) - s / v - std::lgamma(shape) -
           shape * std::log(v);
  }
  return -0.5 * std::log(2 * M_PI * m * v) - (s - m) * (s - m) / (2 * m * v);
}

struct CurveSpec {
  int isHazard = 1;
  int hasSpline = 1;
  int hasPar = 0;
  int ord = 4;
  double lo = 0.0, hi = 1.0;
  Doubles interior;   // K interior knots, increasing
  Doubles candidates; // Kc candidate interior knots, increasing (may be empty)
  int Kmax = -1;      // default: max(K, Kc)
  Doubles x;          // points
  Doubles par;        // nj spline coefficients (default: zeros)
  int dist = 0;       // 1 exponential, 2 weibull, 3 lognormal, 4 gamma
  Doubles parampar;   // np parameters
  double weight = 0.5;
  int penalty = 0;
  int fixedind = 0;   // frailty, zero-based
};

struct CurveFixture {
  Curve c;
  Doubles knots, candknots, candocc, nknotshyper, bdmconst, basis, basiscum,
      basisint, basisexp, par, epar, splinemin, penmat, penfactor, priorvar,
      hyper, candsd, tun, accept, parampar, parampriorvar, paramchol,
      paramtun, paramhyper, paramaccept, weight, weightpriorvar, weighttun,
      weighthyper, weightaccept, acceptF, tunF, x, splineY, paramY, y,
      splineYcum, paramYcum, ycum;

  CurveFixture() : c() {}
  CurveFixture(const CurveFixture &) = delete;
  CurveFixture &operator=(const CurveFixture &) = delete;

  explicit CurveFixture(const CurveSpec &s) : c() { SetUp(s); }

  void SetUp(const CurveSpec &s) {
    const int K = static_cast<int>(s.interior.size());
    const int Kc = static_cast<int>(s.candidates.size());
    const int Kmax = s.Kmax >= 0 ? s.Kmax : (K > Kc ? K : Kc);
    const int ord = s.ord;
    const int room = ord + Kmax;
    const int nx = static_cast<int>(s.x.size());
    c = Curve();
    c.hasSpline = s.hasSpline;
    c.hasPar = s.hasPar;
    c.isHazard = s.isHazard;
    c.SplineOrd = ord;
    c.SplineNknots = K;
    c.SplineMaxoccknots = Kmax;
    c.SplineNcandknots = Kc;
    c.nx = nx;
    c.nj = ord + K;
    c.SplineFixedind = s.fixedind;
    c.SplinePenalty = s.penalty;
    c.ParamDist = s.dist;

    knots.assign(2 * ord + Kmax, 0.0);
    for (int i = 0; i < ord; i++) knots[i] = s.lo;
    for (int i = 0; i < K; i++) knots[ord + i] = s.interior[i];
    for (int i = 0; i < ord; i++) knots[ord + K + i] = s.hi;
    candknots.assign(2 * ord + Kc, 0.0);
    candocc.assign(2 * ord + Kc, 0.0);
    for (int i = 0; i < ord; i++) {
      candknots[i] = s.lo;
      candknots[ord + Kc + i] = s.hi;
    }
    for (int i = 0; i < Kc; i++) {
      candknots[ord + i] = s.candidates[i];
      for (int k = 0; k < K; k++)
        if (s.interior[k] == s.candidates[i]) candocc[ord + i] = 1.0;
    }
    nknotshyper.assign(2, 3.0);
    bdmconst.assign(1, 0.4);
    basis.assign(static_cast<size_t>(nx) * room, 0.0);
    basiscum.assign(static_cast<size_t>(nx) * room, 0.0);
    basisint.assign(room, 0.0);
    basisexp.assign(room, 0.0);
    par.assign(room, 0.0);
    epar.assign(room, 1.0);
    for (size_t j = 0; j < s.par.size() && j < par.size(); j++) {
      par[j] = s.par[j];
    }
    splinemin.assign(1, -100.0);
    penmat.assign(static_cast<size_t>(room) * room, 0.0);
    penfactor.assign(1, 1.0);
    priorvar.assign(1, 1.0);
    hyper.assign(2, 0.01);
    candsd.assign(room, 0.1);
    tun.assign(1, 1.0);
    accept.assign(1, 0.0);
    parampar = s.parampar;
    if (parampar.empty()) parampar.assign(1, 0.0);
    const int np = static_cast<int>(parampar.size());
    c.np = np;
    parampriorvar.assign(1, 1.0);
    paramchol.assign(static_cast<size_t>(np) * np, 0.0);
    for (int i = 0; i < np; i++) paramchol[i + i * np] = 0.1;
    paramtun.assign(1, 1.0);
    paramhyper.assign(2, 0.01);
    paramaccept.assign(1, 0.0);
    weight.assign(1, s.weight);
    weightpriorvar.assign(1, 1.0);
    weighttun.assign(1, 0.01);
    weighthyper.assign(2, 1.0);
    weightaccept.assign(1, 0.0);
    acceptF.assign(1, 0.0);
    tunF.assign(1, 0.1);
    x = s.x;
    splineY.assign(nx, 0.0);
    paramY.assign(nx, 0.0);
    y.assign(nx, 0.0);
    splineYcum.assign(nx, 0.0);
    paramYcum.assign(nx, 0.0);
    ycum.assign(nx, 0.0);

    c.SplineKnots = knots.data();
    c.SplineCandknots = candknots.data();
    c.SplineCandocc = candocc.data();
    c.SplineNknotsHyper = nknotshyper.data();
    c.SplineBdmconst = bdmconst.data();
    c.SplineBasis = basis.data();
    c.SplineBasiscum = basiscum.data();
    c.SplineBasisint = basisint.data();
    c.SplineBasisexp = basisexp.data();
    c.SplinePar = par.data();
    c.SplineEPar = epar.data();
    c.SplineMin = splinemin.data();
    c.SplinePenaltymatrix = penmat.data();
    c.SplinePenaltyfactor = penfactor.data();
    c.SplinePriorvar = priorvar.data();
    c.SplineHyper = hyper.data();
    c.SplineCandsd = candsd.data();
    c.SplineTun = tun.data();
    c.SplineAccept = accept.data();
    c.ParamPar = parampar.data();
    c.ParamPriorvar = parampriorvar.data();
    c.ParamCholcandcov = paramchol.data();
    c.ParamTun = paramtun.data();
    c.ParamHyper = paramhyper.data();
    c.ParamAccept = paramaccept.data();
    c.Weight = weight.data();
    c.WeightPriorvar = weightpriorvar.data();
    c.WeightTun = weighttun.data();
    c.WeightHyper = weighthyper.data();
    c.WeightAccept = weightaccept.data();
    c.Accept = acceptF.data();
    c.Tun = tunF.data();
    c.X = x.data();
    c.SplineY = splineY.data();
    c.ParamY = paramY.data();
    c.Y = y.data();
    c.SplineYcum = splineYcum.data();
    c.ParamYcum = paramYcum.data();
    c.Ycum = ycum.data();

    // Derived state through the curve routines.
    if (c.hasSpline) {
      MakeSplineBasis(&c);
      Doubles p(par.begin(), par.begin() + c.nj);
      UpdateSplinePar(&c, p.data(), -1);
    }
    if (c.hasPar) {
      Doubles p = parampar;
      UpdateParamPar(&c, p.data());
    }
  }
};

struct RegressionFixture {
  Regression r;
  std::vector<int> Ji, Jicum;
  Doubles coefficients, covariates, lp, elp, status, frailrep, frailelp,
      cholcandcov, priorvar, hyper, accept, tun;

  RegressionFixture() : r() {}
  RegressionFixture(const RegressionFixture &) = delete;
  RegressionFixture &operator=(const RegressionFixture &) = delete;

  // Clusters of the given sizes; covariates n x p column-major; frail holds
  // one frailty per cluster.
  void SetUp(const std::vector<int> &sizes, const Doubles &cov,
             const Doubles &coef, const Doubles &stat, const Doubles &frail) {
    r = Regression();
    const int m = static_cast<int>(sizes.size());
    int n = 0;
    for (int s : sizes) n += s;
    const int p = static_cast<int>(coef.size());
    r.m = m;
    r.n = n;
    r.p = p;
    Ji = sizes;
    Jicum.assign(m + 1, 0);
    for (int c = 0; c < m; c++) Jicum[c + 1] = Jicum[c] + Ji[c];
    coefficients = coef;
    covariates = cov;
    status = stat;
    lp.assign(n, 0.0);
    for (int j = 0; j < n; j++)
      for (int k = 0; k < p; k++) lp[j] += covariates[j + k * n] * coef[k];
    elp.assign(n, 0.0);
    for (int j = 0; j < n; j++) elp[j] = std::exp(lp[j]);
    frailrep.assign(n, 0.0);
    frailelp.assign(n, 0.0);
    for (int c = 0; c < m; c++)
      for (int j = Jicum[c]; j < Jicum[c + 1]; j++) {
        frailrep[j] = frail[c];
        frailelp[j] = frail[c] * elp[j];
      }
    cholcandcov.assign(static_cast<size_t>(p) * p, 0.0);
    for (int k = 0; k < p; k++) cholcandcov[k + k * p] = 0.1;
    priorvar.assign(1, 1.0);
    hyper.assign(2, 0.01);
    accept.assign(1, 0.0);
    tun.assign(1, 1.0);
    r.Ji = Ji.data();
    r.Jicum = Jicum.data();
    r.coefficients = coefficients.data();
    r.covariates = covariates.data();
    r.lp = lp.data();
    r.elp = elp.data();
    r.status = status.data();
    r.frailrep = frailrep.data();
    r.frailelp = frailelp.data();
    r.cholcandcov = cholcandcov.data();
    r.priorvar = priorvar.data();
    r.hyper = hyper.data();
    r.accept = accept.data();
    r.tun = tun.data();
  }
};

#endif
