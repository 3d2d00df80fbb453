#include "moves/moves.h"
void MH_Frail(Curve *, Curve *, Regression *) {}
