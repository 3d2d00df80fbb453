#include "curve/curve.h"
void EvalSpline(Curve *, int) {}
double EvalSplineAtOnePoint(Curve *, double) { return 0.0; }
void UpdateSplinePar(Curve *, double *, int) {}
double FrailtySplineVar(Curve *) { return 0.0; }
