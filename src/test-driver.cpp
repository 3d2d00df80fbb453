// Loader internals that R cannot see: the look-up rule, the text codes, the
// derived fields and the fields left unset.
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/driver.h"

#include <testthat.h>

namespace {

// A named R list, built element by element and kept from the garbage
// collector for the life of the object.
class RList {
 public:
  // The names are allocated only after the list is preserved, because an allocation may run the
  // collector. The 96 slots are a fixed capacity, so one object takes at most 96 Add calls; n_
  // counts the slots in use.
  RList() : list_(Rf_allocVector(VECSXP, 96)) {
    R_PreserveObject(list_);
    names_ = Rf_allocVector(STRSXP, 96);
    R_PreserveObject(names_);
  }
  ~RList() {
    R_ReleaseObject(list_);
    R_ReleaseObject(names_);
    if (built_ != R_NilValue) R_ReleaseObject(built_);
  }
  // A copy would hold the same preserved objects and release them a second time in its destructor.
  RList(const RList &) = delete;
  RList &operator=(const RList &) = delete;

  // v must be fresh: it is stored before anything else is allocated.
  RList &Add(const char *name, SEXP v) {
    SET_VECTOR_ELT(list_, n_, v);
    // Rf_mkChar may trigger a collection; v survives it because the preserved list_ already refers
    // to it.
    SET_STRING_ELT(names_, n_, Rf_mkChar(name));
    n_++;
    return *this;
  }
  // The vector is stored first and filled afterwards through Last, so it needs no PROTECT of its
  // own. A braced pair such as {1.0, 2.0} selects this overload; a bare number selects the one
  // below and becomes a vector of length one.
  RList &Real(const char *name, const std::vector<double> &v) {
    SEXP x = Add(name, Rf_allocVector(REALSXP, v.size())).Last();
    for (size_t i = 0; i < v.size(); i++) REAL(x)[i] = v[i];
    return *this;
  }
  RList &Real(const char *name, double v) { return Real(name, std::vector<double>{v}); }
  RList &Int(const char *name, const std::vector<int> &v) {
    SEXP x = Add(name, Rf_allocVector(INTSXP, v.size())).Last();
    for (size_t i = 0; i < v.size(); i++) INTEGER(x)[i] = v[i];
    return *this;
  }
  RList &Text(const char *name, const char *text) { return Add(name, Rf_mkString(text)); }
  // Valid only after at least one Add, since it reads slot n_ - 1.
  SEXP Last() const { return VECTOR_ELT(list_, n_ - 1); }
  SEXP Element(int i) const { return VECTOR_ELT(list_, i); }

  // Builds a list of exactly n_ elements on the first call and returns that same object
  // afterwards, so elements added later do not appear in it. The elements are shared with list_,
  // not duplicated, which is why tests can compare data pointers across calls.
  SEXP Get() {
    if (built_ == R_NilValue) {
      built_ = Rf_allocVector(VECSXP, n_);
      R_PreserveObject(built_);
      // Once attached, the names are reachable through the preserved built_, so the loop can fill
      // them without further protection.
      SEXP names = Rf_allocVector(STRSXP, n_);
      Rf_setAttrib(built_, R_NamesSymbol, names);
      for (int i = 0; i < n_; i++) {
        SET_VECTOR_ELT(built_, i, VECTOR_ELT(list_, i));
        SET_STRING_ELT(names, i, STRING_ELT(names_, i));
      }
    }
    return built_;
  }

 private:
  SEXP list_, names_;
  SEXP built_ = R_NilValue;
  int n_ = 0;
};

// The elements every curve list carries.
void AddAlwaysRead(RList &l, int haspar, int hasspline, const std::vector<double> &x) {
  l.Real("haspar", haspar).Real("hasspline", hasspline).Real("spline.adaptive", 0);
  l.Real("x", x);
  for (const char *key : {"spline.min", "spline.priorvar", "spline.tun",
                          "spline.accept", "param.priorvar", "param.tun",
                          "param.accept", "weight", "weight.priorvar",
                          "weight.tun", "weight.accept"})
    l.Real(key, 0.5);
  for (const char *key : {"spline.hyper", "param.hyper", "weight.hyper"})
    l.Real(key, {1.0, 2.0});
  l.Real("y", std::vector<double>(x.size(), 1.0));
}

// A frailty spline of order 3 on [0, 2] with one interior knot at 1 and room
// for Kmax = 3; the coefficients beyond nj = 4 are deliberately not zero.
void AddFrailtySpline(RList &l, int nx, const char *prior, const char *penalty) {
  // room is the number of coefficient slots, 3 + 3 = 6, while only ord + K = 3 + 1 = 4 of them are
  // in use.
  const int ord = 3, K = 1, Kmax = 3, room = ord + Kmax;
  l.Real("spline.ord", ord).Real("spline.nknots", K).Real("spline.maxoccknots", Kmax);
  l.Real("spline.nknots.hyper", {2.0, 4.0}).Real("spline.ncandknots", 0);
  l.Real("spline.candknots", std::vector<double>(2 * ord, 0.0));
  l.Real("spline.candocc", std::vector<double>(2 * ord, 0.0));
  l.Real("spline.bdmconst", 0.4).Text("spline.nknots.prior", prior);
  l.Text("spline.penalty", penalty);
  l.Real("spline.penaltymatrix", std::vector<double>(room * room, 0.0));
  l.Real("spline.penaltyfactor", 1.0);
  // Nine slots, 2 * ord + Kmax, of which the first 2 * ord + K = 7 are real knots: three at 0, one
  // at 1 and three at 2. The two 9s are filler beyond the knots in use.
  l.Real("spline.knots", {0, 0, 0, 1, 2, 2, 2, 9, 9});
  l.Real("spline.basis", std::vector<double>(nx * room, 0.0));
  l.Real("spline.basisint", std::vector<double>(room, 0.5));
  // Entries 5.0 and 7.0 lie past nj, so a sum of exponentials taken over the whole room instead of
  // nj would come out visibly too large.
  l.Real("spline.par", {0.0, 0.25, -0.5, 1.0, 5.0, 7.0});
  l.Real("spline.candsd", std::vector<double>(room, 0.1));
  l.Real("spline.y", std::vector<double>(nx, 1.0));
  l.Real("spline.basisexp", std::vector<double>(room, 0.0));
  // Counted from one, as in R; the loaded field counts from zero, so the test below expects 1.
  l.Real("spline.fixedind", 2);
}

void AddParam(RList &l, int nx, bool hazard, const char *dist) {
  l.Real("param.par", {0.1, 0.2}).Real("param.y", std::vector<double>(nx, 1.0));
  if (hazard) l.Real("param.ycum", std::vector<double>(nx, 1.0));
  l.Text("param.dist", dist).Real("param.cholcandcov", {1, 0, 0, 1});
}

}  // namespace

context("list look-up") {
  test_that("the first element whose name matches byte for byte is found") {
    RList l;
    // Index 2 is the first exact match for "x". The elements before it differ by case or a
    // trailing space, index 3 repeats the name, and "xx" merely starts with it.
    l.Real("X", 1).Real("x ", 2).Real("x", 3).Real("x", 4).Real("xx", 5);
    SEXP list = l.Get();
    expect_true(getListElement(list, "x") == VECTOR_ELT(list, 2));
    expect_true(getListElement(list, "X") == VECTOR_ELT(list, 0));
    expect_true(getListElement(list, "x ") == VECTOR_ELT(list, 1));
    expect_true(getListElement(list, "") == R_NilValue);
    expect_true(getListElement(list, "y") == R_NilValue);
  }

  test_that("a list without names finds nothing") {
    // No RList keeps this vector alive, so it is protected by hand and the UNPROTECT below must
    // balance it.
    SEXP unnamed = PROTECT(Rf_allocVector(VECSXP, 2));
    expect_true(getListElement(unnamed, "x") == R_NilValue);
    UNPROTECT(1);
  }
}

context("curve loader") {
  test_that("text codes are matched exactly and case-sensitively") {
    struct Case {
      const char *prior, *penalty, *dist;
      int priorCode, penaltyCode, distCode;
    };
    // The first four rows pair known texts with their codes. Code 0 is the result for "poisson"
    // and "none" but also for text that matches nothing, such as "2Diff" with its capital or
    // "gamma " with its trailing space.
    const Case cases[] = {
        {"geometric", "2diff", "lognormal", 1, 1, 3},
        {"poissonmix", "2deriv", "gamma", 2, 2, 4},
        {"negbin", "log2deriv", "exponential", 3, 3, 1},
        {"power", "none", "weibull", 4, 0, 2},
        {"poisson", "2Diff", "Gamma", 0, 0, 0},
        {"Geometric", "log2deriv ", "gamma ", 0, 0, 0},
        {"", "", "", 0, 0, 0},
    };
    for (const Case &k : cases) {
      RList l;
      // Two points here, so the builders below must also be given nx = 2 for their per-point
      // arrays to fit.
      AddAlwaysRead(l, 1, 1, {0.5, 1.5});
      l.Real("accept", 0).Real("tun", 0.1);
      AddFrailtySpline(l, 2, k.prior, k.penalty);
      AddParam(l, 2, false, k.dist);
      Curve c = Curve();
      // The list has no element for the kind of curve, so the caller sets this field before
      // loading.
      c.isHazard = 0;
      PopulateLocalCurve(&c, l.Get());
      expect_true(c.SplineNknotsPrior == k.priorCode);
      expect_true(c.SplinePenalty == k.penaltyCode);
      expect_true(c.ParamDist == k.distCode);
    }
  }

  test_that("a frailty spline curve derives nj, the weights, their sum and the fixed index") {
    RList l;
    AddAlwaysRead(l, 0, 1, {0.5, 1.5, 1.0});
    l.Real("accept", 0).Real("tun", 0.1);
    AddFrailtySpline(l, 3, "poisson", "none");
    // The checks for nullptr at the end rely on the record starting out empty.
    Curve c = Curve();
    c.isHazard = 0;
    PopulateLocalCurve(&c, l.Get());
    const double par[] = {0.0, 0.25, -0.5, 1.0};
    expect_true(c.nx == 3);
    // nj is order plus interior knots, 3 + 1 = 4, not the length of spline.par, which is 6.
    expect_true(c.nj == 4);
    expect_true(c.SplineFixedind == 1);
    double sum = 0.0;
    for (int j = 0; j < 4; j++) {
      expect_true(c.SplineEPar[j] == std::exp(par[j]));
      sum += std::exp(par[j]);
    }
    // Exact equality holds because the test adds the same exponentials in the same order, j = 0 to
    // 3; another order could round differently. The sum is about 1 + 1.284 + 0.607 + 2.718 =
    // 5.609.
    expect_true(c.SplineEParSum == sum);
    // The field points at the R vector's own data, so the list must outlive the record, and a
    // write through the field changes the list.
    expect_true(c.SplinePar == REAL(getListElement(l.Get(), "spline.par")));
    expect_true(c.Accept == REAL(getListElement(l.Get(), "accept")));
    // Hazard-only and parametric fields stay unset.
    expect_true(c.Ycum == nullptr);
    expect_true(c.SplineBasiscum == nullptr);
    expect_true(c.SplineYcum == nullptr);
    expect_true(c.ParamPar == nullptr);
  }

  test_that("a hazard list loads the first 'x' and no frailty-only or spline key") {
    RList l;
    AddAlwaysRead(l, 1, 0, {0.5, 1.5, 2.5});
    // A second "x" of another length: had the loader taken this one, nx would be 5 instead of 3.
    l.Real("x", {1.0, 2.0, 3.0, 4.0, 5.0});
    l.Real("ycum", {1.0, 2.0, 3.0});
    AddParam(l, 3, true, "weibull");
    Curve c = Curve();
    c.isHazard = 1;
    PopulateLocalCurve(&c, l.Get());
    expect_true(c.nx == 3);
    expect_true(c.X == REAL(getListElement(l.Get(), "x")));
    // The pointer check above uses getListElement itself, so this value settles which "x" was
    // loaded: the first holds 2.5 at index 2, the second 3.0.
    expect_true(c.X[2] == 2.5);
    expect_true(c.np == 2);
    expect_true(c.ParamDist == 2);
    expect_true(c.ParamYcum != nullptr);
    expect_true(c.Accept == nullptr);
    expect_true(c.Tun == nullptr);
    expect_true(c.SplineKnots == nullptr);
    expect_true(c.SplineEPar == nullptr);
    expect_true(c.nj == 0);
  }
}

context("regression and history loaders") {
  test_that("cumulative cluster sizes and exp(lp) are derived") {
    RList l;
    // The second cluster is empty, so its number is missing from the one-based cluster vector. The
    // sizes add up to 2 + 0 + 3 + 1 = 6 observations.
    l.Real("m", 4).Int("Ji", {2, 0, 3, 1}).Int("cluster", {1, 1, 3, 3, 3, 4});
    l.Real("coefficients", {0.5, -1.0});
    l.Real("covariates", std::vector<double>(12, 1.0));
    l.Real("lp", {0.1, -0.2, 0.3, 0.0, 2.0, -3.5});
    l.Real("status", std::vector<double>(6, 1.0));
    l.Real("cholcandcov", {1, 0, 0, 1}).Real("priorvar", 1).Real("hyper", {1, 1});
    l.Real("accept", 0).Real("tun", 1);
    Regression r = Regression();
    PopulateLocalRegression(&r, l.Get());
    expect_true(r.m == 4);
    expect_true(r.n == 6);
    expect_true(r.p == 2);
    // Running totals with m + 1 entries: cluster c, from zero, covers observations Jicum[c] up to
    // but not including Jicum[c + 1]. The repeated 2 is the empty cluster, and the last entry
    // equals n.
    const int Jicum[] = {0, 2, 2, 5, 6};
    for (int c = 0; c <= 4; c++) expect_true(r.Jicum[c] == Jicum[c]);
    for (int j = 0; j < 6; j++) expect_true(r.elp[j] == std::exp(r.lp[j]));
    // The list carries neither of these two arrays, so the loader has to supply their storage
    // itself.
    expect_true(r.frailrep != nullptr);
    expect_true(r.frailelp != nullptr);
  }

  test_that("history arrays that are absent or NULL stay unset") {
    RList l;
    // The matrix is left unfilled because only its row count, expected as ny = 7, and its data
    // address are checked.
    SEXP frailty = l.Add("frailty", Rf_allocMatrix(REALSXP, 7, 3)).Last();
    l.Real("coefficients", std::vector<double>(7, 0.0));
    l.Real("hazard.spline.par", std::vector<double>(7, 0.0));
    // This name is present with a NULL value, whereas "hazard.spline.knots" is absent altogether;
    // both must leave the field at nullptr.
    l.Add("frailty.spline.fvar", R_NilValue);
    l.Real("priorvar", std::vector<double>(49, 0.0));
    l.Real("accept", std::vector<double>(56, 0.0));
    l.Real("loglik", std::vector<double>(7, 0.0));
    History h = History();
    PopulateLocalHistory(&h, l.Get());
    expect_true(h.ny == 7);
    expect_true(h.frailty == REAL(frailty));
    expect_true(h.HazardSplinePar != nullptr);
    expect_true(h.FrailtySplineFvar == nullptr);
    expect_true(h.HazardSplineKnots == nullptr);
    expect_true(h.FrailtyWeight == nullptr);
    expect_true(h.loglik != nullptr);
  }
}
