// The parametric component of a curve.  ParamPar holds the parameters on
// the log scale: hazard curve, exponential lambda = exp(p0) or Weibull
// lambda = exp(p0), alpha = exp(p1); frailty curve, lognormal or gamma
// density with mean 1 and variance exp(p0) (for the lognormal, log u is
// normal with mean -sigma2 / 2 and variance sigma2).
//
// The constants of the parameters are formed once per evaluation of the
// stored points, and the hazard's value and integral at a point come from
// one evaluation (two pow for the Weibull): every double is formed by the
// same operations as in a point evaluation, so the stored values equal the
// point evaluations bit for bit.
#include <cfloat>
#include <cmath>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"

namespace {

const double kTwoPi = 6.283185307179586;

ParamConstants MakeConstants(const Curve *curve) {
  ParamConstants k = ParamConstants();
  const double *p = curve->ParamPar;
  k.dist = curve->ParamDist;
  if (curve->isHazard) {
    if (k.dist == 1 || k.dist == 2) k.lambda = std::exp(p[0]);
    if (k.dist == 2) {
      k.alpha = std::exp(p[1]);
      k.lambdaAlpha = k.lambda * k.alpha;
    }
  } else if (k.dist == 4) {
    k.shape = std::exp(-p[0]);
    k.scale = 1.0 / k.shape;
  } else if (k.dist == 3) {
    k.v = std::exp(p[0]);
  }
  if (!curve->isHazard && (curve->KernelRows != nullptr || curve->KernelValues)) {
    k.byKernel = 1;
    k.fk = MakeFrailtyKernel(curve);
  }
  return k;
}

// The integral H of the hazard from 0 to x; 0 for a code other than
// exponential or Weibull.
double CumHazardAt(const ParamConstants &k, double x) {
  if (k.dist == 1) return k.lambda * x;
  if (k.dist == 2) return std::pow(x, k.alpha) * k.lambda;
  return 0.0;
}

// The hazard h and H.  Returns 0 for a code other than exponential or
// Weibull (h and H are then 0).  logx, when given, is log x: a Weibull at
// x > 0 then takes x^alpha = exp(alpha log x) and x^(alpha - 1) =
// x^alpha / x.
int HazardAt(const ParamConstants &k, double x, double *h, double *H,
             const double *logx = nullptr) {
  if (k.dist == 2 && logx != nullptr && x > 0) {
    const double P = std::exp(k.alpha * *logx);
    *h = k.lambdaAlpha * (P / x);
    *H = P * k.lambda;
    return 1;
  }
  *H = CumHazardAt(k, x);
  if (k.dist == 1) {
    *h = k.lambda;
    return 1;
  }
  if (k.dist == 2) {
    *h = k.lambdaAlpha * std::pow(x, k.alpha - 1.0);
    return 1;
  }
  *h = 0.0;
  return 0;
}

// The frailty density at x; 0 for a code other than lognormal or gamma.
// By the kernel it calls nothing of R's.
double FrailtyAt(const ParamConstants &k, double x) {
  if (k.byKernel) return std::exp(k.fk.logconst + FrailtyLogKernel(&k.fk, x));
  if (k.dist == 4) return Rf_dgamma(x, k.shape, k.scale, 0);
  if (k.dist == 3) {
    const double z = std::log(x) + 0.5 * k.v;
    return std::exp(-(z * z) / (k.v + k.v)) / (x * std::sqrt(kTwoPi * k.v));
  }
  return 0.0;
}

// The hazard's value *h and integral *H at point k, as StorePoint stores
// them; 0 for an unknown code.
int HazardPoint(const Curve *curve, const ParamConstants &c, int k, double *h,
                double *H) {
  const double *logx = curve->LogX != nullptr ? curve->LogX + k : nullptr;
  if (!HazardAt(c, curve->X[k], h, H, logx)) return 0;
  if (curve->Entry != nullptr) *H -= CumHazardAt(c, curve->Entry[k]);
  return 1;
}

// Point k of the component into y[k] (and on the hazard ycum[k], less
// its value at the entry time when the curve has entry times).  An
// unknown hazard code says so once for the value and once for the
// integral.
void StorePoint(const Curve *curve, const ParamConstants &c, int k, double *y,
                double *ycum) {
  const double x = curve->X[k];
  if (!curve->isHazard) {
    y[k] = FrailtyAt(c, x);
    return;
  }
  if (!HazardPoint(curve, c, k, y + k, ycum + k)) {
    HostPrintf("distribution not implemented");
    HostPrintf("distribution not implemented");
  }
}

// Every point of a hazard with entry times, the doubles of StorePoint: H(a)
// is 0 at a = 0 and, where a row enters at the previous row's exit (one
// subject's consecutive intervals), the previous row's H(x), kept rather
// than evaluated again (a power fewer a row for the Weibull).
void StoreEntryPoints(const Curve *curve, const ParamConstants &c, double *y,
                      double *ycum) {
  double lastX = NAN, lastH = 0.0;
  for (int k = 0; k < curve->nx; k++) {
    const double x = curve->X[k];
    double H;
    const double *logx = curve->LogX != nullptr ? curve->LogX + k : nullptr;
    if (!HazardAt(c, x, y + k, &H, logx)) {
      ycum[k] = H;
      HostPrintf("distribution not implemented");
      HostPrintf("distribution not implemented");
      continue;
    }
    const double a = curve->Entry[k];
    const double Ha = a == 0.0 ? 0.0 : (a == lastX ? lastH : CumHazardAt(c, a));
    ycum[k] = H - Ha;
    lastX = x;
    lastH = H;
  }
}

bool EvalParamRows(Curve *curve, double *y, double *ycum, bool mix);

}  // namespace

// Value (cum = 0) or integral from 0 to x (cum != 0); the frailty density
// has no cumulative form here: 0 when cum is set.
double EvalParamAtOnePoint(Curve *curve, double x, int cum) {
  if (!curve->hasPar) return 0.0;
  const ParamConstants k = MakeConstants(curve);
  if (!curve->isHazard) return cum ? 0.0 : FrailtyAt(k, x);
  double h, H;
  if (!HazardAt(k, x, &h, &H)) HostPrintf("distribution not implemented");
  return cum ? H : h;
}

ParamConstants MakeParamConstants(const Curve *curve) {
  return curve->hasPar ? MakeConstants(curve) : ParamConstants();
}

double FrailtyParamAt(const Curve *curve, const ParamConstants *k, double x) {
  return curve->hasPar ? FrailtyAt(*k, x) : 0.0;
}

// ParamY (and on the hazard curve ParamYcum) at point i, or at every point
// when i < 0, then the mixture.  After every point the stored values are
// those of ParamPar (ParamCurrent); one point keeps that as it is.
void EvalParametric(Curve *curve, int i) {
  if (!curve->hasPar) return;
  if (i >= 0) {
    StorePoint(curve, MakeConstants(curve), i, curve->ParamY, curve->ParamYcum);
  } else {
    const bool mixed = EvalParamRows(curve, curve->ParamY, curve->ParamYcum, true);
    curve->ParamCurrent = 1;
    if (mixed) return;
  }
  ReweightCurve(curve, i >= 0 ? i : -1);
}

void EvalKernelPoints(Curve *curve, const ParamConstants *k, int begin, int end) {
  for (int j = begin; j < end; j++) {
    StorePoint(curve, *k, j, curve->ParamY, nullptr);
    curve->Y[j] = curve->ParamY[j];
  }
}

void EvalParamValues(Curve *curve, double *y, double *ycum) {
  EvalParamRows(curve, y, ycum, false);
}

namespace {

// A hazard under "fast.sums" with a code it knows (no message to print)
// and no entry times (whose rows follow one another), and a frailty density
// by its kernel, are evaluated in the chunks of their row plan.  With mix,
// such a hazard alone is also written into the curve's Y and Ycum in the
// same pass, the values ReweightCurve would copy there (one pass over the
// rows fewer); returns whether it was.
bool EvalParamRows(Curve *curve, double *y, double *ycum, bool mix) {
  const ParamConstants k = MakeConstants(curve);
  if (curve->isHazard && curve->Entry != nullptr) {
    StoreEntryPoints(curve, k, y, ycum);
    return false;
  }
  const RowPlan *plan = curve->isHazard ? (k.dist == 1 || k.dist == 2 ? curve->Rows : nullptr)
                                        : (k.byKernel ? curve->KernelRows : nullptr);
  if (plan != nullptr) {
    const Curve *c = curve;
    const bool alone = mix && curve->isHazard && !curve->hasSpline;
    double *to = alone ? curve->Y : y, *tocum = alone ? curve->Ycum : ycum;
    RowPass(plan, curve->nx, [=, &k](int b, int e) {
      for (int j = b; j < e; j++) {
        StorePoint(c, k, j, y, ycum);
        to[j] = y[j];
        if (c->isHazard) tocum[j] = ycum[j];
      }
    });
    return alone;
  }
  for (int j = 0; j < curve->nx; j++) StorePoint(curve, k, j, y, ycum);
  return false;
}

}  // namespace

// gamma: shape s = exp(-p0), log f(u) = s log s - lgamma(s) + (s - 1) log u
// - s u; lognormal: v = exp(p0), log f(u) = -log(2 pi v) / 2 - log u
// - (log u + v / 2)^2 / (2 v).  lgamma from the C library: it reports
// nothing to R, whatever its argument.
FrailtyKernel MakeFrailtyKernel(const Curve *frailty) {
  FrailtyKernel k = FrailtyKernel();
  const double p0 = frailty->ParamPar[0];
  k.dist = frailty->ParamDist;
  if (k.dist == 4) {
    k.shape = std::exp(-p0);
    k.logconst = k.shape * std::log(k.shape) - std::lgamma(k.shape);
  } else if (k.dist == 3) {
    k.v = std::exp(p0);
    k.logconst = -0.5 * std::log(kTwoPi * k.v);
  }
  return k;
}

double FrailtyLogKernel(const FrailtyKernel *k, double u) {
  const double logu = std::log(u);
  if (k->dist == 4) return (k->shape - 1.0) * logu - k->shape * u;
  if (k->dist == 3) {
    const double z = logu + 0.5 * k->v;
    return -logu - z * z / (2.0 * k->v);
  }
  return 0.0;
}

// sum_c (log u_c + v / 2)^2 = sumlog2 + v sumlog + m v^2 / 4.
double FrailtyLogDensitySum(const FrailtyKernel *k, double m, double sumlog,
                            double sumlog2, double sum) {
  if (k->dist == 4)
    return m * k->logconst + (k->shape - 1.0) * sumlog - k->shape * sum;
  if (k->dist == 3) {
    const double v = k->v;
    return m * k->logconst - sumlog -
           (sumlog2 + v * sumlog + 0.25 * m * v * v) / (2.0 * v);
  }
  return 0.0;
}

namespace {

// The three sums over u[b .. e - 1] into acc, each in order from 0; logu,
// when given, holds the logarithms of u (the doubles std::log gives here).
void KernelSums(const double *u, const double *logu, int b, int e, double *acc) {
  double sumlog = 0.0, sumlog2 = 0.0, sum = 0.0;
  for (int c = b; c < e; c++) {
    const double l = logu != nullptr ? logu[c] : std::log(u[c]);
    sumlog += l;
    sumlog2 += l * l;
    sum += u[c];
  }
  acc[0] = sumlog;
  acc[1] = sumlog2;
  acc[2] = sum;
}

}  // namespace

void FrailtyKernelSums(const double *u, const double *logu, int m, const RowPlan *plan,
                       double *sums) {
  if (plan == nullptr) {
    KernelSums(u, logu, 0, m, sums);
  } else {
    RowSums(plan, m, 3,
            [=](int b, int e, double *acc) { KernelSums(u, logu, b, e, acc); }, sums);
  }
}

double FrailtyKernelLogSumOf(const Curve *frailty, int m, const double *sums) {
  const FrailtyKernel k = MakeFrailtyKernel(frailty);
  return FrailtyLogDensitySum(&k, m, sums[0], sums[1], sums[2]);
}

double FrailtyKernelLogSum(const Curve *frailty, const double *u, int m,
                           const RowPlan *plan) {
  double s[3];
  FrailtyKernelSums(u, nullptr, m, plan, s);
  return FrailtyKernelLogSumOf(frailty, m, s);
}

// One division, not one a value: correctly rounded division is monotone in
// |y|, so every y[i] / divisor is finite exactly when every y[i] is and the
// largest |y[i]| / divisor is.  Division by 1 is exact: the values
// themselves.
int HazardParamOutside(const Curve *curve, const double *y, const double *ycum,
                       double divisor) {
  if (!curve->ParamFinite || !curve->isHazard || !curve->hasPar) return 0;
  // Without a branch a value: !(a <= DBL_MAX) holds for infinities and NaNs.
  double top = 0.0;
  bool outside = false;
  for (int i = 0; i < curve->nx; i++) {
    const double a = std::fabs(y[i]), b = std::fabs(ycum[i]);
    outside |= !(a <= DBL_MAX) | !(b <= DBL_MAX);
    top = a > top ? a : top;
    top = b > top ? b : top;
  }
  return outside || (divisor != 1.0 && !std::isfinite(top / divisor));
}

int HazardParamOutsideAt(const Curve *curve, const int *rows, int count) {
  if (!curve->ParamFinite || !curve->isHazard || !curve->hasPar) return 0;
  const ParamConstants k = MakeConstants(curve);
  for (int r = 0; r < count; r++) {
    double h = 0.0, H = 0.0;
    HazardPoint(curve, k, rows[r], &h, &H);
    if (!(std::fabs(h) <= DBL_MAX) || !(std::fabs(H) <= DBL_MAX)) return 1;
  }
  return 0;
}

void UpdateParamPar(Curve *curve, double *newpar) {
  if (!curve->hasPar) return;
  for (int k = 0; k < curve->np; k++) curve->ParamPar[k] = newpar[k];
  EvalParametric(curve, -1);
}
