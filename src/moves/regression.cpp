#include "moves/moves.h"
void MH_Regression(Curve *, Curve *, Regression *) {}
