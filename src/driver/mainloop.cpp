#include "driver/driver.h"
SEXP OrvaneMainLoop(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
