// The frailty curve at an arbitrary point, and moving one of its stored
// points.  Both are meant for the frailty curve; handed the hazard curve
// they say so and do the same work.
#include "curve/curve.h"
#include "host/services.h"
#include "spline/spline.h"

namespace {

// The curve from its spline value s and parametric value p at a point.
double MixParts(const Curve *curve, double s, double p) {
  if (curve->hasSpline && curve->hasPar) {
    const double w = curve->Weight[0];
    return p * (1.0 - w) + s * w;
  }
  return curve->hasPar ? p : s;
}

}  // namespace

double EvalCurveParts(Curve *curve, double x, double *param) {
  if (curve->isHazard) HostPrintf("Error: using EvalCurveAtOnePoint on hazard");
  const ParamConstants k = MakeParamConstants(curve);
  return EvalCurvePartsWith(curve, &k, x, param, nullptr);
}

double EvalCurvePartsWith(Curve *curve, const ParamConstants *k, double x,
                          double *param, double *row) {
  const double s = EvalSplineRowAtOnePoint(curve, x, row);
  const double p = FrailtyParamAt(curve, k, x);
  *param = p;
  return MixParts(curve, s, p);
}

void FrailtySplineDensityCoefficients(const Curve *f, double *c) {
  for (int j = 0; j < f->nj; j++)
    c[j] = f->SplineEPar[j] / (f->SplineBasisint[j] * f->SplineEParSum);
}

double EvalCurvePartsDeBoor(Curve *curve, const ParamConstants *k,
                            const double *c, double x, double *param) {
  double s = 0.0;
  if (curve->hasSpline && (!curve->SplineLogScale || x > 0)) {
    s = DeBoorValue(FrailtySplineAbscissa(curve, x), curve->SplineOrd,
                    curve->SplineKnots, curve->nj, c);
    if (curve->SplineLogScale) s = s / x;
  }
  const double p = FrailtyParamAt(curve, k, x);
  *param = p;
  return MixParts(curve, s, p);
}

double EvalCurveAtOnePoint(Curve *curve, double x) {
  double param;
  return EvalCurveParts(curve, x, &param);
}

namespace {

// X[i] = x, the basis row (evaluated, or row: SplineBasisRow at x) and the
// spline value there (and the mixture).
void MoveSplinePoint(Curve *curve, double x, int i, const double *row = nullptr) {
  curve->X[i] = x;
  if (curve->hasSpline) {
    if (row != nullptr) {
      InstallSplineBasisRow(curve, i, row);
    } else {
      UpdateSplineBasis(curve, i, 0, curve->nj);
    }
  }
  EvalSpline(curve, i);
}

}  // namespace

// X[i] = x and row i of everything stored for it: the basis row, the
// spline value, the parametric value, the mixture (refreshed by each
// component's evaluation in turn).
void UpdateCurveX(Curve *curve, double x, int i) {
  if (curve->isHazard) HostPrintf("Error: using UpdateCurveX on hazard.");
  MoveSplinePoint(curve, x, i);
  EvalParametric(curve, i);
}

// The parametric value is stored as given instead of being evaluated
// again: the value that EvalParametric would compute, when it came from
// EvalCurveParts at x with the current parameters.
void InstallCurveX(Curve *curve, double x, int i, double param) {
  InstallCurveXRow(curve, x, i, param, nullptr);
}

void InstallCurveXRow(Curve *curve, double x, int i, double param,
                      const double *row) {
  if (curve->isHazard) {
    UpdateCurveX(curve, x, i);
    return;
  }
  MoveSplinePoint(curve, x, i, row);
  if (!curve->hasPar) return;
  curve->ParamY[i] = param;
  ReweightCurve(curve, i);
}
