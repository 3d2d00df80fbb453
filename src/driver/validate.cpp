// Checks of the sampler's lists and arguments, made before anything is
// allocated or changed.
//
// Every element that the loaders read for the configuration at hand must be
// present, of the storage type that its conversion needs and long enough for
// the room that the records use; the counts must agree with one another.  A
// failure stops with an R error naming the list, the element and what was
// expected.  Nothing here holds a C++ object with a destructor, so the error
// can leave from any frame.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "moves/moves.h"

namespace {

const char *const kHazardList = "hazard list";
const char *const kFrailtyList = "frailty list";
const char *const kRegressionList = "regression list";
const char *const kHistoryList = "history list";

[[noreturn]] void Fail(const char *where, const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  Rf_error("%s: %s", where, msg);
}

const char *Plural(long long count) { return count == 1 ? "" : "s"; }

// "(got ...)" part for an element of the wrong kind.
void DescribeKind(SEXP v, char *out, size_t len) {
  if (v == R_NilValue) {
    std::snprintf(out, len, "nothing");
  } else {
    std::snprintf(out, len, "an object of type '%s'",
                  Rf_type2char(TYPEOF(v)));
  }
}

void CheckList(const char *where, SEXP list) {
  if (TYPEOF(list) != VECSXP ||
      Rf_getAttrib(list, R_NamesSymbol) == R_NilValue) {
    char got[96];
    DescribeKind(list, got, sizeof got);
    Rf_error("%s must be a named list (got %s)", where, got);
  }
}

// "(got ...)": the length when v has the expected type, else its kind.
void DescribeGot(SEXP v, int type, char *out, size_t len) {
  if (TYPEOF(v) == type) {
    std::snprintf(out, len, "%lld", static_cast<long long>(Rf_xlength(v)));
  } else {
    DescribeKind(v, out, len);
  }
}

// A double or integer vector of at least `need` values; qualifier ends the
// description of what is expected.
SEXP TypedVector(const char *where, SEXP list, const char *key, int type,
                 long long need, const char *qualifier = "") {
  SEXP v = getListElement(list, key);
  if (TYPEOF(v) == type && static_cast<long long>(Rf_xlength(v)) >= need) return v;
  const char *typeName = type == REALSXP ? "a double" : "an integer";
  char got[96];
  DescribeGot(v, type, got, sizeof got);
  if (need == 0)
    Fail(where, "element '%s' must be %s vector%s (got %s)", key, typeName,
         qualifier, got);
  Fail(where, "element '%s' must be %s vector of at least %lld value%s%s (got %s)",
       key, typeName, need, Plural(need), qualifier, got);
}

double *RealVector(const char *where, SEXP list, const char *key,
                   long long need) {
  return REAL(TypedVector(where, list, key, REALSXP, need));
}

// Something Rf_asInteger reads as a whole number other than NA.
int IntegerValue(const char *where, SEXP list, const char *key) {
  SEXP v = getListElement(list, key);
  const int type = TYPEOF(v);
  const bool readable = (type == LGLSXP || type == INTSXP || type == REALSXP ||
                         type == STRSXP) &&
                        Rf_xlength(v) >= 1;
  if (!readable) {
    char got[96];
    if (v != R_NilValue && Rf_xlength(v) == 0 && Rf_isVector(v)) {
      std::snprintf(got, sizeof got, "an empty vector");
    } else {
      DescribeKind(v, got, sizeof got);
    }
    Fail(where, "element '%s' must be an integer (got %s)", key, got);
  }
  // A double outside the int range would make Rf_asInteger warn.
  if (type == REALSXP) {
    const double x = REAL(v)[0];
    if (ISNAN(x)) Fail(where, "element '%s' must be an integer (got NA)", key);
    if (!(x > -2147483648.0 && x < 2147483648.0))
      Fail(where, "element '%s' must be an integer (got %g)", key, x);
  }
  const int value = Rf_asInteger(v);
  if (value == NA_INTEGER) Fail(where, "element '%s' must be an integer (got NA)", key);
  return value;
}

int AtLeast(const char *where, SEXP list, const char *key, int lo) {
  const int value = IntegerValue(where, list, key);
  if (value < lo)
    Fail(where, "element '%s' must be at least %d (got %d)", key, lo, value);
  return value;
}

int Flag(const char *where, SEXP list, const char *key) {
  const int value = IntegerValue(where, list, key);
  if (value != 0 && value != 1)
    Fail(where, "element '%s' must be 0 or 1 (got %d)", key, value);
  return value;
}

// An optional setting: absent, or 0 or 1.
void OptionalFlag(const char *where, SEXP list, const char *key) {
  if (getListElement(list, key) != R_NilValue) Flag(where, list, key);
}

const char *Text(const char *where, SEXP list, const char *key) {
  SEXP v = getListElement(list, key);
  if (TYPEOF(v) != STRSXP || Rf_xlength(v) < 1) {
    char got[96];
    if (TYPEOF(v) == STRSXP) {
      std::snprintf(got, sizeof got, "an empty vector");
    } else {
      DescribeKind(v, got, sizeof got);
    }
    Fail(where, "element '%s' must be a character vector of at least 1 element (got %s)",
         key, got);
  }
  return R_CHAR(STRING_ELT(v, 0));
}

// What the other checks need to know about a curve.
struct CurveShape {
  int hasSpline, hasPar, adaptive, ord, Kmax, np;
};

void CheckAlwaysRead(const char *where, SEXP list, int isHazard, long long nx) {
  const char *const singles[] = {"spline.min",     "spline.priorvar",
                                 "spline.tun",     "spline.accept",
                                 "param.priorvar", "param.tun",
                                 "param.accept",   "weight",
                                 "weight.priorvar", "weight.tun",
                                 "weight.accept"};
  for (const char *key : singles) RealVector(where, list, key, 1);
  const char *const pairs[] = {"spline.hyper", "param.hyper", "weight.hyper"};
  for (const char *key : pairs) RealVector(where, list, key, 2);
  RealVector(where, list, "y", nx);
  if (isHazard) {
    RealVector(where, list, "ycum", nx);
  } else {
    RealVector(where, list, "accept", 1);
    RealVector(where, list, "tun", 1);
  }
}

// An adaptive curve has order 2 or more (an order-1 birth would have no
// mixing fraction to draw and would read a coefficient before the first)
// and enters with 1 <= K <= Kmax <= Kc, every candidate strictly inside the
// range, and the flags marking exactly its interior knots.
void CheckAdaptiveKnots(const char *where, SEXP list, int ord, int K, int Kmax,
                        int Kc, const double *knots, const double *cand,
                        const double *occ) {
  if (ord < 2)
    Fail(where, "element 'spline.ord' must be at least 2 on a curve with adaptive knots (got %d)", ord);
  if (K < 1)
    Fail(where, "element 'spline.nknots' must be at least 1 on a curve with adaptive knots (got %d)", K);
  if (Kmax > Kc)
    Fail(where, "element 'spline.maxoccknots' must not exceed 'spline.ncandknots' = %d on a curve with adaptive knots (got %d)",
         Kc, Kmax);
  const double lo = knots[0];
  const double hi = knots[2 * ord + K - 1];
  for (int j = ord; j < ord + Kc; j++) {
    if (!(cand[j] > lo && cand[j] < hi))
      Fail(where, "element 'spline.candknots' must hold candidates strictly inside (%g, %g) (got %g at position %d)",
           lo, hi, cand[j], j + 1);
    // Births and relocations keep the knots in order by the candidates'
    // order.
    if (j > ord && !(cand[j] > cand[j - 1]))
      Fail(where, "element 'spline.candknots' must hold increasing candidates (got %g at position %d after %g)",
           cand[j], j + 1, cand[j - 1]);
  }
  int count = 0;
  for (int j = 0; j < 2 * ord + Kc; j++) {
    bool isKnot = false;
    if (j >= ord && j < ord + Kc)
      for (int i = 0; i < K; i++) isKnot = isKnot || cand[j] == knots[ord + i];
    const double want = isKnot ? 1.0 : 0.0;
    if (occ[j] != want)
      Fail(where, "element 'spline.candocc' must be %g at position %d, where the candidate %s an interior knot (got %g)",
           want, j + 1, isKnot ? "is" : "is not", occ[j]);
    count += isKnot;
  }
  if (count != K)
    Fail(where, "element 'spline.candocc' must flag 'spline.nknots' = %d candidates (got %d)",
         K, count);
  (void)list;
}

void CheckSpline(const char *where, SEXP list, int isHazard, int adaptive,
                 long long nx, CurveShape *shape) {
  const int ord = AtLeast(where, list, "spline.ord", 1);
  RealVector(where, list, "spline.nknots", 1);  // written back at the end
  const int K = AtLeast(where, list, "spline.nknots", 0);
  const int Kmax = AtLeast(where, list, "spline.maxoccknots", 0);
  if (K > Kmax)
    Fail(where, "element 'spline.nknots' must not exceed 'spline.maxoccknots' = %d (got %d)",
         Kmax, K);
  const char *prior = Text(where, list, "spline.nknots.prior");
  const bool twoHyper =
      std::strcmp(prior, "poissonmix") == 0 || std::strcmp(prior, "negbin") == 0;
  RealVector(where, list, "spline.nknots.hyper", twoHyper ? 2 : 1);
  const int Kc = AtLeast(where, list, "spline.ncandknots", 0);
  const double *cand = RealVector(where, list, "spline.candknots", 2LL * ord + Kc);
  const double *occ = RealVector(where, list, "spline.candocc", 2LL * ord + Kc);
  RealVector(where, list, "spline.bdmconst", 1);
  const char *penalty = Text(where, list, "spline.penalty");
  const bool matrixRead = std::strcmp(penalty, "2diff") == 0 ||
                          std::strcmp(penalty, "2deriv") == 0 ||
                          std::strcmp(penalty, "log2deriv") == 0;
  const long long nj = static_cast<long long>(ord) + K;
  const long long room = static_cast<long long>(ord) + Kmax;
  // The knot step changes nj and reads the matrix at leading dimension nj.
  const long long side = adaptive ? room : nj;
  RealVector(where, list, "spline.penaltymatrix", matrixRead ? side * side : 0);
  RealVector(where, list, "spline.penaltyfactor", 1);
  const double *knots = RealVector(where, list, "spline.knots", room + ord);
  RealVector(where, list, "spline.basis", nx * room);
  RealVector(where, list, "spline.basisint", room);
  RealVector(where, list, "spline.par", room);
  RealVector(where, list, "spline.candsd", room);
  RealVector(where, list, "spline.y", nx);
  if (isHazard) {
    RealVector(where, list, "spline.basiscum", nx * room);
    RealVector(where, list, "spline.ycum", nx);
  } else {
    RealVector(where, list, "spline.basisexp", room);
    const int fixedind = IntegerValue(where, list, "spline.fixedind");
    if (fixedind < 1 || fixedind > nj)
      Fail(where, "element 'spline.fixedind' must be from 1 to the %lld spline coefficients (got %d)",
           nj, fixedind);
    // The knot step may take the curve down to one interior knot, ord + 1
    // coefficients; a fixed index beyond them would shift every coefficient
    // by an entry that is no longer in use (read past the proposal's vector).
    if (adaptive && fixedind > ord + 1)
      Fail(where, "element 'spline.fixedind' must be from 1 to %d ('spline.ord' + 1, the fewest spline coefficients that the knot step leaves) on a curve with adaptive knots (got %d)",
           ord + 1, fixedind);
  }
  if (adaptive) CheckAdaptiveKnots(where, list, ord, K, Kmax, Kc, knots, cand, occ);
  shape->ord = ord;
  shape->Kmax = Kmax;
}

void CheckParam(const char *where, SEXP list, int isHazard, long long nx,
                CurveShape *shape) {
  const char *dist = Text(where, list, "param.dist");
  const bool weibull = std::strcmp(dist, "weibull") == 0;
  const long long need = weibull ? 2 : 1;
  SEXP par = TypedVector(where, list, "param.par", REALSXP, need,
                         weibull ? " for \"weibull\"" : "");
  const long long np = static_cast<long long>(Rf_xlength(par));
  RealVector(where, list, "param.y", nx);
  if (isHazard) RealVector(where, list, "param.ycum", nx);
  RealVector(where, list, "param.cholcandcov", np * np);
  shape->np = static_cast<int>(np);
}

// The frailty list's optional "param.kernel": 1 only on a curve whose
// density is a gamma or lognormal component alone.
void CheckKernel(SEXP list, const CurveShape &shape) {
  const char *where = kFrailtyList;
  OptionalFlag(where, list, "param.kernel");
  SEXP v = getListElement(list, "param.kernel");
  if (v == R_NilValue || Rf_asInteger(v) == 0) return;
  const char *dist = shape.hasPar ? Text(where, list, "param.dist") : "";
  const bool known =
      std::strcmp(dist, "gamma") == 0 || std::strcmp(dist, "lognormal") == 0;
  if (shape.hasSpline || !known)
    Fail(where, "element 'param.kernel' may be 1 only on a frailty curve with a \"gamma\" or \"lognormal\" component alone (got 'hasspline' %d, 'haspar' %d%s%s%s)",
         shape.hasSpline, shape.hasPar, shape.hasPar ? ", 'param.dist' \"" : "",
         dist, shape.hasPar ? "\"" : "");
}

// nx: the number of points the curve must have (n for the hazard, m for the
// frailty curve).
void CheckCurve(const char *where, SEXP list, int isHazard, long long nx,
                CurveShape *shape) {
  CheckList(where, list);
  *shape = CurveShape();
  shape->hasPar = Flag(where, list, "haspar");
  shape->hasSpline = Flag(where, list, "hasspline");
  shape->adaptive = Flag(where, list, "spline.adaptive");
  if (!shape->hasPar && !shape->hasSpline)
    Fail(where, "elements 'hasspline' and 'haspar' must not both be 0 (a curve needs a component)");
  SEXP x = getListElement(list, "x");
  RealVector(where, list, "x", 0);
  if (static_cast<long long>(Rf_xlength(x)) != nx) {
    Fail(where, "element 'x' must hold %lld value%s, one per %s (got %lld)", nx,
         Plural(nx),
         isHazard ? "observation (the length of the regression list's 'cluster')"
                  : "cluster (the regression list's 'm')",
         static_cast<long long>(Rf_xlength(x)));
  }
  CheckAlwaysRead(where, list, isHazard, nx);
  OptionalFlag(where, list, "spline.priorvar.fixed");
  OptionalFlag(where, list, "param.priorvar.fixed");
  if (shape->hasSpline) CheckSpline(where, list, isHazard, shape->adaptive, nx, shape);
  if (shape->hasPar) CheckParam(where, list, isHazard, nx, shape);
  if (!isHazard) CheckKernel(list, *shape);
  shape->adaptive = shape->adaptive && shape->hasSpline;
}

// Returns m; n and p through the pointers.
int CheckRegression(SEXP list, long long *n, long long *p) {
  const char *where = kRegressionList;
  CheckList(where, list);
  const int m = AtLeast(where, list, "m", 1);
  SEXP Ji = TypedVector(where, list, "Ji", INTSXP, m);
  SEXP cluster = getListElement(list, "cluster");
  if (cluster == R_NilValue)
    Fail(where, "element 'cluster' must be a vector with one entry per observation (got nothing)");
  *n = static_cast<long long>(Rf_xlength(cluster));
  long long sum = 0;
  const int *ji = INTEGER(Ji);
  for (int c = 0; c < m; c++) {
    if (ji[c] == NA_INTEGER || ji[c] < 0) {
      if (ji[c] == NA_INTEGER)
        Fail(where, "element 'Ji' must hold cluster sizes of at least 0 (got NA at position %d)", c + 1);
      Fail(where, "element 'Ji' must hold cluster sizes of at least 0 (got %d at position %d)",
           ji[c], c + 1);
    }
    sum += ji[c];
  }
  if (sum != *n)
    Fail(where, "element 'Ji' must sum to the length of 'cluster', %lld (got %lld)", *n, sum);
  if (*n > 2147483647LL)
    Fail(where, "element 'cluster' must have fewer than 2^31 entries (got %lld)", *n);
  RealVector(where, list, "coefficients", 1);
  *p = static_cast<long long>(Rf_xlength(getListElement(list, "coefficients")));
  RealVector(where, list, "covariates", *n * *p);
  RealVector(where, list, "lp", *n);
  RealVector(where, list, "status", *n);
  RealVector(where, list, "cholcandcov", *p * *p);
  RealVector(where, list, "priorvar", 1);
  RealVector(where, list, "hyper", 2);
  RealVector(where, list, "accept", 1);
  RealVector(where, list, "tun", 1);
  OptionalFlag(where, list, "priorvar.fixed");
  return m;
}

// An optional history array: when present it must be a double vector; when
// the curve has the component it records, present with ny * cols values.
void CheckOptional(SEXP list, const char *key, bool needed, long long need) {
  SEXP v = getListElement(list, key);
  if (needed) {
    RealVector(kHistoryList, list, key, need);
  } else if (v != R_NilValue && TYPEOF(v) != REALSXP) {
    char got[96];
    DescribeKind(v, got, sizeof got);
    Fail(kHistoryList, "element '%s' must be a double vector or absent (got %s)", key, got);
  }
}

// Returns ny.
int CheckHistory(SEXP list, int m, long long p, const CurveShape &H,
                 const CurveShape &F) {
  const char *where = kHistoryList;
  CheckList(where, list);
  SEXP frailty = getListElement(list, "frailty");
  SEXP dim = Rf_getAttrib(frailty, R_DimSymbol);
  if (TYPEOF(frailty) != REALSXP || TYPEOF(dim) != INTSXP ||
      Rf_xlength(dim) != 2) {
    char got[96];
    if (TYPEOF(frailty) == REALSXP) {
      std::snprintf(got, sizeof got, "a double vector without two dimensions");
    } else {
      DescribeKind(frailty, got, sizeof got);
    }
    Fail(where, "element 'frailty' must be a double matrix (got %s)", got);
  }
  const int ny = INTEGER(dim)[0];
  if (INTEGER(dim)[1] < m)
    Fail(where, "element 'frailty' must have at least %d columns, one per cluster (got %d)",
         m, INTEGER(dim)[1]);
  const long long rows = ny;
  RealVector(where, list, "coefficients", rows * p);
  const long long Hpar = static_cast<long long>(H.ord) + H.Kmax;
  const long long Fpar = static_cast<long long>(F.ord) + F.Kmax;
  CheckOptional(list, "hazard.spline.par", H.hasSpline, rows * Hpar);
  CheckOptional(list, "hazard.spline.knots", H.hasSpline, rows * (Hpar + H.ord));
  CheckOptional(list, "hazard.param.par", H.hasPar, rows * H.np);
  CheckOptional(list, "hazard.weight", H.hasPar && H.hasSpline, rows);
  CheckOptional(list, "frailty.spline.par", F.hasSpline, rows * Fpar);
  CheckOptional(list, "frailty.spline.knots", F.hasSpline, rows * (Fpar + F.ord));
  CheckOptional(list, "frailty.spline.fvar", F.hasSpline, rows);
  CheckOptional(list, "frailty.param.par", F.hasPar, rows * F.np);
  CheckOptional(list, "frailty.weight", F.hasPar && F.hasSpline, rows);
  RealVector(where, list, "priorvar", rows * 7);
  RealVector(where, list, "accept", rows * 8);
  RealVector(where, list, "loglik", rows);
  return ny;
}

// The optional joint moves of the regression list.  "moves" names moves
// among "shift", "spread" and "block", each at most once; with one named,
// "moves.accept" holds their 3 acceptance values, and each named move needs
// its own elements: its proposal scales (positive and finite), an optional
// repetition count "<move>.reps" of at least 1, and the components it
// moves.

const char *const kMoveNames[] = {"shift", "spread", "block"};

// named[i] for each of kMoveNames.  Returns whether any is named.
bool NamedMoves(SEXP list, bool named[3]) {
  const char *where = kRegressionList;
  SEXP v = getListElement(list, "moves");
  named[0] = named[1] = named[2] = false;
  if (v == R_NilValue) return false;
  if (TYPEOF(v) != STRSXP) {
    char got[96];
    DescribeKind(v, got, sizeof got);
    Fail(where, "element 'moves' must be a character vector naming joint moves (got %s)", got);
  }
  for (R_xlen_t i = 0; i < Rf_xlength(v); i++) {
    const char *name = R_CHAR(STRING_ELT(v, i));
    int k = 0;
    while (k < 3 && std::strcmp(name, kMoveNames[k]) != 0) k++;
    if (k == 3)
      Fail(where, "element 'moves' must name moves among \"shift\", \"spread\" and \"block\" (got \"%s\" at position %lld)",
           name, static_cast<long long>(i + 1));
    if (named[k])
      Fail(where, "element 'moves' must name each move at most once (got \"%s\" again at position %lld)",
           name, static_cast<long long>(i + 1));
    named[k] = true;
  }
  return named[0] || named[1] || named[2];
}

// count positive finite doubles (a double vector of at least count).
void PositiveScales(SEXP list, const char *key, long long count) {
  const double *v = RealVector(kRegressionList, list, key, count);
  for (long long i = 0; i < count; i++)
    if (!(R_FINITE(v[i]) && v[i] > 0))
      Fail(kRegressionList, "element '%s' must hold positive finite values (got %g at position %lld)",
           key, v[i], i + 1);
}

void OptionalReps(SEXP list, const char *key) {
  if (getListElement(list, key) != R_NilValue) AtLeast(kRegressionList, list, key, 1);
}

// The component of a curve that a move needs: a parametric one with one of
// the two distributions given.
void NeedParam(const char *move, const char *curveWhere, SEXP curveList,
               const CurveShape &shape, const char *dist1, const char *dist2) {
  const char *curve = curveWhere == kHazardList ? "hazard" : "frailty";
  if (!shape.hasPar)
    Fail(kRegressionList, "element 'moves' names \"%s\", which needs a parametric component \"%s\" or \"%s\" on the %s curve (the %s list's 'haspar' is 0)",
         move, dist1, dist2, curve, curve);
  const char *dist = Text(curveWhere, curveList, "param.dist");
  if (std::strcmp(dist, dist1) != 0 && std::strcmp(dist, dist2) != 0)
    Fail(kRegressionList, "element 'moves' names \"%s\", which needs a parametric component \"%s\" or \"%s\" on the %s curve (the %s list's 'param.dist' is \"%s\")",
         move, dist1, dist2, curve, curve, dist);
}

// Covariate columns from 1 to p, whole and distinct; unless "shift.any" is
// 1, each constant within every cluster.
void CheckShift(SEXP list, int m, long long n, long long p, SEXP hazardList,
                const CurveShape &H) {
  const char *where = kRegressionList;
  SEXP cov = getListElement(list, "shift.covariates");
  const int type = TYPEOF(cov);
  if ((type != INTSXP && type != REALSXP) || Rf_xlength(cov) < 1) {
    char got[96];
    DescribeGot(cov, type == INTSXP ? INTSXP : REALSXP, got, sizeof got);
    Fail(where, "element 'shift.covariates' must be a vector of at least 1 covariate column from 1 to %lld (got %s)",
         p, got);
  }
  const long long count = Rf_xlength(cov);
  for (long long i = 0; i < count; i++) {
    const double x = type == INTSXP ? (INTEGER(cov)[i] == NA_INTEGER ? NA_REAL : INTEGER(cov)[i])
                                    : REAL(cov)[i];
    if (!(x >= 1 && x <= p && x == static_cast<double>(static_cast<long long>(x))))
      Fail(where, "element 'shift.covariates' must hold covariate columns from 1 to %lld (got %g at position %lld)",
           p, x, i + 1);
    for (long long k = 0; k < i; k++) {
      const double y = type == INTSXP ? INTEGER(cov)[k] : REAL(cov)[k];
      if (y == x)
        Fail(where, "element 'shift.covariates' must name each covariate at most once (got %g again at position %lld)",
             x, i + 1);
    }
  }
  PositiveScales(list, "shift.sd", count);
  OptionalReps(list, "shift.reps");
  OptionalFlag(where, list, "shift.any");
  SEXP any = getListElement(list, "shift.any");
  if (any == R_NilValue || Rf_asInteger(any) == 0) {
    const double *X = REAL(getListElement(list, "covariates"));
    const int *Ji = INTEGER(getListElement(list, "Ji"));
    for (long long i = 0; i < count; i++) {
      const long long k = type == INTSXP ? INTEGER(cov)[i]
                                         : static_cast<long long>(REAL(cov)[i]);
      const int c = ClusterCovariateValues(X + (k - 1) * n, Ji, m, nullptr);
      if (c >= 0)
        Fail(where, "element 'shift.covariates' must name covariates constant within every cluster unless 'shift.any' is 1 (got covariate %lld, which varies within cluster %d)",
             k, c + 1);
    }
  }
  // The shift moves the hazard's log scale.
  if (H.hasPar) NeedParam("shift", kHazardList, hazardList, H, "exponential", "weibull");
}

// Returns whether a move is named.  Runs after the regression list and
// both curve lists have been checked.
bool CheckJointMoves(SEXP list, SEXP hazardList, SEXP frailtyList, int m,
                     long long n, long long p, const CurveShape &H,
                     const CurveShape &F) {
  bool named[3];
  if (!NamedMoves(list, named)) return false;
  RealVector(kRegressionList, list, "moves.accept", 3);
  if (named[0]) CheckShift(list, m, n, p, hazardList, H);
  if (named[1]) {
    NeedParam("spread", kFrailtyList, frailtyList, F, "gamma", "lognormal");
    PositiveScales(list, "spread.sd", 1);
    OptionalReps(list, "spread.reps");
  }
  if (named[2]) {
    NeedParam("block", kHazardList, hazardList, H, "exponential", "weibull");
    if (F.hasPar) NeedParam("block", kFrailtyList, frailtyList, F, "gamma", "lognormal");
    const long long k = p + H.np + (F.hasPar ? F.np : 0);
    PositiveScales(list, "block.tun", 1);
    const double *U = RealVector(kRegressionList, list, "block.cholcandcov", k * k);
    for (long long i = 0; i < k * k; i++)
      if (!R_FINITE(U[i]))
        Fail(kRegressionList, "element 'block.cholcandcov' must hold finite values (got %g at position %lld)",
             U[i], i + 1);
    OptionalReps(list, "block.reps");
  }
  return true;
}

// The history's optional "moves.accept": ny x 3 doubles when the joint
// moves run (written only then and only when present).
void CheckMovesHistory(SEXP list, int ny, bool moves) {
  SEXP v = getListElement(list, "moves.accept");
  if (v == R_NilValue) return;
  if (moves) {
    RealVector(kHistoryList, list, "moves.accept", 3LL * ny);
  } else {
    CheckOptional(list, "moves.accept", false, 0);
  }
}

int Argument(SEXP v, const char *name) {
  const int type = TYPEOF(v);
  bool ok = (type == LGLSXP || type == INTSXP || type == REALSXP) &&
            Rf_xlength(v) >= 1;
  if (ok && type == REALSXP) {
    const double x = REAL(v)[0];
    ok = x > -2147483648.0 && x < 2147483648.0;
  }
  const int value = ok ? Rf_asInteger(v) : NA_INTEGER;
  if (value == NA_INTEGER)
    Rf_error("OrvaneMainLoop: argument '%s' must be an integer other than NA", name);
  return value;
}

}  // namespace

void ValidateSamplerInput(SEXP hazardList, SEXP frailtyList,
                          SEXP regressionList, SEXP historyList,
                          SEXP iterStart, SEXP iterEnd, SEXP thin,
                          SEXP verbose) {
  long long n = 0, p = 0;
  const int m = CheckRegression(regressionList, &n, &p);
  CurveShape H, F;
  CheckCurve(kHazardList, hazardList, 1, n, &H);
  CheckCurve(kFrailtyList, frailtyList, 0, m, &F);
  const bool moves =
      CheckJointMoves(regressionList, hazardList, frailtyList, m, n, p, H, F);
  const int ny = CheckHistory(historyList, m, p, H, F);
  CheckMovesHistory(historyList, ny, moves);
  const int start = Argument(iterStart, "iterStart");
  const int end = Argument(iterEnd, "iterEnd");
  const int sweeps = Argument(thin, "thin");
  Argument(verbose, "verbose");
  if (start < 0)
    Rf_error("OrvaneMainLoop: argument 'iterStart' must be at least 0 (got %d)", start);
  if (end > ny)
    Rf_error("OrvaneMainLoop: argument 'iterEnd' must not exceed the %d rows of the history (got %d)",
             ny, end);
  if (sweeps < 1)
    Rf_error("OrvaneMainLoop: argument 'thin' must be at least 1 (got %d)", sweeps);
}
