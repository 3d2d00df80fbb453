#include "moves/moves.h"
int AcceptTest(double, double, double) { return 0; }
void CholeskyProposal(double *, const double *, double, const double *, int) {}
double SplineGuard(const double *, int, double) { return 0.0; }
double SplineTargetHazard(Curve *, Regression *) { return 0.0; }
double SplineTargetFrailty(Curve *) { return 0.0; }
