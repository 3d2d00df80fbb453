#include "curve/curve.h"
void ReweightCurve(Curve *, int) {}
