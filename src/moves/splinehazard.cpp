#include "moves/moves.h"
void MH_SplineHazard(Curve *, Curve *, Regression *) {}
