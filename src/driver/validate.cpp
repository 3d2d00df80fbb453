// Checks of the sampler's lists and arguments, made before anything is
// allocated or changed.
//
// Every element that the loaders read for the configuration at hand must be
// present, of the storage type that its conversion needs and long enough for
// the room that the records use; the counts must agree with one another,
// knot vectors must be laid out as the spline routines assume and history
// arrays must have one row per recorded iteration.  Then every value read
// must be one that the sampler can work with, and no element that it writes
// may share its vector with another.  A failure stops with an R error naming
// the list, the element and what was expected.  Nothing here holds a C++
// object with a destructor, so the error can leave from any frame.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/services.h"
#include "driver/driver.h"
#include "moves/moves.h"
#include "posterior/posterior.h"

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

double PositiveFinite(const char *where, SEXP list, const char *key) {
  const double value = RealVector(where, list, key, 1)[0];
  if (!(R_FINITE(value) && value > 0))
    Fail(where, "element '%s' must be positive and finite (got %g)", key, value);
  return value;
}

int Flag(const char *where, SEXP list, const char *key) {
  const int value = IntegerValue(where, list, key);
  if (value != 0 && value != 1)
    Fail(where, "element '%s' must be 0 or 1 (got %d)", key, value);
  return value;
}

// An optional setting: absent (0), or 0 or 1; returns it.
int OptionalFlag(const char *where, SEXP list, const char *key) {
  return getListElement(list, key) != R_NilValue ? Flag(where, list, key) : 0;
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

// The penalty codes 1 to 3 read "spline.penaltymatrix"; any other text
// gives the sum of squares.
bool PenaltyReadsMatrix(const char *where, SEXP list) {
  const char *penalty = Text(where, list, "spline.penalty");
  return std::strcmp(penalty, "2diff") == 0 ||
         std::strcmp(penalty, "2deriv") == 0 ||
         std::strcmp(penalty, "log2deriv") == 0;
}

// A knot vector of 2 ord + K entries: ord copies of each end of the range
// around K interior knots that increase strictly inside it.  The basis
// routines take the range from the first and the last entry, the moment
// recursion ends on equal knots, and births and relocations place a knot by
// the order of the vector: any other layout sends them past the arrays or
// into an endless recursion.
void CheckKnotVector(const char *where, const double *t, int ord, int K) {
  const int n = 2 * ord + K;
  char got[32];
  for (int i = 0; i < n; i++) {
    if (std::isfinite(t[i])) continue;
    HostFormatValue(t[i], got, sizeof got);
    Fail(where, "element 'spline.knots' must hold finite knots (got %s at position %d)",
         got, i + 1);
  }
  const double lo = t[0], hi = t[n - 1];
  if (!(lo < hi))
    Fail(where, "element 'spline.knots' must have the lower end of its range below the upper end (got %g at position 1 and %g at position %d)",
         lo, hi, n);
  for (int i = 1; i < ord; i++)
    if (t[i] != lo)
      Fail(where, "element 'spline.knots' must begin with 'spline.ord' = %d copies of the lower end %g (got %g at position %d)",
           ord, lo, t[i], i + 1);
  for (int i = ord + K; i < n - 1; i++)
    if (t[i] != hi)
      Fail(where, "element 'spline.knots' must end with 'spline.ord' = %d copies of the upper end %g (got %g at position %d)",
           ord, hi, t[i], i + 1);
  for (int i = ord; i < ord + K; i++)
    if (!(t[i] > t[i - 1] && t[i] < hi))
      Fail(where, "element 'spline.knots' must hold interior knots that increase strictly inside the range (%g, %g) (got %g at position %d after %g)",
           lo, hi, t[i], i + 1, t[i - 1]);
}

// What the other checks need to know about a curve.
struct CurveShape {
  int hasSpline, hasPar, adaptive, ord, Kmax, np;
  int blockReps = 0;  // frailty: "spline.block.reps"
  bool mappedTun = false;  // frailty: "spline.block.mapped.tun" in force
  bool scale = false;  // frailty: "spline.scale.sd"
};

// The hazard curve lists: one (S = 0, or S = 1 with the list of one
// unwrapped) or S > 1, one a stratum, each with the name its messages
// give, its number of points and its shape; with S > 1 also each
// stratum's history list.  Arrays from R_alloc.
struct HazardLists {
  int S, count;
  SEXP *lists;
  const char **where;
  long long *nx;
  CurveShape *shapes;
  SEXP *histories;
  const char **historyWhere;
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
// and enters with 1 <= K <= Kmax <= Kc, a knot vector laid out as above,
// every candidate strictly inside the range, and the flags marking exactly
// its interior knots.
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
  CheckKnotVector(where, knots, ord, K);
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
  const bool matrixRead = PenaltyReadsMatrix(where, list);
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
  if (adaptive) {
    CheckAdaptiveKnots(where, list, ord, K, Kmax, Kc, knots, cand, occ);
  } else {
    CheckKnotVector(where, knots, ord, K);
  }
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

// Settings that only the frailty list carries.
// "free.sum" excludes "sum.prior": with no sum held there is no sum's
// density to divide by.
void CheckFrailtySettings(const char *where, SEXP list) {
  const int sum = OptionalFlag(where, list, "sum.prior");
  const int free = OptionalFlag(where, list, "free.sum");
  OptionalFlag(where, list, "mixed.target");
  OptionalFlag(where, list, "spline.surface");
  if (OptionalFlag(where, list, "spline.logscale") &&
      !IntegerValue(where, list, "hasspline"))
    Fail(where, "element 'spline.logscale' may be 1 only on a frailty curve with a spline component (the frailty list's 'hasspline' is 0)");
  if (OptionalFlag(where, list, "spline.deboor") &&
      !IntegerValue(where, list, "hasspline"))
    Fail(where, "element 'spline.deboor' may be 1 only on a frailty curve with a spline component (the frailty list's 'hasspline' is 0)");
  if (sum && free)
    Fail(where, "element 'sum.prior' must be 0 or absent when 'free.sum' is 1 (the frailties are then held on no sum)");
}

// The frailty list's optional block move of the spline coefficients:
// "spline.block.reps" a count of at least 0 (absent 0); with one or more,
// "spline.block.tun" positive and finite, "spline.block.accept" a double,
// "spline.block.quantile" 0 or 1, 1 only for a spline density alone
// with "free.sum" (the frailties then move, and their sum with them),
// "spline.block.grid" a count of 0 to 100, above 0 only with the
// quantile, "spline.block.mapped" a count of at most the reps,
// "spline.block.tilt" 0 or 1, "spline.block.dimscale" positive, finite
// and without a learned covariance, and "spline.block.countcov" (with the
// tilt and adaptive knots) a factor for every knot count.
// Returns the count.
int CheckSplineBlock(SEXP list, CurveShape &shape) {
  const char *where = kFrailtyList;
  if (getListElement(list, "spline.block.reps") == R_NilValue) return 0;
  const int reps = AtLeast(where, list, "spline.block.reps", 0);
  if (reps == 0) return 0;
  if (!shape.hasSpline)
    Fail(where, "element 'spline.block.reps' may be above 0 only on a frailty curve with a spline component (the frailty list's 'hasspline' is 0)");
  PositiveFinite(where, list, "spline.block.tun");
  RealVector(where, list, "spline.block.accept", 1);
  const int tilt = OptionalFlag(where, list, "spline.block.tilt");
  if (getListElement(list, "spline.block.cholcov") != R_NilValue) {
    if (!tilt || shape.adaptive)
      Fail(where, "element 'spline.block.cholcov' needs 'spline.block.tilt' 1 and fixed knots (got 'spline.block.tilt' %d, 'spline.adaptive' %d)",
           tilt, shape.adaptive);
    const int d = static_cast<int>(Rf_asInteger(getListElement(list, "spline.nknots"))) + shape.ord - 1;
    const double *U = RealVector(where, list, "spline.block.cholcov", static_cast<long long>(d) * d);
    for (int a = 0; a < d; a++)
      if (!(R_FINITE(U[a + static_cast<long long>(a) * d]) && U[a + static_cast<long long>(a) * d] > 0))
        Fail(where, "element 'spline.block.cholcov' must be an upper Cholesky factor with a positive finite diagonal (entry %d is %g)",
             a + 1, U[a + static_cast<long long>(a) * d]);
  }
  if (getListElement(list, "spline.block.countcov") != R_NilValue) {
    if (!tilt || !shape.adaptive)
      Fail(where, "element 'spline.block.countcov' needs 'spline.block.tilt' 1 and adaptive knots (got 'spline.block.tilt' %d, 'spline.adaptive' %d)",
           tilt, shape.adaptive);
    if (getListElement(list, "spline.block.cholcov") != R_NilValue)
      Fail(where, "element 'spline.block.countcov' cannot be given with 'spline.block.cholcov'");
    const int Kmax = shape.Kmax;
    long long len = 0;
    for (int K = 0; K <= Kmax; K++) len += static_cast<long long>(shape.ord + K - 1) * (shape.ord + K - 1);
    const double *U = RealVector(where, list, "spline.block.countcov", len);
    long long at = 0;
    for (int K = 0; K <= Kmax; K++) {
      const int d = shape.ord + K - 1;
      for (int a = 0; a < d; a++) {
        const double u = U[at + a + static_cast<long long>(a) * d];
        if (!(R_FINITE(u) && u > 0))
          Fail(where, "element 'spline.block.countcov' must hold an upper Cholesky factor with a positive finite diagonal for every knot count from 0 to 'spline.maxoccknots' = %d (entry %d of the factor for %d knots is %g)",
               Kmax, a + 1, K, u);
      }
      at += static_cast<long long>(d) * d;
    }
  }
  if (getListElement(list, "spline.block.dimscale") != R_NilValue) {
    PositiveFinite(where, list, "spline.block.dimscale");
    if (getListElement(list, "spline.block.cholcov") != R_NilValue)
      Fail(where, "element 'spline.block.dimscale' needs the penalty's precision, not 'spline.block.cholcov'");
  }
  const int quantile = OptionalFlag(where, list, "spline.block.quantile");
  if (quantile && !OptionalFlag(where, list, "free.sum"))
    Fail(where, "element 'spline.block.quantile' needs 'free.sum' 1 (got 0)");
  int grid = 0;
  if (getListElement(list, "spline.block.grid") != R_NilValue) {
    grid = AtLeast(where, list, "spline.block.grid", 0);
    if (grid > 100)
      Fail(where, "element 'spline.block.grid' must be at most 100 points a knot span (got %d)", grid);
    if (grid > 0 && !quantile)
      Fail(where, "element 'spline.block.grid' needs 'spline.block.quantile' 1 (got 0)");
  }
  // A mixture's frailties follow its CDF on the grid only: its quantiles
  // have no root of their own here.
  if (quantile && shape.hasPar) {
    const char *dist = Text(where, list, "param.dist");
    if (std::strcmp(dist, "gamma") != 0 && std::strcmp(dist, "lognormal") != 0)
      Fail(where, "element 'spline.block.quantile' may be 1 on a mixture only with a \"gamma\" or \"lognormal\" component (got 'param.dist' \"%s\")", dist);
    if (!OptionalFlag(where, list, "mixed.target") || grid == 0)
      Fail(where, "element 'spline.block.quantile' on a mixture needs 'mixed.target' 1 and 'spline.block.grid' above 0 (got 'mixed.target' %d, 'spline.block.grid' %d)",
           OptionalFlag(where, list, "mixed.target"), grid);
  }
  if (getListElement(list, "spline.block.mapped") != R_NilValue) {
    const int mapped = AtLeast(where, list, "spline.block.mapped", 0);
    if (mapped > reps)
      Fail(where, "element 'spline.block.mapped' must be at most 'spline.block.reps' = %d (got %d)", reps, mapped);
  }
  if (getListElement(list, "spline.block.mapped.tun") != R_NilValue) {
    PositiveFinite(where, list, "spline.block.mapped.tun");
    RealVector(where, list, "spline.block.mapped.accept", 1);
    if (getListElement(list, "spline.block.grid") == R_NilValue ||
        Rf_asInteger(getListElement(list, "spline.block.grid")) == 0)
      Fail(where, "element 'spline.block.mapped.tun' needs 'spline.block.grid' above 0");
    shape.mappedTun = true;
  }
  return reps;
}

// The frailty list's optional scale move of the spline coefficients and
// the smoothing variance: "spline.scale.sd" positive and finite, with
// "spline.scale.accept" a double and "spline.scale.reps" a count of at
// least 1, on a spline whose smoothing variance is drawn.  Returns whether
// it runs.
bool CheckSplineScale(SEXP list, const CurveShape &shape) {
  const char *where = kFrailtyList;
  if (getListElement(list, "spline.scale.reps") != R_NilValue &&
      (!shape.hasSpline || getListElement(list, "spline.scale.sd") == R_NilValue))
    Fail(where, "element 'spline.scale.reps' needs 'spline.scale.sd'");
  if (!shape.hasSpline || getListElement(list, "spline.scale.sd") == R_NilValue)
    return false;
  if (getListElement(list, "spline.scale.reps") != R_NilValue)
    AtLeast(where, list, "spline.scale.reps", 1);
  PositiveFinite(where, list, "spline.scale.sd");
  RealVector(where, list, "spline.scale.accept", 1);
  if (OptionalFlag(where, list, "spline.priorvar.fixed"))
    Fail(where, "element 'spline.scale.sd' needs a smoothing variance that is drawn ('spline.priorvar.fixed' is 1)");
  return true;
}

// The frailty list's optional knot-step settings: "spline.knot.sd" positive
// and finite, "spline.knot.reps" a count of at least 1, both only on a
// spline with adaptive knots; the density-keeping birth also needs the
// first coefficient fixed, the one place that no insertion changes.
void CheckKnotSettings(SEXP list, const CurveShape &shape) {
  const char *where = kFrailtyList;
  const bool sd = getListElement(list, "spline.knot.sd") != R_NilValue;
  const bool reps = getListElement(list, "spline.knot.reps") != R_NilValue;
  if (!sd && !reps) return;
  if (!shape.hasSpline || !shape.adaptive)
    Fail(where, "elements 'spline.knot.sd' and 'spline.knot.reps' need a spline component with adaptive knots (got 'hasspline' %d, 'spline.adaptive' %d)",
         shape.hasSpline, shape.adaptive);
  if (reps) AtLeast(where, list, "spline.knot.reps", 1);
  if (!sd) return;
  PositiveFinite(where, list, "spline.knot.sd");
  const int fixedind = IntegerValue(where, list, "spline.fixedind");
  if (fixedind != 1)
    Fail(where, "element 'spline.knot.sd' needs 'spline.fixedind' 1 (got %d)", fixedind);
}

// The frailty list's optional "param.kernel": 1 only on a curve whose
// density is a gamma or lognormal component alone; "kernel.values": 1 only
// on a curve with a gamma or lognormal component.
void CheckKernel(SEXP list, const CurveShape &shape) {
  const char *where = kFrailtyList;
  const char *dist = shape.hasPar ? Text(where, list, "param.dist") : "";
  const bool known =
      std::strcmp(dist, "gamma") == 0 || std::strcmp(dist, "lognormal") == 0;
  if (OptionalFlag(where, list, "kernel.values") && !known)
    Fail(where, "element 'kernel.values' may be 1 only on a frailty curve with a \"gamma\" or \"lognormal\" component (got 'haspar' %d%s%s%s)",
         shape.hasPar, shape.hasPar ? ", 'param.dist' \"" : "", dist,
         shape.hasPar ? "\"" : "");
  if (!OptionalFlag(where, list, "param.kernel")) return;
  if (shape.hasSpline || !known)
    Fail(where, "element 'param.kernel' may be 1 only on a frailty curve with a \"gamma\" or \"lognormal\" component alone (got 'hasspline' %d, 'haspar' %d%s%s%s)",
         shape.hasSpline, shape.hasPar, shape.hasPar ? ", 'param.dist' \"" : "",
         dist, shape.hasPar ? "\"" : "");
}

// Whether the frailty curve is a mixture whose spline block maps the
// frailties on a grid, which its weight and parameter moves then share.
bool MapsMixture(SEXP list, const CurveShape &shape) {
  SEXP grid = getListElement(list, "spline.block.grid");
  return shape.hasPar && shape.hasSpline && shape.blockReps > 0 && grid != R_NilValue &&
         Rf_asInteger(grid) > 0;
}

// The frailty list's optional "weight.mapped": a count of at most the
// weight's proposals a sweep ("weight.reps", absent 1), above 0 only on a
// mixture whose spline block maps the frailties (its grid is the map's).
void CheckWeightMapped(SEXP list, const CurveShape &shape) {
  const char *where = kFrailtyList;
  if (getListElement(list, "weight.mapped") == R_NilValue) return;
  const int mapped = AtLeast(where, list, "weight.mapped", 0);
  if (mapped == 0) return;
  const int reps = getListElement(list, "weight.reps") != R_NilValue
                       ? Rf_asInteger(getListElement(list, "weight.reps")) : 1;
  if (mapped > reps)
    Fail(where, "element 'weight.mapped' must be at most 'weight.reps' = %d (got %d)", reps, mapped);
  if (!MapsMixture(list, shape))
    Fail(where, "element 'weight.mapped' needs a mixture with 'spline.block.reps' and 'spline.block.grid' above 0");
}

// The frailty list's optional "weight.logit.sd": positive and finite, on a
// mixture (a curve without a weight has no weight move).
void CheckWeightLogit(SEXP list, const CurveShape &shape) {
  const char *where = kFrailtyList;
  if (getListElement(list, "weight.logit.sd") == R_NilValue) return;
  if (!shape.hasPar || !shape.hasSpline)
    Fail(where, "element 'weight.logit.sd' needs a mixture ('hasspline' and 'haspar' 1)");
  PositiveFinite(where, list, "weight.logit.sd");
}

// The frailty list's optional "param.mapped": a count of at least 0, above
// 0 only on a mixture whose spline block maps the frailties, with
// "param.mapped.sd" positive and finite.
void CheckParamMapped(SEXP list, const CurveShape &shape) {
  const char *where = kFrailtyList;
  if (getListElement(list, "param.mapped") == R_NilValue) return;
  if (AtLeast(where, list, "param.mapped", 0) == 0) return;
  if (!MapsMixture(list, shape))
    Fail(where, "element 'param.mapped' needs a mixture with 'spline.block.reps' and 'spline.block.grid' above 0");
  PositiveFinite(where, list, "param.mapped.sd");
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
         !isHazard ? "cluster (the regression list's 'm')"
         : where == kHazardList
             ? "observation (the length of the regression list's 'cluster')"
             : "observation of the stratum (the regression list's 'strata')",
         static_cast<long long>(Rf_xlength(x)));
  }
  CheckAlwaysRead(where, list, isHazard, nx);
  if (isHazard && getListElement(list, "entry") != R_NilValue)
    TypedVector(where, list, "entry", REALSXP, nx,
                ", one entry time per observation");
  OptionalFlag(where, list, "spline.priorvar.fixed");
  OptionalFlag(where, list, "param.priorvar.fixed");
  OptionalFlag(where, list, "spline.priorvar.rank");
  if (!isHazard) CheckFrailtySettings(where, list);
  else {
    OptionalFlag(where, list, "mixed.target");
    OptionalFlag(where, list, "param.finite");
  }
  if (shape->hasSpline) CheckSpline(where, list, isHazard, shape->adaptive, nx, shape);
  if (shape->hasPar) CheckParam(where, list, isHazard, nx, shape);
  if (!isHazard) {
    CheckKernel(list, *shape);
    shape->blockReps = CheckSplineBlock(list, *shape);
    shape->mappedTun = shape->mappedTun && shape->blockReps > 0;
    shape->scale = CheckSplineScale(list, *shape);
    CheckKnotSettings(list, *shape);
    if (getListElement(list, "weight.reps") != R_NilValue)
      AtLeast(where, list, "weight.reps", 1);
    CheckWeightMapped(list, *shape);
    CheckWeightLogit(list, *shape);
    CheckParamMapped(list, *shape);
  }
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
  OptionalFlag(where, list, "fast.sums");
  if (getListElement(list, "chunk.rows") != R_NilValue) AtLeast(where, list, "chunk.rows", 1);
  if (getListElement(list, "threads") != R_NilValue) AtLeast(where, list, "threads", 1);
  return m;
}

// What gives the history's row count ny, as the messages name it: the rows
// of 'frailty', or with "frailty.rows" its entries (set by CheckHistory).
const char *gRowCountFrom = "'frailty' has";

// A history array, written a row at a time with stride ny: at least
// ny * cols values, and then the shape that the stride assumes, a matrix of
// exactly ny rows and at least cols columns (a plain vector is one column
// of its length).  With another row count every row after the first would
// land in the wrong cells.
void CheckHistoryArrayIn(const char *where, SEXP list, const char *key, int ny,
                         long long cols) {
  RealVector(where, list, key, ny * cols);
  SEXP v = getListElement(list, key);
  SEXP dim = Rf_getAttrib(v, R_DimSymbol);
  long long rows = static_cast<long long>(Rf_xlength(v)), ncol = 1;
  if (dim != R_NilValue) {
    if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
      Fail(where, "element '%s' must be a double matrix or vector (got an array of %lld dimensions)",
           key, static_cast<long long>(Rf_xlength(dim)));
    rows = INTEGER(dim)[0];
    ncol = INTEGER(dim)[1];
  }
  if (rows != ny)
    Fail(where, "element '%s' must have %d row%s, one per recorded iteration as %s (got %lld%s)",
         key, ny, Plural(ny), gRowCountFrom, rows,
         dim == R_NilValue ? ": a vector is one column" : "");
  if (ncol < cols)
    Fail(where, "element '%s' must have at least %lld column%s (got %lld)", key,
         cols, Plural(cols), ncol);
}

void CheckHistoryArray(SEXP list, const char *key, int ny, long long cols) {
  CheckHistoryArrayIn(kHistoryList, list, key, ny, cols);
}

// An optional history array: when present it must be a double vector; when
// the curve has the component it records, present with the shape above.
void CheckOptionalIn(const char *where, SEXP list, const char *key, bool needed,
                     int ny, long long cols) {
  SEXP v = getListElement(list, key);
  if (needed) {
    CheckHistoryArrayIn(where, list, key, ny, cols);
  } else if (v != R_NilValue && TYPEOF(v) != REALSXP) {
    char got[96];
    DescribeKind(v, got, sizeof got);
    Fail(where, "element '%s' must be a double vector or absent (got %s)", key, got);
  }
}

void CheckOptional(SEXP list, const char *key, bool needed, int ny,
                   long long cols) {
  CheckOptionalIn(kHistoryList, list, key, needed, ny, cols);
}

// A hazard curve's history arrays, in the history list or in a stratum's.
void CheckHazardHistory(const char *where, SEXP list, const CurveShape &H,
                        int ny) {
  const long long Hpar = static_cast<long long>(H.ord) + H.Kmax;
  CheckOptionalIn(where, list, "hazard.spline.par", H.hasSpline, ny, Hpar);
  CheckOptionalIn(where, list, "hazard.spline.knots", H.hasSpline, ny, Hpar + H.ord);
  CheckOptionalIn(where, list, "hazard.param.par", H.hasPar, ny, H.np);
  CheckOptionalIn(where, list, "hazard.weight", H.hasPar && H.hasSpline, ny, 1);
}

// The optional "frailty.rows" of a history whose 'frailty' matrix has nfr
// rows: an integer vector, one entry per recorded iteration, each a row of
// 'frailty' from 1 to nfr or 0.  Returns ny: its length, or nfr without it.
int CheckFrailtyRows(SEXP list, int nfr) {
  gRowCountFrom = "'frailty' has";
  SEXP v = getListElement(list, "frailty.rows");
  if (v == R_NilValue) return nfr;
  if (TYPEOF(v) != INTSXP || Rf_xlength(v) > INT_MAX) {
    char got[96];
    DescribeKind(v, got, sizeof got);
    Fail(kHistoryList, "element 'frailty.rows' must be an integer vector, one entry per recorded iteration (got %s)",
         got);
  }
  const int ny = static_cast<int>(Rf_xlength(v));
  const int *row = INTEGER(v);
  for (int r = 0; r < ny; r++) {
    if (row[r] >= 0 && row[r] <= nfr) continue;
    char got[32] = "NA";
    if (row[r] != NA_INTEGER) std::snprintf(got, sizeof got, "%d", row[r]);
    Fail(kHistoryList, "element 'frailty.rows' must hold rows of 'frailty' from 1 to %d, or 0 for an iteration whose frailties are not recorded (got %s at position %d)",
         nfr, got, r + 1);
  }
  gRowCountFrom = "'frailty.rows' has entries";
  return ny;
}

// The optional "loglik.rows": an integer vector of ny entries, each 0 or 1.
void CheckLoglikRows(SEXP list, int ny) {
  SEXP v = getListElement(list, "loglik.rows");
  if (v == R_NilValue) return;
  if (TYPEOF(v) != INTSXP || Rf_xlength(v) != ny) {
    char got[96];
    DescribeGot(v, INTSXP, got, sizeof got);
    Fail(kHistoryList, "element 'loglik.rows' must be an integer vector of %d entries, one per recorded iteration (got %s)",
         ny, got);
  }
  const int *row = INTEGER(v);
  for (int r = 0; r < ny; r++) {
    if (row[r] == 0 || row[r] == 1) continue;
    char got[32] = "NA";
    if (row[r] != NA_INTEGER) std::snprintf(got, sizeof got, "%d", row[r]);
    Fail(kHistoryList, "element 'loglik.rows' must hold 1 for an iteration whose log-likelihood is recorded, 0 otherwise (got %s at position %d)",
         got, r + 1);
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
  if (INTEGER(dim)[1] < m)
    Fail(where, "element 'frailty' must have at least %d columns, one per cluster (got %d)",
         m, INTEGER(dim)[1]);
  const int ny = CheckFrailtyRows(list, INTEGER(dim)[0]);
  CheckHistoryArray(list, "coefficients", ny, p);
  const long long Fpar = static_cast<long long>(F.ord) + F.Kmax;
  CheckHazardHistory(where, list, H, ny);
  CheckOptional(list, "frailty.spline.par", F.hasSpline, ny, Fpar);
  CheckOptional(list, "frailty.spline.knots", F.hasSpline, ny, Fpar + F.ord);
  CheckOptional(list, "frailty.spline.fvar", F.hasSpline, ny, 1);
  CheckOptional(list, "frailty.param.par", F.hasPar, ny, F.np);
  CheckOptional(list, "frailty.weight", F.hasPar && F.hasSpline, ny, 1);
  CheckHistoryArray(list, "priorvar", ny, 7);
  CheckHistoryArray(list, "accept", ny, 8);
  CheckHistoryArray(list, "loglik", ny, 1);
  CheckLoglikRows(list, ny);
  return ny;
}

// Values.  The checks above make sure that every element can be read; the
// ones below that every value the sampler reads for the configuration at
// hand is one that it can work with, so that no NaN, infinity, frozen move
// or broken invariant enters the chain from the lists.  Arrays derived from
// others (basis matrices, curve values, lp) are taken to agree with what
// they are derived from, as the loaders take them; only their values are
// checked.  Each check reads the values in use once.

// How far the frailty spline density's mean may be from 1: well above the
// rounding of the R side's solution and of the moves' re-solutions, far
// below any mean that would change the model.
const double kFrailtyMeanTolerance = 1e-8;

// log(DBL_MAX): the largest x whose exp(x) is finite.
const double kMaxLog = 709.782712893384;

// A closed interval that the values must lie in (NaN lies in none), and
// its description.  "Positive" starts at the smallest positive double and
// "below 1" ends at the largest double below 1.
struct ValueRule {
  double lo, hi;
  const char *text;
};

const double kTiny = std::numeric_limits<double>::denorm_min();
const ValueRule kFinite = {-DBL_MAX, DBL_MAX, "finite"};
const ValueRule kNotNegative = {0.0, DBL_MAX, "finite and not negative"};
const ValueRule kPositive = {kTiny, DBL_MAX, "positive and finite"};
const ValueRule kOpenUnit = {kTiny, 1.0 - DBL_EPSILON / 2, "strictly between 0 and 1"};
const ValueRule kBelowCap = {
    -DBL_MAX, kSplineCoefficientCap,
    "finite and at most 20, the cap above which the spline targets count a coefficient as impossible"};
const ValueRule kBelowSurfaceCap = {
    -DBL_MAX, kSurfaceCoefficientCap,
    "finite and at most 600, the cap above which the frailty targets under 'spline.surface' count a coefficient as impossible"};
const ValueRule kExpFinite = {-DBL_MAX, kMaxLog,
                              "finite with a finite exponential (at most 709.78)"};
const ValueRule kLogScale = {
    -kMaxLog, kMaxLog,
    "finite with a finite, nonzero exponential (between -709.78 and 709.78)"};

inline bool Obeys(double x, const ValueRule &rule) {
  return x >= rule.lo && x <= rule.hi;
}

const double *Values(SEXP list, const char *key) {
  return REAL(getListElement(list, key));
}

// Stops at value i of the count values of element key, which breaks the
// rule described; note ends the description of what the values are (it may
// be empty).
[[noreturn]] void FailValue(const char *where, const char *key, const double *v,
                            long long i, long long count, const char *rule,
                            const char *note) {
  char got[32];
  HostFormatValue(v[i], got, sizeof got);
  if (count == 1)
    Fail(where, "element '%s' must be %s%s (got %s)", key, rule, note, got);
  Fail(where, "element '%s' must hold values that are %s%s (got %s at position %lld)",
       key, rule, note, got, i + 1);
}

// Stops at the first of the count values in use that breaks rule.
void CheckValues(const char *where, SEXP list, const char *key,
                 long long count, const ValueRule &rule, const char *note = "") {
  const double *v = Values(list, key);
  const double lo = rule.lo, hi = rule.hi;
  for (long long i = 0; i < count; i++)
    if (!(v[i] >= lo && v[i] <= hi)) FailValue(where, key, v, i, count, rule.text, note);
}

const char *const kInvGammaNote =
    ", the shape and rate of the inverse-gamma prior of its variance";

void CheckRegressionValues(SEXP list, long long n, long long p) {
  const char *where = kRegressionList;
  CheckValues(where, list, "coefficients", p, kFinite);
  CheckValues(where, list, "covariates", n * p, kFinite);
  // exp(lp) enters every hazard term.
  CheckValues(where, list, "lp", n, kExpFinite);
  const double *status = Values(list, "status");
  for (long long j = 0; j < n; j++)
    if (!(status[j] == 0 || status[j] == 1))
      FailValue(where, "status", status, j, n, "0 or 1", "");
  CheckValues(where, list, "cholcandcov", p * p, kFinite);
  CheckValues(where, list, "priorvar", 1, kPositive);
  CheckValues(where, list, "hyper", 2, kPositive, kInvGammaNote);
  // A zero scale of a normal proposal holds the coefficients where they
  // are (as it does for the spline and parametric scales and sds).
  CheckValues(where, list, "tun", 1, kNotNegative);
}

// The parameters of the knot-count prior that its family needs: a positive
// Poisson mean (any text not listed), a geometric or negative-binomial
// probability strictly between 0 and 1, a negative-binomial size at which
// the gamma functions of the prior stay finite (Gamma(size + Kmax) overflows
// beyond 171); any finite exponent of "power".  Then every count 1 .. Kmax
// must have a positive finite probability: the knot step divides by the
// probability of the current count, the log-likelihood takes its logarithm.
void CheckKnotPriorValues(const char *where, SEXP list, int Kmax) {
  const char *prior = Text(where, list, "spline.nknots.prior");
  const char *key = "spline.nknots.hyper";
  const double *h = Values(list, key);
  struct Need {
    ValueRule rule;
    const char *what;
  };
  Need need[2] = {{kPositive, "the mean of the Poisson prior"}, {kFinite, nullptr}};
  int code = 0;
  if (std::strcmp(prior, "geometric") == 0) {
    code = 1;
    need[0] = {kOpenUnit, "the probability of the geometric prior"};
  } else if (std::strcmp(prior, "poissonmix") == 0) {
    code = 2;
    need[0] = {kPositive, "the first mean of the Poisson mixture prior"};
    need[1] = {kPositive, "the second mean of the Poisson mixture prior"};
  } else if (std::strcmp(prior, "negbin") == 0) {
    code = 3;
    need[0] = {{1e-300, 171.0 - Kmax, "between 1e-300 and 171 - 'spline.maxoccknots'"},
               "the size of the negative binomial prior"};
    need[1] = {kOpenUnit, "the probability of the negative binomial prior"};
  } else if (std::strcmp(prior, "power") == 0) {
    code = 4;
    need[0] = {kFinite, "the exponent of the power prior"};
  }
  char got[32];
  for (int i = 0; i < 2; i++) {
    if (need[i].what == nullptr || Obeys(h[i], need[i].rule)) continue;
    HostFormatValue(h[i], got, sizeof got);
    Fail(where, "element '%s' must hold at position %d %s, which must be %s (got %s)",
         key, i + 1, need[i].what, need[i].rule.text, got);
  }
  Curve c = Curve();
  c.SplineNknotsPrior = code;
  c.SplineNknotsHyper = const_cast<double *>(h);
  for (int k = 1; k <= Kmax; k++) {
    const double P = KnotCountPrior(&c, k);
    if (P > 0 && P <= DBL_MAX) continue;
    HostFormatValue(P, got, sizeof got);
    Fail(where, "element '%s' must give every knot count from 1 to 'spline.maxoccknots' = %d a positive finite prior probability (got %s for %d)",
         key, Kmax, got, k);
  }
}

// The upper triangle of the nj x nj matrix in use (leading dimension nj),
// the part that the penalty reads.
void CheckPenaltyMatrixValues(const char *where, SEXP list, int nj) {
  const double *P = Values(list, "spline.penaltymatrix");
  for (int j = 0; j < nj; j++)
    for (int i = 0; i <= j; i++) {
      const double v = P[i + static_cast<long long>(j) * nj];
      if (std::isfinite(v)) continue;
      char got[32];
      HostFormatValue(v, got, sizeof got);
      Fail(where, "element 'spline.penaltymatrix' must hold finite values in the upper triangle of the %d x %d matrix in use (got %s at row %d, column %d)",
           nj, nj, got, i + 1, j + 1);
    }
}

// The moves keep the frailty spline density's mean, sum_j e_j (1 -
// basisexp_j) / sum_j e_j, at 1 only by re-solving it from a mean of 1.
void CheckFrailtyMean(const char *where, SEXP list, int nj) {
  const double *par = Values(list, "spline.par");
  const double *E = Values(list, "spline.basisexp");
  double sum = 0.0, off = 0.0;
  for (int j = 0; j < nj; j++) {
    sum += std::exp(par[j]);
    off += std::exp(par[j]) * E[j];
  }
  off /= sum;
  if (!(std::fabs(off) <= kFrailtyMeanTolerance))
    Fail(where, "elements 'spline.par' and 'spline.basisexp' must give the frailty spline density a mean of 1 within %g (got %.10g)",
         kFrailtyMeanTolerance, 1.0 - off);
}

void CheckSplineValues(const char *where, SEXP list, int isHazard, int adaptive,
                       long long nx) {
  const int ord = IntegerValue(where, list, "spline.ord");
  const int K = IntegerValue(where, list, "spline.nknots");
  const int Kmax = IntegerValue(where, list, "spline.maxoccknots");
  const int nj = ord + K;
  // Every coefficient below the bound is penalised by its squared distance,
  // which overflows for a bound far above the cap and pins the spline moves;
  // no coefficient that the targets allow lies above the cap anyway.
  CheckValues(where, list, "spline.min", 1, kBelowCap);
  CheckValues(where, list, "spline.priorvar", 1, kPositive);
  CheckValues(where, list, "spline.hyper", 2, kPositive, kInvGammaNote);
  CheckValues(where, list, "spline.tun", 1, kNotNegative);
  CheckValues(where, list, "spline.penaltyfactor", 1, kNotNegative);
  if (PenaltyReadsMatrix(where, list)) CheckPenaltyMatrixValues(where, list, nj);
  if (!isHazard && OptionalFlag(where, list, "spline.surface"))
    CheckValues(where, list, "spline.par", nj, kBelowSurfaceCap);
  else
    CheckValues(where, list, "spline.par", nj, kBelowCap);
  if (!isHazard) {
    // The normaliser of the frailty density, summed as the loader sums it.
    const double *par = Values(list, "spline.par");
    double sum = 0.0;
    for (int j = 0; j < nj; j++) sum += std::exp(par[j]);
    if (!(sum > 0))
      Fail(where, "element 'spline.par' must have exponentials with a positive sum, the normaliser of the frailty density (got %g)",
           sum);
  }
  // A birth proposes for one more coefficient than there are.
  CheckValues(where, list, "spline.candsd", adaptive ? ord + Kmax : nj, kNotNegative);
  CheckValues(where, list, "spline.basis", nx * nj, kFinite);
  CheckValues(where, list, "spline.basisint", nj, isHazard ? kFinite : kPositive,
              isHazard ? "" : ", the divisors of the frailty density's basis");
  CheckValues(where, list, "spline.y", nx, kFinite);
  if (isHazard) {
    CheckValues(where, list, "spline.basiscum", nx * nj, kFinite);
    CheckValues(where, list, "spline.ycum", nx, kFinite);
  } else {
    CheckValues(where, list, "spline.basisexp", nj, kFinite);
    CheckFrailtyMean(where, list, nj);
  }
  // Outside the range the spline is 0: an event there, or a frailty (whose
  // proposals never leave the range), would pin the chain at a target of
  // -Inf.  The frailties of a mixture whose every target is the mixture
  // ("free.sum" and "mixed.target") may lie beyond it.
  // Under "spline.logscale" the knots are in log u.
  const double *t = Values(list, "spline.knots");
  const bool logscale = !isHazard && OptionalFlag(where, list, "spline.logscale");
  const double lo = logscale ? std::exp(t[0]) : t[0];
  const double hi = logscale ? std::exp(t[2 * ord + K - 1]) : t[2 * ord + K - 1];
  const double *x = Values(list, "x");
  const bool beyond = !isHazard && IntegerValue(where, list, "haspar") &&
                      OptionalFlag(where, list, "free.sum") &&
                      OptionalFlag(where, list, "mixed.target");
  for (long long i = 0; i < nx && !beyond; i++)
    if (!(x[i] >= lo && x[i] <= hi))
      Fail(where, "element 'x' must hold %s inside the range [%g, %g] of 'spline.knots' (got %g at position %lld)",
           isHazard ? "times" : "frailties", lo, hi, x[i], i + 1);
  if (adaptive) {
    CheckKnotPriorValues(where, list, Kmax);
    CheckValues(where, list, "spline.bdmconst", 1, kFinite);
  }
}

void CheckParamValues(const char *where, SEXP list, int isHazard, long long nx,
                      int np) {
  CheckValues(where, list, "param.par", np, kLogScale,
              ", the logarithms of the distribution's parameters");
  CheckValues(where, list, "param.priorvar", 1, kPositive);
  CheckValues(where, list, "param.hyper", 2, kPositive, kInvGammaNote);
  CheckValues(where, list, "param.tun", 1, kNotNegative);
  CheckValues(where, list, "param.cholcandcov", static_cast<long long>(np) * np, kFinite);
  CheckValues(where, list, "param.y", nx, kFinite);
  if (isHazard) CheckValues(where, list, "param.ycum", nx, kFinite);
}

// The clamp of the weight move centres its beta proposal on a value in
// [0.01, 0.99]; the proposal with variance tau is proper there only when
// tau < 0.01 * 0.99.
const double kWeightTunLimit = 0.01 * 0.99;

void CheckWeightValues(const char *where, SEXP list) {
  // At 0 or 1 the beta prior's log kernel is infinite (or NaN).
  CheckValues(where, list, "weight", 1, kOpenUnit);
  const double tau = Values(list, "weight.tun")[0];
  if (!(tau > 0 && tau < kWeightTunLimit)) {
    char got[32];
    HostFormatValue(tau, got, sizeof got);
    Fail(where, "element 'weight.tun' must be positive and below 0.0099 = 0.01 * 0.99, so that the beta proposal around a weight clamped to [0.01, 0.99] is proper (got %s)",
         got);
  }
  CheckValues(where, list, "weight.hyper", 2, kPositive,
              ", the parameters of the beta prior of 'weight'");
  CheckValues(where, list, "weight.priorvar", 1, kPositive);
}

// The hazard's optional entry times: finite, at least the lower end of the
// hazard's range (the spline's first knot, else 0) and strictly below the
// observation's exit time, so that every row is at risk on a nonempty
// interval where the curve is defined.
void CheckEntryValues(const char *where, SEXP list, long long nx,
                      const CurveShape &shape) {
  if (getListElement(list, "entry") == R_NilValue) return;
  const double *entry = Values(list, "entry");
  const double *x = Values(list, "x");
  const double lo = shape.hasSpline ? Values(list, "spline.knots")[0] : 0.0;
  char got[32], bound[32], exit[32];
  HostFormatValue(lo, bound, sizeof bound);
  for (long long i = 0; i < nx; i++) {
    const double a = entry[i];
    if (!std::isfinite(a))
      FailValue(where, "entry", entry, i, nx, "finite", ", one entry time per observation");
    if (!(a >= lo)) {
      HostFormatValue(a, got, sizeof got);
      Fail(where, "element 'entry' must hold entry times of at least %s, the lower end of the hazard's range%s (got %s at position %lld)",
           bound, shape.hasSpline ? " ('spline.knots')" : "", got, i + 1);
    }
    if (!(a < x[i])) {
      HostFormatValue(a, got, sizeof got);
      HostFormatValue(x[i], exit, sizeof exit);
      Fail(where, "element 'entry' must hold entry times strictly below the exit times 'x' (got %s at position %lld, where 'x' is %s)",
           got, i + 1, exit);
    }
  }
}

// nx: n for the hazard, m for the frailty curve.
void CheckCurveValues(const char *where, SEXP list, int isHazard, long long nx,
                      const CurveShape &shape) {
  if (isHazard) {
    // The Weibull hazard is 0 or infinite at time 0.
    const bool weibull =
        shape.hasPar && std::strcmp(Text(where, list, "param.dist"), "weibull") == 0;
    CheckValues(where, list, "x", nx, weibull ? kPositive : kNotNegative,
                weibull ? ", one time per observation, for a \"weibull\" hazard"
                        : ", one time per observation");
    CheckValues(where, list, "ycum", nx, kFinite);
    CheckEntryValues(where, list, nx, shape);
  } else {
    CheckValues(where, list, "x", nx, kPositive, ", one frailty per cluster");
    // The variance of the gamma proposal, whose shape divides by it.
    CheckValues(where, list, "tun", 1, kPositive);
  }
  CheckValues(where, list, "y", nx, kFinite);
  if (shape.hasSpline) CheckSplineValues(where, list, isHazard, shape.adaptive, nx);
  if (shape.hasPar) CheckParamValues(where, list, isHazard, nx, shape.np);
  if (shape.hasSpline && shape.hasPar) CheckWeightValues(where, list);
}

// Shared vectors.  The sampler writes its state into the lists' vectors in
// place, and R shares one vector between two places until one of them is
// changed from R (`a <- b` copies nothing).  An element that the sampler
// writes must therefore be a vector of its own among all the elements that
// it reads or writes, or one element's updates would change the other.

// Conditions, as flags that the curve must all have; kNever is a flag that
// no curve has.
enum UseFlag : unsigned {
  kAlways = 0u,
  kHazardCurve = 1u,
  kFrailtyCurve = 2u,
  kSpline = 4u,
  kParam = 8u,
  kAdaptive = 16u,     // spline with adaptive knots
  kPenaltyCode = 32u,  // spline whose penalty reads the matrix
  kMoves = 64u,        // regression list with joint moves named
  kNever = 128u
};

struct ElementUse {
  const char *key;
  unsigned read, write;  // the element is read (written) when the flags hold
};

// An element may take several rows: it is written when any row says so.
// Texts are left out: they are never written and cannot be a double vector.
const ElementUse kCurveUses[] = {
    {"haspar", kAlways, kNever},
    {"hasspline", kAlways, kNever},
    {"spline.adaptive", kAlways, kNever},
    {"x", kAlways, kFrailtyCurve},
    {"spline.min", kAlways, kNever},
    {"spline.priorvar", kAlways, kSpline},
    {"spline.hyper", kAlways, kNever},
    {"spline.tun", kAlways, kNever},
    {"spline.accept", kAlways, kSpline},
    {"param.priorvar", kAlways, kParam},
    {"param.tun", kAlways, kNever},
    {"param.hyper", kAlways, kNever},
    {"param.accept", kAlways, kParam},
    {"weight", kAlways, kSpline | kParam},
    {"weight.priorvar", kAlways, kNever},
    {"weight.hyper", kAlways, kNever},
    {"weight.tun", kAlways, kNever},
    {"weight.accept", kAlways, kSpline | kParam},
    {"y", kAlways, kAlways},
    {"ycum", kHazardCurve, kHazardCurve},
    {"entry", kHazardCurve, kNever},
    {"accept", kFrailtyCurve, kFrailtyCurve},
    {"tun", kFrailtyCurve, kNever},
    {"spline.block.tun", kFrailtyCurve | kSpline, kNever},
    {"spline.block.accept", kFrailtyCurve | kSpline, kFrailtyCurve | kSpline},
    {"spline.block.mapped.tun", kFrailtyCurve | kSpline, kNever},
    {"param.mapped.sd", kFrailtyCurve | kSpline | kParam, kNever},
    {"weight.logit.sd", kFrailtyCurve | kSpline | kParam, kNever},
    {"spline.block.mapped.accept", kFrailtyCurve | kSpline, kFrailtyCurve | kSpline},
    {"spline.scale.sd", kFrailtyCurve | kSpline, kNever},
    {"spline.scale.accept", kFrailtyCurve | kSpline, kFrailtyCurve | kSpline},
    {"spline.ord", kSpline, kNever},
    {"spline.nknots", kSpline, kSpline},
    {"spline.maxoccknots", kSpline, kNever},
    {"spline.nknots.hyper", kSpline, kNever},
    {"spline.ncandknots", kSpline, kNever},
    {"spline.candknots", kSpline, kNever},
    {"spline.candocc", kSpline, kAdaptive},
    {"spline.bdmconst", kSpline, kNever},
    {"spline.penaltymatrix", kSpline, kAdaptive | kPenaltyCode},
    {"spline.penaltyfactor", kSpline, kNever},
    {"spline.knots", kSpline, kAdaptive},
    {"spline.basis", kSpline, kSpline | kFrailtyCurve},
    {"spline.basis", kSpline, kAdaptive},
    {"spline.basisint", kSpline, kAdaptive},
    {"spline.par", kSpline, kSpline},
    {"spline.candsd", kSpline, kNever},
    {"spline.y", kSpline, kSpline},
    {"spline.basiscum", kSpline | kHazardCurve, kAdaptive | kHazardCurve},
    {"spline.ycum", kSpline | kHazardCurve, kSpline | kHazardCurve},
    {"spline.basisexp", kSpline | kFrailtyCurve, kAdaptive | kFrailtyCurve},
    {"spline.fixedind", kSpline | kFrailtyCurve, kNever},
    {"param.par", kParam, kParam},
    {"param.y", kParam, kParam},
    {"param.ycum", kParam | kHazardCurve, kParam | kHazardCurve},
    {"param.cholcandcov", kParam, kNever},
};

const ElementUse kRegressionUses[] = {
    {"m", kAlways, kNever},           {"Ji", kAlways, kNever},
    {"cluster", kAlways, kNever},     {"coefficients", kAlways, kAlways},
    {"covariates", kAlways, kNever},  {"lp", kAlways, kAlways},
    {"status", kAlways, kNever},      {"cholcandcov", kAlways, kNever},
    {"priorvar", kAlways, kAlways},   {"hyper", kAlways, kNever},
    {"accept", kAlways, kAlways},     {"tun", kAlways, kNever},
    {"moves.accept", kMoves, kMoves}, {"shift.covariates", kMoves, kNever},
    {"shift.sd", kMoves, kNever},     {"shift.any", kMoves, kNever},
    {"shift.reps", kMoves, kNever},   {"spread.sd", kMoves, kNever},
    {"spread.reps", kMoves, kNever},  {"block.tun", kMoves, kNever},
    {"block.cholcandcov", kMoves, kNever}, {"block.reps", kMoves, kNever},
    {"block.tilt", kMoves, kNever},   {"level.sd", kMoves, kNever},
    {"level.reps", kMoves, kNever},   {"strata", kAlways, kNever},
};

struct UsedVector {
  const char *where, *key;
  const void *data;
  bool written;
};

// The history arrays that a configuration may write.
const int kHistoryArrays = 18;

// The arrays of a stratum's history list.
const int kStratumHistoryArrays = 6;

// Room for every element of the tables above and of the history lists,
// with nhazard hazard curve lists and nstrata strata histories (R_alloc).
struct UsedVectors {
  UsedVector *v;
  int n;
  UsedVectors(int nhazard, int nstrata) : n(0) {
    const int ncurve = static_cast<int>(sizeof kCurveUses / sizeof kCurveUses[0]);
    const int room = (nhazard + 1) * ncurve +
                     static_cast<int>(sizeof kRegressionUses / sizeof kRegressionUses[0]) +
                     kHistoryArrays + nstrata * kStratumHistoryArrays;
    v = reinterpret_cast<UsedVector *>(R_alloc(static_cast<size_t>(room), sizeof(UsedVector)));
  }
};

bool Holds(unsigned condition, unsigned flags) {
  return (condition & ~flags) == 0u;
}

// The data of a numeric vector with at least one value, else null.
const void *VectorData(SEXP v) {
  if (Rf_xlength(v) < 1) return nullptr;
  switch (TYPEOF(v)) {
    case REALSXP:
      return REAL(v);
    case INTSXP:
      return INTEGER(v);
    case LGLSXP:
      return LOGICAL(v);
    default:
      return nullptr;
  }
}

void AddUsed(UsedVectors *used, const char *where, const char *key, SEXP v,
             bool written) {
  const void *data = VectorData(v);
  if (data == nullptr) return;
  for (int i = 0; i < used->n; i++) {
    UsedVector &u = used->v[i];
    if (u.where == where && std::strcmp(u.key, key) == 0) {
      u.written = u.written || written;
      return;
    }
  }
  used->v[used->n++] = UsedVector{where, key, data, written};
}

void AddUses(UsedVectors *used, const char *where, SEXP list,
             const ElementUse *uses, int count, unsigned flags) {
  for (int i = 0; i < count; i++) {
    if (!Holds(uses[i].read, flags)) continue;
    AddUsed(used, where, uses[i].key, getListElement(list, uses[i].key),
            Holds(uses[i].write, flags));
  }
}

unsigned CurveFlags(const char *where, SEXP list, int isHazard,
                    const CurveShape &shape) {
  unsigned flags = isHazard ? kHazardCurve : kFrailtyCurve;
  if (shape.hasPar) flags |= kParam;
  if (shape.hasSpline) {
    flags |= kSpline;
    if (shape.adaptive) flags |= kAdaptive;
    if (PenaltyReadsMatrix(where, list)) flags |= kPenaltyCode;
  }
  return flags;
}

// The history arrays that the configuration writes.
void AddHistoryUses(UsedVectors *used, SEXP list, const CurveShape &H,
                    const CurveShape &F, bool moves) {
  struct {
    const char *key;
    bool written;
  } const arrays[kHistoryArrays] = {
      {"frailty", true},
      {"coefficients", true},
      {"hazard.spline.par", H.hasSpline != 0},
      {"hazard.spline.knots", H.hasSpline != 0},
      {"hazard.param.par", H.hasPar != 0},
      {"hazard.weight", H.hasPar && H.hasSpline},
      {"frailty.spline.par", F.hasSpline != 0},
      {"frailty.spline.knots", F.hasSpline != 0},
      {"frailty.spline.fvar", F.hasSpline != 0},
      {"frailty.param.par", F.hasPar != 0},
      {"frailty.weight", F.hasPar && F.hasSpline},
      {"priorvar", true},
      {"accept", true},
      {"loglik", true},
      {"moves.accept", moves},
      {"frailty.spline.block.accept", F.blockReps > 0},
      {"frailty.spline.scale.accept", F.scale},
      {"frailty.spline.block.mapped.accept", F.mappedTun},
  };
  for (const auto &a : arrays)
    if (a.written) AddUsed(used, kHistoryList, a.key, getListElement(list, a.key), true);
}

// A stratum's history arrays that its curve writes.
void AddStratumHistoryUses(UsedVectors *used, const char *where, SEXP list,
                           const CurveShape &H) {
  struct {
    const char *key;
    bool written;
  } const arrays[kStratumHistoryArrays] = {
      {"hazard.spline.par", H.hasSpline != 0},
      {"hazard.spline.knots", H.hasSpline != 0},
      {"hazard.param.par", H.hasPar != 0},
      {"hazard.weight", H.hasPar && H.hasSpline},
      {"priorvar", true},
      {"accept", true},
  };
  for (const auto &a : arrays)
    if (a.written) AddUsed(used, where, a.key, getListElement(list, a.key), true);
}

void CheckSharedVectors(const HazardLists &hz, SEXP frailtyList,
                        SEXP regressionList, SEXP historyList,
                        const CurveShape &F, bool moves) {
  UsedVectors used(hz.count, hz.S > 1 ? hz.S : 0);
  const int ncurve = sizeof kCurveUses / sizeof kCurveUses[0];
  for (int s = 0; s < hz.count; s++)
    AddUses(&used, hz.where[s], hz.lists[s], kCurveUses, ncurve,
            CurveFlags(hz.where[s], hz.lists[s], 1, hz.shapes[s]));
  AddUses(&used, kFrailtyList, frailtyList, kCurveUses, ncurve,
          CurveFlags(kFrailtyList, frailtyList, 0, F));
  AddUses(&used, kRegressionList, regressionList, kRegressionUses,
          sizeof kRegressionUses / sizeof kRegressionUses[0],
          moves ? kMoves : kAlways);
  AddHistoryUses(&used, historyList, hz.S > 1 ? CurveShape() : hz.shapes[0], F,
                 moves);
  for (int s = 0; hz.S > 1 && s < hz.S; s++)
    AddStratumHistoryUses(&used, hz.historyWhere[s], hz.histories[s], hz.shapes[s]);
  for (int i = 0; i < used.n; i++)
    for (int j = i + 1; j < used.n; j++) {
      const UsedVector &a = used.v[i], &b = used.v[j];
      if (a.data != b.data || !(a.written || b.written)) continue;
      const UsedVector &w = a.written ? a : b, &o = a.written ? b : a;
      Fail(w.where, "element '%s' and the %s's element '%s' are the same R vector; the sampler writes into it, so one would overwrite the other (give each element a vector of its own)",
           w.key, o.where, o.key);
    }
}

// The optional joint moves of the regression list.  "moves" names moves
// among "shift", "spread", "block" and "level", each at most once; with one
// named, "moves.accept" holds their 3 acceptance values (4 with "level"),
// and each named move needs
// its own elements: its proposal scales (positive and finite), an optional
// repetition count "<move>.reps" of at least 1, and the components it
// moves.

const char *const kMoveNames[] = {"shift", "spread", "block", "level"};
const int kNmoves = 4;

// named[i] for each of kMoveNames.  Returns whether any is named.
bool NamedMoves(SEXP list, bool named[kNmoves]) {
  const char *where = kRegressionList;
  SEXP v = getListElement(list, "moves");
  for (int k = 0; k < kNmoves; k++) named[k] = false;
  if (v == R_NilValue) return false;
  if (TYPEOF(v) != STRSXP) {
    char got[96];
    DescribeKind(v, got, sizeof got);
    Fail(where, "element 'moves' must be a character vector naming joint moves (got %s)", got);
  }
  for (R_xlen_t i = 0; i < Rf_xlength(v); i++) {
    const char *name = R_CHAR(STRING_ELT(v, i));
    int k = 0;
    while (k < kNmoves && std::strcmp(name, kMoveNames[k]) != 0) k++;
    if (k == kNmoves)
      Fail(where, "element 'moves' must name moves among \"shift\", \"spread\", \"block\" and \"level\" (got \"%s\" at position %lld)",
           name, static_cast<long long>(i + 1));
    if (named[k])
      Fail(where, "element 'moves' must name each move at most once (got \"%s\" again at position %lld)",
           name, static_cast<long long>(i + 1));
    named[k] = true;
  }
  return named[0] || named[1] || named[2] || named[3];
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
// curveWhere: the curve's list as the messages name it (a stratum's hazard
// list by its stratum).
void NeedParam(const char *move, const char *curveWhere, SEXP curveList,
               const CurveShape &shape, const char *dist1, const char *dist2) {
  const char *curve = curveWhere == kFrailtyList ? "frailty" : "hazard";
  if (!shape.hasPar)
    Fail(kRegressionList, "element 'moves' names \"%s\", which needs a parametric component \"%s\" or \"%s\" on the %s curve (the %s's 'haspar' is 0)",
         move, dist1, dist2, curve, curveWhere);
  const char *dist = Text(curveWhere, curveList, "param.dist");
  if (std::strcmp(dist, dist1) != 0 && std::strcmp(dist, dist2) != 0)
    Fail(kRegressionList, "element 'moves' names \"%s\", which needs a parametric component \"%s\" or \"%s\" on the %s curve (the %s's 'param.dist' is \"%s\")",
         move, dist1, dist2, curve, curveWhere, dist);
}

// Covariate columns from 1 to p, whole and distinct; unless "shift.any" is
// 1, each constant within every cluster.
void CheckShift(SEXP list, int m, long long n, long long p, const HazardLists &hz) {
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
  if (!OptionalFlag(where, list, "shift.any")) {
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
  // The shift moves each hazard's log scale.
  for (int s = 0; s < hz.count; s++)
    if (hz.shapes[s].hasPar)
      NeedParam("shift", hz.where[s], hz.lists[s], hz.shapes[s], "exponential", "weibull");
}

// Returns whether a move is named.  Runs after the regression list and
// both curve lists have been checked.
bool CheckJointMoves(SEXP list, const HazardLists &hz, SEXP frailtyList, int m,
                     long long n, long long p, const CurveShape &F) {
  bool named[kNmoves];
  if (!NamedMoves(list, named)) return false;
  RealVector(kRegressionList, list, "moves.accept", named[3] ? 4 : 3);
  if (named[0]) CheckShift(list, m, n, p, hz);
  if (named[1]) {
    NeedParam("spread", kFrailtyList, frailtyList, F, "gamma", "lognormal");
    PositiveScales(list, "spread.sd", 1);
    OptionalReps(list, "spread.reps");
  }
  if (named[2]) {
    // A hazard with a spline component alone enters by the spline's level
    // (and with the tilt, its tilt); each stratum's in stratum order.
    int splineAlone = 0;
    for (int s = 0; s < hz.count; s++) {
      const CurveShape &H = hz.shapes[s];
      if (H.hasPar) NeedParam("block", hz.where[s], hz.lists[s], H, "exponential", "weibull");
      splineAlone += !H.hasPar;
    }
    if (F.hasPar) NeedParam("block", kFrailtyList, frailtyList, F, "gamma", "lognormal");
    const int tilted = OptionalFlag(kRegressionList, list, "block.tilt");
    if (tilted && splineAlone == 0) {
      if (hz.count == 1)
        Fail(kRegressionList, "element 'block.tilt' may be 1 only for a hazard with a spline component alone (the hazard list's 'haspar' is 1)");
      Fail(kRegressionList, "element 'block.tilt' may be 1 only when a stratum's hazard has a spline component alone (every stratum's hazard list has 'haspar' 1)");
    }
    long long k = p + (F.hasPar ? F.np : 0);
    for (int s = 0; s < hz.count; s++)
      k += BlockHazardDim(hz.shapes[s].hasPar, hz.shapes[s].np, tilted);
    PositiveScales(list, "block.tun", 1);
    const double *U = RealVector(kRegressionList, list, "block.cholcandcov", k * k);
    for (long long i = 0; i < k * k; i++)
      if (!R_FINITE(U[i]))
        Fail(kRegressionList, "element 'block.cholcandcov' must hold finite values (got %g at position %lld)",
             U[i], i + 1);
    OptionalReps(list, "block.reps");
  }
  if (named[3]) {
    // Scaling every frailty breaks a fixed sum.
    if (!OptionalFlag(kFrailtyList, frailtyList, "free.sum"))
      Fail(kRegressionList, "element 'moves' names \"level\", which needs frailties free of a fixed sum (the frailty list's 'free.sum' must be 1)");
    PositiveScales(list, "level.sd", 1);
    OptionalReps(list, "level.reps");
  }
  return true;
}

// The history's optional "moves.accept": ny x 3 doubles (4 with the level
// move) when the joint moves run (written only then and only when present).
void CheckMovesHistory(SEXP list, SEXP regressionList, int ny, bool moves) {
  if (getListElement(list, "moves.accept") == R_NilValue) return;
  bool named[kNmoves];
  const bool level = moves && NamedMoves(regressionList, named) && named[3];
  CheckOptional(list, "moves.accept", moves, ny, level ? 4 : 3);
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

char *Printed(const char *fmt, int s) {
  char *out = R_alloc(48, 1);
  std::snprintf(out, 48, fmt, s);
  return out;
}

// The hazard argument: a named curve list, or an unnamed list of curve
// lists, one a stratum; with several, the regression list's "strata"
// (integer or double) gives each of the n rows its stratum 1 .. S, and
// every stratum has a row.  "strata" is optional with one curve list and
// then holds 1 throughout.
void CheckHazardStrata(SEXP hazardList, SEXP regressionList, long long n,
                       HazardLists *hz) {
  const int S = HazardStrata(hazardList);
  const int count = S > 1 ? S : 1;
  hz->S = S;
  hz->count = count;
  hz->lists = reinterpret_cast<SEXP *>(R_alloc(count, sizeof(SEXP)));
  hz->where = reinterpret_cast<const char **>(R_alloc(count, sizeof(char *)));
  hz->nx = reinterpret_cast<long long *>(R_alloc(count, sizeof(long long)));
  hz->shapes = reinterpret_cast<CurveShape *>(R_alloc(count, sizeof(CurveShape)));
  for (int s = 0; s < count; s++) {
    hz->lists[s] = S >= 1 ? VECTOR_ELT(hazardList, s) : hazardList;
    hz->where[s] = S > 1 ? Printed("hazard list of stratum %d", s + 1) : kHazardList;
    hz->nx[s] = S > 1 ? 0 : n;
  }
  SEXP g = getListElement(regressionList, "strata");
  if (g == R_NilValue) {
    if (S > 1)
      Fail(kRegressionList, "element 'strata' must give each observation its stratum from 1 to %d, as the hazard list holds %d curve lists (got nothing)",
           S, S);
    return;
  }
  const int type = TYPEOF(g);
  if ((type != INTSXP && type != REALSXP) || static_cast<long long>(Rf_xlength(g)) != n) {
    char got[96];
    DescribeGot(g, type == INTSXP ? INTSXP : REALSXP, got, sizeof got);
    Fail(kRegressionList, "element 'strata' must be an integer or double vector with one stratum per observation, %lld values (got %s)",
         n, got);
  }
  for (long long j = 0; j < n; j++) {
    const double x = type == INTSXP
                         ? (INTEGER(g)[j] == NA_INTEGER ? NA_REAL : INTEGER(g)[j])
                         : REAL(g)[j];
    if (!(x >= 1 && x <= count && x == static_cast<double>(static_cast<int>(x))))
      Fail(kRegressionList, "element 'strata' must hold strata from 1 to %d, one per curve list of the hazard argument (got %g at position %lld)",
           count, x, j + 1);
    hz->nx[static_cast<int>(x) - 1] += S > 1;
  }
  for (int s = 0; S > 1 && s < S; s++)
    if (hz->nx[s] == 0)
      Fail(kRegressionList, "element 'strata' must give every stratum an observation (got none in stratum %d)",
           s + 1);
}

// With S > 1: the history list's "hazard.strata", an unnamed list of S
// named lists, each with stratum s's hazard arrays and "priorvar" and
// "accept", ny x 3 each (spline, parametric, weight).
void CheckStrataHistory(SEXP list, int ny, HazardLists *hz) {
  SEXP v = getListElement(list, "hazard.strata");
  if (TYPEOF(v) != VECSXP || Rf_xlength(v) != hz->S) {
    char got[96];
    DescribeKind(v, got, sizeof got);
    Fail(kHistoryList, "element 'hazard.strata' must be a list of %d lists, one per stratum (got %s)",
         hz->S, got);
  }
  hz->histories = reinterpret_cast<SEXP *>(R_alloc(hz->S, sizeof(SEXP)));
  hz->historyWhere = reinterpret_cast<const char **>(R_alloc(hz->S, sizeof(char *)));
  for (int s = 0; s < hz->S; s++) {
    const char *where = Printed("history list of stratum %d", s + 1);
    SEXP l = VECTOR_ELT(v, s);
    CheckList(where, l);
    CheckHazardHistory(where, l, hz->shapes[s], ny);
    CheckHistoryArrayIn(where, l, "priorvar", ny, 3);
    CheckHistoryArrayIn(where, l, "accept", ny, 3);
    hz->histories[s] = l;
    hz->historyWhere[s] = where;
  }
}

}  // namespace

void ValidateSamplerInput(SEXP hazardList, SEXP frailtyList,
                          SEXP regressionList, SEXP historyList,
                          SEXP iterStart, SEXP iterEnd, SEXP thin,
                          SEXP verbose) {
  long long n = 0, p = 0;
  const int m = CheckRegression(regressionList, &n, &p);
  HazardLists hz;
  CheckHazardStrata(hazardList, regressionList, n, &hz);
  CurveShape F;
  for (int s = 0; s < hz.count; s++)
    CheckCurve(hz.where[s], hz.lists[s], 1, hz.nx[s], hz.shapes + s);
  CheckCurve(kFrailtyList, frailtyList, 0, m, &F);
  const bool moves = CheckJointMoves(regressionList, hz, frailtyList, m, n, p, F);
  const int ny =
      CheckHistory(historyList, m, p, hz.S > 1 ? CurveShape() : hz.shapes[0], F);
  if (hz.S > 1) CheckStrataHistory(historyList, ny, &hz);
  CheckSharedVectors(hz, frailtyList, regressionList, historyList, F, moves);
  CheckRegressionValues(regressionList, n, p);
  for (int s = 0; s < hz.count; s++)
    CheckCurveValues(hz.where[s], hz.lists[s], 1, hz.nx[s], hz.shapes[s]);
  CheckCurveValues(kFrailtyList, frailtyList, 0, m, F);
  CheckMovesHistory(historyList, regressionList, ny, moves);
  if (F.blockReps > 0 &&
      getListElement(historyList, "frailty.spline.block.accept") != R_NilValue)
    CheckHistoryArray(historyList, "frailty.spline.block.accept", ny, 1);
  if (F.scale && getListElement(historyList, "frailty.spline.scale.accept") != R_NilValue)
    CheckHistoryArray(historyList, "frailty.spline.scale.accept", ny, 1);
  if (F.mappedTun &&
      getListElement(historyList, "frailty.spline.block.mapped.accept") != R_NilValue)
    CheckHistoryArray(historyList, "frailty.spline.block.mapped.accept", ny, 1);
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

namespace {

// The elements behind each term of LikelihoodTerm from 2 on (a curve's
// terms name the elements of its own list).
const char *const kTermElements[] = {
    "'coefficients', 'priorvar' and 'hyper'",
    "'spline.par', 'spline.priorvar', 'spline.hyper' and 'spline.penaltyfactor'",
    "'param.par', 'param.priorvar' and 'param.hyper'",
    "'weight' and 'weight.hyper'",
    "'spline.nknots', 'spline.maxoccknots' and 'spline.nknots.hyper'"};
const char *const kTermNames[] = {"the prior of the coefficients",
                                  "the smoothness prior of the spline coefficients",
                                  "the prior of the parametric parameters",
                                  "the beta prior of the weight",
                                  "the prior of the knot configuration"};

// Where observation j's hazard values are: with strata (st not null), the
// list of its stratum and its place there ("observation 3, point 2 of
// stratum 1"); else the hazard list and the observation.
struct HazardPlace {
  const char *where;
  char text[96];
};

HazardPlace PlaceOfObservation(const Strata *st, int j) {
  HazardPlace place;
  place.where = kHazardList;
  std::snprintf(place.text, sizeof place.text, "observation %d", j + 1);
  for (int s = 0; st != nullptr && s < st->S; s++)
    for (int k = st->start[s]; k < st->start[s + 1]; k++)
      if (st->rows[k] == j) {
        place.where = Printed("hazard list of stratum %d", s + 1);
        std::snprintf(place.text, sizeof place.text,
                      "observation %d, point %d of stratum %d", j + 1,
                      k - st->start[s] + 1, s + 1);
      }
  return place;
}

// The survival term: an event where the hazard is 0, or a cumulative
// hazard term that is not finite.  st: the strata whose merged curve H is,
// or null.
void FailSurvivalTerm(const Curve *H, const Regression *R, double value,
                      const Strata *st) {
  for (int j = 0; j < R->n; j++) {
    if (R->status[j] > 0 && !(H->Y[j] > 0 && H->Y[j] <= DBL_MAX)) {
      const HazardPlace place = PlaceOfObservation(st, j);
      Fail(place.where, "element 'y' must be positive and finite at every event time, or the data are impossible at the start (got %g at the event time 'x' = %g of %s)",
           H->Y[j], H->X[j], place.text);
    }
    const double term = R->frailelp[j] * H->Ycum[j];
    if (!(term <= DBL_MAX))
      Fail(kRegressionList, "the term u exp(lp) H0(t) of %s must be finite at the start (got frailty %g, exp('lp') %g, cumulative hazard 'ycum' %g)",
           PlaceOfObservation(st, j).text, R->frailrep[j], R->elp[j], H->Ycum[j]);
  }
  Fail(kRegressionList, "the survival part of the log-likelihood must be finite at the start (got %g): the frailties, 'lp' and the hazard's 'y' and 'ycum' together make the data impossible",
       value);
}

void FailFrailtyTerm(const Curve *F, double value) {
  for (int c = 0; c < F->nx; c++)
    if (!(F->Y[c] > 0 && F->Y[c] <= DBL_MAX))
      Fail(kFrailtyList, "element 'y' must be positive and finite at every frailty, or the frailties are impossible at the start (got the density %g at the frailty 'x' = %g of cluster %d)",
           F->Y[c], F->X[c], c + 1);
  Fail(kFrailtyList, "the log of the frailty density at the frailties must be finite at the start (got %g): element 'x' holds frailties too far in the density's tails",
       value);
}

}  // namespace

namespace {

// Stops naming the elements behind a term that is not finite; hazardWhere
// names the hazard curve's list.
void FailStartTerm(Curve *hazard, Curve *frailty, Regression *regression,
                   int term, double value, const char *hazardWhere,
                   const Strata *st) {
  if (term == 0) FailSurvivalTerm(hazard, regression, value, st);
  if (term == 1) FailFrailtyTerm(frailty, value);
  if (term == 2)
    Fail(kRegressionList, "elements %s must give %s a finite log density at the start (got %g)",
         kTermElements[0], kTermNames[0], value);
  if (term == 11)
    Fail(kFrailtyList, "the density of the frailties' sum ('sum.prior') must be positive and finite at the start (got the log term %g): check 'x' and the frailty density's parameters",
         value);
  const int k = 1 + (term - 3) / 2;
  Fail(term % 2 ? hazardWhere : kFrailtyList,
       "elements %s must give %s a finite log density at the start (got %g)",
       kTermElements[k], kTermNames[k], value);
}

bool HazardPriorTerm(int term) { return term >= 3 && term <= 10 && term % 2 == 1; }

}  // namespace

void ValidateStartTarget(Curve *hazard, Curve *frailty, Regression *regression) {
  for (int term = 0; term < kLikelihoodTerms; term++) {
    const double value = LikelihoodTerm(hazard, frailty, regression, term);
    if (!std::isfinite(value))
      FailStartTerm(hazard, frailty, regression, term, value, kHazardList, nullptr);
  }
}

// The hazard's prior terms of each stratum, the others from the merged
// curve (whose survival term reads every row's hazard).
void ValidateStartTargetStrata(Strata *st, Curve *frailty, Regression *regression) {
  for (int term = 0; term < kLikelihoodTerms; term++) {
    for (int s = 0; s < st->S && HazardPriorTerm(term); s++) {
      Curve *c = st->curves + s;
      const double value = LikelihoodTerm(c, frailty, regression, term);
      if (!std::isfinite(value))
        FailStartTerm(c, frailty, regression, term, value,
                      Printed("hazard list of stratum %d", s + 1), st);
    }
    if (HazardPriorTerm(term)) continue;
    const double value = LikelihoodTerm(&st->merged, frailty, regression, term);
    if (!std::isfinite(value))
      FailStartTerm(&st->merged, frailty, regression, term, value, kHazardList, st);
  }
}
