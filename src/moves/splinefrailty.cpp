#include "moves/moves.h"
void MH_SplineFrailty(Curve *, Curve *, Regression *) {}
