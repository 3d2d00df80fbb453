// Penalised log-likelihoods of the spline coefficients theta and one
// gradient, for the optimiser with which the R side picks starting values.
// They work on vectors and matrices held by R, with the model formulas of
// the sampler: the mixture w * spline + (1 - w) * parametric, the spline
// component sum_j B_j exp(theta_j) (frailty: normalised weights) and the
// smoothness penalty, whose vector v is exp(theta) for penalty codes 2 and
// 3 and theta otherwise.  The hazard's cumulative basis and cumulative
// parametric values are each row's contribution, as the sampler's are: the
// values at the exit times, less those at the entry times for (start, stop]
// rows, so that the objective holds H0(stop) - H0(start).
#include <cmath>

#include "curve/curve.h"
#include "host/services.h"
#include "init/init.h"

namespace {

// Room for n doubles; a negative count gives an empty vector.
Scratch Room(int n) { return Scratch(n > 0 ? n : 0); }

void ExpInto(const double *theta, int nj, Scratch &E) {
  for (int j = 0; j < nj; j++) E[j] = std::exp(theta[j]);
}

const double *PenaltyVector(int pentype, const double *theta,
                            const Scratch &E) {
  return (pentype == 2 || pentype == 3) ? E.data() : theta;
}

// The penalty for the chosen vector; 0 for an unsupported code.
double InitPenalty(const double *theta, const Scratch &E, const double *P,
                   int pentype, double priorvar, int nj) {
  double pen = 0.0;
  VectorSmoothnessPenalty(&pen, PenaltyVector(pentype, theta, E), P, pentype,
                          priorvar, nj);
  return pen;
}

}  // namespace

// theta: nj; status, lp, frail, parhaz, parcumhaz: n; basis, basiscum:
// n x nj, leading dimension n; penmat: nj x nj.
// out = sum_i status_i log h_i - sum_i frail_i exp(lp_i) H_i - penalty.
void cInitLikHazSpline(double *out, double *par, double *status, double *lp,
                       double *frail, double *parhaz, double *parcumhaz,
                       double *weight, double *basis, double *basiscum,
                       double *penmat, int *pentype, double *priorvar, int *n,
                       int *nj) {
  ORVANE_C_BEGIN
  const int nobs = *n;
  const int ncoef = *nj;
  const double w = *weight;
  Scratch E = Room(ncoef), h = Room(nobs), H = Room(nobs);
  Dcopy(nobs, parhaz, 1, h.data(), 1);
  Dcopy(nobs, parcumhaz, 1, H.data(), 1);
  ExpInto(par, ncoef, E);
  Dgemv('N', nobs, ncoef, w, basis, nobs, E.data(), 1, 1.0 - w, h.data(), 1);
  Dgemv('N', nobs, ncoef, w, basiscum, nobs, E.data(), 1, 1.0 - w, H.data(),
        1);
  // Censored observations too: their 0 * log h_i is NaN when h_i <= 0.
  for (int i = 0; i < nobs; i++) h[i] = std::log(h[i]);
  double L = Ddot(nobs, status, 1, h.data(), 1);
  for (int i = 0; i < nobs; i++) L = L - std::exp(lp[i]) * (frail[i] * H[i]);
  const double pen = InitPenalty(par, E, penmat, *pentype, *priorvar, ncoef);
  *out = L - pen;
  ORVANE_C_END
}

// Arguments as cInitLikHazSpline (parcumhaz is not read).  gr (nj) must be
// zero on entry: the likelihood sums are added to it before they are scaled
// by w exp(theta_j).  Result: w E_j (sum_i B_ij status_i / h_i -
// sum_i C_ij frail_i exp(lp_i)) plus the penalty gradient.
void cInitGrHazSpline(double *gr, double *par, double *status, double *lp,
                      double *frail, double *parhaz, double *, double *weight,
                      double *basis, double *basiscum, double *penmat,
                      int *pentype, double *priorvar, int *n, int *nj) {
  ORVANE_C_BEGIN
  const int nobs = *n;
  const int ncoef = *nj;
  const double w = *weight;
  Scratch E = Room(ncoef), r = Room(nobs), s = Room(nobs);
  Dcopy(nobs, parhaz, 1, r.data(), 1);
  ExpInto(par, ncoef, E);
  Dgemv('N', nobs, ncoef, w, basis, nobs, E.data(), 1, 1.0 - w, r.data(), 1);
  for (int i = 0; i < nobs; i++) r[i] = status[i] / r[i];
  for (int i = 0; i < nobs; i++) s[i] = std::exp(lp[i]) * frail[i];
  Dgemv('T', nobs, ncoef, 1.0, basis, nobs, r.data(), 1, 1.0, gr, 1);
  Dgemv('T', nobs, ncoef, -1.0, basiscum, nobs, s.data(), 1, 1.0, gr, 1);
  for (int j = 0; j < ncoef; j++) gr[j] = gr[j] * E[j] * w;
  AddSmoothnessPenaltyGradient(gr, PenaltyVector(*pentype, par, E), penmat,
                               *pentype, *priorvar, ncoef);
  ORVANE_C_END
}

// theta, basisexp: nj; pardens: m; basis: m x nj normalised basis
// functions, leading dimension m; penmat: nj x nj.
// out = sum_i log f_i - penalty - meanpenalty * (sum_j basisexp_j E_j)^2,
// whose last term vanishes when the spline density has mean 1.
void cInitLikFrailSpline(double *out, double *par, double *pardens,
                         double *weight, double *basis, double *basisexp,
                         double *meanpenalty, double *penmat, int *pentype,
                         double *priorvar, int *m, int *nj) {
  ORVANE_C_BEGIN
  const int npts = *m;
  const int ncoef = *nj;
  const double w = *weight;
  Scratch E = Room(ncoef), W = Room(ncoef), f = Room(npts);
  Dcopy(npts, pardens, 1, f.data(), 1);
  ExpInto(par, ncoef, E);
  double S = 0.0;
  for (int j = 0; j < ncoef; j++) S += E[j];
  for (int j = 0; j < ncoef; j++) W[j] = E[j] / S;
  Dgemv('N', npts, ncoef, w, basis, npts, W.data(), 1, 1.0 - w, f.data(), 1);
  double L = 0.0;
  for (int i = 0; i < npts; i++) L += std::log(f[i]);
  L = L - InitPenalty(par, E, penmat, *pentype, *priorvar, ncoef);
  const double d = Ddot(ncoef, basisexp, 1, E.data(), 1);
  *out = L - d * d * *meanpenalty;
  ORVANE_C_END
}

// y (m) = w A x + (1 - w) y, A m x n with leading dimension m, x n.
void cInitMultAndWeight(double *y, double *A, double *x, double *weight,
                        int *m, int *n) {
  const double w = *weight;
  Dgemv('N', *m, *n, w, A, *m, x, 1, 1.0 - w, y, 1);
}

// out (m, zero on entry): out[cl_i - 1] += x_i over the rows i in order,
// cl_i in 1 .. m: the per-cluster totals of the starting values' E-steps,
// the arithmetic of R's rowsum() (each group summed in row order from 0)
// without its hashing of the groups, which at a million rows cost more
// than the sums.
void cClusterSums(double *out, double *x, int *cl, int *n, int *m) {
  const int nobs = *n;
  const int ncl = *m;
  for (int i = 0; i < nobs; i++) {
    const int c = cl[i] - 1;
    if (c >= 0 && c < ncl) out[c] += x[i];
  }
}
