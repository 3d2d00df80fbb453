// Keeping a Curve's stored basis, components and mixture equal to its
// knots, coefficients, parameters, weight and points.
//
// Point index convention: i >= 0 means stored point i, any negative i means
// every point.
#ifndef ORVANE_CURVE_CURVE_H
#define ORVANE_CURVE_CURVE_H

#include "driver/records.h"

extern "C" {

// Basis management.  op of RemakeSplineBasis is 'm' (interior knot j
// moved), 'b' (knot inserted after position j of the knot vector) or 'd'
// (knot removed from position j); the knots and counts are already new.
void UpdateSplineBasis(Curve *curve, int i, int jfrom, int jto);
// Row i of a frailty curve's stored basis from row, SplineBasisRow at X[i]'s
// abscissa (nj values): the doubles of UpdateSplineBasis(curve, i, 0, nj).
void InstallSplineBasisRow(Curve *curve, int i, const double *row);
void MakeSplineBasis(Curve *curve);
void RemakeSplineBasis(Curve *curve, int op, int j);
// SplineLow and SplinePacked from the stored bases (hazard under
// "fast.sums"; nothing when SplinePacked is null); SplinePackedValid says
// whether every row fits.
void PackSplineBasis(Curve *curve);

// Spline component.  UpdateSplinePar installs newpar whole (j < 0) or only
// coordinate j (hazard curve).
void EvalSpline(Curve *curve, int i);
double EvalSplineAtOnePoint(Curve *curve, double x);
// The same, handing back in row (nj values, or null) SplineBasisRow at x.
double EvalSplineRowAtOnePoint(Curve *curve, double x, double *row);
void UpdateSplinePar(Curve *curve, double *newpar, int j);
double FrailtySplineVar(Curve *curve);

// Parametric component.
double EvalParamAtOnePoint(Curve *curve, double x, int cum);
void EvalParametric(Curve *curve, int i);
// The component at every point for ParamPar as it stands into y (nx
// values) and on the hazard ycum, the doubles EvalParametric stores; the
// curve is not changed.
void EvalParamValues(Curve *curve, double *y, double *ycum);
void UpdateParamPar(Curve *curve, double *newpar);
// Under "param.finite" on a hazard with a parametric component: 1 when a
// value y[i] / divisor or ycum[i] / divisor (nx each) that the component
// would hold is not finite, so that the state lies outside the prior's
// support; 0 otherwise, and always without the setting.
// The same check at the given rows only (count entries), of the values
// that the component's parameters as they stand give there.
int HazardParamOutsideAt(const Curve *curve, const int *rows, int count);
int HazardParamOutside(const Curve *curve, const double *y, const double *ycum,
                       double divisor);

// The parametric frailty density (gamma or lognormal) as
// log f(u) = logconst + FrailtyLogKernel(k, u), for the parameters as they
// stood when the kernel was made; FrailtyLogDensitySum is the sum of
// log f over m frailties from the sums of log u, (log u)^2 and u.  Other
// codes give 0.
typedef struct FrailtyKernel {
  int dist;
  double shape, v, logconst;
} FrailtyKernel;
FrailtyKernel MakeFrailtyKernel(const Curve *frailty);

// What a point evaluation of the parametric component needs of ParamPar,
// made once for the parameters as they stand: FrailtyParamAt(curve, &k, x)
// is EvalParamAtOnePoint(curve, x, 0) on a frailty curve, the same doubles,
// for a pass of evaluations under the same parameters.  By the kernel
// (KernelRows or KernelValues) it calls nothing of R's.
typedef struct ParamConstants {
  int dist;
  double lambda, alpha, lambdaAlpha;  // hazard
  double shape, scale;                // gamma frailty: shape, 1 / shape
  double v;                           // lognormal frailty: variance
  int byKernel;                       // frailty values by fk
  FrailtyKernel fk;
} ParamConstants;
ParamConstants MakeParamConstants(const Curve *curve);
// Points begin .. end - 1 of a frailty density that is a parametric
// component alone, by its kernel (KernelRows; k from MakeParamConstants):
// ParamY and Y, the doubles EvalParametric(curve, -1) stores there.  Calls
// nothing of R's, so a row plan's threads may share the points out; the
// caller sets ParamCurrent once every point is done.
void EvalKernelPoints(Curve *curve, const ParamConstants *k, int begin, int end);
double FrailtyParamAt(const Curve *curve, const ParamConstants *k, double x);
double FrailtyLogKernel(const FrailtyKernel *k, double u);
double FrailtyLogDensitySum(const FrailtyKernel *k, double m, double sumlog,
                            double sumlog2, double sum);
// sum_c log f(u_c) over the m frailties u by those sums; with a row plan
// (under "fast.sums") the sums are formed in its chunks of the clusters,
// shared among its threads, and added in chunk order.
double FrailtyKernelLogSum(const Curve *frailty, const double *u, int m,
                           const RowPlan *plan);
// The same in two steps: the sums (sum log u, sum (log u)^2, sum u) into
// sums[3], with the logarithms logu of u when given (the same doubles),
// then the log density by them with the frailty parameters as they stand.
// The sums do not depend on the parameters: one pass serves every value of
// them at the same frailties.
void FrailtyKernelSums(const double *u, const double *logu, int m, const RowPlan *plan,
                       double *sums);
double FrailtyKernelLogSumOf(const Curve *frailty, int m, const double *sums);

// Mixture of the components into Y (and Ycum on the hazard curve).
void ReweightCurve(Curve *curve, int i);

// Smoothness penalty Q / (2 sigma^2) of the current coefficients, and the
// same value and its gradient for a vector passed by R (.C routines).
double SmoothnessPenalty(Curve *curve);
double SplinePriorDimension(const Curve *curve);
// log |sum_i i E_i b_i| (E = SplineEPar with the pinned coefficient at 0,
// b = SplineBasisexp) for a frailty curve under "spline.surface", else 0:
// the factor that turns the measure the coefficient moves sample on the
// mean-one surface into the stated prior's (derivation at its definition).
double SplineSurfaceLogJacobian(const Curve *curve);
void InitSmoothnessPenalty(double *out, double *v, double *P, int *type,
                           double *priorvar, int *n);
void addInitSmoothnessPenaltyGr(double *gr, double *v, double *P, int *type,
                                double *priorvar, int *n);

// The two computations above without the .C guard, for callers that run
// inside a guard of their own (their scratch must be unwound before R is
// told of a failed allocation): VectorSmoothnessPenalty writes *out only for
// types 0 .. 3, AddSmoothnessPenaltyGradient adds to gr only for those.
void VectorSmoothnessPenalty(double *out, const double *v, const double *P,
                             int type, double priorvar, int n);
void AddSmoothnessPenaltyGradient(double *gr, const double *v,
                                  const double *P, int type, double priorvar,
                                  int n);

// .C: the Laplace transform L(z) = E[exp(-u z)] of frailty spline
// densities and N(z) = E[u exp(-u z)], given each density's polynomial
// pieces (lower ends a, widths w, coefficients cf in (u - a) / w).
void cFrailtySplineLaplace(double *L, double *N, double *z, int *nt, int *D,
                           double *a, double *w, double *cf, int *P, int *ord,
                           int *derivative);
// .C: log E[u^k exp(-u z)] of frailty spline densities on the log scale,
// from quadrature nodes v and the logs of their weights times each
// density of log u there (laplace.cpp).
void cFrailtyLogSplineMoments(double *out, double *z, int *nt, int *D, double *v,
                              double *lgw, int *Q, double *k);

// The frailty spline's abscissa (u, or log u under "spline.logscale"),
// the frailty at an abscissa, the range of u that the knots span,
// normalised basis function j as a density of u at u, and out[j] = 1 - the
// n-th raw moment of u under normalised basis function j (nj entries).
double FrailtySplineAbscissa(const Curve *f, double u);
double FrailtyAtAbscissa(const Curve *f, double v);
void FrailtySplineRange(const Curve *f, double *lo, double *hi);
double FrailtyBasisValue(const Curve *f, double u, int j);
// The same from b, basis function j at u's abscissa (SupportedSplineEval or
// SplineBasisRow there): the doubles of FrailtyBasisValue.
double FrailtyBasisFromValue(const Curve *f, double u, double b, int j);
void FrailtyBasisMoments(const Curve *f, double *out, int n);

// The frailty curve at an arbitrary point, and moving one stored point.
double EvalCurveAtOnePoint(Curve *curve, double x);
void UpdateCurveX(Curve *curve, double x, int i);

// EvalCurveAtOnePoint that also hands back the parametric component's value
// at x (0 without one), and UpdateCurveX that takes that value instead of
// evaluating it again: the same doubles with one density evaluation fewer.
double EvalCurveParts(Curve *curve, double x, double *param);
// EvalCurveParts with the parametric constants k of MakeParamConstants;
// row (nj values, or null) receives the spline's basis row at x, which
// InstallCurveXRow then stores instead of evaluating it again (the same
// doubles; row null: InstallCurveX).
double EvalCurvePartsWith(Curve *curve, const ParamConstants *k, double x,
                          double *param, double *row);
void InstallCurveXRow(Curve *curve, double x, int i, double param,
                      const double *row);
// Under "spline.deboor": c (nj values) the frailty spline's coefficients
// as a density of its abscissa, c_j = SplineEPar[j] / (SplineBasisint[j]
// SplineEParSum), made once a pass; EvalCurvePartsDeBoor the curve at x
// with the spline's value by DeBoorValue on c (the value of
// EvalCurvePartsWith, other rounding; no basis row).
void FrailtySplineDensityCoefficients(const Curve *f, double *c);
double EvalCurvePartsDeBoor(Curve *curve, const ParamConstants *k,
                            const double *c, double x, double *param);
void InstallCurveX(Curve *curve, double x, int i, double param);

// Strata: the views' frailelp from the full record's (before a move that
// changes a stratum's hazard reads it: the frailty, regression and joint
// moves change it), and the merged curve's Y and Ycum from the strata's
// curves (before a move that reads every row's hazard).  Both are copies:
// the doubles are those of their sources.
void GatherStrataFrailelp(Strata *strata, const Regression *regression);
void ScatterStrataHazard(Strata *strata);

}  // extern "C"

#endif
