// The spline component of a curve at its points.
//
// Hazard curve: s(x) = sum_j exp(theta_j) B_j(x) in SplineY and its integral
// from the lower end of the range in SplineYcum.  Frailty curve: the density
// f(u) = sum_j w_j B_j(u) / I_j with w_j = exp(theta_j) / SplineEParSum in
// SplineY.  theta = SplinePar and SplineEPar = exp(theta), nj entries each.
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"
#include "spline/spline.h"

namespace {

// (sum_j m2_j SplineEPar[j]) / SplineEParSum - 1, m2_j the second moment of
// the normalised basis function j.  The moves keep the mean of the frailty
// density at 1, so this is its variance.
// The moments depend on the knots alone and are kept in SplineMom2 with the
// knots they were computed for (every coefficient move asks for them); a
// curve without that room computes them at each call.
double SecondMomentMinusOne(Curve *curve) {
  const int nj = curve->nj;
  const int len = 2 * curve->SplineOrd + curve->SplineNknots;
  const double *t = curve->SplineKnots;
  Scratch own(curve->SplineMom2 == nullptr ? nj : 0);
  double *m2 = curve->SplineMom2 == nullptr ? own.data() : curve->SplineMom2;
  bool same = curve->SplineMom2 != nullptr && curve->SplineMom2Len == len;
  for (int i = 0; same && i < len; i++) same = curve->SplineMom2Knots[i] == t[i];
  if (!same) {
    FrailtyBasisMoments(curve, m2, 2);
    for (int k = 0; k < nj; k++) m2[k] = 1.0 - m2[k];
    if (curve->SplineMom2 != nullptr) {
      for (int i = 0; i < len; i++) curve->SplineMom2Knots[i] = t[i];
      curve->SplineMom2Len = len;
    }
  }
  return Ddot(nj, m2, 1, curve->SplineEPar, 1) / curve->SplineEParSum - 1.0;
}

void InstallSplineVector(Curve *curve, const double *newpar) {
  const int nj = curve->nj;
  for (int k = 0; k < nj; k++) curve->SplinePar[k] = newpar[k];
  if (!curve->isHazard) {
    // Only the ratios of the weights matter for the density; the shift is
    // read once, so every coordinate moves by the same amount even when
    // newpar is SplinePar itself.
    const double shift = newpar[curve->SplineFixedind];
    for (int k = 0; k < nj; k++) curve->SplinePar[k] -= shift;
  }
  for (int k = 0; k < nj; k++) curve->SplineEPar[k] = std::exp(curve->SplinePar[k]);
  if (!curve->isHazard) {
    double sum = 0.0;
    for (int k = 0; k < nj; k++) sum += curve->SplineEPar[k];
    curve->SplineEParSum = sum;
    curve->SplineFvar = SecondMomentMinusOne(curve);
  }
  EvalSpline(curve, -1);
}

// Coordinate j only: one column of each stored basis added to the stored
// values, O(nx).  Meant for the hazard curve; on the frailty curve it leaves
// SplineY unnormalised and SplineFvar stale.
void InstallSplineCoordinate(Curve *curve, const double *newpar, int j) {
  if (!curve->isHazard) HostPrintf("Bad call to UpdateSplinePar\n");
  const int nx = curve->nx;
  const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(j) * nx;
  const double e = std::exp(newpar[j]);
  const double delta = e - curve->SplineEPar[j];
  curve->SplinePar[j] = newpar[j];
  curve->SplineEPar[j] = e;
  if (!curve->isHazard) curve->SplineEParSum = curve->SplineEParSum + delta;
  Daxpy(nx, delta, curve->SplineBasis + col, 1, curve->SplineY, 1);
  if (curve->isHazard)
    Daxpy(nx, delta, curve->SplineBasiscum + col, 1, curve->SplineYcum, 1);
  ReweightCurve(curve, -1);
}

// The same from the packed bases: row i's value the sum of its ord packed
// terms, its cumulative value the prefix sum of the wholly integrated
// columns below SplineLow[i] plus its ord packed terms.  prefix: nj + 1
// entries, prefix[k] = sum_{l < k} SplineEPar[l] SplineBasisint[l].  A
// spline alone is also written into the curve's Y and Ycum on the way, the
// values ReweightCurve would copy there (one pass over the rows fewer);
// returns whether it was.  (With a parametric component the values are
// stored twice at the same place.)
bool EvalPackedSplineRows(Curve *curve, const double *prefix) {
  const int ord = curve->SplineOrd;
  const double *P = curve->SplinePacked, *e = curve->SplineEPar;
  const int *low = curve->SplineLow;
  double *y = curve->SplineY, *ycum = curve->SplineYcum;
  const bool alone = !curve->hasPar;
  double *to = alone ? curve->Y : y, *tocum = alone ? curve->Ycum : ycum;
  const double *Pc = P + static_cast<std::ptrdiff_t>(curve->nx) * ord;
  // A spline alone under "fast.sums" has its own vectors as Y and Ycum for
  // the call: one store a value then.
  const bool twice = to != y || tocum != ycum;
  // Order O > 0 known when compiled (the cubic's 4: the same sums
  // unrolled), 0 any order.
  auto rows = [=](auto order, int b, int end) {
    constexpr int O = decltype(order)::value;
    const int o = O > 0 ? O : ord;
    for (int i = b; i < end; i++) {
      const double *row = P + static_cast<std::ptrdiff_t>(i) * o;
      const double *cum = Pc + static_cast<std::ptrdiff_t>(i) * o;
      const int l = low[i];
      const double *ei = e + l;
      double s = 0.0, sc = prefix[l];
      for (int q = 0; q < o; q++) {
        s += row[q] * ei[q];
        sc += cum[q] * ei[q];
      }
      y[i] = s;
      ycum[i] = sc;
      if (twice) {
        to[i] = s;
        tocum[i] = sc;
      }
    }
  };
  RowPass(curve->Rows, curve->nx, [=](int b, int end) {
    if (ord == 4) {
      rows(std::integral_constant<int, 4>(), b, end);
    } else {
      rows(std::integral_constant<int, 0>(), b, end);
    }
  });
  return alone;
}

// The hazard's SplineY and SplineYcum at every point under "fast.sums", in
// the chunks of its row plan: from the packed bases when every row fits
// them, otherwise each point's value a sum over the coefficients in their
// order, formed a basis column at a time over the chunk's rows.  Returns
// whether Y and Ycum were written too (EvalPackedSplineRows).
bool EvalHazardSplineRows(Curve *curve) {
  const int nx = curve->nx, nj = curve->nj;
  if (curve->SplinePackedValid) {
    Scratch prefix(nj + 1);
    prefix[0] = 0.0;
    for (int k = 0; k < nj; k++)
      prefix[k + 1] = prefix[k] + curve->SplineEPar[k] * curve->SplineBasisint[k];
    return EvalPackedSplineRows(curve, prefix.data());
  }
  const double *B = curve->SplineBasis, *C = curve->SplineBasiscum;
  const double *e = curve->SplineEPar;
  double *y = curve->SplineY, *ycum = curve->SplineYcum;
  RowPass(curve->Rows, nx, [=](int b, int end) {
    for (int i = b; i < end; i++) y[i] = ycum[i] = 0.0;
    for (int k = 0; k < nj; k++) {
      const double *bk = B + static_cast<std::ptrdiff_t>(k) * nx;
      const double *ck = C + static_cast<std::ptrdiff_t>(k) * nx;
      const double ek = e[k];
      for (int i = b; i < end; i++) {
        y[i] += bk[i] * ek;
        ycum[i] += ck[i] * ek;
      }
    }
  });
  return false;
}

}  // namespace

void EvalSpline(Curve *curve, int i) {
  if (!curve->hasSpline) return;
  const int nx = curve->nx;
  const int nj = curve->nj;
  if (i >= 0) {
    curve->SplineY[i] = Ddot(nj, curve->SplineBasis + i, nx, curve->SplineEPar, 1);
    if (curve->isHazard)
      curve->SplineYcum[i] =
          Ddot(nj, curve->SplineBasiscum + i, nx, curve->SplineEPar, 1);
    else
      curve->SplineY[i] = curve->SplineY[i] / curve->SplineEParSum;
    ReweightCurve(curve, i);
    return;
  }
  if (curve->Rows != nullptr) {
    if (!EvalHazardSplineRows(curve)) ReweightCurve(curve, -1);
    return;
  }
  const double alpha = curve->isHazard ? 1.0 : 1.0 / curve->SplineEParSum;
  Dgemv('N', nx, nj, alpha, curve->SplineBasis, nx, curve->SplineEPar, 1, 0.0,
        curve->SplineY, 1);
  if (curve->isHazard)
    Dgemv('N', nx, nj, 1.0, curve->SplineBasiscum, nx, curve->SplineEPar, 1,
          0.0, curve->SplineYcum, 1);
  ReweightCurve(curve, -1);
}

double EvalSplineAtOnePoint(Curve *curve, double x) {
  return EvalSplineRowAtOnePoint(curve, x, nullptr);
}

double EvalSplineRowAtOnePoint(Curve *curve, double x, double *row) {
  if (!curve->hasSpline) return 0.0;
  const int nj = curve->nj;
  const int ord = curve->SplineOrd;
  Scratch b(nj);
  const int logscale = !curve->isHazard && curve->SplineLogScale;
  if (logscale && !(x > 0)) {
    if (row != nullptr) std::fill(row, row + nj, 0.0);
    return 0.0;
  }
  const double v = logscale ? std::log(x) : x;
  SplineBasisRow(v, ord, curve->SplineKnots, nj, b.data());
  if (row != nullptr) Dcopy(nj, b.data(), 1, row, 1);
  if (!curve->isHazard)
    for (int j = 0; j < nj; j++)
      b[j] = b[j] / (curve->SplineBasisint[j] * curve->SplineEParSum);
  const double s = Ddot(nj, b.data(), 1, curve->SplineEPar, 1);
  // The density of u = exp(v): g(v) / u.
  return logscale ? s / x : s;
}

// j < 0: the whole vector newpar[0 .. nj - 1]; j >= 0: coordinate j only.
void UpdateSplinePar(Curve *curve, double *newpar, int j) {
  if (!curve->hasSpline) return;
  if (j < 0)
    InstallSplineVector(curve, newpar);
  else
    InstallSplineCoordinate(curve, newpar, j);
}

double FrailtySplineVar(Curve *curve) {
  if (!curve->hasSpline) return 0.0;
  return SecondMomentMinusOne(curve);
}
