// Coordinate-wise update of the frailty spline coefficients, in pairs that
// keep the mean of the frailty density at one.
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"
#include "posterior/posterior.h"
#include "spline/spline.h"

namespace {

// Everything the whole-vector update of the frailty curve changes: nj
// coefficients and their exponentials, two nx vectors, two scalars.
struct FrailtyCopy {
  Scratch par, epar, y, splineY;
  double eparsum = 0.0, fvar = 0.0;
  FrailtyCopy(const Curve *f)
      : par(f->nj), epar(f->nj), y(f->nx), splineY(f->nx) {}
  void Take(const Curve *f) {
    Dcopy(f->nj, f->SplinePar, 1, par.data(), 1);
    Dcopy(f->nj, f->SplineEPar, 1, epar.data(), 1);
    Dcopy(f->nx, f->Y, 1, y.data(), 1);
    Dcopy(f->nx, f->SplineY, 1, splineY.data(), 1);
    eparsum = f->SplineEParSum;
    fvar = f->SplineFvar;
  }
  void Give(Curve *f) const {
    Dcopy(f->nj, par.data(), 1, f->SplinePar, 1);
    Dcopy(f->nj, epar.data(), 1, f->SplineEPar, 1);
    Dcopy(f->nx, y.data(), 1, f->Y, 1);
    Dcopy(f->nx, splineY.data(), 1, f->SplineY, 1);
    f->SplineEParSum = eparsum;
    f->SplineFvar = fvar;
  }
};

// Partners k satisfy h - 1 <= k <= nj - h - 1 (h = ord / 2), k != j: the
// first and the last basis functions are never adjusted.  Returns whether
// such a k exists; without one the partner draw could never end.
bool HasPartner(int j, int nj, int h) {
  const int lo = h - 1 > 0 ? h - 1 : 0;
  const int hi = nj - h - 1 < nj - 1 ? nj - h - 1 : nj - 1;
  if (hi < lo) return false;
  const int inside = (j >= lo && j <= hi) ? 1 : 0;
  return hi - lo + 1 - inside > 0;
}

// The partner's log weight that puts the density's mean at one again:
// theta_k = log(-sum_{i != k} E_i bexp_i / bexp_k), E the entry weights
// with E_j = exp(c) in place.  Solved from the whole sum rather than from the
// change of coordinate j alone, so that every step re-imposes the constraint
// instead of carrying the rounding of all earlier steps (which the shift to
// SplineFixedind amplifies).  NaN when no positive weight solves it.
double PartnerFromSum(const double *E, const double *bexp, int nj, int j,
                      double c, int k) {
  double S = 0.0;
  for (int i = 0; i < nj; i++) {
    if (i == k) continue;
    S += (i == j ? std::exp(c) : E[i]) * bexp[i];
  }
  return std::log(-S / bexp[k]);
}

// ---- the block move --------------------------------------------------

// The coordinate that carries the mean-one constraint in the block: among
// the partners the coordinate-wise move admits, the one of the most
// negative SplineBasisexp (the largest mean), which a positive weight can
// balance whenever the others leave a positive sum; -1 without one.  It
// depends on the knots only, so the block's proposal stays symmetric.
int BlockSolved(const Curve *F) {
  const int nj = F->nj, h = F->SplineOrd / 2;
  int k = -1;
  for (int i = h - 1 > 0 ? h - 1 : 0; i <= nj - h - 1; i++) {
    if (i == F->SplineFixedind) continue;
    if (k < 0 || F->SplineBasisexp[i] < F->SplineBasisexp[k]) k = i;
  }
  return k;
}

// The lower Cholesky factor L (d x d, column-major) of A, in place; 0 when
// A is not positive definite.
int CholeskyLower(double *A, int d) {
  for (int j = 0; j < d; j++) {
    double s = A[j + j * d];
    for (int k = 0; k < j; k++) s -= A[j + k * d] * A[j + k * d];
    if (!(s > 0)) return 0;
    const double ljj = std::sqrt(s);
    A[j + j * d] = ljj;
    for (int i = j + 1; i < d; i++) {
      double t = A[i + j * d];
      for (int k = 0; k < j; k++) t -= A[i + k * d] * A[j + k * d];
      A[i + j * d] = t / ljj;
    }
    for (int i = 0; i < j; i++) A[i + j * d] = 0.0;
  }
  return 1;
}

// The block's coordinates (all but the fixed and the solved one) and the
// lower Cholesky factor of their proposal precision: the smoothness
// penalty's precision (I / sigma^2 for the sum of squares, P / sigma^2
// for "2diff"; none for the penalties that are not quadratic in theta)
// plus diag(1 / SplineCandsd^2).  Returns 0 when it is not positive
// definite (the block then makes no proposal).
int BlockPrecision(const Curve *F, int k, IntScratch &free, Scratch &L) {
  const int nj = F->nj;
  free.clear();
  for (int i = 0; i < nj; i++)
    if (i != k && i != F->SplineFixedind) free.push_back(i);
  const int d = static_cast<int>(free.size());
  if (d == 0) return 0;
  const double v = F->SplinePriorvar[0];
  const double *P = F->SplinePenaltymatrix;
  L.assign(static_cast<size_t>(d) * d, 0.0);
  for (int a = 0; a < d; a++) {
    for (int b = 0; b < d; b++) {
      const int i = free[a] < free[b] ? free[a] : free[b];
      const int j = free[a] < free[b] ? free[b] : free[a];
      double q = 0.0;
      if (F->SplinePenalty == 1) q = P[i + static_cast<size_t>(j) * nj] / v;
      if (F->SplinePenalty == 0 && i == j) q = 1.0 / v;
      L[a + static_cast<size_t>(b) * d] = q * F->SplinePenaltyfactor[0];
    }
    const double sd = F->SplineCandsd[free[a]];
    L[a + static_cast<size_t>(a) * d] += 1.0 / (sd * sd);
  }
  return CholeskyLower(L.data(), d);
}

// delta = sqrt(tun) L^-T z: a normal step with covariance tun (L L')^-1,
// d normals drawn in order.
void BlockStep(const Scratch &L, int d, double tun, Scratch &delta) {
  delta.assign(d, 0.0);
  for (int a = 0; a < d; a++) delta[a] = Rf_rnorm(0.0, 1.0);
  for (int a = d - 1; a >= 0; a--) {
    double t = delta[a];
    for (int b = a + 1; b < d; b++) t -= L[b + static_cast<size_t>(a) * d] * delta[b];
    delta[a] = t / L[a + static_cast<size_t>(a) * d];
  }
  for (int a = 0; a < d; a++) delta[a] *= std::sqrt(tun);
}

// The CDF of the spline density with entry weights E (sum Esum) at u, and
// with dens its density there: sum_j E_j C_j(u) / (I_j Esum), C_j the
// cumulative integral of basis function j, which is I_j for the functions
// whose support lies below u and 0 above; only the ord functions whose
// support holds u are evaluated.  0 below the range, 1 above it.  Under
// "spline.logscale" the CDF of u is that of v = log u at log u, and the
// density of u the density of v over u.
double SplineFrailtyCdf(const Curve *F, const double *E, double Esum, double x,
                        Scratch &cum, double *dens) {
  const int nj = F->nj, ord = F->SplineOrd;
  const double *t = F->SplineKnots;
  if (dens != nullptr) *dens = 0.0;
  if (F->SplineLogScale && !(x > 0)) return 0.0;
  const double u = FrailtySplineAbscissa(F, x);
  if (u <= t[0]) return 0.0;
  if (u >= t[ord + nj - 1]) return 1.0;
  int i = ord - 1;  // t[i] <= u < t[i + 1]
  while (i < nj - 1 && u >= t[i + 1]) i++;
  const int jfrom = i - ord + 1 > 0 ? i - ord + 1 : 0;
  cum.assign(nj, 0.0);
  cevalCinte2(cum.data(), &u, 1, t, nj, ord, F->SplineBasisint, 0, jfrom, i + 1);
  double s = 0.0, f = 0.0;
  for (int j = 0; j < jfrom; j++) s += E[j];
  for (int j = jfrom; j <= i; j++) {
    s += E[j] * cum[j] / F->SplineBasisint[j];
    if (dens != nullptr) f += E[j] * csplineeval(u, j, ord, t, ord, nj) / F->SplineBasisint[j];
  }
  if (dens != nullptr) *dens = F->SplineLogScale ? f / Esum / x : f / Esum;
  return s / Esum;
}

// The u with SplineFrailtyCdf(u) = p for the curve's current weights, from
// the guess u0: Newton steps on the density kept inside a bracket that each
// evaluation narrows (bisection where Newton would leave it), until the
// step or the bracket is below 1e-13 of the range (at most 100 steps).
double SplineFrailtyQuantile(Curve *F, double p, double u0, Scratch &cum) {
  double a, b;
  FrailtySplineRange(F, &a, &b);
  const double tol = 1e-13 * (b - a);
  double u = (u0 > a && u0 < b) ? u0 : 0.5 * (a + b);
  for (int it = 0; it < 100 && b - a > tol; it++) {
    double f;
    const double g = SplineFrailtyCdf(F, F->SplineEPar, F->SplineEParSum, u, cum, &f) - p;
    if (g == 0.0) return u;
    if (g < 0) a = u; else b = u;
    const double next = f > 0 ? u - g / f : NAN;
    const double stepped = (next > a && next < b) ? next : 0.5 * (a + b);
    if (std::fabs(stepped - u) < tol) return stepped;
    u = stepped;
  }
  return u;
}

// The lambda with sum_i exp(theta_i + lambda b_i) b_i = 0 (b the basis
// means' SplineBasisexp): the tilt along b that puts the density's mean at
// one.  The sum's derivative in lambda, sum_i exp(.) b_i^2, is positive, so
// the root is unique; a bracket doubled from [-1, 1] and safeguarded Newton
// steps find it, the sum scaled by its largest term against overflow.  NaN
// when b has no values of both signs or no bracket holds the root.
double TiltToMeanOne(const double *theta, const double *b, int nj) {
  auto h = [&](double lam, double *dh) {
    double top = -INFINITY;
    for (int i = 0; i < nj; i++) top = std::fmax(top, theta[i] + lam * b[i]);
    double s = 0.0, ds = 0.0;
    for (int i = 0; i < nj; i++) {
      const double e = std::exp(theta[i] + lam * b[i] - top);
      s += e * b[i];
      ds += e * b[i] * b[i];
    }
    *dh = ds;
    return s;
  };
  // The bracket's end values are kept for its check: h is a pure function,
  // so reading them again would give the same doubles.
  double d, lo = -1.0, hi = 1.0;
  int it = 0;
  double hlo = h(lo, &d);
  while (hlo > 0 && it++ < 60) hlo = h(lo *= 2, &d);
  double hhi = h(hi, &d);
  while (hhi < 0 && it++ < 120) hhi = h(hi *= 2, &d);
  if (!(hlo <= 0 && hhi >= 0)) return NAN;
  double lam = 0.0 > lo && 0.0 < hi ? 0.0 : 0.5 * (lo + hi);
  for (int k = 0; k < 200 && hi - lo > 1e-14 * (1.0 + std::fabs(lam)); k++) {
    const double g = h(lam, &d);
    if (g == 0.0) return lam;
    if (g < 0) lo = lam; else hi = lam;
    const double next = d > 0 ? lam - g / d : NAN;
    const double stepped = (next > lo && next < hi) ? next : 0.5 * (lo + hi);
    if (std::fabs(stepped - lam) <= 1e-15 * (1.0 + std::fabs(lam))) return stepped;
    lam = stepped;
  }
  return lam;
}

// The derivative of the mean-one sum along the tilt, sum_i E_i b_i^2, with
// the fixed coefficient's weight 1: the tilt's counterpart of E_k |b_k|.
double TiltDerivative(const Curve *F) {
  double s = 0.0;
  for (int i = 0; i < F->nj; i++)
    s += F->SplineEPar[i] * F->SplineBasisexp[i] * F->SplineBasisexp[i];
  return s;
}

}  // namespace

// One proposal of the block move.  The coordinates other than the fixed and
// the solved one take a normal step (d normals) whose covariance follows the
// penalty's correlation; the solved coordinate restores mean one (a step
// that no positive weight balances is not made); then the acceptance
// uniform.  The measure on the mean-one surface gives the factor E_k / E'_k
// as in the coordinate-wise move.  With the quantile map each frailty moves
// to u' = F'^-1(F(u)): the frailty density's terms cancel against the
// map's Jacobian prod f(u) / f'(u'), and the ratio holds the likelihood's
// change at the moved frailties, the penalty and the guard.
//
// With "spline.block.tilt" no coordinate is solved: every coordinate but
// the fixed one takes the step, and a tilt lambda b along the basis means
// (TiltToMeanOne) restores mean one.  In coordinates of a hyperplane that
// the tilt's direction crosses the step is symmetric and the state's
// density is the target over the constraint's derivative along the tilt,
// so the surface factor is J / J' with J = sum_i E_i b_i^2.  A solved
// coordinate of tiny weight (the upper tail of a density that has none)
// turns every step of the others into a jump of its own or no solution;
// the tilt spreads the correction over every weight.
namespace {

// The block's solved coordinate (-1 under the tilt), moved coordinates and
// proposal factor: fixed by the knots, the smoothing variance and the
// candidate sds, none of which a block proposal changes, so one factor
// serves every proposal of a sweep (the same doubles as one a proposal).
// With a learned covariance ("spline.block.cholcov") L is its upper factor
// U instead, and the step sqrt(tun) U' z; under "spline.block.countcov" U
// is the factor of the current knot count, the step scaled as BlockScale
// says.
struct BlockFactor {
  int k = -1, ok = 0, learned = 0;
  IntScratch free;
  Scratch L;
  FrailtyGrid grid;  // of the grid quantile map, n = 0 without it
  // A mixture's parametric part on the grid, which the block leaves as it
  // is: made once for every proposal of a sweep.
  ParamGridPart part;
  explicit BlockFactor(Curve *F) {
    const int tilt = F->SplineBlockTilt;
    if (F->SplineBlockQuantile && F->SplineBlockGrid > 0) {
      grid = CurveFrailtyGrid(F);
      if (F->hasPar) MakeParamGridPart(&grid, F, &part);
    }
    k = tilt ? -1 : BlockSolved(F);
    if (k < 0 && !tilt) return;
    if (tilt && F->SplineBlockCholcov != nullptr) {
      for (int i = 0; i < F->nj; i++)
        if (i != F->SplineFixedind) free.push_back(i);
      const int d = static_cast<int>(free.size());
      L.assign(F->SplineBlockCholcov, F->SplineBlockCholcov + static_cast<size_t>(d) * d);
      learned = ok = 1;
      return;
    }
    if (tilt && F->SplineBlockCountcov != nullptr) {
      for (int i = 0; i < F->nj; i++)
        if (i != F->SplineFixedind) free.push_back(i);
      const int d = static_cast<int>(free.size());
      const double *U = F->SplineBlockCountcov;
      for (int e = F->SplineOrd - 1; e < d; e++) U += static_cast<size_t>(e) * e;
      L.assign(U, U + static_cast<size_t>(d) * d);
      learned = ok = 1;
      return;
    }
    ok = BlockPrecision(F, k, free, L);
  }
};

// The current state's terms that a run of block proposals reads and that
// change only when one of them is accepted: the held proposals' target, the
// mapped proposals' target and the grid CDF of the current density (with
// whether it increases strictly).  Each is made when first needed and kept
// until an acceptance changes what it depends on, so that a rejected
// proposal costs only its candidate's terms; a kept term is the same
// function of the same state, so it has the doubles of one made anew.
struct BlockCurrent {
  bool held = false, target = false, cdf = false, cdfok = false;
  double Lheld = 0.0, L = 0.0;
  GridCurve from;
  void Changed() { held = target = cdf = false; }
};

// The coefficients' prior terms in the block's targets: the guard, the
// penalty and the surface factor, added in this order.
double BlockPrior(Curve *F) {
  return FrailtySplineGuard(F) - SmoothnessPenalty(F) * F->SplinePenaltyfactor[0] +
         SplineSurfaceLogJacobian(F);
}

// The block's candidate theta (mean one restored, Jcur the surface factor
// of the current state) with every frailty moved by the grid quantile map
// from the current density to the candidate's: the ratio holds the
// frailty density's terms at the moved frailties, the map's Jacobian, the
// likelihood's change there and the priors.  A candidate whose CDF on the
// grid does not increase strictly, or that moves a frailty off its range,
// is not made (no uniform drawn); then the acceptance uniform.
int GridProposal(Curve *F, Regression *R, const double *d, const double *S,
                 const BlockFactor &B, const Scratch &theta, double Jcur,
                 BlockCurrent *cur) {
  GridCurve to;
  auto cdf = [&](GridCurve *c) {
    return F->hasPar ? MixtureGridCdf(&B.grid, F->SplineEPar, F->SplineEParSum, F->Weight[0],
                                      &B.part, c)
                   : GridCdf(&B.grid, F->SplineEPar, F->SplineEParSum, c);
  };
  if (!cur->cdf) {
    cur->cdfok = cdf(&cur->from);
    cur->cdf = true;
  }
  if (!cur->cdfok) return 0;
  if (!cur->target) {
    cur->L = SplineTargetFrailty(F);
    cur->target = true;
  }
  const double L = cur->L;
  FrailtyCopy copy(F);
  copy.Take(F);
  Scratch moved(theta);
  UpdateSplinePar(F, moved.data(), -1);
  double Lstar = BlockPrior(F);
  MappedFrailties frailties;
  const bool made = cdf(&to) && frailties.Move(F, &B.grid, &cur->from, &to, d, S, &Lstar);
  const double Jstar = B.k < 0 ? TiltDerivative(F) : F->SplineEPar[B.k];
  if (!made || !AcceptTest(L, Lstar, Jcur / Jstar)) {
    copy.Give(F);
    return 0;
  }
  frailties.Install(F, R);
  // The candidate's CDF is the new state's: the grid and the parametric
  // part stay, and moving the frailties does not change the density.
  cur->Changed();
  cur->from = std::move(to);
  cur->cdf = true;
  return 1;
}

// The block's step variance over the proposal's precision: tun (the
// block's SplineBlockTun, or a mapped proposal's own scale), or with
// "spline.block.dimscale" tun * dimscale / dim, so that
// the step follows the number of coordinates that the knot step changes
// (the scale tuned at dimscale coordinates, falling as 1 / dim like the
// best scale of a random walk).  It depends on the knots alone, which the
// block does not move, so the proposal stays symmetric.
double BlockScale(const Curve *F, int dim, double tun) {
  return F->SplineBlockDimscale > 0 ? tun * F->SplineBlockDimscale / dim : tun;
}

int BlockProposal(Curve *F, Regression *R, const double *d, const double *S,
                  const BlockFactor &B, bool mapped, BlockCurrent *cur) {
  if (!B.ok) return 0;
  const int nj = F->nj;
  const int tilt = F->SplineBlockTilt;
  const int k = B.k;
  const IntScratch &free = B.free;
  const Scratch &L = B.L;
  Scratch delta, theta(F->SplinePar, F->SplinePar + nj), cum;
  const int dim = static_cast<int>(free.size());
  const double tun = mapped && F->SplineBlockMappedTun != nullptr ? F->SplineBlockMappedTun[0]
                                                                  : F->SplineBlockTun[0];
  if (B.learned) {
    const Scratch zero(dim, 0.0);
    delta.assign(dim, 0.0);
    CholeskyProposal(delta.data(), zero.data(), BlockScale(F, dim, tun), L.data(), dim);
  } else {
    BlockStep(L, dim, BlockScale(F, dim, tun), delta);
  }
  for (int a = 0; a < dim; a++) theta[free[a]] += delta[a];
  double Jcur;
  if (tilt) {
    const double lam = TiltToMeanOne(theta.data(), F->SplineBasisexp, nj);
    if (std::isnan(lam)) return 0;
    for (int i = 0; i < nj; i++) theta[i] += lam * F->SplineBasisexp[i];
    Jcur = TiltDerivative(F);
  } else {
    double rest = 0.0;  // the others' part of the mean-one sum
    for (int i = 0; i < nj; i++)
      if (i != k) rest += std::exp(theta[i]) * F->SplineBasisexp[i];
    theta[k] = std::log(-rest / F->SplineBasisexp[k]);
    if (std::isnan(theta[k])) return 0;
    Jcur = F->SplineEPar[k];
  }
  if (mapped) return GridProposal(F, R, d, S, B, theta, Jcur, cur);
  const int quantile = F->SplineBlockQuantile && B.grid.n == 0;
  const int m = F->nx;
  Scratch p(quantile ? m : 0), ustar(quantile ? m : 0);
  for (int c = 0; c < static_cast<int>(p.size()); c++)
    p[c] = SplineFrailtyCdf(F, F->SplineEPar, F->SplineEParSum, F->X[c], cum, nullptr);
  if (!quantile && !cur->held) {
    cur->Lheld = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
    cur->held = true;
  }
  const double Lcur = quantile ? BlockPrior(F) : cur->Lheld;
  FrailtyCopy copy(F);
  copy.Take(F);
  UpdateSplinePar(F, theta.data(), -1);
  double Lstar;
  if (quantile) {
    Lstar = BlockPrior(F);
    for (int c = 0; c < m; c++) {
      ustar[c] = SplineFrailtyQuantile(F, p[c], F->X[c], cum);
      const double u = F->X[c];
      Lstar += d[c] * std::log(ustar[c] / u) - (ustar[c] - u) * S[c];
    }
  } else {
    Lstar = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
  }
  const double Jstar = tilt ? TiltDerivative(F) : F->SplineEPar[k];
  if (!AcceptTest(Lcur, Lstar, Jcur / Jstar)) {
    copy.Give(F);
    return 0;
  }
  cur->Changed();
  if (quantile) {
    for (int c = 0; c < m; c++) {
      UpdateCurveX(F, ustar[c], c);
      SpreadFrailty(R, c, F->X[c]);
    }
  } else {
    cur->Lheld = Lstar;
    cur->held = true;
  }
  return 1;
}

}  // namespace

int MH_SplineFrailtyBlock(Curve *hazard, Curve *F, Regression *R,
                          const double *d, const double *S) {
  (void)hazard;
  const BlockFactor B(F);
  BlockCurrent cur;
  return BlockProposal(F, R, d, S, B, B.grid.n > 0 && F->SplineBlockMapped > 0, &cur);
}

namespace {

// The log prior of the smoothing variance v with its coefficients' normal
// normaliser: -(D / 2) log v - (a + 1) log v - b / v, D the penalty's
// dimension; the penalty itself is in L_F.
double SmoothingVarianceLogPrior(const Curve *F, double v) {
  const double logv = std::log(v);
  return -(0.5 * SplinePriorDimension(F) + F->SplineHyper[0] + 1.0) * logv -
         F->SplineHyper[1] / v;
}

}  // namespace

// One proposal of the scale move: log r ~ N(0, SplineScaleSd), every
// coefficient but the fixed and the solved one times r, the solved one
// restoring mean one (not made when no positive weight does), the
// smoothing variance times r^2; then the acceptance uniform.  The ratio
// holds L_F, the variance's prior, the Jacobian r^(nj - 2) r^2 and the
// surface factor E_k / E'_k.  A funnel's neck and mouth: coefficients
// spread widely only with a large smoothing variance.
//
// With "spline.block.tilt" every coefficient is scaled and the tilt of the
// block restores mean one: in the hyperplane coordinates (nj - 2 of them)
// the map is again a scaling by r, so the Jacobian is the same and the
// surface factor is J / J'.
namespace {

// One scale proposal; *T is the current state's L_F (with the sum prior),
// read when *known and left as the new state's after an acceptance, so that
// a run of proposals makes it once and after each acceptance (the same
// doubles as making it a proposal).
int ScaleProposal(Curve *F, double *T, bool *known) {
  const int nj = F->nj;
  const int tilt = F->SplineBlockReps > 0 && F->SplineBlockTilt;
  const int k = tilt ? -1 : BlockSolved(F);
  if (k < 0 && !tilt) return 0;
  const double eps = Rf_rnorm(0.0, F->SplineScaleSd[0]);
  const double r = std::exp(eps);
  Scratch theta(F->SplinePar, F->SplinePar + nj);
  double Ek;
  if (tilt) {
    for (int i = 0; i < nj; i++) theta[i] *= r;
    const double lam = TiltToMeanOne(theta.data(), F->SplineBasisexp, nj);
    if (std::isnan(lam)) return 0;
    for (int i = 0; i < nj; i++) theta[i] += lam * F->SplineBasisexp[i];
    Ek = TiltDerivative(F);
  } else {
    double rest = 0.0;
    for (int i = 0; i < nj; i++) {
      if (i == k) continue;
      if (i != F->SplineFixedind) theta[i] *= r;
      rest += std::exp(theta[i]) * F->SplineBasisexp[i];
    }
    theta[k] = std::log(-rest / F->SplineBasisexp[k]);
    if (std::isnan(theta[k])) return 0;
    Ek = F->SplineEPar[k];
  }
  const double v = F->SplinePriorvar[0], vstar = v * r * r;
  if (!*known) *T = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
  *known = true;
  const double L = *T + SmoothingVarianceLogPrior(F, v);
  FrailtyCopy copy(F);
  copy.Take(F);
  F->SplinePriorvar[0] = vstar;
  UpdateSplinePar(F, theta.data(), -1);
  const double Tstar = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
  const double Lstar = Tstar + SmoothingVarianceLogPrior(F, vstar) + nj * eps;
  if (AcceptTest(L, Lstar, Ek / (tilt ? TiltDerivative(F) : F->SplineEPar[k]))) {
    *T = Tstar;
    return 1;
  }
  copy.Give(F);
  F->SplinePriorvar[0] = v;
  return 0;
}

}  // namespace

int MH_SplineFrailtyScale(Curve *F) {
  double T = 0.0;
  bool known = false;
  return ScaleProposal(F, &T, &known);
}

// Per coordinate j: uniform partner draws until k is admissible, one
// normal, and, unless the partner value is NaN, the acceptance uniform.  A
// coordinate without any admissible partner is skipped (nothing drawn, not
// accepted).  The candidate is a random walk centred on coordinate j itself,
// also below the soft bound, so that it is symmetric: the bound acts through
// the guard of the target only.  The partner k carries the mean-one
// constraint; the whole-vector update then shifts the coefficients so that
// SplineFixedind is 0.  SplineAccept = accepted coordinates / nj.
//
// The state lives on the surface {sum_i E_i bexp_i = 0} (E_fixed = 1) with
// the measure that the limit of a mean-one penalty of growing weight gives:
// in coordinates where k is solved, the target density is the posterior over
// E_k |bexp_k|, the derivative of the constraint along theta_k.  The walk in
// theta_j is symmetric in those coordinates, so the proposal ratio is
// E_k / E'_k, both read with the fixed coefficient at 0 (it is 1 when k is
// the fixed coefficient itself; when j is, reading the state with another
// coefficient fixed gives the same ratio).  With "sum.prior" the target is L_F less
// the log density of the frailties' sum.
namespace {

// The coordinate-wise pairs, SplineAccept their acceptance; returns L_F
// (with the sum prior) of the state they leave.
double CoordinateMoves(Curve *F) {
  const int nj = F->nj;
  const double *bexp = F->SplineBasisexp;
  Scratch theta(nj);
  FrailtyCopy copy(F);
  double L = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
  copy.Take(F);
  const int h = F->SplineOrd / 2;
  int count = 0;
  for (int j = 0; j < nj; j++) {
    if (!HasPartner(j, nj, h)) continue;
    const double *P = copy.par.data();
    const double *E = copy.epar.data();
    Dcopy(nj, P, 1, theta.data(), 1);
    int k;
    do {
      k = static_cast<int>(std::floor(Rf_runif(0.0, nj)));
    } while (k < h - 1 || k == j || k >= nj - h);
    const double c =
        F->SplinePar[j] + Rf_rnorm(0.0, F->SplineCandsd[j]) * F->SplineTun[0];
    theta[j] = c;
    theta[k] = PartnerFromSum(E, bexp, nj, j, c, k);
    if (std::isnan(theta[k])) continue;
    UpdateSplinePar(F, theta.data(), -1);
    const double Lstar = FrailtySumPriorTarget(F, SplineTargetFrailty(F));
    if (AcceptTest(L, Lstar, E[k] / F->SplineEPar[k])) {
      count++;
      L = Lstar;
      copy.Take(F);
    } else {
      copy.Give(F);
    }
  }
  F->SplineAccept[0] = static_cast<double>(count) / nj;
  return L;
}

}  // namespace

void MH_SplineFrailty(Curve *hazard, Curve *frailty, Regression *regression) {
  Curve *F = frailty;
  if (!F->hasSpline) return;
  // Its mapped proposals move the frailties, so frailelp: the regression
  // move's cumulative term no longer holds.
  regression->cumYcum = nullptr;
  // The current state's L_F passes from move to move (see BlockCurrent):
  // without the sum prior it is also the mapped proposals' target.
  BlockCurrent cur;
  cur.Lheld = CoordinateMoves(F);
  cur.held = true;
  if (!F->FrailtySumPrior) {
    cur.L = cur.Lheld;
    cur.target = true;
  }
  if (F->SplineBlockReps > 0) {
    Scratch d(regression->m), S(regression->m);
    if (F->SplineBlockQuantile) ClusterSums(hazard, regression, d.data(), S.data());
    const BlockFactor B(F);
    // With the grid, the first SplineBlockMapped proposals map the frailties.
    const int reps = F->SplineBlockReps;
    const int mapped = B.grid.n > 0 ? F->SplineBlockMapped : 0;
    int accepted[2] = {0, 0};  // held, mapped
    for (int rep = 0; rep < reps; rep++)
      accepted[rep < mapped] +=
          BlockProposal(F, regression, d.data(), S.data(), B, rep < mapped, &cur);
    if (F->SplineBlockMappedTun != nullptr) {
      F->SplineBlockMappedAccept[0] = mapped > 0 ? static_cast<double>(accepted[1]) / mapped : 0.0;
      F->SplineBlockAccept[0] =
          reps > mapped ? static_cast<double>(accepted[0]) / (reps - mapped) : 0.0;
    } else {
      F->SplineBlockAccept[0] = static_cast<double>(accepted[0] + accepted[1]) / reps;
    }
  }
  if (F->SplineScaleSd != nullptr) {
    int accepted = 0;
    for (int rep = 0; rep < F->SplineScaleReps; rep++)
      accepted += ScaleProposal(F, &cur.Lheld, &cur.held);
    F->SplineScaleAccept[0] = static_cast<double>(accepted) / F->SplineScaleReps;
  }
}
