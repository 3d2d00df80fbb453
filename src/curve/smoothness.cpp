#include "curve/curve.h"
double SmoothnessPenalty(Curve *) { return 0.0; }
void InitSmoothnessPenalty(double *, double *, double *, int *, double *, int *) {}
void addInitSmoothnessPenaltyGr(double *, double *, double *, int *, double *, int *) {}
