// Coordinate-wise random-walk update of the hazard spline coefficients.
#include "moves/moves.h"

#include <cstddef>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

// The arrays of the hazard curve that a single-coordinate update changes,
// apart from SplinePar: nj exp-coefficients and four nx vectors.
struct HazardCopy {
  Scratch epar, y, ycum, splineY, splineYcum;
  HazardCopy(const Curve *h)
      : epar(h->nj), y(h->nx), ycum(h->nx), splineY(h->nx), splineYcum(h->nx) {}
  void Take(const Curve *h) {
    Dcopy(h->nj, h->SplineEPar, 1, epar.data(), 1);
    Dcopy(h->nx, h->Y, 1, y.data(), 1);
    Dcopy(h->nx, h->Ycum, 1, ycum.data(), 1);
    Dcopy(h->nx, h->SplineY, 1, splineY.data(), 1);
    Dcopy(h->nx, h->SplineYcum, 1, splineYcum.data(), 1);
  }
  void Give(Curve *h) const {
    Dcopy(h->nj, epar.data(), 1, h->SplineEPar, 1);
    Dcopy(h->nx, y.data(), 1, h->Y, 1);
    Dcopy(h->nx, ycum.data(), 1, h->Ycum, 1);
    Dcopy(h->nx, splineY.data(), 1, h->SplineY, 1);
    Dcopy(h->nx, splineYcum.data(), 1, h->SplineYcum, 1);
  }
};

// The nj candidates, each centred on its coordinate's current value.
void DrawSplineCandidates(const Curve *H, double *cand) {
  for (int i = 0; i < H->nj; i++) {
    cand[i] = Rf_rnorm(0.0, H->SplineCandsd[i]) * H->SplineTun[0] +
              H->SplinePar[i];
  }
}

// W (nj) = SplineBasiscum' frailelp, in the chunks of the row plan.  From
// the packed bases (SplinePackedValid) column k's total is SplineBasisint[k]
// times the frailelp of the rows whose low column lies above k, plus the
// packed terms in column k: per chunk, the packed terms by column (nj
// entries) and frailelp by low column (nj + 1 entries).
void CumulativeTotals(const Curve *H, const Regression *R, double *W) {
  const int nj = H->nj, nx = H->nx, ord = H->SplineOrd;
  const double *fe = R->frailelp;
  if (!H->SplinePackedValid) {
    const double *C = H->SplineBasiscum;
    RowSums(R->rows, nx, nj, [=](int b, int e, double *acc) {
      for (int k = 0; k < nj; k++) {
        const double *col = C + static_cast<std::ptrdiff_t>(k) * nx;
        double s = 0.0;
        for (int j = b; j < e; j++) s += col[j] * fe[j];
        acc[k] = s;
      }
    }, W);
    return;
  }
  const double *P = H->SplinePacked;
  const int *low = H->SplineLow;
  Scratch sums(2 * nj + 1);
  RowSums(R->rows, nx, 2 * nj + 1, [=](int b, int e, double *acc) {
    for (int k = 0; k < 2 * nj + 1; k++) acc[k] = 0.0;
    double *byLow = acc + nj;
    for (int j = b; j < e; j++) {
      const double *row = P + static_cast<std::ptrdiff_t>(j) * 2 * ord + ord;
      double *at = acc + low[j];
      for (int q = 0; q < ord; q++) at[q] += row[q] * fe[j];
      byLow[low[j]] += fe[j];
    }
  }, sums.data());
  double above = 0.0;  // frailelp of the rows whose low column exceeds k
  for (int k = nj - 1; k >= 0; k--) {
    above += sums[nj + k + 1];
    W[k] = sums[k] + H->SplineBasisint[k] * above;
  }
}

// MH_SplineHazard under "fast.sums", with the same draws and decisions up
// to rounding.  frailelp does not change in this move, so the cumulative
// term sum_j frailelp_j SplineYcum_j is sum_k SplineEPar_k W_k with the nj
// totals W = SplineBasiscum' frailelp; the spline's values are followed at
// the events only (ne of them, y), a coordinate's step adding its basis
// column there.  A proposal costs O(ne + nj^2) (the penalty) instead of
// O(n); the stored values are evaluated once at the end, when a coordinate
// moved.
void SplineHazardByTotals(Curve *H, Regression *R, const double *cand) {
  const int nj = H->nj, nx = H->nx, ne = R->nevents;
  const RowPlan *plan = R->rows;
  const int *ev = R->events;
  Scratch W(nj), y(ne), ystar(ne);
  CumulativeTotals(H, R, W.data());
  for (int k = 0; k < ne; k++) y[k] = H->SplineY[ev[k]];
  // The event log-sum in chunks of the events, as EventLogSum forms it.
  auto logsum = [=](const double *yev) {
    return RowSum(plan, ne, [=](int b, int e) { return ChunkedLogSum(e - b, yev + b, nullptr); });
  };
  auto target = [&](const double *yev) {
    return logsum(yev) - Ddot(nj, H->SplineEPar, 1, W.data(), 1) -
           SmoothnessPenalty(H) * H->SplinePenaltyfactor[0] +
           SplineGuard(H->SplinePar, nj, H->SplineMin[0]);
  };
  double L = target(y.data());
  int count = 0;
  for (int j = 0; j < nj; j++) {
    const double par = H->SplinePar[j], epar = H->SplineEPar[j];
    const double e = std::exp(cand[j]), delta = e - epar;
    const double *col = H->SplineBasis + static_cast<std::ptrdiff_t>(j) * nx;
    const double *yk = y.data();
    double *ys = ystar.data();
    RowPass(plan, ne, [=](int b, int e) {
      for (int k = b; k < e; k++) ys[k] = yk[k] + delta * col[ev[k]];
    });
    H->SplinePar[j] = cand[j];
    H->SplineEPar[j] = e;
    const double Lstar = target(ystar.data());
    if (AcceptTest(L, Lstar, 1.0)) {
      count++;
      L = Lstar;
      y.swap(ystar);
    } else {
      H->SplinePar[j] = par;
      H->SplineEPar[j] = epar;
    }
  }
  if (count > 0) EvalSpline(H, -1);
  H->SplineAccept[0] = static_cast<double>(count) / nj;
}

}  // namespace

// All nj candidates are drawn first, each centred on its coordinate's value
// at entry; then one acceptance uniform per coordinate, in index order.
// Each coordinate is installed through the single-coordinate path of
// UpdateSplinePar (one basis column added to the stored values).
void MH_SplineHazard(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)frailty;
  Curve *H = hazard;
  if (!H->hasSpline) return;
  const int nj = H->nj;
  if (regression->fastSums && !(H->MixedTarget && H->hasPar)) {
    Scratch cand(nj);
    DrawSplineCandidates(H, cand.data());
    SplineHazardByTotals(H, regression, cand.data());
    return;
  }
  Scratch entry(H->SplinePar, H->SplinePar + nj);
  Scratch theta(entry), cand(nj);
  HazardCopy copy(H);
  double L = SplineTargetHazard(H, regression);
  copy.Take(H);
  DrawSplineCandidates(H, cand.data());
  int count = 0;
  for (int j = 0; j < nj; j++) {
    theta[j] = cand[j];
    UpdateSplinePar(H, theta.data(), j);
    const double Lstar = SplineTargetHazard(H, regression);
    if (AcceptTest(L, Lstar, 1.0)) {
      count++;
      L = Lstar;
      copy.Take(H);
    } else {
      theta[j] = entry[j];
      Dcopy(nj, theta.data(), 1, H->SplinePar, 1);
      copy.Give(H);
    }
  }
  H->SplineAccept[0] = static_cast<double>(count) / nj;
}
