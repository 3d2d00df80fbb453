/* The five passes over the n observations that one sweep of a Weibull
 * hazard with a gamma frailty must make, with the primitives the sampler
 * uses (R's BLAS, exp, pow, log), as a floor to compare a sweep with:
 *
 *   1. the frailty move's cluster sums: sum of Ycum_j elp_j and of the
 *      event indicators over each cluster;
 *   2. the regression candidate: lp = X beta, elp = exp(lp),
 *      frailelp = frailty * elp;
 *   3. the regression target: status . lp - frailelp . Ycum;
 *   4. the hazard candidate: h = (lambda alpha) t^(alpha - 1) and
 *      H = t^alpha lambda at every time;
 *   5. the hazard target: the log-sum of h over the events (one log per
 *      ten factors) minus frailelp . H.
 *
 * Built by bench/sweep.R with R CMD SHLIB; FivePasses(n, m, p, reps, out)
 * runs them reps times on synthetic data (out[0]: a checksum, so that no
 * pass is optimised away). */
#define USE_FC_LEN_T
#include <math.h>
#include <stdlib.h>
#include <R.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

static double ChunkedLogSum(int n, const double *f, const double *status) {
  double p = 1.0, a = 0.0;
  for (int i = 0; i < n; i++) {
    if (status[i] > 0) p *= f[i];
    if (i % 10 == 0) {
      a += log(p);
      p = 1.0;
    }
  }
  return a + log(p);
}

void FivePasses(int *pn, int *pm, int *pp, int *preps, double *out) {
  const int n = *pn, m = *pm, p = *pp, one = 1;
  const int J = n / m;
  double *t = R_Calloc(n, double), *status = R_Calloc(n, double);
  double *X = R_Calloc((size_t)n * p, double), *beta = R_Calloc(p, double);
  double *lp = R_Calloc(n, double), *elp = R_Calloc(n, double);
  double *frail = R_Calloc(n, double), *frailelp = R_Calloc(n, double);
  double *h = R_Calloc(n, double), *H = R_Calloc(n, double);
  double *Ycum = R_Calloc(n, double), *S = R_Calloc(m, double);
  double *d = R_Calloc(m, double);
  for (int j = 0; j < n; j++) {
    t[j] = 0.05 + 3.0 * ((j * 7919) % n) / n;
    status[j] = j % 5 != 0;
    frail[j] = 0.5 + (j / J % 7) / 7.0;
    Ycum[j] = 0.3 * t[j];
    for (int k = 0; k < p; k++) X[j + (size_t)k * n] = sin(0.37 * j + k);
  }
  double check = 0.0;
  for (int r = 0; r < *preps; r++) {
    const double lambda = 0.5 + 1e-6 * r, alpha = 1.3 + 1e-6 * r;
    for (int k = 0; k < p; k++) beta[k] = 0.1 * (k + 1) + 1e-6 * r;
    /* 1 */
    for (int c = 0; c < m; c++) {
      const int j0 = c * J;
      S[c] = F77_CALL(ddot)(&J, Ycum + j0, &one, elp + j0, &one);
      d[c] = F77_CALL(dasum)(&J, status + j0, &one);
    }
    /* 2 */
    const double done = 1.0, zero = 0.0;
    const int kzero = 0;
    F77_CALL(dgemv)("N", &n, &p, &done, X, &n, beta, &one, &zero, lp, &one FCONE);
    for (int j = 0; j < n; j++) elp[j] = exp(lp[j]);
    F77_CALL(dsbmv)("U", &n, &kzero, &done, frail, &one, elp, &one, &zero,
                    frailelp, &one FCONE);
    /* 3 */
    const double Lr = F77_CALL(ddot)(&n, status, &one, lp, &one) -
                      F77_CALL(ddot)(&n, frailelp, &one, Ycum, &one);
    /* 4 */
    const double la = lambda * alpha;
    for (int j = 0; j < n; j++) {
      h[j] = la * pow(t[j], alpha - 1.0);
      H[j] = pow(t[j], alpha) * lambda;
    }
    /* 5 */
    const double Lh = ChunkedLogSum(n, h, status) -
                      F77_CALL(ddot)(&n, frailelp, &one, H, &one);
    check += Lr + Lh + S[m - 1] + d[0];
  }
  out[0] = check;
  R_Free(t); R_Free(status); R_Free(X); R_Free(beta); R_Free(lp);
  R_Free(elp); R_Free(frail); R_Free(frailelp); R_Free(h); R_Free(H);
  R_Free(Ycum); R_Free(S); R_Free(d);
}
