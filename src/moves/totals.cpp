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

double ParamTotalsEventPredictor(const Regression *R, const double *beta) {
  double s = 0.0;
  for (int k = 0; k < R->p; k++) s += beta[k] * R->paramTotals->eventX[k];
  return s;
}

double ParamTotalsEvents(const Regression *R, const Curve *H, const double *beta) {
  const ParamTotals *t = R->paramTotals;
  double events = t->events * H->ParamPar[0];
  if (H->ParamDist == 2) events += t->events * H->ParamPar[1] + (Alpha(H) - 1.0) * t->eventLogT;
  return events + ParamTotalsEventPredictor(R, beta);
}

namespace {

// The exponents s_j = alpha log t_j + x_j beta of rows [b, e), at most
// kBlock of them, into s: each column read alone, in order, so that every
// stream of the data is read sequentially (at 10^6 rows, reading the p + 1
// columns row by row stalled on memory).  Without alpha (null) x_j beta
// alone.
const int kBlock = 256;
void Exponents(const Regression *R, const double *beta, const double *alpha, int b,
               int e, double *s) {
  const int n = R->n;
  const double *logt = R->paramTotals->logt;
  for (int j = b; j < e; j++) s[j - b] = alpha != nullptr ? *alpha * logt[j] : 0.0;
  for (int k = 0; k < R->p; k++) {
    const double *x = R->covariates + static_cast<std::ptrdiff_t>(k) * n;
    const double bk = beta[k];
    for (int j = b; j < e; j++) s[j - b] += x[j] * bk;
  }
}

// The cache line at row j (j < e) of each column that Exponents reads (the
// covariates, and logt when given), asked for a block ahead while the
// exponentials of the rows before are taken: at 10^6 rows the columns come
// from memory, and without the request each block waited for them before
// its exponentials began.  A hint only: no value changes.
inline void Prefetch(const Regression *R, const double *logt, int j, int e) {
  if (j >= e) return;
  if (logt != nullptr) __builtin_prefetch(logt + j);
  for (int k = 0; k < R->p; k++)
    __builtin_prefetch(R->covariates + static_cast<std::ptrdiff_t>(k) * R->n + j);
}

}  // namespace

// The rows in the plan's chunks, each in blocks of kBlock; within a chunk
// each cluster's rows are summed, then weighted by u_c.
double ParamTotalsCumulative(const Regression *R, const Curve *H, const double *beta,
                             const double *u) {
  const int n = R->n, m = R->m;
  const int *first = R->Jicum;
  const double alpha = Alpha(H);
  const double sum = RowSum(R->rows, n, [=](int b, int e) {
    int c = static_cast<int>(std::upper_bound(first, first + m + 1, b) - first) - 1;
    double total = 0.0, part = 0.0, s[kBlock];
    for (int b2 = b; b2 < e; b2 += kBlock) {
      const int e2 = e - b2 < kBlock ? e : b2 + kBlock;
      Exponents(R, beta, &alpha, b2, e2, s);
      for (int j = b2; j < e2; j++) {
        while (j >= first[c + 1]) {
          total += u[c] * part;
          part = 0.0;
          c++;
        }
        part += std::exp(s[j - b2]);
        if (((j - b2) & 7) == 0) Prefetch(R, R->paramTotals->logt, e2 + (j - b2), e);
      }
    }
    return total + u[c] * part;
  });
  return std::exp(H->ParamPar[0]) * sum;
}

double ParamTotalsCumulativeBeta(const Regression *R, const double *beta,
                                 const double *ycum) {
  const double *u = R->frailrep;
  return RowSum(R->rows, R->n, [=](int b, int e) {
    double sum = 0.0, s[kBlock];
    for (int b2 = b; b2 < e; b2 += kBlock) {
      const int e2 = e - b2 < kBlock ? e : b2 + kBlock;
      Exponents(R, beta, nullptr, b2, e2, s);
      for (int j = b2; j < e2; j++) {
        sum += u[j] * std::exp(s[j - b2]) * ycum[j];
        if (((j - b2) & 7) == 0) Prefetch(R, nullptr, e2 + (j - b2), e);
      }
    }
    return sum;
  });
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
  return HazardParamOutsideAt(H, R->paramTotals->extremes, 2);
}
