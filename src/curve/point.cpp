#include "curve/curve.h"
double EvalCurveAtOnePoint(Curve *, double) { return 0.0; }
void UpdateCurveX(Curve *, double, int) {}
