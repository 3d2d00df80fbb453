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

// Stops with an R error naming the list, the element and what was expected
// unless the lists and the four integer arguments can be loaded and run:
// every element read for the configuration at hand present, of the type its
// conversion needs and long enough for its room, the counts consistent, the
// knot vectors and history arrays well formed, every value read usable, and
// no element that the sampler writes sharing its vector with another.
// Allocates and changes nothing.
void ValidateSamplerInput(SEXP hazardList, SEXP frailtyList,
                          SEXP regressionList, SEXP historyList,
                          SEXP iterStart, SEXP iterEnd, SEXP thin,
                          SEXP verbose);

// After loading: stops with an R error naming the list and the elements
// unless every term of the log-likelihood is finite at the stored state (a
// chain cannot start, nor its record mean anything, where the model is
// impossible).  Changes nothing.
void ValidateStartTarget(Curve *hazard, Curve *frailty, Regression *regression);

// The loaders.  Their own arrays (SplineEPar, Jicum, elp, frailrep,
// frailelp) come from R_alloc, reclaimed when the .Call returns; call them
// from a frame with no live C++ object.
//
// isHazard must be set before PopulateLocalCurve: it decides which keys are
// read.
void PopulateLocalCurve(Curve *curve, SEXP list);
void PopulateLocalRegression(Regression *regression, SEXP list);

// The call's work vectors as long as the data that the loader and the
// spline move's event order take from storage kept between calls
// (KeptStorage: at least `bytes` for the use, its contents undefined).
enum KeptUse {
  kKeptFrailrep,
  kKeptFrailelp,
  kKeptElp,
  kKeptEvents,
  kKeptOrderAt,
  kKeptOrderBasis,
  kKeptUses
};
void *KeptStorage(int use, size_t bytes);
void PopulateLocalHistory(History *history, SEXP list);

// With the regression's "fast.sums", after the hazard and the regression
// are loaded: the event list, the clusters' event counts and the hazard's
// log X (Weibull component); nothing otherwise.
void PopulateLocalFastSums(Curve *hazard, Regression *regression);
// Its part for the frailty curve: the row plan of its density values when
// it takes its density by the log kernel.
void PopulateLocalFrailtyRows(Curve *frailty, const Regression *regression);
// Its part for one hazard curve (each stratum's): the row plan and, for a
// Weibull component, log X; slot: which of the process's kept packings of
// the spline bases it uses (0 for the call's hazard, 1 + s for stratum s).
void PopulateLocalHazardRows(Curve *hazard, const Regression *regression,
                             int slot);

// The optional joint moves of the regression list, after the curves and the
// regression record are loaded: regression->moves stays null unless
// "moves" names a move.  curves: the S hazard curves (one a stratum, or
// the one hazard curve with S = 1).
void PopulateLocalJointMoves(Regression *regression, SEXP list,
                             const Curve *curves, int S, const Curve *frailty);

// Writes row it - 1 of every history array.
void UpdateHistory(Curve *hazard, Curve *frailty, Regression *regression,
                   History *history, int it);
// The same with S > 1 strata: hazard is the merged curve, curves the S
// strata's curves, each stratum's rows into history->strata; S = 0 is
// UpdateHistory.
void UpdateHistoryStrata(Curve *hazard, Curve *curves, int S, Curve *frailty,
                         Regression *regression, History *history, int it);

// Strata.  The hazard argument is one curve list, or an unnamed list of
// curve lists, one a stratum.  HazardStrata: 0 for one curve list, else the
// number of curve lists (a list of one is loaded as that one curve list).
int HazardStrata(SEXP hazardList);
// After PopulateLocalRegression, for S > 1: each stratum's curve, its view
// of the data and the merged curve, from the regression list's "strata".
void PopulateLocalStrata(Strata *strata, SEXP hazardList, SEXP regressionList,
                         const Regression *regression);
// The history list's "hazard.strata", one record a stratum.
void PopulateLocalStrataHistory(History *history, SEXP list, int S);
// ValidateStartTarget of a stratified model: each stratum's prior terms
// are named by its stratum.
void ValidateStartTargetStrata(Strata *strata, Curve *frailty,
                               Regression *regression);

SEXP OrvaneMainLoop(SEXP hazardList, SEXP frailtyList, SEXP regressionList,
                    SEXP historyList, SEXP iterStart, SEXP iterEnd, SEXP thin,
                    SEXP verbose);

// The rows of a chain's lists that are functions of the rest of its state,
// written in place: what[0] the regression's "lp" from "coefficients" and
// "covariates", what[1] the hazard's "y", "ycum" and its components'
// values from its parameters, as the sampler loaded with these lists
// installs them (under "fast.sums", the chunked arithmetic of its moves).
// The lists are checked as OrvaneMainLoop checks them (with a history list
// of any row count) and must hold one hazard curve list; the vectors
// written hold anything finite on entry.  Draws nothing; returns R's NULL.
SEXP OrvaneChainRows(SEXP hazardList, SEXP frailtyList, SEXP regressionList,
                     SEXP historyList, SEXP what);

}  // extern "C"

#endif
