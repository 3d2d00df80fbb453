// Sum of logarithms of many factors with one log per ten factors.
#include "posterior/posterior.h"

#include "host/rows.h"
#include "host/services.h"

namespace {

// The log of one group's product p of the factors f[at(k)] at positions
// k in [from, to) (those with status > 0 when status is not null).  A
// product that left the doubles (0 or Inf from factors that are all
// positive and finite, say ten event hazards of 1e40) is summed as
// logarithms instead: the plain log(p) there made the target -Inf or +Inf,
// and a chain whose target is +Inf rejects every later proposal.  Any
// other product is logged as it is, so the doubles of every finite product
// stay those of before.
template <class At>
double GroupLog(double p, const double *f, const double *status, At at, int from, int to) {
  if (p > 0.0 && p < INFINITY) return std::log(p);
  double s = 0.0;
  for (int k = from; k < to; k++) {
    const int i = at(k);
    if (status == nullptr || status[i] > 0) s += std::log(f[i]);
  }
  return s;
}

// The running product over the positions 0 .. N-1 is logged and reset
// after the positions 0, 10, 20, ..., so the groups are {0}, {1 .. 10},
// {11 .. 20}, ...; a group whose product leaves the doubles is summed by
// logarithms (GroupLog).  A factor left out enters as 1, which leaves the
// product unchanged bit for bit.
template <class At>
double GroupedLogSum(int N, const double *f, const double *status, At at) {
  double p = 1.0;
  double a = 0.0;
  int from = 0;
  for (int k = 0; k < N; k++) {
    const int i = at(k);
    if (status == nullptr || status[i] > 0) p *= f[i];
    if (k % 10 == 0) {
      a += GroupLog(p, f, status, at, from, k + 1);
      p = 1.0;
      from = k + 1;
    }
  }
  return a + GroupLog(p, f, status, at, from, N);
}

}  // namespace

// f, status: N entries; status may be null; the groups run over the
// factors' own positions.
double ChunkedLogSum(int N, const double *f, const double *status) {
  return GroupedLogSum(N, f, status, [](int k) { return k; });
}

// The same grouping over the positions k of the index list: f[idx[k]] is
// the k-th factor.
double IndexedLogSum(int N, const int *idx, const double *f) {
  return GroupedLogSum(N, f, nullptr, [idx](int k) { return idx[k]; });
}

// Under "fast.sums" each in chunks of the regression's row plan: the event
// list (or the clusters) cut into chunks, a chunk's own chunked log-sum or
// sum, the chunks added in order.
double EventLogSum(const Regression *r, const double *f) {
  if (!r->fastSums) return ChunkedLogSum(r->n, f, r->status);
  const int *ev = r->events;
  return RowSum(r->rows, r->nevents,
                [=](int b, int e) { return IndexedLogSum(e - b, ev + b, f); });
}

double EventDot(const Regression *r, const double *x) {
  if (!r->fastSums) return Ddot(r->n, r->status, 1, x, 1);
  const int *ev = r->events;
  return RowSum(r->rows, r->nevents, [=](int b, int e) {
    double s = 0.0;
    for (int k = b; k < e; k++) s += x[ev[k]];
    return s;
  });
}

double FrailtyEventLogSum(const Regression *r) {
  if (!r->fastSums) return ChunkedLogSum(r->n, r->frailrep, r->status);
  const double *d = r->clusterEvents, *u = r->frailrep;
  const int *first = r->Jicum;
  return RowSum(r->rows, r->m, [=](int b, int e) {
    double s = 0.0;
    for (int c = b; c < e; c++)
      if (d[c] > 0) s += d[c] * std::log(u[first[c]]);
    return s;
  });
}

double ObservationDot(const Regression *r, const double *x, const double *y) {
  if (!r->fastSums) return Ddot(r->n, x, 1, y, 1);
  return RowDot(r->rows, r->n, x, y);
}

double FrailtyDensityLogSum(const Curve *frailty, const double *y) {
  const int m = frailty->nx;
  if (!frailty->FrailtyFree) return ChunkedLogSum(m, y, nullptr);
  double s = 0.0;
  if (frailty->KernelRows == nullptr) {
    for (int c = 0; c < m; c++) s += std::log(y[c]);
    return s;
  }
  // The logarithms in the chunks of the row plan, shared among its
  // threads, then added in cluster order on one: the doubles of the loop
  // above.
  RawScratch logs(m);
  double *l = logs.data();
  RowPass(frailty->KernelRows, m, [=](int b, int e) {
    for (int c = b; c < e; c++) l[c] = std::log(y[c]);
  });
  for (int c = 0; c < m; c++) s += l[c];
  return s;
}
