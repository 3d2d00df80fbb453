// B-spline numerics: pure functions of a knot vector.
//
// A knot vector t of order ord with K interior knots has 2*ord + K entries:
// the lower end of the range ord times, the interior knots in increasing
// order, the upper end ord times.  Basis function j (j = 0 .. nj - 1,
// nj = ord + K) lives on t[j] .. t[j + ord].
//
// A B-spline is named by its order k, an offset o and a right-end index r:
// the function of order k on the knots t[o + r - k] .. t[o + r].  With
// o = k = ord, r = j names basis function j.
#ifndef ORVANE_SPLINE_SPLINE_H
#define ORVANE_SPLINE_SPLINE_H

extern "C" {

// Argument checks of the .C routines: an R error naming the routine and
// the argument unless value >= least, or unless ord >= 1, K >= 0 and the
// 2 * ord + K knots of t are finite and non-decreasing.
void CheckSplineCount(const char *routine, const char *name, int value,
                      int least);
void CheckSplineKnots(const char *routine, const double *t, int ord, int K);

// Value at x of the B-spline (k, r) under offset o, by the Cox-de Boor
// recursion.  The order-1 function whose o + r equals last is closed at its
// right end as well.
double csplineeval(double x, int r, int k, const double *t, int o, int last);

// Basis function j of order ord (offset ord) at x: csplineeval inside its
// support t[j] .. t[j + ord] (both ends included), +0 outside it, where the
// recursion gives a zero of either sign; sums of such values are the same
// doubles either way.
double SupportedSplineEval(double x, int j, int ord, const double *t, int nj);

// b[j] = SupportedSplineEval(x, j, ord, t, nj) for j = 0 .. nj - 1, the
// same doubles, the recursions of the functions supported at x sharing
// their common terms.
void SplineBasisRow(double x, int ord, const double *t, int nj, double *b);

// sum_j c[j] B_j(x) (nj coefficients, basis functions of order ord on t,
// closed at the right end, 0 outside the range) by de Boor's algorithm:
// ord (ord - 1) / 2 convex combinations of the span's ord coefficients, one
// division each.  The same function as the sum over SplineBasisRow, other
// rounding: with positive coefficients every step keeps a relative error
// of a few ulps, also where the value is tiny.
double DeBoorValue(double x, int ord, const double *t, int nj, const double *c);

// .C: out[i + j * nx] = basis function j at x[i], an nx x (ord + K) matrix.
void csplinedesign(double *out, double *x, int *nx, double *t, int *ord,
                   int *K);
// The same, each function evaluated on its support only (+0 elsewhere): for
// the curves of a fit, where most of a wide matrix is zero.
void cCurveDesign(double *out, double *x, int *nx, double *t, int *ord,
                  int *K);

// out[j] = integral of basis function j, nj entries.  The .C routine
// checks its arguments first; the library calls EvalBinte.
void cevalBinte(double *out, double *t, int *ord, int *K);
void EvalBinte(double *out, const double *t, int ord, int K);

// n-th raw moment of the normalised B-spline (k, r) under offset o.
double cnBsmom(int n, int k, int r, const double *t, int o);

// out[j] = 1 - n-th raw moment of normalised basis function j.  The .C
// routine checks its arguments first; the library calls EvalEinte.
void cevalEinte(double *out, double *t, int *ord, int *K, int *n);
void EvalEinte(double *out, const double *t, int ord, int K, int n);

// out[j] = 1 - E[exp(n V)] for V distributed as normalised basis function
// j: the n-th raw moment of U = exp(V) when the B-splines are a density in
// v = log u (Gauss-Legendre quadrature on every knot interval, exact to
// the doubles' rounding).  The .C routine checks its arguments first.
void cevalExpEinte(double *out, double *t, int *ord, int *K, int *n);
void EvalExpEinte(double *out, const double *t, int ord, int K, int n);
// The 16 nodes and weights of EvalExpEinte's Gauss-Legendre rule on [-1, 1].
void GaussLegendre16(const double **x, const double **w);

// .C: out[i + j * nx] = integral of basis function j from t[0] to x[i].
// basisint holds the nj full integrals.  The two differ only in how they
// organise the work.
void cevalCinte(double *out, double *x, int *nx, double *t, int *ord, int *K,
                double *basisint);
void cevalCinteOld(double *out, double *x, int *nx, double *t, int *ord,
                   int *K, double *basisint);
// As cevalCinteOld, with the higher-order basis evaluated on its support
// only: the same values, to the bit, for less work.
void cCurveCinte(double *out, double *x, int *nx, double *t, int *ord, int *K,
                 double *basisint);

// The cumulative integrals of basis functions jfrom .. jto - 1 at the single
// point x[i], stored at out[i + j * ld]; nothing else of out is touched.
void cevalCinte2(double *out, const double *x, int ld, const double *t,
                 int nj, int ord, const double *basisint, int i, int jfrom,
                 int jto);

// Integral of x^n * B1(x) * B2(x) for the B-splines (k1, r1) and (k2, r2)
// under offset o.
double cSplineConvolution(int n, int k1, int r1, int k2, int r2,
                          const double *t, int o);

// Integral of B1^(q1)(x) * B2^(q2)(x), derivatives of orders q1 and q2.
double cSplineDerivInt(int q1, int k1, int r1, int q2, int k2, int r2,
                       const double *t, int o);

// P = nj x nj matrix of integrated products of second derivatives of the
// basis functions.  The .C routine checks its arguments first; the library
// calls MakePenalty2diff, which may throw std::bad_alloc.
void cMakePenalty2diff(double *P, double *t, int *ord, int *K);
void MakePenalty2diff(double *P, const double *t, int ord, int K);

}  // extern "C"

#endif
