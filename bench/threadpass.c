/* The machine's own scaling over threads, beside the sampler's: one pass
 * over n rows in chunks of 4096 rows, a chunk's sum of exp(a x_j) y_j +
 * log(x_j) formed alone and the chunks' sums added in chunk order, with
 * OpenMP on the given number of threads (one without OpenMP).  The work
 * of a row is of the size of a sweep's row passes, with no serial part
 * and no R call: the ratio of its times on 1 and 4 threads is what 4
 * threads can give at the machine's load of the moment.
 *
 * Built by bench/large.R with R CMD SHLIB; ThreadPass(n, threads, reps,
 * seconds, out) runs it reps times (seconds: the elapsed time; out: a
 * checksum, so that no pass is optimised away). */
#include <math.h>
#include <stdlib.h>
#include <R.h>
#ifdef _OPENMP
#include <omp.h>
#endif

void ThreadPass(int *pn, int *pthreads, int *preps, double *seconds, double *out) {
  const int n = *pn, reps = *preps, size = 4096;
  const int chunks = (n + size - 1) / size;
  double *x = R_Calloc(n, double), *y = R_Calloc(n, double);
  double *part = R_Calloc(chunks, double);
  for (int j = 0; j < n; j++) {
    x[j] = 0.5 + (j % 1000) / 1000.0;
    y[j] = 1.0 + (j % 7) / 7.0;
  }
  double check = 0.0;
#ifdef _OPENMP
  const double t0 = omp_get_wtime();
#endif
  for (int r = 0; r < reps; r++) {
    const double a = 1.0 + r * 1e-6;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(*pthreads)
#endif
    for (int c = 0; c < chunks; c++) {
      const int end = c * size + size < n ? c * size + size : n;
      double s = 0.0;
      for (int j = c * size; j < end; j++) s += exp(a * x[j]) * y[j] + log(x[j]);
      part[c] = s;
    }
    for (int c = 0; c < chunks; c++) check += part[c];
  }
#ifdef _OPENMP
  *seconds = omp_get_wtime() - t0;
#else
  *seconds = NA_REAL;
#endif
  out[0] = check;
  R_Free(x); R_Free(y); R_Free(part);
}
