#include "moves/moves.h"
void MH_ParamHazard(Curve *, Curve *, Regression *) {}
void MH_ParamFrailty(Curve *, Curve *, Regression *) {}
