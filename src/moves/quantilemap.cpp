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
#include "moves/moves.h"

#include <algorithm>

#include "curve/curve.h"
#include "host/services.h"
#include "spline/spline.h"

namespace {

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
  const int len = 2 * ord + F->SplineNknots;
  for (int i = 0; i < len; i++) F->SplineGridKnots[i] = t[i];
  F->SplineGridLen = len;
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

double GridMap(const FrailtyGrid *grid, const GridCurve *from, const GridCurve *to,
               double u, double *logJ) {
  const int n = grid->n;
  const double *x = grid->x;
  auto find = [n](const double *v, double at) {
    const int i = static_cast<int>(std::upper_bound(v, v + n, at) - v) - 1;
    return i < 0 ? 0 : i > n - 2 ? n - 2 : i;
  };
  const int i = find(x, u);
  const double p = from->G[i] + (u - x[i]) * from->slope[i];
  // The span of p under G_to by a walk from u's span, where it mostly is
  // or next to it (the proposed CDF is near the current one): the same
  // span as the bisection, G_to increasing strictly and p finite.
  const double *G = to->G.data();
  int k = i;
  while (k < n - 2 && G[k + 1] <= p) k++;
  while (k > 0 && G[k] > p) k--;
  *logJ = from->logslope[i] - to->logslope[k];
  const double ustar = x[k] + (p - to->G[k]) / to->slope[k];
  return std::min(std::max(ustar, x[k]), x[k + 1]);
}
