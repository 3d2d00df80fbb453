// The Metropolis-Hastings and Gibbs updates of one sweep, and the pieces
// they share: the acceptance test, the Cholesky random-walk proposal, the
// spline coefficient guard and the spline targets.
#ifndef ORVANE_MOVES_MOVES_H
#define ORVANE_MOVES_MOVES_H

#include "driver/records.h"

// A spline coefficient above the cap makes the spline targets -Inf: its
// exponential would soon overflow the sums.
const double kSplineCoefficientCap = 20.0;

extern "C" {

// Draws the uniform and returns 1 when the candidate is accepted.
int AcceptTest(double L, double Lstar, double q);

// out = theta + sqrt(tun) * U' z with z standard normal, k entries.
void CholeskyProposal(double *out, const double *theta, double tun,
                      const double *U, int k);

// Minus the squared distances below bound, -Inf for a value above the cap.
double SplineGuard(const double *theta, int nj, double bound);

// Spline targets L_H (hazard) and L_F (frailty).  L_F holds no term for the
// frailty sum's prior; the frailty moves and the knot step add it through
// FrailtySumPriorTarget.
double SplineTargetHazard(Curve *hazard, Regression *regression);
double SplineTargetFrailty(Curve *frailty);

void MH_Frail(Curve *hazard, Curve *frailty, Regression *regression);
void MH_Regression(Curve *hazard, Curve *frailty, Regression *regression);
void MH_SplineHazard(Curve *hazard, Curve *frailty, Regression *regression);
void MH_SplineFrailty(Curve *hazard, Curve *frailty, Regression *regression);
void MH_ParamHazard(Curve *hazard, Curve *frailty, Regression *regression);
void MH_ParamFrailty(Curve *hazard, Curve *frailty, Regression *regression);
void MH_Weight(Curve *curve, Curve *hazard, Curve *frailty,
               Regression *regression);
double LikelihoodWeightHazard(Curve *hazard, Curve *frailty,
                              Regression *regression);
double LikelihoodWeightFrailty(Curve *hazard, Curve *frailty,
                               Regression *regression);
void UpdatePostvarCurve(Curve *curve);
void UpdatePostvarRegression(Regression *regression);

}  // extern "C"

#endif
