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

// The same grouping over the positions k of the index list: f[idx[k]] is
// the k-th factor.
double IndexedLogSum(int N, const int *idx, const double *f) {
  double p = 1.0;
  double a = 0.0;
  for (int k = 0; k < N; k++) {
    p *= f[idx[k]];
    if (k % 10 == 0) {
      a += std::log(p);
      p = 1.0;
    }
  }
  return a + std::log(p);
}

double EventLogSum(const Regression *r, const double *f) {
  if (!r->fastSums) return ChunkedLogSum(r->n, f, r->status);
  return IndexedLogSum(r->nevents, r->events, f);
}

double EventDot(const Regression *r, const double *x) {
  if (!r->fastSums) return Ddot(r->n, r->status, 1, x, 1);
  double s = 0.0;
  for (int k = 0; k < r->nevents; k++) s += x[r->events[k]];
  return s;
}

double FrailtyEventLogSum(const Regression *r) {
  if (!r->fastSums) return ChunkedLogSum(r->n, r->frailrep, r->status);
  double s = 0.0;
  for (int c = 0; c < r->m; c++) {
    if (r->clusterEvents[c] > 0)
      s += r->clusterEvents[c] * std::log(r->frailrep[r->Jicum[c]]);
  }
  return s;
}

double FrailtyDensityLogSum(const Curve *frailty, const double *y) {
  if (!frailty->FrailtyFree) return ChunkedLogSum(frailty->nx, y, nullptr);
  double s = 0.0;
  for (int c = 0; c < frailty->nx; c++) s += std::log(y[c]);
  return s;
}
