#include "moves/moves.h"
void MH_Weight(Curve *, Curve *, Curve *, Regression *) {}
double LikelihoodWeightHazard(Curve *, Curve *, Regression *) { return 0.0; }
double LikelihoodWeightFrailty(Curve *, Curve *, Regression *) { return 0.0; }
