#include "init/init.h"
void cInitLikHazSpline(double *, double *, double *, double *, double *, double *, double *, double *, double *, double *, double *, int *, double *, int *, int *) {}
void cInitGrHazSpline(double *, double *, double *, double *, double *, double *, double *, double *, double *, double *, double *, int *, double *, int *, int *) {}
void cInitLikFrailSpline(double *, double *, double *, double *, double *, double *, double *, double *, int *, double *, int *, int *) {}
void cInitMultAndWeight(double *, double *, double *, double *, int *, int *) {}
