// The frailty curve at an arbitrary point, and moving one of its stored
// points.  Both are meant for the frailty curve; handed the hazard curve
// they say so and do the same work.
#include "curve/curve.h"
#include "host/services.h"

double EvalCurveAtOnePoint(Curve *curve, double x) {
  if (curve->isHazard) HostPrintf("Error: using EvalCurveAtOnePoint on hazard");
  const double s = EvalSplineAtOnePoint(curve, x);
  const double p = EvalParamAtOnePoint(curve, x, 0);
  if (curve->hasSpline && curve->hasPar) {
    const double w = curve->Weight[0];
    return p * (1.0 - w) + s * w;
  }
  return curve->hasPar ? p : s;
}

// X[i] = x and row i of everything stored for it: the basis row, the
// spline value, the parametric value, the mixture (refreshed by each
// component's evaluation in turn).
void UpdateCurveX(Curve *curve, double x, int i) {
  if (curve->isHazard) HostPrintf("Error: using UpdateCurveX on hazard.");
  curve->X[i] = x;
  if (curve->hasSpline) UpdateSplineBasis(curve, i, 0, curve->nj);
  EvalSpline(curve, i);
  EvalParametric(curve, i);
}
