// Coordinate-wise random-walk update of the hazard spline coefficients.
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"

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
  Scratch entry(H->SplinePar, H->SplinePar + nj);
  Scratch theta(entry), cand(nj);
  HazardCopy copy(H);
  double L = SplineTargetHazard(H, regression);
  copy.Take(H);
  for (int i = 0; i < nj; i++) {
    cand[i] = Rf_rnorm(0.0, H->SplineCandsd[i]) * H->SplineTun[0] +
              H->SplinePar[i];
  }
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
