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
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "curve/curve.h"
#include "host/services.h"

namespace {

// Reciprocals for the series and the downward recursion: step[i] = 1 / i
// for i = 1 .. 61 (M is at most 61) and term[i] = 1 / (M + 1 + i) for
// i = 0 .. 20.
struct SeriesTables {
  double step[62], term[21];
  explicit SeriesTables(int M) {
    step[0] = 0.0;
    for (int i = 1; i < 62; i++) step[i] = 1.0 / i;
    for (int i = 0; i <= 20; i++) term[i] = 1.0 / (M + 1 + i);
  }
};

// j_0 .. j_M at x >= 0, given ex = e^{-x}.  Above 1 the upward recursion
// j_m = (m j_(m-1) - e^{-x}) / x is stable (and 1 - e^{-x} loses no digits);
// at or below 1 it loses digits, so j_M comes from its series, summed until
// its terms no longer change it, and the others from the downward
// recursion j_(m-1) = (x j_m + e^{-x}) / m.
void LaplaceMoments(double x, double ex, int M, const SeriesTables &tab,
                    double *j) {
  if (x > 1.0) {
    const double inv = 1.0 / x;
    j[0] = (1.0 - ex) * inv;
    for (int m = 1; m <= M; m++) j[m] = (m * j[m - 1] - ex) * inv;
    return;
  }
  double term = 1.0;
  double top = tab.term[0];
  for (int i = 1; i <= 20; i++) {
    term = -term * x * tab.step[i];
    const double next = top + term * tab.term[i];
    if (next == top) break;
    top = next;
  }
  j[M] = top;
  for (int m = M; m >= 1; m--) j[m - 1] = (x * j[m] + ex) * tab.step[m];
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
  double j[62];
  const SeriesTables tab(M);
  ORVANE_C_BEGIN
  // The N integral's coefficients of each piece, when N is asked for.
  Scratch cn(deriv ? static_cast<size_t>(np) * (o + 1) : 0);
  for (std::ptrdiff_t d = 0; d < *D; d++) {
    double *Ld = L + d * n;
    double *Nd = N + d * n;
    const double *zd = z + d * n;
    const double *ad = a + d * np;
    const double *wd = w + d * np;
    const double *cd = cf + d * np * static_cast<std::ptrdiff_t>(o);
    for (int p = 0; p < np && deriv; p++) {
      const double *c = cd + p * static_cast<std::ptrdiff_t>(o);
      for (int m = 0; m <= o; m++)
        cn[p * (o + 1) + m] = (m < o ? c[m] * ad[p] : 0.0) + (m > 0 ? c[m - 1] * wd[p] : 0.0);
    }
    for (int i = 0; i < n; i++) {
      double sumL = 0.0, sumN = 0.0;
      // The pieces follow each other (each begins where the one before it
      // ends), so e^{-a z} of a piece is that of the piece before it times
      // e^{-w z} of that piece: one exponential a point and piece.  Once
      // that factor is 0 every later piece adds exactly 0.
      double lower = np > 0 ? std::exp(-zd[i] * ad[0]) : 0.0;
      for (int p = 0; p < np && lower != 0.0; p++) {
        const double wp = wd[p];
        if (wp == 0.0) continue;
        const double x = zd[i] * wp;
        const double ex = std::exp(-x);
        const double e = wp * lower;
        lower *= ex;
        LaplaceMoments(x, ex, M, tab, j);
        const double *c = cd + p * static_cast<std::ptrdiff_t>(o);
        double sl = 0.0;
        for (int m = 0; m < o; m++) sl += j[m] * c[m];
        sumL += e * sl;
        if (deriv) {
          const double *cnp = cn.data() + p * (o + 1);
          double sn = 0.0;
          for (int m = 0; m <= o; m++) sn += j[m] * cnp[m];
          sumN += e * sn;
        }
      }
      Ld[i] = sumL;
      if (deriv) Nd[i] = sumN;
    }
  }
  ORVANE_C_END
}

// The frailty spline on the log scale: M_k(z) = int g(v) exp(k v - z e^v) dv
// = E[u^k exp(-u z)] for the density g of v = log u, by quadrature nodes v
// (Q of them, placed by the caller on the knot intervals and graded towards
// the lower end) and lgw (Q x D): the log of each node's weight times
// g_d(v_q) of draw d (-Inf where g is 0).  out[i + d nt] = log M_k(i)(z[i +
// d nt]); the sum is formed by its largest term, so that nothing
// underflows.  k: nt powers.
void cFrailtyLogSplineMoments(double *out, double *z, int *nt, int *D, double *v,
                              double *lgw, int *Q, double *k) {
  if (*nt < 0 || *D < 0 || *Q < 1) {
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "cFrailtyLogSplineMoments: counts must not be negative and 'Q' at least 1 (got nt %d, D %d, Q %d)",
                  *nt, *D, *Q);
    HostError(msg);
  }
  const int n = *nt, q = *Q;
  ORVANE_C_BEGIN
  Scratch ev(q), terms(q);
  for (int s = 0; s < q; s++) ev[s] = std::exp(v[s]);
  for (std::ptrdiff_t d = 0; d < *D; d++) {
    const double *lg = lgw + d * q;
    for (int i = 0; i < n; i++) {
      const double zi = z[i + d * n];
      double top = -INFINITY;
      for (int s = 0; s < q; s++) {
        terms[s] = lg[s] + k[i] * v[s] - zi * ev[s];
        if (terms[s] > top) top = terms[s];
      }
      double sum = 0.0;
      if (top > -INFINITY)
        for (int s = 0; s < q; s++) sum += std::exp(terms[s] - top);
      out[i + d * n] = top > -INFINITY ? top + std::log(sum) : -INFINITY;
    }
  }
  ORVANE_C_END
}
