#include "knots/knots.h"
void MH_BDM(char, Curve *, Curve *, Regression *) {}
