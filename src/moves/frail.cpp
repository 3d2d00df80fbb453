// Metropolis-Hastings sweep over the cluster frailties, in pairs that keep
// the sum of all frailties fixed, or with "free.sum" each cluster's alone.
#include "moves/moves.h"

#include <cfloat>
#include <cmath>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"

namespace {

// Log target of cluster c at frailty u with density value y:
// d_c log u + log y - u S_c, d_c its number of events, S_c the sum of
// Ycum_j elp_j over its observations.
inline double ClusterTerm(double d, double S, double u, double y) {
  return d * std::log(u) + std::log(y) - u * S;
}

// The same with the density's log kernel in place of log y (the constant
// cancels in the ratio).
inline double KernelClusterTerm(double d, double S, double u,
                                const FrailtyKernel *K) {
  return d * std::log(u) + FrailtyLogKernel(K, u) - u * S;
}

// Log density of the gamma law with shape a and scale b at x.
inline double LogGammaDensity(double x, double a, double b) {
  return -std::lgamma(a) - a * std::log(b) + (a - 1.0) * std::log(x) - x / b;
}

// The pair t: u -> ustar, a: v -> vstar, decided from the stored density
// values and the curve at the proposals, which sit in X and Y meanwhile.
// Accepted: *pt and *pa are the parametric values at ustar and vstar, X
// and Y are left for the caller to install; rejected: X and Y restored.
int DecidePair(Curve *F, const ParamConstants *k, const double *d,
               const double *S, double tau, int t, int a, double ustar,
               double vstar, double *pt, double *pa) {
  const double u = F->X[t], y = F->Y[t];
  const double v = F->X[a], ya = F->Y[a];
  const double L = ClusterTerm(d[t], S[t], u, y) + ClusterTerm(d[a], S[a], v, ya);
  F->X[t] = ustar;
  F->Y[t] = EvalCurvePartsWith(F, k, ustar, pt, nullptr);
  F->X[a] = vstar;
  F->Y[a] = EvalCurvePartsWith(F, k, vstar, pa, nullptr);
  const double Lstar = ClusterTerm(d[t], S[t], ustar, F->Y[t]) +
                       ClusterTerm(d[a], S[a], vstar, F->Y[a]);
  const double q = Rf_dgamma(u, ustar * ustar / tau, tau / ustar, 0) /
                   Rf_dgamma(ustar, u * u / tau, tau / u, 0);
  if (AcceptTest(L, Lstar, q)) return 1;
  F->X[t] = u;
  F->Y[t] = y;
  F->X[a] = v;
  F->Y[a] = ya;
  return 0;
}

// The same for a parametric-only density taken by its log kernel
// (ParamKernel), with the proposal ratio on the log scale: nothing is
// evaluated or changed before the decision, the parametric values are
// evaluated for an accepted pair only.
int DecidePairKernel(Curve *F, const FrailtyKernel *K, const double *d,
                     const double *S, double tau, int t, int a, double ustar,
                     double vstar, double *pt, double *pa) {
  const double u = F->X[t], v = F->X[a];
  const double L = KernelClusterTerm(d[t], S[t], u, K) +
                   KernelClusterTerm(d[a], S[a], v, K);
  const double logq = LogGammaDensity(u, ustar * ustar / tau, tau / ustar) -
                      LogGammaDensity(ustar, u * u / tau, tau / u);
  const double Lstar = KernelClusterTerm(d[t], S[t], ustar, K) +
                       KernelClusterTerm(d[a], S[a], vstar, K) + logq;
  if (!AcceptTest(L, Lstar, 1.0)) return 0;
  *pt = EvalParamAtOnePoint(F, ustar, 0);
  *pa = EvalParamAtOnePoint(F, vstar, 0);
  return 1;
}

}  // namespace

// A frailty must stay above 1e-5 and, with a spline density, inside the
// knot range (the ends themselves pass).  Free of a fixed sum ("free.sum")
// it need only be positive and finite, and a mixture whose every target is
// the mixture may leave the spline's range, where its parametric part is
// positive.
FrailtyLimits::FrailtyLimits(const Curve *f)
    : free(f->FrailtyFree != 0),
      anywhere(free && f->hasPar && f->MixedTarget),
      ranged(f->hasSpline && !anywhere) {
  if (ranged) FrailtySplineRange(f, &lo, &hi);
}

int FrailtyLimits::Outside(double u) const {
  if (free) {
    if (!(u > 0.0 && u <= DBL_MAX)) return 1;
    if (anywhere) return 0;
  } else if (u < 1e-5) {
    return 1;
  }
  return ranged && (u < lo || u > hi) ? 1 : 0;
}

int FrailtyOutside(const Curve *f, double u) { return FrailtyLimits(f).Outside(u); }

void SetFrailrep(Regression *r, const double *u) {
  if (r->fastSums) {
    const int *first = r->Jicum;
    double *rep = r->frailrep;
    RowPass(r->rows, r->m, [=](int b, int e) {
      for (int c = b; c < e; c++)
        for (int j = first[c]; j < first[c + 1]; j++) rep[j] = u[c];
    });
    return;
  }
  for (int c = 0; c < r->m; c++)
    for (int j = r->Jicum[c]; j < r->Jicum[c + 1]; j++) r->frailrep[j] = u[c];
}

void SpreadFrailty(Regression *r, int c, double u) {
  for (int j = r->Jicum[c]; j < r->Jicum[c + 1]; j++) {
    r->frailrep[j] = u;
    r->frailelp[j] = u * r->elp[j];
  }
}

// d_c from dasum, S_c from ddot over the cluster's observations; under
// "fast.sums" the event counts as loaded and each S_c summed in order, the
// clusters shared out in chunks.
void ClusterSums(const Curve *hazard, const Regression *r, double *d,
                 double *S) {
  if (r->fastSums) {
    const int *first = r->Jicum;
    const double *ycum = hazard->Ycum, *elp = r->elp, *ev = r->clusterEvents;
    RowPass(r->rows, r->m, [=](int b, int e) {
      for (int c = b; c < e; c++) {
        double s = 0.0;
        for (int j = first[c]; j < first[c + 1]; j++) s += ycum[j] * elp[j];
        d[c] = ev[c];
        S[c] = s;
      }
    });
    return;
  }
  for (int c = 0; c < r->m; c++) {
    const int j0 = r->Jicum[c];
    const int nc = r->Jicum[c + 1] - j0;
    d[c] = Dasum(nc, r->status + j0, 1);
    S[c] = Ddot(nc, hazard->Ycum + j0, 1, r->elp + j0, 1);
  }
}

namespace {

// The conjugate gamma pass of MH_FrailFree with the same draws and the same
// doubles, for a density whose stored values come from its kernel
// (KernelRows).  Only the draws run on R's thread: one loop that calls the
// generator with each cluster's shape and scale, formed beforehand in the
// chunks of the row plan.  Each chunk of clusters, once drawn, is
// installed (a draw off the support keeps the current frailty), counted,
// spread over its rows and its density values evaluated by the other
// threads while the draws go on.
void GibbsFrailties(const double *d, const double *S, Curve *F, Regression *R) {
  const int m = R->m;
  const RowPlan *plan = F->KernelRows;
  const double rate0 = std::exp(-F->ParamPar[0]);
  RawScratch shape(m), scale(m);
  Scratch installed(RowChunks(plan, m));
  double *a = shape.data(), *b = scale.data(), *count = installed.data();
  RowPass(plan, m, [=](int lo, int hi) {
    for (int c = lo; c < hi; c++) {
      a[c] = rate0 + d[c];
      b[c] = 1.0 / (rate0 + S[c]);
    }
  });
  double *x = F->X;
  const ParamConstants k = MakeParamConstants(F);
  Curve *f = F;
  // The draws overwrite the shapes.
  ProduceChunks(plan, m, [=](int t) { a[t] = Rf_rgamma(a[t], b[t]); },
                [=, &k](int ch, int lo, int hi) {
                  double in = 0.0;
                  for (int c = lo; c < hi; c++) {
                    if (!FrailtyOutside(f, a[c])) {
                      x[c] = a[c];
                      in += 1.0;
                    }
                    SpreadFrailty(R, c, x[c]);
                  }
                  EvalKernelPoints(f, &k, lo, hi);
                  count[ch] = in;
                });
  F->ParamCurrent = 1;
  double total = 0.0;
  for (double in : installed) total += in;
  F->Accept[0] = total / m;
}

// The frailties free of a fixed sum, each cluster's alone.  A gamma density
// alone (mean 1, variance theta) is conjugate: u_c | rest ~ Gamma(shape
// 1/theta + d_c, rate 1/theta + S_c), drawn exactly (one gamma draw; a draw
// that underflows to 0, below the smallest double, keeps the current value:
// its probability is below 1e-6 a draw for theta < 20).  Any other density:
// a random walk log u* = log u + N(0, Tun), accepted on the cluster's target
// plus the Jacobian log(u* / u) (one normal, then the acceptance uniform
// unless u* leaves the density's support).  Accept = updated clusters / m.
void MH_FrailFree(const double *d, const double *S, Curve *F, Regression *R) {
  const int m = R->m;
  const bool gibbs = F->hasPar && !F->hasSpline && F->ParamDist == 4;
  if (gibbs && F->KernelRows != nullptr) {
    GibbsFrailties(d, S, F, R);
    return;
  }
  const int kernel = F->ParamKernel && !gibbs;
  const FrailtyKernel K = kernel ? MakeFrailtyKernel(F) : FrailtyKernel();
  const double sd = std::sqrt(F->Tun[0]);
  const double rate0 = gibbs ? std::exp(-F->ParamPar[0]) : 0.0;
  // The parameters stay as they are through the pass; a candidate's basis
  // row is kept for its installation (under "spline.deboor" its density
  // comes from the coefficients and the row is evaluated when installed).
  const ParamConstants pk = MakeParamConstants(F);
  const bool deboor = F->hasSpline && F->SplineDeBoor;
  Scratch row(F->hasSpline ? F->nj : 0), coef(deboor ? F->nj : 0);
  double *const rowp = F->hasSpline && !deboor ? row.data() : nullptr;
  if (deboor) FrailtySplineDensityCoefficients(F, coef.data());
  const FrailtyLimits limits(F);
  int count = 0;
  for (int t = 0; t < m; t++) {
    const double u = F->X[t];
    double ustar, pt;
    if (gibbs) {
      ustar = Rf_rgamma(rate0 + d[t], 1.0 / (rate0 + S[t]));
      if (limits.Outside(ustar)) continue;
      EvalCurvePartsWith(F, &pk, ustar, &pt, rowp);
    } else {
      ustar = u * std::exp(Rf_rnorm(0.0, sd));
      if (limits.Outside(ustar)) continue;
      double L, Lstar;
      if (kernel) {
        L = KernelClusterTerm(d[t], S[t], u, &K);
        Lstar = KernelClusterTerm(d[t], S[t], ustar, &K);
      } else {
        L = ClusterTerm(d[t], S[t], u, F->Y[t]);
        const double ystar = deboor ? EvalCurvePartsDeBoor(F, &pk, coef.data(), ustar, &pt)
                                    : EvalCurvePartsWith(F, &pk, ustar, &pt, rowp);
        Lstar = ClusterTerm(d[t], S[t], ustar, ystar);
      }
      if (!AcceptTest(L, Lstar + std::log(ustar / u), 1.0)) continue;
      if (kernel) pt = FrailtyParamAt(F, &pk, ustar);
    }
    InstallCurveXRow(F, ustar, t, pt, rowp);
    SpreadFrailty(R, t, F->X[t]);
    count++;
  }
  F->Accept[0] = static_cast<double>(count) / m;
}

}  // namespace

// Visits the clusters in index order.  Per cluster t: one gamma draw with
// mean X[t] and variance Tun; if that passes, uniform partner draws until
// the partner differs from t; if the partner's adjusted value passes, the
// acceptance uniform.  With a single cluster no pair exists: nothing is
// drawn and Accept is 0.  Accept = accepted pairs / m.  A density taken by
// its log kernel (ParamKernel) makes the same draws and decisions up to
// rounding.
void MH_Frail(Curve *hazard, Curve *frailty, Regression *regression) {
  Curve *F = frailty;
  Regression *R = regression;
  const int m = R->m;
  if (F->nx < 2 && !F->FrailtyFree) {
    F->Accept[0] = 0.0;
    return;
  }
  // H.Ycum and elp do not change during the sweep.  ClusterSums fills d
  // and S.
  RawScratch d(m), S(m);
  ClusterSums(hazard, R, d.data(), S.data());
  if (F->FrailtyFree) {
    MH_FrailFree(d.data(), S.data(), F, R);
    return;
  }
  const double tau = F->Tun[0];
  const int kernel = F->ParamKernel;
  const FrailtyKernel K = kernel ? MakeFrailtyKernel(F) : FrailtyKernel();
  const ParamConstants pk = MakeParamConstants(F);
  const FrailtyLimits limits(F);
  int count = 0;
  for (int t = 0; t < m; t++) {
    const double u = F->X[t];
    const double ustar = Rf_rgamma(u * u / tau, tau / u);
    if (std::isnan(ustar) || limits.Outside(ustar)) continue;
    int a;
    do {
      a = static_cast<int>(std::floor(Rf_runif(0.0, F->nx)));
    } while (a == t);
    const double vstar = (u + F->X[a]) - ustar;
    if (limits.Outside(vstar)) continue;
    double pt, pa;  // parametric values, installed as they are on acceptance
    const int accepted =
        kernel ? DecidePairKernel(F, &K, d.data(), S.data(), tau, t, a, ustar,
                                  vstar, &pt, &pa)
               : DecidePair(F, &pk, d.data(), S.data(), tau, t, a, ustar, vstar,
                            &pt, &pa);
    if (accepted) {
      InstallCurveX(F, ustar, t, pt);
      InstallCurveX(F, vstar, a, pa);
      SpreadFrailty(R, t, F->X[t]);
      SpreadFrailty(R, a, F->X[a]);
      count++;
    }
  }
  F->Accept[0] = static_cast<double>(count) / m;
}
