// Loading the records from the R lists, history recording and the sampler
// entry point.
#ifndef ORVANE_DRIVER_DRIVER_H
#define ORVANE_DRIVER_DRIVER_H

#define R_NO_REMAP
#include <Rinternals.h>

#include "driver/records.h"

extern "C" {

// The first element of list whose name equals name byte for byte, or
// R_NilValue.
SEXP getListElement(SEXP list, const char *name);

// isHazard must be set before PopulateLocalCurve: it decides which keys are
// read.
void PopulateLocalCurve(Curve *curve, SEXP list);
void PopulateLocalRegression(Regression *regression, SEXP list);
void PopulateLocalHistory(History *history, SEXP list);

// Writes row it - 1 of every history array.
void UpdateHistory(Curve *hazard, Curve *frailty, Regression *regression,
                   History *history, int it);

SEXP OrvaneMainLoop(SEXP hazardList, SEXP frailtyList, SEXP regressionList,
                    SEXP historyList, SEXP iterStart, SEXP iterEnd, SEXP thin,
                    SEXP verbose);

}  // extern "C"

#endif
