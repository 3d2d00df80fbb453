#include "posterior/posterior.h"
double dfactorial(double) { return 1.0; }
double KnotCountPrior(Curve *, double) { return 1.0; }
double KnotConfigurationLogPrior(Curve *) { return 0.0; }
