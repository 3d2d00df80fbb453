// Native routine registration: every routine R calls, with its exact
// argument count and, for .C, argument types.
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "driver/driver.h"
#include "init/init.h"
#include "curve/curve.h"
#include "spline/spline.h"

extern "C" SEXP run_testthat_tests(SEXP use_xml);
// host/columns.cpp
extern "C" SEXP OrvaneSplineColumns(SEXP kind, SEXP x, SEXP room, SEXP t,
                                    SEXP ord, SEXP K, SEXP basisint);

namespace {

// R compares each .C argument with these types before the call, so a count must arrive as 3L; a
// plain 3 is a double and is refused. The order follows the calls in columns.cpp: output, x, its
// length, t, ord, K.
R_NativePrimitiveArgType design_t[] = {REALSXP, REALSXP, INTSXP,
                                       REALSXP, INTSXP,  INTSXP};
R_NativePrimitiveArgType binte_t[] = {REALSXP, REALSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType einte_t[] = {REALSXP, REALSXP, INTSXP, INTSXP,
                                      INTSXP};
// The entries of design_t plus a seventh, the double vector basisint. Three routines share this
// array, so a change to one signature needs an array of its own.
R_NativePrimitiveArgType cinte_t[] = {REALSXP, REALSXP, INTSXP, REALSXP,
                                      INTSXP,  INTSXP,  REALSXP};
R_NativePrimitiveArgType penalty2diff_t[] = {REALSXP, REALSXP, INTSXP,
                                             INTSXP};
R_NativePrimitiveArgType smooth_t[] = {REALSXP, REALSXP, REALSXP,
                                       INTSXP,  REALSXP, INTSXP};
R_NativePrimitiveArgType inithaz_t[] = {
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, INTSXP,  REALSXP, INTSXP,  INTSXP};
R_NativePrimitiveArgType initfrail_t[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                          REALSXP, REALSXP, REALSXP, REALSXP,
                                          INTSXP,  REALSXP, INTSXP,  INTSXP};
R_NativePrimitiveArgType multweight_t[] = {REALSXP, REALSXP, REALSXP,
                                           REALSXP, INTSXP,  INTSXP};
R_NativePrimitiveArgType clustersums_t[] = {REALSXP, REALSXP, INTSXP, INTSXP,
                                            INTSXP};

R_NativePrimitiveArgType logmoments_t[] = {REALSXP, REALSXP, INTSXP,  INTSXP,
                                           REALSXP, REALSXP, INTSXP,  REALSXP};
R_NativePrimitiveArgType laplace_t[] = {REALSXP, REALSXP, REALSXP, INTSXP,
                                        INTSXP,  REALSXP, REALSXP, REALSXP,
                                        INTSXP,  INTSXP,  INTSXP};

// #name makes the string R looks up, and the division counts the entries of types: design_t has 6,
// so csplinedesign is registered with 6 arguments. types must be a true array, since a pointer
// would give a wrong count.
#define C_DEF(name, types) \
  { #name, (DL_FUNC) & name, sizeof(types) / sizeof(types[0]), types }

// R reads the table up to the row whose name is NULL, so new rows go above it.
const R_CMethodDef CEntries[] = {
    C_DEF(csplinedesign, design_t),
    C_DEF(cevalBinte, binte_t),
    C_DEF(cevalEinte, einte_t),
    C_DEF(cevalExpEinte, einte_t),
    C_DEF(cevalCinte, cinte_t),
    C_DEF(cevalCinteOld, cinte_t),
    C_DEF(cCurveDesign, design_t),
    C_DEF(cCurveCinte, cinte_t),
    C_DEF(cMakePenalty2diff, penalty2diff_t),
    C_DEF(InitSmoothnessPenalty, smooth_t),
    C_DEF(addInitSmoothnessPenaltyGr, smooth_t),
    C_DEF(cInitLikHazSpline, inithaz_t),
    C_DEF(cInitGrHazSpline, inithaz_t),
    C_DEF(cInitLikFrailSpline, initfrail_t),
    C_DEF(cInitMultAndWeight, multweight_t),
    C_DEF(cClusterSums, clustersums_t),
    C_DEF(cFrailtySplineLaplace, laplace_t),
    C_DEF(cFrailtyLogSplineMoments, logmoments_t),
    {NULL, NULL, 0, NULL}};

// The counts are written by hand and the cast to DL_FUNC hides the signature from the compiler, so
// a count must change with its function. .Call entries carry no types; OrvaneSplineColumns checks
// its own arguments.
const R_CallMethodDef CallEntries[] = {
    {"OrvaneMainLoop", (DL_FUNC)&OrvaneMainLoop, 8},
    {"OrvaneChainRows", (DL_FUNC)&OrvaneChainRows, 5},
    {"OrvaneSplineColumns", (DL_FUNC)&OrvaneSplineColumns, 7},
    {"run_testthat_tests", (DL_FUNC)&run_testthat_tests, 1},
    {NULL, NULL, 0}};

}  // namespace

// R finds this function by name when it loads the library, hence the C linkage.
extern "C" void R_init_orvane(DllInfo *dll) {
  // The two NULLs stand for the .Fortran and .External tables.
  R_registerRoutines(dll, CEntries, CallEntries, NULL, NULL);
  // Registered routines only, found by their symbols from the package's R
  // code and by their names from callers of .C("csplinedesign", ...,
  // PACKAGE = "orvane").
  R_useDynamicSymbols(dll, FALSE);
}
