#include "curve/curve.h"
double EvalParamAtOnePoint(Curve *, double, int) { return 0.0; }
void EvalParametric(Curve *, int) {}
void UpdateParamPar(Curve *, double *) {}
