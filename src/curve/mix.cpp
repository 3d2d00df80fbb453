// The curve Y (and on the hazard curve Ycum) from its stored components:
// the spline component, the parametric one, or w * spline + (1 - w) *
// parametric with w = Weight[0].
#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"

namespace {

void MixVector(int nx, double w, const double *s, const double *p, double *y) {
  const double zero = 0.0;
  Dcopy(nx, &zero, 0, y, 1);
  Daxpy(nx, w, s, 1, y, 1);
  Daxpy(nx, 1.0 - w, p, 1, y, 1);
}

// A single component into the curve: point i, or every point when i < 0.
// Every routine that changes a component re-mixes the points it changed, so
// the other points already hold their component's values and copying point
// i alone leaves the doubles of a whole-vector copy, in O(1) instead of
// O(nx) (the frailty move re-mixes one point per accepted frailty).
void CopyComponent(int nx, int i, const double *from, double *to) {
  if (from == to) return;
  if (i < 0) {
    Dcopy(nx, from, 1, to, 1);
  } else {
    to[i] = from[i];
  }
}

// Every point of a hazard under "fast.sums", in the chunks of its row plan:
// w s + (1 - w) p, or the one component copied.
void ReweightRows(Curve *curve) {
  const RowPlan *plan = curve->Rows;
  const int nx = curve->nx;
  if (!curve->hasSpline != !curve->hasPar) {
    const bool spline = curve->hasSpline != 0;
    RowCopy(plan, nx, spline ? curve->SplineY : curve->ParamY, curve->Y);
    RowCopy(plan, nx, spline ? curve->SplineYcum : curve->ParamYcum, curve->Ycum);
    return;
  }
  if (!curve->hasSpline) return;
  const double w = curve->Weight[0];
  const double *s = curve->SplineY, *p = curve->ParamY;
  const double *sc = curve->SplineYcum, *pc = curve->ParamYcum;
  double *y = curve->Y, *ycum = curve->Ycum;
  RowPass(plan, nx, [=](int b, int e) {
    for (int j = b; j < e; j++) {
      y[j] = w * s[j] + (1.0 - w) * p[j];
      ycum[j] = w * sc[j] + (1.0 - w) * pc[j];
    }
  });
}

}  // namespace

// i >= 0: point i; i < 0: every point.  A curve with neither component
// (which the loader refuses) is left unchanged.
void ReweightCurve(Curve *curve, int i) {
  const int nx = curve->nx;
  const int hazard = curve->isHazard;
  if (i < 0 && curve->Rows != nullptr) {
    ReweightRows(curve);
    return;
  }
  if (!curve->hasSpline != !curve->hasPar) {
    const bool spline = curve->hasSpline != 0;
    CopyComponent(nx, i, spline ? curve->SplineY : curve->ParamY, curve->Y);
    if (hazard)
      CopyComponent(nx, i, spline ? curve->SplineYcum : curve->ParamYcum,
                    curve->Ycum);
    return;
  }
  if (!curve->hasSpline) return;
  const double w = curve->Weight[0];
  if (i < 0) {
    MixVector(nx, w, curve->SplineY, curve->ParamY, curve->Y);
    if (hazard) MixVector(nx, w, curve->SplineYcum, curve->ParamYcum, curve->Ycum);
    return;
  }
  curve->Y[i] = w * curve->SplineY[i] + (1.0 - w) * curve->ParamY[i];
  if (hazard)
    curve->Ycum[i] = w * curve->SplineYcum[i] + (1.0 - w) * curve->ParamYcum[i];
}
