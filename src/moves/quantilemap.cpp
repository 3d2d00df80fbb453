// The grid quantile map of the frailty spline's block ("spline.block.grid"):
// the frailties follow a proposed density by keeping their quantiles under
// the piecewise-linear interpolant of the density's CDF on a fixed grid.
//
// The grid x_0 < ... < x_{n-1} holds G equally spaced points in every knot
// span of positive width and the range's upper end (on the spline's
// abscissa); it depends on the knots alone.  For weights E the interpolant G_E is linear between its values
// at the grid points, G_E(x_g) = sum_j E_j A_gj / sum_j E_j with A_gj =
// C_j(x_g) / I_j (C_j the cumulative integral of basis function j), 0 at
// the lower end and 1 at the upper.  The map from the current weights E to
// the proposed E* is T = G_E*^-1 o G_E: piecewise linear, onto the range,
// and its inverse is the map from E* to E, so that a block step and its
// reverse (the step negated) pair the same two states.  Its Jacobian at u
// is g_i / g*_k, the slopes of G_E on the span of u and of G_E* on the
// span of T(u).  Where the density is linear in x_g's span the map keeps
// the quantile exactly; with 4 points a span the frailties' part of the
// target (density and Jacobian) nearly cancels, as under the exact
// quantile map, at the cost of n (ord + 1) products a proposal for G_E*
// instead of a quantile's root a frailty.
//
// A mixture w s + (1 - w) p (p gamma or lognormal) has frailties on all of
// u > 0: its grid starts at 0 when the spline's range does not, its G is
// the mixture of the spline's interpolant and p's CDF at the grid points
// (with a uniform share of 1e-6 that keeps every span rising), and above
// the grid's end top it has the tail 1 - Q exp(-r (u - top)), Q the
// mixture's mass above top and r p's hazard there.  Any G that is
// continuous and strictly increasing from 0 to 1 and depends on the state
// alone gives an exact move with the Jacobian g(u) / g*(T(u)), so p's CDF
// inside the grid is taken by Simpson's rule and need not be R's to the
// last digit; the map keeps the quantiles wherever G is close to the CDF.
// The same map serves the block (new coefficients), the weight (new w)
// and the parametric part's parameter (new p).
#include "moves/moves.h"

#include <algorithm>

#include "curve/curve.h"
#include "host/services.h"
#include "spline/spline.h"

namespace {

// The share of the uniform law on [0, top] in a mixture's interpolated CDF:
// it keeps the CDF strictly increasing on every span, also where both parts
// have next to no mass (a narrow gamma part above a spline that ends low),
// at a change of the map too small to matter.
const double kGridFloor = 1e-6;

// The grid of the curve's knots into its kept arrays: equally spaced on
// the spline's abscissa (log u under "spline.logscale", where the CDF of u
// at u is that of log u at log u), kept as frailties.
void MakeFrailtyGrid(Curve *F) {
  const int nj = F->nj, ord = F->SplineOrd, perSpan = F->SplineBlockGrid;
  const double *t = F->SplineKnots;
  double *x = F->SplineGridX;
  int n = 0;
  for (int k = ord - 1; k < nj; k++) {
    const double lo = t[k], hi = t[k + 1];
    if (!(hi > lo)) continue;
    for (int s = 0; s < perSpan; s++) x[n++] = lo + (hi - lo) * s / perSpan;
  }
  x[n++] = t[nj];
  F->SplineGridN = n;
  Scratch cum(nj);
  // Row g: 1 for the functions whose support lies below x_g, C_j(x_g) / I_j
  // for the ord whose support holds it, 0 above (the last row: all 1).
  for (int g = 0; g < n; g++) {
    double *row = F->SplineGridA + static_cast<size_t>(g) * nj;
    const double u = x[g];
    for (int j = 0; j < nj; j++) row[j] = g == n - 1 ? 1.0 : 0.0;
    if (g == n - 1) continue;
    int i = ord - 1;  // t[i] <= u < t[i + 1]
    while (i < nj - 1 && u >= t[i + 1]) i++;
    const int jfrom = i - ord + 1 > 0 ? i - ord + 1 : 0;
    cevalCinte2(cum.data(), &u, 1, t, nj, ord, F->SplineBasisint, 0, jfrom, i + 1);
    for (int j = 0; j < jfrom; j++) row[j] = 1.0;
    for (int j = jfrom; j <= i; j++) row[j] = cum[j] / F->SplineBasisint[j];
  }
  for (int g = 0; g < n; g++) x[g] = FrailtyAtAbscissa(F, x[g]);
  // A mixture's frailties range over u > 0: below a spline range that
  // starts above 0 the grid starts at 0 (a row of zeros, G = 0 there).
  if (F->hasPar && x[0] > 0) {
    for (int g = n; g > 0; g--) {
      x[g] = x[g - 1];
      for (int j = 0; j < nj; j++)
        F->SplineGridA[static_cast<size_t>(g) * nj + j] =
            F->SplineGridA[static_cast<size_t>(g - 1) * nj + j];
    }
    x[0] = 0.0;
    for (int j = 0; j < nj; j++) F->SplineGridA[j] = 0.0;
    F->SplineGridN = ++n;
  }
  const int len = 2 * ord + F->SplineNknots;
  for (int i = 0; i < len; i++) F->SplineGridKnots[i] = t[i];
  F->SplineGridLen = len;
  F->SplineGridParFor = NAN;
}

}  // namespace

FrailtyGrid CurveFrailtyGrid(Curve *F) {
  const int len = 2 * F->SplineOrd + F->SplineNknots;
  bool same = F->SplineGridLen == len;
  for (int i = 0; same && i < len; i++) same = F->SplineGridKnots[i] == F->SplineKnots[i];
  if (!same) MakeFrailtyGrid(F);
  FrailtyGrid grid;
  grid.n = F->SplineGridN;
  grid.nj = F->nj;
  grid.x = F->SplineGridX;
  grid.A = F->SplineGridA;
  return grid;
}

int GridCdf(const FrailtyGrid *grid, const double *E, double Esum, GridCurve *c) {
  const int n = grid->n, nj = grid->nj;
  c->G.assign(n, 0.0);
  c->slope.assign(n - 1, 0.0);
  c->logslope.assign(n - 1, 0.0);
  double *G = c->G.data();
  G[n - 1] = 1.0;
  for (int g = 1; g < n - 1; g++) {
    const double *row = grid->A + static_cast<size_t>(g) * nj;
    double s = 0.0;
    for (int j = 0; j < nj; j++) s += E[j] * row[j];
    G[g] = s / Esum;
  }
  for (int g = 0; g + 1 < n; g++) {
    if (!(G[g + 1] > G[g])) return 0;
    c->slope[g] = (G[g + 1] - G[g]) / (grid->x[g + 1] - grid->x[g]);
    c->logslope[g] = std::log(c->slope[g]);
  }
  return 1;
}

void MakeParamGridPart(const FrailtyGrid *grid, Curve *F, ParamGridPart *part) {
  const int n = grid->n;
  const double *x = grid->x, top = x[n - 1], p0 = F->ParamPar[0];
  double *P = F->SplineGridP;
  part->P = P;
  // The same doubles as made again: a pure function of the grid and p0.
  if (F->SplineGridParFor == p0) {
    part->logPbar = F->SplineGridLogPbar;
    part->loghaz = F->SplineGridLogHaz;
    return;
  }
  // R's CDF at the first positive point and at the upper end; between them
  // Simpson's rule on each span, from the log kernel, scaled to those two
  // values: increasing, exact at the ends, close inside, and for a gamma
  // part with its density unbounded at 0 no kernel at 0.  (R's gamma CDF
  // at each point made the mapped moves cost more than they gained.)
  int g0 = 0;
  while (g0 < n - 1 && !(x[g0] > 0)) P[g0++] = 0.0;
  double lower, ptop;
  if (F->ParamDist == 4) {
    const double shape = std::exp(-p0), scale = 1.0 / shape;
    lower = HostPgamma(x[g0], shape, scale, 1, 0);
    ptop = HostPgamma(top, shape, scale, 1, 0);
    part->logPbar = HostPgamma(top, shape, scale, 0, 1);
    part->loghaz = Rf_dgamma(top, shape, scale, 1) - part->logPbar;
  } else {
    const double v = std::exp(p0), mu = -0.5 * v, sd = std::sqrt(v);
    lower = Rf_plnorm(x[g0], mu, sd, 1, 0);
    ptop = Rf_plnorm(top, mu, sd, 1, 0);
    part->logPbar = Rf_plnorm(top, mu, sd, 0, 1);
    part->loghaz = Rf_dlnorm(top, mu, sd, 1) - part->logPbar;
  }
  const FrailtyKernel k = MakeFrailtyKernel(F);
  auto f = [&](double u) { return std::exp(k.logconst + FrailtyLogKernel(&k, u)); };
  double fl = f(x[g0]), cum = 0.0;
  P[g0] = 0.0;
  for (int g = g0 + 1; g < n; g++) {
    const double fr = f(x[g]);
    cum += (x[g] - x[g - 1]) * (fl + 4.0 * f(0.5 * (x[g - 1] + x[g])) + fr) / 6.0;
    P[g] = cum;
    fl = fr;
  }
  for (int g = g0; g < n; g++) P[g] = lower + (ptop - lower) * (P[g] / cum);
  F->SplineGridParFor = p0;
  F->SplineGridLogPbar = part->logPbar;
  F->SplineGridLogHaz = part->loghaz;
}

int MixtureGridCdf(const FrailtyGrid *grid, const double *E, double Esum, double w,
                   const ParamGridPart *part, GridCurve *c) {
  const int n = grid->n, nj = grid->nj;
  const double *x = grid->x, top = x[n - 1];
  c->G.assign(n, 0.0);
  c->slope.assign(n - 1, 0.0);
  c->logslope.assign(n - 1, 0.0);
  double *G = c->G.data();
  for (int g = 0; g < n; g++) {
    const double *row = grid->A + static_cast<size_t>(g) * nj;
    double s = 0.0;
    for (int j = 0; j < nj; j++) s += E[j] * row[j];
    G[g] = (1.0 - kGridFloor) * (w * (s / Esum) + (1.0 - w) * part->P[g]) +
           kGridFloor * (x[g] / top);
  }
  for (int g = 0; g + 1 < n; g++) {
    if (!(G[g + 1] > G[g])) return 0;
    c->slope[g] = (G[g + 1] - G[g]) / (x[g + 1] - x[g]);
    c->logslope[g] = std::log(c->slope[g]);
  }
  c->logQ = std::log1p(-kGridFloor) + std::log1p(-w) + part->logPbar;
  c->lograte = part->loghaz;
  c->tail = c->logQ > -INFINITY && std::isfinite(c->lograte);
  return 1;
}

int GridSpan(const double *v, int n, double at, int from) {
  if (from < 0) {
    const int i = static_cast<int>(std::upper_bound(v, v + n, at) - v) - 1;
    return i < 0 ? 0 : i > n - 2 ? n - 2 : i;
  }
  int k = from > n - 2 ? n - 2 : from;
  while (k < n - 2 && !(at < v[k + 1])) k++;
  while (k > 0 && at < v[k]) k--;
  return k;
}

double GridMap(const FrailtyGrid *grid, const GridCurve *from, const GridCurve *to,
               double u, double *logJ) {
  const int n = grid->n;
  const double *x = grid->x, top = x[n - 1];
  // A mixture's frailty above the grid: its upper tail mass, on the log
  // scale (near 1 the lower one would have lost it).
  if (u > top) {
    if (!from->tail) return NAN;
    const double logq = from->logQ - std::exp(from->lograte) * (u - top);
    const double logg = from->lograte + logq;
    if (to->tail && logq < to->logQ) {
      *logJ = logg - (to->lograte + logq);
      return top + (to->logQ - logq) / std::exp(to->lograte);
    }
    const double p = -std::expm1(logq);
    const int k = GridSpan(to->G.data(), n, p, n - 2);
    *logJ = logg - to->logslope[k];
    const double ustar = x[k] + (p - to->G[k]) / to->slope[k];
    return std::min(std::max(ustar, x[k]), x[k + 1]);
  }
  const int i = GridSpan(x, n, u, -1);
  const double p = from->G[i] + (u - x[i]) * from->slope[i];
  if (to->tail && p > to->G[n - 1]) {
    const double logq = std::log1p(-p);
    *logJ = from->logslope[i] - (to->lograte + logq);
    return std::max(top, top + (to->logQ - logq) / std::exp(to->lograte));
  }
  const int k = GridSpan(to->G.data(), n, p, i);
  *logJ = from->logslope[i] - to->logslope[k];
  const double ustar = x[k] + (p - to->G[k]) / to->slope[k];
  return std::min(std::max(ustar, x[k]), x[k + 1]);
}

bool MappedFrailties::Move(Curve *F, const FrailtyGrid *grid, const GridCurve *from,
                           const GridCurve *to, const double *d, const double *S,
                           double *L) {
  const int m = F->nx;
  const bool mixture = F->hasPar != 0;
  u.assign(m, 0.0);
  param.assign(mixture ? m : 0, 0.0);
  // The moved frailties' density: from each basis row, kept for its
  // installation, or under "spline.deboor" from the candidate's
  // coefficients (the rows then evaluated for an accepted move).
  const size_t nj = F->SplineDeBoor ? 0 : static_cast<size_t>(F->nj);
  rows.assign(nj * m, 0.0);
  Scratch coef(F->SplineDeBoor ? F->nj : 0);
  if (F->SplineDeBoor) FrailtySplineDensityCoefficients(F, coef.data());
  const ParamConstants pk = MakeParamConstants(F);
  const FrailtyLimits limits(F);
  double Lstar = *L;
  for (int c = 0; c < m; c++) {
    const double x = F->X[c];
    double logJ, p = 0.0;
    const double v = GridMap(grid, from, to, x, &logJ);
    u[c] = v;
    if (limits.Outside(v)) return false;
    const double f = nj ? EvalCurvePartsWith(F, &pk, v, &p, rows.data() + nj * c)
                        : EvalCurvePartsDeBoor(F, &pk, coef.data(), v, &p);
    if (mixture) param[c] = p;
    Lstar += std::log(f) + logJ - (v - x) * S[c];
    if (d[c] != 0.0) Lstar += d[c] * std::log(v / x);
  }
  *L = Lstar;
  return true;
}

void MappedFrailties::Install(Curve *F, Regression *R) const {
  const size_t nj = rows.empty() ? 0 : static_cast<size_t>(F->nj);
  for (int c = 0; c < F->nx; c++) {
    InstallCurveXRow(F, u[c], c, param.empty() ? 0.0 : param[c],
                     nj ? rows.data() + nj * c : nullptr);
    SpreadFrailty(R, c, F->X[c]);
  }
}
