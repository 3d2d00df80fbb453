// .Call entry point of the B-spline design matrices and cumulative
// integrals that the R side builds at every row of the data: the matrix is
// allocated once, in R's heap, and filled by the .C routine.  Through .C
// the routine would fill a copy of the vector it is given, a second matrix
// of the data's size (72 MB at a million rows and 9 columns) alive at once.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cstring>

#include "spline/spline.h"

namespace {

int Count(SEXP v, const char *name) {
  if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
      INTEGER(v)[0] < 0)
    Rf_error("OrvaneSplineColumns: argument '%s' must be one whole number of at least 0", name);
  return INTEGER(v)[0];
}

void Doubles(SEXP v, const char *name, R_xlen_t need) {
  if (TYPEOF(v) != REALSXP || Rf_xlength(v) < need)
    Rf_error("OrvaneSplineColumns: argument '%s' must be a double vector of at least %lld values",
             name, static_cast<long long>(need));
}

}  // namespace

// kind: 0 csplinedesign, 1 cCurveDesign (each function on its support), 2
// cevalCinte, 3 cCurveCinte (the integrals, with basisint, the nj full
// integrals).  Returns the length(x) x room matrix whose first ord + K
// columns the routine fills; the others are 0.
extern "C" SEXP OrvaneSplineColumns(SEXP kind, SEXP x, SEXP room, SEXP t,
                                    SEXP ord, SEXP K, SEXP basisint) {
  const int k = Count(kind, "kind");
  int o = Count(ord, "ord"), nk = Count(K, "K");
  const int width = Count(room, "room");
  if (k > 3) Rf_error("OrvaneSplineColumns: argument 'kind' must be 0, 1, 2 or 3");
  if (o < 1 || width < o + nk)
    Rf_error("OrvaneSplineColumns: 'ord' must be at least 1 and 'room' at least ord + K = %d (got ord %d, room %d)",
             o + nk, o, width);
  Doubles(x, "x", 0);
  Doubles(t, "t", 2 * static_cast<R_xlen_t>(o) + nk);
  if (k >= 2) Doubles(basisint, "basisint", o + nk);
  if (Rf_xlength(x) > INT_MAX) Rf_error("OrvaneSplineColumns: argument 'x' is too long");
  int nx = static_cast<int>(Rf_xlength(x));
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, nx, width));
  double *v = REAL(out);
  std::memset(v, 0, static_cast<size_t>(nx) * static_cast<size_t>(width) * sizeof(double));
  double *px = REAL(x), *pt = REAL(t);
  switch (k) {
    case 0:
      csplinedesign(v, px, &nx, pt, &o, &nk);
      break;
    case 1:
      cCurveDesign(v, px, &nx, pt, &o, &nk);
      break;
    case 2:
      cevalCinte(v, px, &nx, pt, &o, &nk, REAL(basisint));
      break;
    default:
      cCurveCinte(v, px, &nx, pt, &o, &nk, REAL(basisint));
  }
  UNPROTECT(1);
  return out;
}
