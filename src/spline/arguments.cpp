// Checks of the .C spline routines' arguments, the part that needs no
// lengths (those are the R callers' part): the order, the counts and the
// knots that the recursions walk.  An order below 1 never reaches the base
// case of the Cox-de Boor recursion, and a NaN knot never compares equal in
// the moment recursion: either would recurse until the stack overflows.
// Called first in a routine, before any C++ object exists, since a failure
// stops with an R error.
#include "host/services.h"
#include "spline/spline.h"

void CheckSplineCount(const char *routine, const char *name, int value,
                      int least) {
  if (value >= least) return;
  char msg[160];
  std::snprintf(msg, sizeof msg, "%s: '%s' must be at least %d (got %d)",
                routine, name, least, value);
  HostError(msg);
}

void CheckSplineKnots(const char *routine, const double *t, int ord, int K) {
  CheckSplineCount(routine, "ord", ord, 1);
  CheckSplineCount(routine, "K", K, 0);
  const long long n = 2LL * ord + K;
  for (long long i = 0; i < n; i++) {
    if (std::isfinite(t[i]) && (i == 0 || t[i] >= t[i - 1])) continue;
    char got[32], prev[48] = "", msg[256];
    HostFormatValue(t[i], got, sizeof got);
    if (i > 0 && std::isfinite(t[i])) std::snprintf(prev, sizeof prev, " after %g", t[i - 1]);
    std::snprintf(msg, sizeof msg,
                  "%s: the 2 * ord + K = %lld knots in 't' must be finite and non-decreasing (got %s at position %lld%s)",
                  routine, n, got, i + 1, prev);
    HostError(msg);
  }
}
