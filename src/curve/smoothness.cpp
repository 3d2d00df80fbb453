// Smoothness penalty Q / (2 sigma^2) of a curve's spline coefficients and
// its gradient with respect to the coefficients theta.
//
// Penalty codes: 0 sum of squares of theta; 1 theta' P theta; 2 v' P v and
// 3 log(1 + v' P v), with v = exp(theta).  P is n x n, leading dimension n,
// and only its upper triangle is read.
#include "curve/curve.h"
#include "host/services.h"

namespace {

// y = P v by dsymv into y filled with zeros (beta 1).  uplo is 'U' or 'u';
// BLAS reads the flag case-insensitively.
void PenaltyProduct(char uplo, const double *v, const double *P, int n,
                    Scratch &y) {
  y.assign(n > 0 ? n : 0, 0.0);
  Dsymv(uplo, n, 1.0, P, n, v, 1, 1.0, y.data(), 1);
}

double PenaltyQuadraticForm(char uplo, const double *v, const double *P,
                            int n) {
  Scratch y;
  PenaltyProduct(uplo, v, P, n, y);
  return Ddot(n, v, 1, y.data(), 1);
}

}  // namespace

// Reads nj, SplinePenalty, SplinePar (codes 0, 1), SplineEPar (codes 2, 3),
// SplinePenaltymatrix as nj x nj with leading dimension nj, and
// SplinePriorvar[0].
double SmoothnessPenalty(Curve *curve) {
  const int nj = curve->nj;
  double Q;
  if (curve->SplinePenalty == 0) {
    const double norm = Dnrm2(nj, curve->SplinePar, 1);
    Q = norm * norm;
  } else {
    const double *v =
        curve->SplinePenalty == 1 ? curve->SplinePar : curve->SplineEPar;
    Q = PenaltyQuadraticForm('U', v, curve->SplinePenaltymatrix, nj);
    if (curve->SplinePenalty == 3) Q = std::log(Q + 1.0);
  }
  return Q / (2.0 * curve->SplinePriorvar[0]);
}

// The number of dimensions over which the coefficients' prior
// exp(-Q / (2 sigma^2)) is a (possibly improper) normal law: the power of
// sigma in its normaliser.  Without "spline.priorvar.rank", nj.  With it:
// - no penalty in force (factor 0), or a second-derivative penalty of an
//   order <= 2 spline (whose P vanishes): 0;
// - the hazard: nj for the sum of squares; nj - 2 for the others, whose
//   null space is the linear functions (of the index for 2diff, of t for
//   the exp(theta) forms), which no data-free prior constrains;
// - the frailty: nj - 2 for every penalty.  Its first coefficient is pinned
//   at 0 and one is solved from the mean-one constraint, so nj - 2 move;
//   under 2diff they map one to one onto the nj - 2 second differences
//   (the pin takes the constant, the mean the slope: P's null space), and
//   under the other penalties Q grows in every one of them.
// For 2deriv and log2deriv the prior is not normal in theta, so no power
// makes the full conditional exact; nj - 2 is the rank of the quadratic
// form in exp(theta).
double SplinePriorDimension(const Curve *curve) {
  const int nj = curve->nj;
  if (!curve->SplinePriorvarRank) return nj;
  const int code = curve->SplinePenalty;
  if (!(curve->SplinePenaltyfactor[0] > 0.0)) return 0.0;
  if ((code == 2 || code == 3) && curve->SplineOrd <= 2) return 0.0;
  if (curve->isHazard && code == 0) return nj;
  return nj > 2 ? nj - 2 : 0;
}

// The measure on the mean-one surface.  Write theta = phi + a 1 + c s with
// s_i = i and phi in a complement V of span(1, s), so that d theta is a
// constant times d phi da dc.  The density depends on theta modulo a, and
// g(theta) = sum_i e^theta_i b_i = 0 (mean one) fixes c given phi (the
// mean under the weights e^(phi + c s) grows with c, so the root is
// unique).  The stated prior, exp(-Q(theta) / 2 sigma^2) in d phi, is then
//   exp(-Q) d phi = exp(-Q) delta(c - c*(phi)) delta(theta_fixed) d theta
//                 = exp(-Q) |dg/dc| delta(g) delta(theta_fixed) d theta,
// with dg/dc = sum_i i E_i b_i read at theta_fixed = 0 (adding a constant to
// s adds a multiple of g, which is 0 on the surface).  The coefficient moves
// and the knot step sample delta(g) delta(theta_fixed) d theta (the factor
// E_k / E'_k of a solved coordinate k); multiplying every target by
// |dg/dc| makes them sample the stated prior in d phi, a measure that no
// longer depends on which coefficient is pinned.  For "2diff", Q = |D
// theta|^2 with D the second differences, whose null space is span(1, s):
// D maps V one to one onto R^(nj - 2), and the prior in force is exactly
// "the nj - 2 second differences are independent N(0, sigma^2)", the level
// and slope following from the pin and from mean one.  For the sum of
// squares and the penalties in exp(theta) the stated density is taken with
// respect to the same d phi, so that no pin is preferred by the measure.
// Across knot configurations the constant between d theta and d phi da dc
// (it depends on nj) is not carried: the knot step weighs configurations
// in the measure it always did.
double SplineSurfaceLogJacobian(const Curve *f) {
  if (!f->SplineSurface) return 0.0;
  double s = 0.0;
  for (int i = 1; i < f->nj; i++) s += i * f->SplineEPar[i] * f->SplineBasisexp[i];
  return std::log(std::fabs(s));
}

void VectorSmoothnessPenalty(double *out, const double *v, const double *P,
                             int type, double priorvar, int n) {
  if (type == 0) {
    const double norm = Dnrm2(n, v, 1);
    *out = (norm * norm) / (2.0 * priorvar);
  } else if (type >= 1 && type <= 3) {
    double q = PenaltyQuadraticForm('u', v, P, n);
    if (type == 3) q = std::log(q + 1.0);
    *out = q / (2.0 * priorvar);
  }
}

// The gradient of -Q / (2 sigma^2) with respect to theta: -theta / sigma^2,
// -P theta / sigma^2, -(P v) o v / sigma^2 and
// -(P v) o v / (sigma^2 (1 + v' P v)), o the elementwise product; the
// factor v_j of codes 2 and 3 is d v_j / d theta_j.
void AddSmoothnessPenaltyGradient(double *gr, const double *v,
                                  const double *P, int type, double priorvar,
                                  int n) {
  if (type == 0) {
    Daxpy(n, -1.0 / priorvar, v, 1, gr, 1);
    return;
  }
  if (type < 1 || type > 3) return;
  Scratch y;
  PenaltyProduct('u', v, P, n, y);
  for (int j = 0; j < n; j++) {
    const double d = type == 1 ? 1.0 : v[j];
    y[j] = y[j] * d / priorvar;
  }
  double c = -1.0;
  if (type == 3) {
    // 2 sigma^2 p2 + 1 = 1 + v' P v.
    double p2 = 0.0;
    VectorSmoothnessPenalty(&p2, v, P, 2, priorvar, n);
    c = -1.0 / (2.0 * priorvar * p2 + 1.0);
  }
  Daxpy(n, c, y.data(), 1, gr, 1);
}

void InitSmoothnessPenalty(double *out, double *v, double *P, int *type,
                           double *priorvar, int *n) {
  ORVANE_C_BEGIN
  VectorSmoothnessPenalty(out, v, P, *type, *priorvar, *n);
  ORVANE_C_END
}

void addInitSmoothnessPenaltyGr(double *gr, double *v, double *P, int *type,
                                double *priorvar, int *n) {
  ORVANE_C_BEGIN
  AddSmoothnessPenaltyGradient(gr, v, P, *type, *priorvar, *n);
  ORVANE_C_END
}
