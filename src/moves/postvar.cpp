#include "moves/moves.h"
void UpdatePostvarCurve(Curve *) {}
void UpdatePostvarRegression(Regression *) {}
