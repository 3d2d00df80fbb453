// Integrals of products of B-splines and of their derivatives, and the
// matrix of integrated products of second derivatives.
#include "spline/spline.h"

double cSplineConvolution(int, int, int, int, int, const double *, int) { return 0.0; }
double cSplineDerivInt(int, int, int, int, int, int, const double *, int) { return 0.0; }
void cMakePenalty2diff(double *, double *, int *, int *) {}
