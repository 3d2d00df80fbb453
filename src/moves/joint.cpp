// Joint Metropolis-Hastings moves for the sampler's own target, along the
// directions in which its one-coordinate moves mix slowly:
//
//   shift   a covariate k: beta_k += delta, u_c' = kappa u_c exp(-delta
//           xbar_ck), xbar_ck the cluster's value of the covariate, and the
//           hazard's scale divided by kappa (the parametric log scale and
//           every spline coefficient move by -log kappa, the stored values
//           are divided by kappa).  For a covariate constant within every
//           cluster each u_c h0(t) exp(x beta) is unchanged: the likelihood
//           cancels and a proposal costs O(m) plus the prior terms.
//   spread  the frailty variance's log += 2 eps and u_c' = kappa u_c^r with
//           r = exp(eps); only the clusters' event counts d_c and
//           cumulative-hazard sums S_c enter the likelihood.
//   block   a random walk with covariance tun U'U on (beta, the hazard's
//           parametric parameters, the frailty's parametric parameters);
//           when the frailty variance's log moves by 2 eps the frailties
//           follow the spread map.  A hazard with a spline component alone
//           enters by one coordinate, the spline's level: a step delta adds
//           delta to every coefficient in use, which multiplies the hazard
//           by exp(delta) (a translation of the coefficients, J_y = 1), and
//           its target gains the spline's penalty and guard.  Full O(n)
//           likelihood; under "fast.sums" for an exponential or Weibull
//           hazard alone from the data's totals (totals.cpp), one
//           exponential a row and no row written until the run's end.
//
//   level   (frailties free of a fixed sum only) u_c' = c u_c for every c
//           and the hazard's scale divided by c: every u_c h0(t) is
//           unchanged, the ridge that a fixed sum would remove.
//
// Free of a fixed sum ("free.sum") the frailties live on u_c > 0 (and the
// spline density's range), kappa = 1, and the Jacobians are those of the
// maps on all m coordinates.  Otherwise they
// live on the hyperplane sum_c u_c = S (their current sum,
// which every move keeps), u_c >= 1e-5 and inside the frailty curve's knot
// range when it has a spline: kappa = S / sum_c (mapped u_c).  In additive
// log-ratio coordinates y_c = log(u_c / u_m) a map with Jacobian J_y has on
// the hyperplane the Jacobian J_y prod_c (u_c' / u_c); each move is
// accepted by AcceptTest with the log ratio
// [log target(x') - log target(x)] + log J_y + sum_c log(u_c' / u_c),
// J_y = 1 for the shift and r^(m - 1) for the spread map.  The proposals
// are symmetric: each map with -delta (-eps, -z) undoes the one with
// delta.  A proposal that would take a frailty off its range (or to a value
// that is not finite) is not made: no uniform is drawn, and it counts as
// not accepted.  A rejection leaves every stored value as it was.
//
// With several strata (one hazard curve a stratum, the coefficients and
// frailties shared) the moves treat the S curves together:
//   - the shift and the level divide every stratum's hazard by the same
//     kappa (or c).  Each curve's parameters move by -log kappa, which
//     depends on the frailties alone: a shear whose Jacobian matrix is
//     triangular with a unit diagonal, so the Jacobian is that of the
//     frailty map, as with one curve; every stratum's scale prior joins
//     the target, in stratum order.
//   - the block's coordinates are beta, then each stratum's hazard
//     coordinates in stratum order (its parametric parameters, or for a
//     spline alone its level and, with the tilt, its tilt: the
//     translation theta_j += level + tilt w_j of its coefficients, J = 1),
//     then the frailty's parameters: one symmetric random walk on all of
//     them, the spread map's Jacobian its only one, one full likelihood a
//     proposal whatever S (one block a stratum would cost S).
// The targets read each row's hazard from the merged curve, which every
// move brings up to date after changing a stratum's curve.
//
// The frailty density's own parameters are moved only by spread and block,
// and its spline coefficients by none, so the spline density keeps mean
// one.  A density that is a gamma or lognormal component alone enters the
// targets by its log kernel's sums over the clusters (O(m) cheap terms
// instead of m density evaluations) and is evaluated at the frailties once
// after the moves of a sweep.  Event indicators are 0 or 1 (d_c counts the
// events of cluster c).
#include "moves/moves.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

// The block's target at the state where a run of its proposals stands.
struct CurrentTarget {
  bool known = false;
  double value = 0.0;
};

// The hazard curves that the moves change: S curves, one a stratum, whose
// rows the merged curve holds (st their record), or one curve that is its
// own merged curve (S = 1, st null).
struct HazardSet {
  Curve *merged;
  Curve *curves;
  int S;
  Strata *st;
  static HazardSet One(Curve *H) { return HazardSet{H, H, 1, nullptr}; }
  static HazardSet Of(Strata *st) {
    return HazardSet{&st->merged, st->curves, st->S, st};
  }
  // The merged values again after a change of the strata's curves.
  void Merge() const {
    if (st != nullptr) ScatterStrataHazard(st);
  }
};

int ShiftStep(const HazardSet &hz, Curve *frailty, Regression *regression, int s);
struct CurrentLogs;
int LevelStep(const HazardSet &hz, Curve *frailty, Regression *regression,
              CurrentLogs *cur);
int SpreadStep(Curve *frailty, Regression *regression, const double *d,
               const double *S, CurrentLogs *cur);
int BlockStep(const HazardSet &hz, Curve *frailty, Regression *regression,
              CurrentTarget *current);

// The passes over the m clusters of the joint moves.  Without a row plan
// (no "fast.sums") in cluster order; with one in its chunks of the
// clusters, shared among its threads: term(c) and f(c) may then write
// entry c of a candidate and read anything the pass does not write, and
// call nothing of R's.
template <class Term>
double ClusterSum(const RowPlan *plan, int m, Term term) {
  auto part = [&](int b, int e) {
    double s = 0.0;
    for (int c = b; c < e; c++) s += term(c);
    return s;
  };
  if (plan == nullptr) return part(0, m);
  return RowSum(plan, m, part);
}

template <class F>
void ClusterPass(const RowPlan *plan, int m, F f) {
  if (plan == nullptr) {
    for (int c = 0; c < m; c++) f(c);
    return;
  }
  RowPass(plan, m, [&](int b, int e) {
    for (int c = b; c < e; c++) f(c);
  });
}

// L plus the sum of term(c) over the clusters: added to L one by one
// without a plan (the doubles of a plain loop), as one chunked sum with it.
template <class Term>
double AddClusterTerms(const RowPlan *plan, int m, double L, Term term) {
  if (plan == nullptr) {
    for (int c = 0; c < m; c++) L += term(c);
    return L;
  }
  return L + ClusterSum(plan, m, term);
}

// Candidate frailties u (m entries) and, unless the density enters by its
// sums, the frailty curve at them: y, its parametric component's value
// param and its spline's basis rows (m x nj, row-major), installed as they
// are on acceptance.  plan: the regression's row plan, for the passes over
// the clusters (null without "fast.sums").
struct FrailtyCandidate {
  Scratch u, y, param, rows;
  const RowPlan *plan;
  double kappa = 1.0, logk = 0.0;
  // y and param (m each) are sized by Evaluate, which fills them: a
  // density by sums reads neither.
  FrailtyCandidate(const Regression *R, int m) : u(m), plan(R->rows) {}

  // u holds the mapped frailties: scale them onto the hyperplane of the
  // current frailties' sum (frailties free of a fixed sum stay as mapped,
  // kappa = 1).  Returns 0 when one leaves its range.
  int PlaceOnHyperplane(const Curve *F) {
    const int m = F->nx;
    if (F->FrailtyFree) return InRange(F);
    const double *x = F->X;
    double *uc = u.data();
    const double sum = ClusterSum(plan, m, [=](int c) { return x[c]; });
    const double mapped = ClusterSum(plan, m, [=](int c) { return uc[c]; });
    kappa = sum / mapped;
    logk = std::log(kappa);
    const double k = kappa;
    ClusterPass(plan, m, [=](int c) { uc[c] = k * uc[c]; });
    return InRange(F);
  }

  // The count of frailties off their range is a sum of ones: exact in any
  // order.
  int InRange(const Curve *F) const {
    const double *uc = u.data();
    const FrailtyLimits limits(F);
    const FrailtyLimits *lim = &limits;
    return ClusterSum(plan, F->nx, [=](int c) {
             return !std::isfinite(uc[c]) || lim->Outside(uc[c]) ? 1.0 : 0.0;
           }) == 0.0;
  }

  // The curve at u with the frailty parameters as they stand.
  void Evaluate(Curve *F) {
    if (BySums(F)) return;
    y.resize(F->nx);
    param.resize(F->nx);
    const ParamConstants k = MakeParamConstants(F);
    if (F->hasSpline && F->SplineDeBoor) {
      Scratch coef(F->nj);
      FrailtySplineDensityCoefficients(F, coef.data());
      rows.clear();
      for (int c = 0; c < F->nx; c++)
        y[c] = EvalCurvePartsDeBoor(F, &k, coef.data(), u[c], &param[c]);
      return;
    }
    const size_t nj = F->hasSpline ? static_cast<size_t>(F->nj) : 0;
    rows.resize(nj * F->nx);
    for (int c = 0; c < F->nx; c++)
      y[c] = EvalCurvePartsWith(F, &k, u[c], &param[c], nj ? rows.data() + nj * c : nullptr);
  }

  // Every stored point of the frailty curve at u, with the parameters as
  // they stood for Evaluate; by sums, only the frailties (the density's
  // values are left to the caller, and are no longer those of the
  // parameters meanwhile).
  void InstallPoints(Curve *F) const {
    if (BySums(F)) {
      Dcopy(F->nx, u.data(), 1, F->X, 1);
      F->ParamCurrent = 0;
      return;
    }
    // Rows kept by Evaluate, or none (by de Boor): evaluated here.
    const size_t nj = rows.empty() ? 0 : static_cast<size_t>(F->nj);
    for (int c = 0; c < F->nx; c++)
      InstallCurveXRow(F, u[c], c, param[c], nj ? rows.data() + nj * c : nullptr);
  }
};

// sum_c log f(u_c) at the frailties u with the frailty parameters as they
// stand: by the log kernel's sums (in the chunks of the regression's row
// plan under "fast.sums"), or the chunked log-sum of the curve's values y
// at u.
double FrailtyLogDensity(const Curve *F, const Regression *R, const double *u,
                         const double *y) {
  if (BySums(F)) return FrailtyKernelLogSum(F, u, F->nx, R->rows);
  return FrailtyDensityLogSum(F, y);
}

// The logarithms of the current frailties (m) and, for a density by sums,
// the kernel's sums at them (FrailtyKernelSums; they do not depend on the
// frailty parameters), carried from one joint move to the next of a sweep
// while the frailties stay or become a candidate's whose logs and sums
// were taken: the doubles of taking them again.  Either is known or not.
struct CurrentLogs {
  Scratch log;
  double sums[3] = {0.0, 0.0, 0.0};
  bool logs = false, summed = false;
  explicit CurrentLogs(int m) : log(m) {}
  void Forget() { logs = summed = false; }

  // FrailtyLogDensity at the current frailties F->X, its sums kept.
  double Density(const Curve *F, const Regression *R) {
    if (!BySums(F)) return FrailtyDensityLogSum(F, F->Y);
    if (!summed) FrailtyKernelSums(F->X, logs ? log.data() : nullptr, F->nx, R->rows, sums);
    summed = true;
    return FrailtyKernelLogSumOf(F, F->nx, sums);
  }
};

// The spread map u_c' = kappa u_c^r, r = exp(eps), into cand; *logJ =
// (m - 1) eps + sum_c log(u_c' / u_c), or free of a fixed sum (kappa = 1,
// the Jacobian of log u -> r log u on all m coordinates) m eps + sum_c
// log(u_c' / u_c).  cur, when given, has or receives the logarithms of the
// current frailties.  Returns 0 when a frailty leaves its range.
int SpreadMap(const Curve *F, double eps, FrailtyCandidate &cand,
              double *logJ, CurrentLogs *cur = nullptr) {
  const int m = F->nx;
  const double r = std::exp(eps);
  const double *x = F->X;
  double *u = cand.u.data();
  const bool known = cur != nullptr && cur->logs;
  double *logx = cur != nullptr ? cur->log.data() : nullptr;
  const double sumlog = ClusterSum(cand.plan, m, [=](int c) {
    const double logu = known ? logx[c] : std::log(x[c]);
    if (logx != nullptr) logx[c] = logu;
    u[c] = std::exp(r * logu);
    return logu;
  });
  if (cur != nullptr) cur->logs = true;
  if (!cand.PlaceOnHyperplane(F)) return 0;
  *logJ = (F->FrailtyFree ? m : m - 1) * eps + m * cand.logk + (r - 1.0) * sumlog;
  return 1;
}

double CoefficientLogPrior(const Regression *R) {
  return NormalLogPrior(R->p, R->coefficients, R->priorvar[0]);
}

// The hazard's prior terms that its scale moves: the normal prior of the
// parametric parameters, and the spline's penalty and guard as in the
// spline move's target.
double HazardScaleLogPrior(Curve *H) {
  double L = 0.0;
  if (H->hasPar) L += NormalLogPrior(H->np, H->ParamPar, H->ParamPriorvar[0]);
  if (H->hasSpline) {
    L += -SmoothnessPenalty(H) * H->SplinePenaltyfactor[0] +
         SplineGuard(H->SplinePar, H->nj, H->SplineMin[0]);
  }
  return L;
}

// HazardScaleLogPrior of every hazard curve, in stratum order.
double ScaleLogPrior(const HazardSet &hz) {
  double prior = HazardScaleLogPrior(hz.curves);
  for (int s = 1; s < hz.S; s++) prior += HazardScaleLogPrior(hz.curves + s);
  return prior;
}

// The hazard's scale parameters: the parametric parameters and the spline
// coefficients with their exponentials.
struct HazardScale {
  Scratch par, spline, espline;
  explicit HazardScale(const Curve *H) {
    if (H->hasPar) par.assign(H->ParamPar, H->ParamPar + H->np);
    if (H->hasSpline) {
      spline.assign(H->SplinePar, H->SplinePar + H->nj);
      espline.assign(H->SplineEPar, H->SplineEPar + H->nj);
    }
  }
  void Give(Curve *H) const {
    if (H->hasPar) Dcopy(H->np, par.data(), 1, H->ParamPar, 1);
    if (H->hasSpline) {
      Dcopy(H->nj, spline.data(), 1, H->SplinePar, 1);
      Dcopy(H->nj, espline.data(), 1, H->SplineEPar, 1);
    }
  }
};

// Every hazard curve's scale parameters, to give back on a rejection.
struct HazardScales {
  std::vector<HazardScale> kept;
  explicit HazardScales(const HazardSet &hz) {
    kept.reserve(hz.S);
    for (int s = 0; s < hz.S; s++) kept.emplace_back(hz.curves + s);
  }
  void Give(const HazardSet &hz) const {
    for (int s = 0; s < hz.S; s++) kept[s].Give(hz.curves + s);
  }
};

// The hazard's scale divided by kappa = exp(logk) in its parameters: the
// parametric log scale (ParamPar[0] for the exponential and the Weibull)
// and every spline coefficient.
void ShiftHazardScale(Curve *H, double logk) {
  if (H->hasPar) H->ParamPar[0] -= logk;
  if (H->hasSpline) {
    for (int j = 0; j < H->nj; j++) {
      H->SplinePar[j] -= logk;
      H->SplineEPar[j] = std::exp(H->SplinePar[j]);
    }
  }
}

// ... and in its stored values, the components divided and re-mixed.  The
// parametric values are no longer bit for bit those of ParamPar.
// Each value divided alone: the same doubles in the row plan's chunks
// (under "fast.sums", shared among its threads) as in one loop.  from,
// when given, holds the spline's values and cumulative values (nx each)
// that SplineY and SplineYcum receive divided, in place of their own: the
// block's scratch rows, filled by the division instead of a copy first.
// In the row plan's chunks a curve of one component gets its Y and Ycum,
// the component's values that ReweightCurve would copy, in the same pass.
void DivideHazardValues(Curve *H, double kappa, const double *const *from = nullptr) {
  const int n = H->nx;
  const bool alone = H->Rows != nullptr && !H->hasSpline != !H->hasPar;
  auto divide = [=](const double *fa, const double *fb, double *a, double *b) {
    double *ya = alone ? H->Y : a, *yb = alone ? H->Ycum : b;
    auto rows = [=](int lo, int hi) {
      for (int i = lo; i < hi; i++) {
        a[i] = fa[i] / kappa;
        b[i] = fb[i] / kappa;
        ya[i] = a[i];
        yb[i] = b[i];
      }
    };
    if (H->Rows != nullptr) {
      RowPass(H->Rows, n, rows);
    } else {
      rows(0, n);
    }
  };
  if (H->hasSpline) {
    if (from != nullptr) {
      divide(from[0], from[1], H->SplineY, H->SplineYcum);
    } else {
      divide(H->SplineY, H->SplineYcum, H->SplineY, H->SplineYcum);
    }
  }
  if (H->hasPar) {
    divide(H->ParamY, H->ParamYcum, H->ParamY, H->ParamYcum);
    H->ParamCurrent = 0;
  }
  if (!alone) ReweightCurve(H, -1);
}

// Whether dividing the hazards' stored values by kappa (DivideHazardValues)
// would take a parametric value out of the doubles under "param.finite".
bool ScaledOutside(const HazardSet &hz, double kappa) {
  for (int s = 0; s < hz.S; s++) {
    const Curve *H = hz.curves + s;
    if (HazardParamOutside(H, H->ParamY, H->ParamYcum, kappa)) return true;
  }
  return false;
}

// The change of the log-likelihood when covariate col moves by delta and
// the frailty of cluster c by the factor exp(-delta xbar_c), the hazard's
// scale change cancelling: the hazard of observation j is multiplied by
// exp(delta e_j), e_j = x_j - xbar_c.  Zero for a covariate constant
// within every cluster.
double ShiftLikelihoodChange(const Curve *H, const Regression *R, int col,
                             const double *xbar, double delta) {
  const double *x = R->covariates + static_cast<std::ptrdiff_t>(col) * R->n;
  double events = 0.0, cum = 0.0;
  for (int c = 0; c < R->m; c++) {
    for (int j = R->Jicum[c]; j < R->Jicum[c + 1]; j++) {
      const double e = x[j] - xbar[c];
      events += R->status[j] * e;
      cum += R->frailelp[j] * H->Ycum[j] * std::expm1(delta * e);
    }
  }
  return delta * events - cum;
}

// The hazard spline's level raised by step[0]: its scale divided by
// kappa = exp(-step[0]), its values divided from those in from (the
// state's, DivideHazardValues).  With the tilt, coefficient j also moves
// by step[1] TiltWeight(j, nj), and the values are evaluated again.
void MoveSplineLevel(Curve *H, const double *step, int tilt,
                     const double *const *from) {
  if (!tilt) {
    ShiftHazardScale(H, -step[0]);
    DivideHazardValues(H, std::exp(-step[0]), from);
    return;
  }
  const int nj = H->nj;
  Scratch par(nj);
  for (int j = 0; j < nj; j++)
    par[j] = H->SplinePar[j] + step[0] + step[1] * TiltWeight(j, nj);
  UpdateSplinePar(H, par.data(), -1);
}

// The block's target: the full log-likelihood with the frailty density at
// the frailties fu (values fy), and the normal priors of the coefficients
// and of the hazard's parameters (for a hazard spline alone, its penalty
// and guard), and the frailty parameters' prior.  The terms that the block
// does not move (the spline priors of a mixture, the weights' and
// variances' priors) are left out.  -Inf for a hazard whose parametric
// values leave the doubles under "param.finite".
// cum: ObservationDot of frailelp and the merged Ycum.
// survival: the survival log-likelihood at the state the target is for.
double BlockTargetWith(const HazardSet &hz, Curve *F, Regression *R,
                       const double *fu, const double *fy, double survival) {
  double L = survival + FrailtyLogDensity(F, R, fu, fy) + CoefficientLogPrior(R);
  for (int s = 0; s < hz.S; s++) {
    Curve *H = hz.curves + s;
    L += H->hasPar ? NormalLogPrior(H->np, H->ParamPar, H->ParamPriorvar[0])
                   : HazardScaleLogPrior(H);
  }
  if (F->hasPar) L += FrailtyParamLogPrior(F);
  return L;
}

double BlockTarget(const HazardSet &hz, Curve *F, Regression *R,
                   const double *fu, const double *fy, double cum) {
  for (int s = 0; s < hz.S; s++) {
    const Curve *H = hz.curves + s;
    if (HazardParamOutside(H, H->ParamY, H->ParamYcum, 1.0)) return -INFINITY;
  }
  return BlockTargetWith(hz, F, R, fu, fy, SurvivalLogLikCum(hz.merged, R, cum));
}

// The block's and the level's survival term for a hazard with ParamTotals
// (totals.cpp): the frailties' event term sum_c d_c log u_c added.  Reads
// the coefficients, H's parameters and the frailties u (m), never the
// stored rows; cum, the cumulative term, is given.
struct ByTotals {
  const Regression *R;
  const Curve *H;

  double Survival(const double *u, double cum) const {
    const double *d = R->clusterEvents;
    const double frail = ClusterSum(R->rows, R->m, [=](int c) {
      return d[c] > 0 ? d[c] * std::log(u[c]) : 0.0;
    });
    return frail + ParamTotalsEvents(R, H, R->coefficients) - cum;
  }
  double Cumulative(const double *u) const {
    return ParamTotalsCumulative(R, H, R->coefficients, u);
  }
  bool Outside() const { return ParamTotalsOutside(R, H) != 0; }

  // The rows for the coefficients, H's parameters and the frailties as they
  // stand: lp, elp, frailrep and frailelp, H's values.
  void Install(Curve *hazard, Curve *F, Regression *regression) const {
    InstallCoefficientsCum(regression, nullptr, F->X);
    EvalParametric(hazard, -1);
  }
};

ByTotals TotalsOf(const HazardSet &hz, const Regression *R) {
  return ByTotals{R, hz.curves};
}

bool UsesTotals(const HazardSet &hz, const Regression *R) {
  return R->paramTotals != nullptr && hz.st == nullptr;
}

// The row vectors that a block candidate writes: the regression's lp, elp,
// frailelp and, when the frailties move, frailrep (n each); each stratum's
// curve's values and cumulative values of the component the block moves,
// Y and Ycum (its nx each); with strata the merged Y and Ycum (n each).
// While a candidate is formed and tried, the records point at scratch rows
// instead of the state's vectors: a rejection leaves the state as it was
// without a copy, an acceptance copies the candidate's rows in once (the
// same doubles as forming the candidate in the state's vectors and
// restoring them on rejection).  A curve with one component mixes by
// copying it into Y and Ycum, so there the curve's rows share the
// component's scratch rows.  The spline's level without its tilt divides
// the state's stored values into those rows (Divided).
class BlockRows {
 public:
  BlockRows(const HazardSet &hz, Regression *R, int frailtyMoves)
      : R_(R), rows_(Length(hz, R)) {
    const int n = R->n;
    Redirect(&R->lp, n, -1);
    Redirect(&R->elp, n, -1);
    Redirect(&R->frailelp, n, -1);
    if (frailtyMoves) Redirect(&R->frailrep, n, -1);
    for (int s = 0; s < hz.S; s++) {
      Curve *H = hz.curves + s;
      const bool single = !H->hasSpline != !H->hasPar;
      const int v = Redirect(H->hasPar ? &H->ParamY : &H->SplineY, H->nx, -1);
      const int vc = Redirect(H->hasPar ? &H->ParamYcum : &H->SplineYcum, H->nx, -1);
      Redirect(&H->Y, H->nx, single ? v : -1);
      Redirect(&H->Ycum, H->nx, single ? vc : -1);
    }
    if (hz.st != nullptr) {
      Redirect(&hz.merged->Y, n, -1);
      Redirect(&hz.merged->Ycum, n, -1);
    }
  }
  ~BlockRows() { Drop(); }
  BlockRows(const BlockRows &) = delete;
  BlockRows &operator=(const BlockRows &) = delete;

  // The state's SplineY and SplineYcum of curve H, whose records point at
  // scratch rows: where MoveSplineLevel divides the values from.
  std::array<const double *, 2> Divided(const Curve *H) const {
    return {State(H->SplineY), State(H->SplineYcum)};
  }
  // The candidate's rows into the state's vectors, the records back on
  // them; a state vector that two records share (a single component's
  // vectors that are the curve's own) once.
  void Keep() {
    for (size_t k = 0; k < slots_.size(); k++) {
      const Slot &v = slots_[k];
      bool again = false;
      for (size_t i = 0; i < k; i++) again = again || slots_[i].state == v.state;
      if (!again) CopyRows(R_, v.n, *v.slot, v.state);
    }
    Drop();
  }
  // The records back on the state's vectors.
  void Drop() {
    for (const Slot &v : slots_) *v.slot = v.state;
    slots_.clear();
  }

 private:
  struct Slot {
    double **slot;
    double *state;
    int n;
  };
  // Scratch for every vector above.
  static size_t Length(const HazardSet &hz, const Regression *R) {
    size_t len = 4 * static_cast<size_t>(R->n);
    for (int s = 0; s < hz.S; s++) len += 4 * static_cast<size_t>(hz.curves[s].nx);
    if (hz.st != nullptr) len += 2 * static_cast<size_t>(R->n);
    return len;
  }
  // *slot (n entries) onto the next scratch row, or onto the scratch row
  // of redirection share; returns its index, -1 for a vector the curve
  // does not have.
  int Redirect(double **slot, int n, int share) {
    if (*slot == nullptr) return -1;
    double *row = share >= 0 ? *slots_[share].slot : rows_.data() + used_;
    if (share < 0) used_ += static_cast<size_t>(n);
    slots_.push_back(Slot{slot, *slot, n});
    *slot = row;
    return static_cast<int>(slots_.size()) - 1;
  }
  // The state's vector of a slot that points at the scratch row given.
  const double *State(const double *row) const {
    for (const Slot &v : slots_)
      if (*v.slot == row) return v.state;
    return nullptr;
  }
  const Regression *R_;
  RawScratch rows_;
  size_t used_ = 0;
  std::vector<Slot> slots_;
};

// The parameters a block candidate changes: the coefficients, each hazard
// curve's parameters (parametric, or the spline's coefficients for its
// level) and whether its stored parametric values are current, the
// frailty's parametric parameters.
struct BlockParams {
  Scratch coef, fpar;
  HazardScales scales;
  std::vector<int> current;
  BlockParams(const HazardSet &hz, const Curve *F, const Regression *R)
      : coef(R->coefficients, R->coefficients + R->p), scales(hz) {
    if (F->hasPar) fpar.assign(F->ParamPar, F->ParamPar + F->np);
    for (int s = 0; s < hz.S; s++) current.push_back(hz.curves[s].ParamCurrent);
  }
  void Give(const HazardSet &hz, Curve *F, Regression *R) const {
    Dcopy(R->p, coef.data(), 1, R->coefficients, 1);
    scales.Give(hz);
    for (int s = 0; s < hz.S; s++) hz.curves[s].ParamCurrent = current[s];
    if (F->hasPar) Dcopy(F->np, fpar.data(), 1, F->ParamPar, 1);
  }
};

}  // namespace

int BlockHazardDim(int hasPar, int np, int tilt) {
  return hasPar ? np : 1 + (tilt != 0);
}

double TiltWeight(int j, int nj) {
  return nj < 2 ? 0.0 : j / (nj - 1.0) - 0.5;
}

bool BySums(const Curve *F) {
  return F->hasPar && !F->hasSpline && (F->ParamDist == 3 || F->ParamDist == 4);
}

double FrailtyParamLogPrior(Curve *frailty) {
  return FrailtySumPriorTarget(
      frailty, NormalLogPrior(frailty->np, frailty->ParamPar,
                              frailty->ParamPriorvar[0]));
}

int ClusterCovariateValues(const double *column, const int *Ji, int m,
                           double *value) {
  int first = -1;
  std::ptrdiff_t j0 = 0;
  for (int c = 0; c < m; c++) {
    const std::ptrdiff_t j1 = j0 + Ji[c];
    bool constant = true;
    double sum = 0.0;
    for (std::ptrdiff_t j = j0; j < j1; j++) {
      constant = constant && column[j] == column[j0];
      sum += column[j];
    }
    if (!constant && first < 0) {
      first = c;
      if (value == nullptr) return first;
    }
    if (value != nullptr) {
      value[c] = Ji[c] == 0 ? 0.0 : constant ? column[j0] : sum / Ji[c];
    }
    j0 = j1;
  }
  return first;
}

// Draws one normal and, unless a frailty would leave its range, the
// acceptance uniform.  The log ratio: the frailty density at the moved
// frailties, the coefficients' and the hazard scale's priors, the
// likelihood change (none for a covariate constant within clusters) and
// sum_c log(u_c' / u_c) = m log kappa - delta sum_c xbar_c.
int MH_Shift(Curve *hazard, Curve *frailty, Regression *regression, int s) {
  return ShiftStep(HazardSet::One(hazard), frailty, regression, s);
}

// Draws one normal and, unless a frailty would leave its range, the
// acceptance uniform.  Every u_c h0(t) is unchanged, so the likelihood
// cancels: the log ratio is the frailty density's change, the hazard
// scale's prior change and the Jacobian m log c of u -> c u (the hazard's
// parameters are translated).
int MH_Level(Curve *hazard, Curve *frailty, Regression *regression) {
  CurrentLogs cur(frailty->nx);
  return LevelStep(HazardSet::One(hazard), frailty, regression, &cur);
}

// The vector moved is (beta, the hazard's block coordinates, frailty
// ParamPar when the frailty curve has a parametric component), blockDim
// entries; the hazard's coordinates are its ParamPar, or for a hazard
// spline alone its level, measured from where it stands (0), so that the
// candidate's entry is the step itself.  Draws blockDim normals and,
// unless a frailty would leave its range, the acceptance uniform.
int MH_Block(Curve *hazard, Curve *frailty, Regression *regression) {
  return BlockStep(HazardSet::One(hazard), frailty, regression, nullptr);
}

namespace {

int ShiftStep(const HazardSet &hz, Curve *frailty, Regression *regression, int s) {
  Curve *F = frailty;
  Regression *R = regression;
  const JointMoves *J = R->moves;
  const int m = F->nx, col = J->shiftCov[s];
  const double *xbar = J->shiftValue + static_cast<std::ptrdiff_t>(s) * m;
  const double delta = Rf_rnorm(0.0, J->shiftSd[s]);
  FrailtyCandidate cand(R, m);
  const double *x = F->X;
  double *u = cand.u.data();
  const double sumxbar = ClusterSum(cand.plan, m, [=](int c) {
    u[c] = x[c] * std::exp(-delta * xbar[c]);
    return xbar[c];
  });
  if (!cand.PlaceOnHyperplane(F)) return 0;
  const double L = FrailtyLogDensity(F, R, F->X, F->Y) + CoefficientLogPrior(R) +
                   ScaleLogPrior(hz);
  const double dlik = J->shiftConstant[s]
                          ? 0.0
                          : ShiftLikelihoodChange(hz.merged, R, col, xbar, delta);
  const HazardScales kept(hz);
  const double beta = R->coefficients[col];
  R->coefficients[col] = beta + delta;
  for (int k = 0; k < hz.S; k++) ShiftHazardScale(hz.curves + k, cand.logk);
  cand.Evaluate(F);
  const double Lstar = !F->FrailtyFree && ScaledOutside(hz, cand.kappa)
                           ? -INFINITY
                           : FrailtyLogDensity(F, R, cand.u.data(), cand.y.data()) +
                                 CoefficientLogPrior(R) + ScaleLogPrior(hz) + dlik +
                                 (m * cand.logk - delta * sumxbar);
  if (!AcceptTest(L, Lstar, 1.0)) {
    R->coefficients[col] = beta;
    kept.Give(hz);
    return 0;
  }
  cand.InstallPoints(F);
  SetFrailrep(R, F->X);
  InstallCoefficients(R);
  if (!F->FrailtyFree) {
    for (int k = 0; k < hz.S; k++) DivideHazardValues(hz.curves + k, cand.kappa);
    hz.Merge();
  }
  return 1;
}

// One spread proposal; cur: the current frailties' logarithms and sums,
// kept current.
int SpreadStep(Curve *frailty, Regression *regression, const double *d,
               const double *S, CurrentLogs *cur) {
  Curve *F = frailty;
  Regression *R = regression;
  const int m = F->nx;
  const double eps = Rf_rnorm(0.0, R->moves->spreadSd[0]);
  FrailtyCandidate cand(R, m);
  double logJ = 0.0;
  if (!SpreadMap(F, eps, cand, &logJ, cur)) return 0;
  const double *x = F->X, *u = cand.u.data(), *logx = cur->log.data();
  double L = cur->Density(F, R) + FrailtyParamLogPrior(F);
  L = AddClusterTerms(cand.plan, m, L,
                      [=](int c) { return d[c] * logx[c] - x[c] * S[c]; });
  const double p0 = F->ParamPar[0];
  F->ParamPar[0] = p0 + 2.0 * eps;
  cand.Evaluate(F);
  // The candidate's logarithms, once for its density and its event term.
  Scratch logu(m);
  double *lu = logu.data();
  ClusterPass(cand.plan, m, [=](int c) { lu[c] = std::log(u[c]); });
  double sums[3];
  const bool bySums = BySums(F);
  if (bySums) FrailtyKernelSums(u, lu, m, R->rows, sums);
  double Lstar = (bySums ? FrailtyKernelLogSumOf(F, m, sums)
                         : FrailtyDensityLogSum(F, cand.y.data())) +
                 FrailtyParamLogPrior(F) + logJ;
  Lstar = AddClusterTerms(cand.plan, m, Lstar,
                          [=](int c) { return d[c] * lu[c] - u[c] * S[c]; });
  if (!AcceptTest(L, Lstar, 1.0)) {
    F->ParamPar[0] = p0;
    return 0;
  }
  cand.InstallPoints(F);
  ClusterPass(cand.plan, m, [=](int c) { SpreadFrailty(R, c, x[c]); });
  std::swap(cur->log, logu);
  std::copy(sums, sums + 3, cur->sums);
  cur->summed = bySums;
  return 1;
}

int LevelStep(const HazardSet &hz, Curve *frailty, Regression *regression,
              CurrentLogs *cur) {
  Curve *F = frailty;
  Regression *R = regression;
  const int m = F->nx;
  const double logc = Rf_rnorm(0.0, R->moves->levelSd[0]);
  const double c = std::exp(logc);
  FrailtyCandidate cand(R, m);
  const double *x = F->X;
  double *u = cand.u.data();
  ClusterPass(cand.plan, m, [=](int i) { u[i] = c * x[i]; });
  if (!cand.InRange(F)) return 0;
  const double L = cur->Density(F, R) + ScaleLogPrior(hz);
  const HazardScales kept(hz);
  for (int s = 0; s < hz.S; s++) ShiftHazardScale(hz.curves + s, logc);
  cand.Evaluate(F);
  const bool totals = UsesTotals(hz, R);
  const bool outside = totals ? TotalsOf(hz, R).Outside() : ScaledOutside(hz, c);
  const double Lstar = outside
                           ? -INFINITY
                           : FrailtyLogDensity(F, R, cand.u.data(), cand.y.data()) +
                                 ScaleLogPrior(hz) + m * logc;
  if (!AcceptTest(L, Lstar, 1.0)) {
    kept.Give(hz);
    return 0;
  }
  cand.InstallPoints(F);
  cur->Forget();
  if (totals) {
    // The rows are formed once after the run (ByTotals Install).
    hz.curves->ParamCurrent = 0;
    return 1;
  }
  ClusterPass(cand.plan, m, [=](int i) { SpreadFrailty(R, i, x[i]); });
  for (int s = 0; s < hz.S; s++) DivideHazardValues(hz.curves + s, c);
  hz.Merge();
  return 1;
}

}  // namespace

// Draws one normal and, unless a frailty would leave its range, the
// acceptance uniform.  d and S (m entries each) are the ClusterSums of the
// current state, which the move does not change.
int MH_Spread(Curve *hazard, Curve *frailty, Regression *regression,
              const double *d, const double *S) {
  (void)hazard;
  CurrentLogs cur(frailty->nx);
  return SpreadStep(frailty, regression, d, S, &cur);
}

namespace {

// The rest of a block proposal whose survival term comes from totals
// (current given: "fast.sums"): the candidate cand (its frailty
// coordinates from at, the frailties fc with log Jacobian logJ) is tried
// without forming a row; on acceptance the coefficients, parameters and
// frailties are installed, the rows left to the caller (ByTotals Install),
// and the hazard's stored values are marked as not those of its parameters.
int BlockTryByTotals(const HazardSet &hz, Curve *F, Regression *R,
                     CurrentTarget *current, const double *cand, int at,
                     FrailtyCandidate &fc, double logJ) {
  const ByTotals t = TotalsOf(hz, R);
  Curve *H = hz.curves;
  const int p = R->p, frailtyMoves = F->hasPar;
  const double L =
      current->known
          ? current->value
          : (t.Outside() ? -INFINITY
                         : BlockTargetWith(hz, F, R, F->X, F->Y,
                                           t.Survival(F->X, ObservationDot(R, R->frailelp,
                                                                           H->Ycum))));
  *current = CurrentTarget{true, L};
  const BlockParams kept(hz, F, R);
  Dcopy(p, cand, 1, R->coefficients, 1);
  Dcopy(H->np, cand + p, 1, H->ParamPar, 1);
  H->ParamCurrent = 0;
  if (frailtyMoves) {
    Dcopy(F->np, cand + at, 1, F->ParamPar, 1);
    fc.Evaluate(F);
  }
  const double *u = frailtyMoves ? fc.u.data() : F->X;
  const double Lcand =
      t.Outside() ? -INFINITY
                  : BlockTargetWith(hz, F, R, u, frailtyMoves ? fc.y.data() : F->Y,
                                    t.Survival(u, t.Cumulative(u)));
  if (!AcceptTest(L, Lcand + logJ, 1.0)) {
    kept.Give(hz, F, R);
    return 0;
  }
  if (frailtyMoves) fc.InstallPoints(F);
  current->value = Lcand;
  return 1;
}

// One block proposal.  current, when given and known, is the block's
// target at the current state, used instead of evaluating it; it is set
// to the target of the state the proposal leaves (the candidate's when
// accepted), so that consecutive proposals evaluate only their candidates.
int BlockStep(const HazardSet &hz, Curve *frailty, Regression *regression,
              CurrentTarget *current) {
  Curve *F = frailty;
  Regression *R = regression;
  const JointMoves *J = R->moves;
  const int p = R->p, k = J->blockDim;
  const int frailtyMoves = F->hasPar;
  Scratch theta(k), cand(k);
  Dcopy(p, R->coefficients, 1, theta.data(), 1);
  // at: where the frailty's coordinates begin, after every stratum's.
  int at = p;
  for (int s = 0; s < hz.S; s++) {
    const Curve *H = hz.curves + s;
    const int nh = BlockHazardDim(H->hasPar, H->np, J->blockTilt);
    if (H->hasPar) Dcopy(nh, H->ParamPar, 1, theta.data() + at, 1);
    at += nh;
  }
  if (frailtyMoves) Dcopy(F->np, F->ParamPar, 1, theta.data() + at, 1);
  CholeskyProposal(cand.data(), theta.data(), J->blockTun[0], J->blockChol, k);
  FrailtyCandidate fc(R, F->nx);
  double logJ = 0.0;
  if (frailtyMoves) {
    const double eps = 0.5 * (cand[at] - theta[at]);
    if (!SpreadMap(F, eps, fc, &logJ)) return 0;
  }
  if (UsesTotals(hz, R)) return BlockTryByTotals(hz, F, R, current, cand.data(), at, fc, logJ);
  const double L = (current != nullptr && current->known)
                       ? current->value
                       : BlockTarget(hz, F, R, F->X, F->Y,
                                     ObservationDot(R, R->frailelp, hz.merged->Ycum));
  if (current != nullptr) *current = CurrentTarget{true, L};
  const BlockParams kept(hz, F, R);
  BlockRows rows(hz, R, frailtyMoves);
  Dcopy(p, cand.data(), 1, R->coefficients, 1);
  for (int s = 0, from = p; s < hz.S; s++) {
    Curve *H = hz.curves + s;
    if (H->hasPar) {
      UpdateParamPar(H, cand.data() + from);
    } else {
      const std::array<const double *, 2> state = rows.Divided(H);
      MoveSplineLevel(H, cand.data() + from, J->blockTilt, state.data());
    }
    from += BlockHazardDim(H->hasPar, H->np, J->blockTilt);
  }
  hz.Merge();
  if (frailtyMoves) {
    Dcopy(F->np, cand.data() + at, 1, F->ParamPar, 1);
    fc.Evaluate(F);
  }
  const double cum =
      InstallCoefficientsCum(R, hz.merged->Ycum, frailtyMoves ? fc.u.data() : nullptr);
  const double Lcand = BlockTarget(hz, F, R, frailtyMoves ? fc.u.data() : F->X,
                                   frailtyMoves ? fc.y.data() : F->Y, cum);
  if (!AcceptTest(L, Lcand + logJ, 1.0)) {
    rows.Drop();
    kept.Give(hz, F, R);
    return 0;
  }
  rows.Keep();
  if (frailtyMoves) fc.InstallPoints(F);
  if (current != nullptr) current->value = Lcand;
  return 1;
}

}  // namespace

// Shift repetitions each over the covariates in their order, then spread,
// then block, then level; the ClusterSums for the spread are taken after the shifts,
// which change elp and Ycum.  accept: accepted over proposed (not made
// ones included) for each move that runs.  A density by sums is evaluated
// at the frailties once at the end, when any proposal was accepted.
// Returns the number accepted.
namespace {

int JointMovesOn(const HazardSet &hz, Curve *frailty, Regression *regression) {
  JointMoves *J = regression->moves;
  if (J == nullptr) return 0;
  int moved = 0, byTotals = 0;
  if (J->shiftReps > 0) {
    int count = 0;
    for (int rep = 0; rep < J->shiftReps; rep++)
      for (int s = 0; s < J->nshift; s++)
        count += ShiftStep(hz, frailty, regression, s);
    J->accept[0] = count / (static_cast<double>(J->shiftReps) * J->nshift);
    moved += count;
  }
  // From here the frailties' logarithms are taken once while they stay.
  CurrentLogs cur(frailty->nx);
  if (J->spreadReps > 0) {
    RawScratch d(regression->m), S(regression->m);  // filled by ClusterSums
    ClusterSums(hz.merged, regression, d.data(), S.data());
    int count = 0;
    for (int rep = 0; rep < J->spreadReps; rep++)
      count += SpreadStep(frailty, regression, d.data(), S.data(), &cur);
    J->accept[1] = count / static_cast<double>(J->spreadReps);
    moved += count;
  }
  if (J->blockReps > 0) {
    // With "fast.sums" the repetitions carry the current target along.
    CurrentTarget current;
    CurrentTarget *carry = regression->fastSums ? &current : nullptr;
    int count = 0;
    for (int rep = 0; rep < J->blockReps; rep++)
      count += BlockStep(hz, frailty, regression, carry);
    if (count > 0) cur.Forget();
    J->accept[2] = count / static_cast<double>(J->blockReps);
    moved += count;
    byTotals += count;
  }
  if (J->levelReps > 0) {
    int count = 0;
    for (int rep = 0; rep < J->levelReps; rep++)
      count += LevelStep(hz, frailty, regression, &cur);
    J->accept[3] = count / static_cast<double>(J->levelReps);
    moved += count;
    byTotals += count;
  }
  // The block and level proposals by totals leave the rows to one pass
  // here; the shift and spread, which read them, ran before.
  if (byTotals > 0 && UsesTotals(hz, regression))
    TotalsOf(hz, regression).Install(hz.curves, frailty, regression);
  // Once for all the accepted proposals.
  if (moved > 0 && BySums(frailty)) EvalParametric(frailty, -1);
  return moved;
}

}  // namespace

void MH_JointMoves(Curve *hazard, Curve *frailty, Regression *regression) {
  JointMovesOn(HazardSet::One(hazard), frailty, regression);
}

int MH_JointMovesStrata(Strata *strata, Curve *frailty, Regression *regression) {
  return JointMovesOn(HazardSet::Of(strata), frailty, regression);
}
