#include "posterior/posterior.h"
double ChunkedLogSum(int, const double *, const double *) { return 0.0; }
