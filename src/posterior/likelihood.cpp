#include "posterior/posterior.h"
double LikelihoodFull(Curve *, Curve *, Regression *) { return 0.0; }
