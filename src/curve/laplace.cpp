// Laplace transform of a frailty spline density, for population-averaged
// predictions: L(z) = E[exp(-u z)] and N(z) = E[u exp(-u z)] = -L'(z).
//
// Between consecutive knots the density is a polynomial.  On a piece
// [a, a + w] written as sum_m c_m v^m with v = (u - a) / w,
//   int_a^{a+w} v^m e^{-uz} du = w e^{-az} j_m(wz),
//   j_m(x) = int_0^1 v^m e^{-xv} dv,
// and u = a + w v turns the N integral into the same sums with the
// coefficients a c_m + w c_(m-1).  The sums are exact up to rounding, for
// any z >= 0, where a quadrature rule would miss the mass that a large z
// leaves near the lower end.
#include "curve/curve.h"
#include "host/services.h"

namespace {

// j_0 .. j_M at x >= 0, given ex = e^{-x}.  Above 1 the upward recursion
// j_m = (m j_(m-1) - e^{-x}) / x is stable (and 1 - e^{-x} loses no digits);
// at or below 1 it loses digits, so j_M comes from its series, summed until
// its terms no longer change it, and the others from the downward
// recursion j_(m-1) = (x j_m + e^{-x}) / m.
void LaplaceMoments(double x, double ex, int M, double *j) {
  if (x > 1.0) {
    const double inv = 1.0 / x;
    j[0] = (1.0 - ex) * inv;
    for (int m = 1; m <= M; m++) j[m] = (m * j[m - 1] - ex) * inv;
    return;
  }
  double term = 1.0;
  double top = 1.0 / (M + 1);
  for (int i = 1; i <= 20; i++) {
    term = -term * x / i;
    const double next = top + term / (M + 1 + i);
    if (next == top) break;
    top = next;
  }
  j[M] = top;
  for (int m = M; m >= 1; m--) j[m - 1] = (x * j[m] + ex) / m;
}

}  // namespace

// L, N, z: nt x D (one column a draw); a, w: P x D, the lower ends and
// widths of each draw's pieces (width 0: no piece); cf: ord x P x D, the
// polynomial coefficients of the density on each piece.  N is written only
// when derivative is nonzero.
void cFrailtySplineLaplace(double *L, double *N, double *z, int *nt, int *D,
                           double *a, double *w, double *cf, int *P, int *ord,
                           int *derivative) {
  if (*nt < 0 || *D < 0 || *P < 0 || *ord < 1 || *ord > 60) {
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "cFrailtySplineLaplace: counts must not be negative and 'ord' must be from 1 to 60 (got nt %d, D %d, P %d, ord %d)",
                  *nt, *D, *P, *ord);
    HostError(msg);
  }
  const int n = *nt, o = *ord, np = *P;
  const bool deriv = *derivative != 0;
  const int M = deriv ? o : o - 1;
  double j[62], cn[61];
  ORVANE_C_BEGIN
  Scratch lower(n);
  for (std::ptrdiff_t d = 0; d < *D; d++) {
    double *Ld = L + d * n;
    double *Nd = N + d * n;
    const double *zd = z + d * n;
    for (int i = 0; i < n; i++) {
      Ld[i] = 0.0;
      if (deriv) Nd[i] = 0.0;
    }
    // The pieces follow each other (each begins where the one before it
    // ends), so e^{-a z} of a piece is that of the piece before it times
    // e^{-w z} of that piece: one exponential a point and piece.
    if (np == 0) continue;
    for (int i = 0; i < n; i++) lower[i] = std::exp(-zd[i] * a[d * np]);
    for (int p = 0; p < np; p++) {
      const double wp = w[p + d * np];
      if (wp == 0.0) continue;
      const double ap = a[p + d * np];
      const double *c = cf + (p + d * np) * static_cast<std::ptrdiff_t>(o);
      for (int m = 0; m <= o; m++)
        cn[m] = (m < o ? c[m] * ap : 0.0) + (m > 0 ? c[m - 1] * wp : 0.0);
      for (int i = 0; i < n; i++) {
        const double x = zd[i] * wp;
        const double ex = std::exp(-x);
        const double e = wp * lower[i];
        lower[i] *= ex;
        // A piece whose lower end the factor e^{-az} has already taken to 0
        // adds exactly 0.
        if (e == 0.0) continue;
        LaplaceMoments(x, ex, M, j);
        double sl = 0.0;
        for (int m = 0; m < o; m++) sl += j[m] * c[m];
        Ld[i] += e * sl;
        if (deriv) {
          double sn = 0.0;
          for (int m = 0; m <= o; m++) sn += j[m] * cn[m];
          Nd[i] += e * sn;
        }
      }
    }
  }
  ORVANE_C_END
}
