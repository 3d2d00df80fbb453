// Sum of logarithms of many factors with one log per ten factors.
#include "posterior/posterior.h"

#include "host/services.h"

// f, status: N entries; status may be null.  The running product is logged
// and reset after the factors 0, 10, 20, ..., so the groups are {f_0},
// {f_1 .. f_10}, {f_11 .. f_20}, ...; a product of at most ten curve values
// stays inside the range of a double.  A factor left out enters as 1, which
// leaves the product unchanged bit for bit.
double ChunkedLogSum(int N, const double *f, const double *status) {
  double p = 1.0;
  double a = 0.0;
  for (int i = 0; i < N; i++) {
    if (status == nullptr || status[i] > 0) p *= f[i];
    if (i % 10 == 0) {
      a += std::log(p);
      p = 1.0;
    }
  }
  return a + std::log(p);
}
