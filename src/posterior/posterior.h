// Knot-count prior and the full log-likelihood of the current state.
#ifndef ORVANE_POSTERIOR_POSTERIOR_H
#define ORVANE_POSTERIOR_POSTERIOR_H

#include "driver/records.h"

extern "C" {

// n! for a double holding a whole number n >= 0.
double dfactorial(double x);

// P(k) of the curve's knot-count prior family (not a logarithm).
double KnotCountPrior(Curve *curve, double k);

// Log prior of the curve's knot configuration: log(1 / C(Kmax, k)) + log P(k).
double KnotConfigurationLogPrior(Curve *curve);

// Log kernel of the beta prior of the curve's weight:
// (a - 1) log w + (b - 1) log(1 - w), a, b = WeightHyper, w = Weight[0].
double WeightLogKernel(Curve *curve);

// log f_S(s | current frailty curve): the log density of the sum of the
// nx frailties at their current sum s (exact for a gamma frailty density,
// a normal approximation otherwise).  The targets that change the frailty
// distribution's parameters subtract it when the setting "sum.prior" is on.
double FrailtySumLogDensity(Curve *frailty);

// target - FrailtySumLogDensity(frailty) when the frailty curve's
// "sum.prior" is set; target itself, unchanged, otherwise.
double FrailtySumPriorTarget(Curve *frailty, double target);

double LikelihoodFull(Curve *hazard, Curve *frailty, Regression *regression);

// LikelihoodFull of a stratified model: the survival part from merged (each
// row's hazard, Part of the Strata record), the prior terms of the S hazard
// curves.  LikelihoodFull(H, F, R) is LikelihoodFullStrata(H, H, 1, F, R).
double LikelihoodFullStrata(Curve *merged, Curve *curves, int S, Curve *frailty,
                            Regression *regression);

// Term 0 .. kLikelihoodTerms - 1 of LikelihoodFull (see likelihood.cpp).
const int kLikelihoodTerms = 12;
double LikelihoodTerm(Curve *hazard, Curve *frailty, Regression *regression,
                      int term);

// The survival part of the log-likelihood at the stored state: the sum over
// events of log(u h0(t) exp(lp)) less the sum over all observations of
// u exp(lp) H0(t).
double SurvivalLogLik(const Curve *hazard, const Regression *regression);
// The same with cum, the sum of frailelp * Ycum over the observations, given
// (as a pass that formed frailelp summed it).
double SurvivalLogLikCum(const Curve *hazard, const Regression *regression,
                         double cum);

// Sum of the logarithms of f[0 .. N-1], formed as a running product that is
// logged and reset whenever i is a multiple of 10.  With status given, a
// factor takes part only where status[i] > 0 (1 enters otherwise).
double ChunkedLogSum(int N, const double *f, const double *status);

// sum_c log y_c over the nx frailties' density values y: the chunked
// log-sum, or with "free.sum" the plain sum of the logarithms (free
// frailties may be tiny, and ten large density values of a gamma
// component with a small shape overflow a product).
double FrailtyDensityLogSum(const Curve *frailty, const double *y);

// The chunked log-sum of the N factors f[idx[0]], ..., f[idx[N-1]].
double IndexedLogSum(int N, const int *idx, const double *f);

// The event terms of the targets, f and x with n entries: the sum over the
// events of log f_j (chunked), of x_j (sum_j status_j x_j), and of log u
// for each event's frailty (from frailrep).  Without "fast.sums" as they
// always were: over all n observations with status as the mask or weight.
// With it: over the event list only, the frailty term as sum_c d_c log u_c.
double EventLogSum(const Regression *regression, const double *f);
double EventDot(const Regression *regression, const double *x);
double FrailtyEventLogSum(const Regression *regression);

// sum_j x_j y_j over the n observations: Ddot, or under "fast.sums" in the
// chunks of the row plan.
double ObservationDot(const Regression *regression, const double *x,
                      const double *y);

}  // extern "C"

#endif
