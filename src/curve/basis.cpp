#include "curve/curve.h"
void UpdateSplineBasis(Curve *, int, int, int) {}
void MakeSplineBasis(Curve *) {}
void RemakeSplineBasis(Curve *, int, int) {}
