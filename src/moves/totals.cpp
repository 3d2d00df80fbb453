// The survival term of an exponential or Weibull hazard alone from the
// data's totals (Regression paramTotals, under "fast.sums"), for the moves
// that change its parameters, the coefficients or the frailties but not
// the data: lambda = exp(p0), alpha = exp(p1) (1 for the exponential).
// With D events, log h_j = p0 + p1 + (alpha - 1) log t_j on the events, so
//   sum_events log(h_j exp(lp_j)) = D (p0 + p1) + (alpha - 1) sum_events
//       log t_j + beta . sum_events x_j
// costs O(p), and the cumulative term lambda sum_j w_j exp(alpha log t_j),
// for the rows' weights w_j = u_c exp(lp_j), one exponential a row.  The
// same targets as the stored rows give, with other rounding: a sum of exact
// logarithms where one row's hazard alone would leave the doubles.
#include "moves/moves.h"

#include <algorithm>
#include <cstddef>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"

namespace {

double Alpha(const Curve *H) {
  return H->ParamDist == 2 ? std::exp(H->ParamPar[1]) : 1.0;
}

}  // namespace

double ParamTotalsEvents(const Regression *R, const Curve *H, const double *beta) {
  const ParamTotals *t = R->paramTotals;
  double events = t->events * H->ParamPar[0];
  if (H->ParamDist == 2) events += t->events * H->ParamPar[1] + (Alpha(H) - 1.0) * t->eventLogT;
  for (int k = 0; k < R->p; k++) events += beta[k] * t->eventX[k];
  return events;
}

// The rows in the plan's chunks; within a chunk each cluster's rows are
// summed, then weighted by u_c.
double ParamTotalsCumulative(const Regression *R, const Curve *H, const double *beta,
                             const double *u) {
  const int n = R->n, p = R->p, m = R->m;
  const double *X = R->covariates, *logt = R->paramTotals->logt;
  const int *first = R->Jicum;
  const double alpha = Alpha(H);
  const double sum = RowSum(R->rows, n, [=](int b, int e) {
    int c = static_cast<int>(std::upper_bound(first, first + m + 1, b) - first) - 1;
    double total = 0.0, part = 0.0;
    for (int j = b; j < e; j++) {
      while (j >= first[c + 1]) {
        total += u[c] * part;
        part = 0.0;
        c++;
      }
      double s = 0.0;
      for (int k = 0; k < p; k++) s += X[j + static_cast<std::ptrdiff_t>(k) * n] * beta[k];
      part += std::exp(s + alpha * logt[j]);
    }
    return total + u[c] * part;
  });
  return std::exp(H->ParamPar[0]) * sum;
}

double ParamTotalsCumulativeRows(const Regression *R, const Curve *H) {
  const double *w = R->frailelp, *logt = R->paramTotals->logt;
  const double alpha = Alpha(H);
  const double sum = RowSum(R->rows, R->n, [=](int b, int e) {
    double s = 0.0;
    for (int j = b; j < e; j++) s += w[j] * std::exp(alpha * logt[j]);
    return s;
  });
  return std::exp(H->ParamPar[0]) * sum;
}

// The value and the integral are largest at the smallest or the largest t
// (monotone in t).
int ParamTotalsOutside(const Regression *R, const Curve *H) {
  return HazardParamOutsideAt(H, R->paramTotals->rows, 2);
}
