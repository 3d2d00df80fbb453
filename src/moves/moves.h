// The Metropolis-Hastings and Gibbs updates of one sweep, and the pieces
// they share: the acceptance test, the Cholesky random-walk proposal, the
// spline coefficient guard and the spline targets.
#ifndef ORVANE_MOVES_MOVES_H
#define ORVANE_MOVES_MOVES_H

#include "driver/records.h"
#include "host/services.h"

// A spline coefficient above the cap makes the spline targets -Inf: its
// exponential would soon overflow the sums.
const double kSplineCoefficientCap = 20.0;

// The cap of a frailty spline's coefficients under "spline.surface", the
// one truncation of its prior: far enough above the pinned one that the
// default frailty curve's exact prior puts about 2e-5 of its mass beyond it
// (1 of 60,000 direct draws, bench/frailty-surface.R; 4e-4 beyond 100, 1 %
// beyond the plain cap of 20), low enough that its exponential summed over a
// basis of up to 1000 functions stays finite (e^600 < 4e260; the penalties
// in exp(theta) square it, and their target is then -Inf: a cap near 350).
const double kSurfaceCoefficientCap = 600.0;

extern "C" {

// Draws the uniform and returns 1 when the candidate is accepted.
int AcceptTest(double L, double Lstar, double q);

// out = theta + sqrt(tun) * U' z with z standard normal, k entries.
void CholeskyProposal(double *out, const double *theta, double tun,
                      const double *U, int k);

// Minus the squared distances below bound, -Inf for a value above the cap.
double SplineGuard(const double *theta, int nj, double bound);

// Spline targets L_H (hazard) and L_F (frailty).  L_F holds no term for the
// frailty sum's prior; the frailty moves and the knot step add it through
// FrailtySumPriorTarget.  L_F takes the spline component's values, or the
// mixed density's with "mixed.target" on a mixture.
double SplineTargetHazard(Curve *hazard, Regression *regression);
double SplineTargetFrailty(Curve *frailty);

// The frailty spline's coefficient guard: SplineGuard of its coefficients,
// or under "spline.surface" the surface cap with the soft bound only where
// the coefficients' prior alone is improper.
double FrailtySplineGuard(const Curve *frailty);

void MH_Frail(Curve *hazard, Curve *frailty, Regression *regression);
void MH_Regression(Curve *hazard, Curve *frailty, Regression *regression);
void MH_SplineHazard(Curve *hazard, Curve *frailty, Regression *regression);
void MH_SplineFrailty(Curve *hazard, Curve *frailty, Regression *regression);
// The frailty spline's optional block and scale moves, run by
// MH_SplineFrailty after its coordinates: one proposal each, 1 when
// accepted.  d and S are the ClusterSums, read by the quantile map only.
int MH_SplineFrailtyBlock(Curve *hazard, Curve *frailty, Regression *regression,
                          const double *d, const double *S);
int MH_SplineFrailtyScale(Curve *frailty);

// The grid quantile map of the block (quantilemap.cpp).  FrailtyGrid: the
// n grid points x (SplineBlockGrid points in each knot span of positive
// width, then the upper end) and A (n x nj, row-major), the basis
// functions' CDFs C_j(x_g) / I_j there: the curve's kept grid, made again
// by CurveFrailtyGrid when the knots changed.  GridCurve: the interpolated CDF G at the grid
// points (n entries, 0 and 1 at the ends) and on each of the n - 1 spans
// its slope and the slope's log.  GridCdf fills it for weights E (sum
// Esum); 0 unless G increases strictly.  GridMap: G_to^-1(G_from(u)),
// clamped to its span, with *logJ the log of the map's derivative there.
// GridSpan: the k in [0, n - 2] with v[k] <= at < v[k + 1] (0 below v[0],
// n - 2 from v[n - 1] on or for a NaN) in the n non-decreasing v: by
// bisection for from < 0, else walked from span from (the map moves a
// frailty's CDF value little, so that its target span lies a step or two
// from its own).
struct FrailtyGrid {
  int n = 0, nj = 0;
  const double *x = nullptr, *A = nullptr;
};
struct GridCurve {
  Scratch G, slope, logslope;
  // A mixture's CDF above the grid's upper end top: 1 - Q exp(-r (u -
  // top)), logQ = log Q and lograte = log r; tail is false for a spline
  // density alone, whose frailties never pass top.
  bool tail = false;
  double logQ = -INFINITY, lograte = 0.0;
};
FrailtyGrid CurveFrailtyGrid(Curve *frailty);
int GridCdf(const FrailtyGrid *grid, const double *E, double Esum, GridCurve *c);
// A mixture density w s + (1 - w) p (p gamma or lognormal, from the
// frailty curve's ParamPar): its parametric part on the grid, P its CDF at
// every grid point (R's at the first positive point and at the end,
// Simpson's rule between), logPbar the log of its upper tail and loghaz
// the log of its hazard at the grid's upper end (shared by the CDFs of any
// weights and coefficients).  MixtureGridCdf: G = (1 - eps) (w S_E +
// (1 - w) P) + eps x / top at the grid points (eps = 1e-6, the uniform
// share that keeps G strictly increasing), linear between them, the
// exponential tail of mass (1 - eps) (1 - w) Pbar(top) and rate p(top) /
// Pbar(top) above; 0 unless G increases strictly.  The grid of a mixture
// starts at 0.
// MakeParamGridPart keeps the part in the curve's SplineGridP for the
// parameter it was made for (P points there), so that a part stays valid
// until the next call for another parameter.
struct ParamGridPart {
  const double *P = nullptr;
  double logPbar = -INFINITY, loghaz = 0.0;
};
void MakeParamGridPart(const FrailtyGrid *grid, Curve *frailty, ParamGridPart *part);
int MixtureGridCdf(const FrailtyGrid *grid, const double *E, double Esum, double w,
                   const ParamGridPart *part, GridCurve *c);
double GridMap(const FrailtyGrid *grid, const GridCurve *from, const GridCurve *to,
               double u, double *logJ);
int GridSpan(const double *v, int n, double at, int from);
// Every frailty moved by GridMap from the CDF from to the CDF to, and the
// frailty curve (with its parameters as they stand, the candidate's) at
// the moved frailties: Move adds to *L, cluster by cluster, log f(u*) +
// log J - (u* - u) S_c + d_c log(u* / u) (d and S the ClusterSums), and
// returns false (L left as it was) when a frailty leaves its range.
// Install stores the moved frailties with the values Move found.
struct MappedFrailties {
  Scratch u, param, rows;
  bool Move(Curve *frailty, const FrailtyGrid *grid, const GridCurve *from,
            const GridCurve *to, const double *d, const double *S, double *L);
  void Install(Curve *frailty, Regression *regression) const;
};
void MH_ParamHazard(Curve *hazard, Curve *frailty, Regression *regression);
void MH_ParamFrailty(Curve *hazard, Curve *frailty, Regression *regression);
void MH_Weight(Curve *curve, Curve *hazard, Curve *frailty,
               Regression *regression);
double LikelihoodWeightHazard(Curve *hazard, Curve *frailty,
                              Regression *regression);
double LikelihoodWeightFrailty(Curve *hazard, Curve *frailty,
                               Regression *regression);
void UpdatePostvarCurve(Curve *curve);
void UpdatePostvarRegression(Regression *regression);

// Pieces of the frailty and regression moves that the joint moves share.
// FrailtyOutside: 1 when u is below 1e-5 or, with a spline density, outside
// the knot range.  SetFrailrep: frailrep of every observation from the
// clusters' frailties u.  SpreadFrailty: frailrep and frailelp of cluster
// c's observations for frailty u.  ClusterSums: per cluster (m entries each)
// d_c, its events, and S_c = sum of Ycum_j elp_j over its observations.
// InstallCoefficients: lp, elp and frailelp for the current coefficients
// and frailrep.
int FrailtyOutside(const Curve *frailty, double u);
// FrailtyOutside for many frailties of one curve: the range is read once
// (two exponentials on the log scale), where the test reaches it.
struct FrailtyLimits {
  explicit FrailtyLimits(const Curve *frailty);
  int Outside(double u) const;
  bool free, anywhere, ranged;
  double lo = 0.0, hi = 0.0;
};
void SetFrailrep(Regression *regression, const double *u);
void SpreadFrailty(Regression *regression, int c, double u);
void ClusterSums(const Curve *hazard, const Regression *regression, double *d,
                 double *S);
void InstallCoefficients(Regression *regression);
// to = from, n entries (a copy is exact either way; under "fast.sums" in
// the chunks of the row plan, shared among its threads).
void CopyRows(const Regression *regression, int n, const double *from, double *to);
// The same, returning ObservationDot of the new frailelp and ycum (the
// hazard's Ycum), formed on the way under "fast.sums"; with u (m
// frailties, or null) frailrep is set from u first, as SetFrailrep does.
double InstallCoefficientsCum(Regression *regression, const double *ycum,
                              const double *u);

// The log density of k independent N(0, priorvar) coordinates x, less its
// constant (param.cpp).
double NormalLogPrior(int k, const double *x, double priorvar);

// The survival term of a hazard with ParamTotals (totals.cpp), with H's
// parameters as they stand.  Events: the events' log hazard and linear
// predictor for coefficients beta (p), without the frailties.  Cumulative:
// sum_j u_c exp(x_j beta) H_j for frailties u (m); Rows: the same with the
// stored frailelp.  Outside: HazardParamOutside of the values those
// parameters give (1 only under "param.finite").
double ParamTotalsEvents(const Regression *regression, const Curve *hazard,
                         const double *beta);
// The events' linear predictor alone, and the cumulative term for
// coefficients beta with the stored frailties and the hazard's ycum (n).
double ParamTotalsEventPredictor(const Regression *regression, const double *beta);
double ParamTotalsCumulativeBeta(const Regression *regression, const double *beta,
                                 const double *ycum);
double ParamTotalsCumulative(const Regression *regression, const Curve *hazard,
                             const double *beta, const double *u);
double ParamTotalsCumulativeRows(const Regression *regression, const Curve *hazard);
int ParamTotalsOutside(const Regression *regression, const Curve *hazard);

// The optional joint moves (JointMoves, the regression list's "moves"):
// each shift repetition over the covariates in their order, then the
// spread, block and level repetitions; writes each run move's acceptance fraction.
void MH_JointMoves(Curve *hazard, Curve *frailty, Regression *regression);
// The same for a stratified model: the shift and level divide every
// stratum's hazard by the same factor, the block moves every stratum's
// hazard coordinates in stratum order (between the coefficients and the
// frailty's parameters), and the targets read each row's hazard from the
// merged curve, which the moves keep equal to the strata's curves (it must
// be so on entry).  Returns the number of accepted proposals (the views'
// frailelp is stale when it is not 0).
int MH_JointMovesStrata(Strata *strata, Curve *frailty, Regression *regression);

// One proposal of each joint move; 1 when accepted, 0 when rejected or not
// made (a frailty would leave its range).  MH_Shift moves covariate s of
// the shift list; MH_Spread takes the ClusterSums d and S of the current
// state.  A frailty density by sums (BySums: a gamma or lognormal component
// alone) enters their targets by its log kernel's sums over the clusters,
// and an accepted proposal leaves its stored values to be evaluated again
// at the new frailties (EvalParametric(frailty, -1)); nothing in the three
// moves reads them meanwhile.
int MH_Shift(Curve *hazard, Curve *frailty, Regression *regression, int s);
int MH_Spread(Curve *hazard, Curve *frailty, Regression *regression,
              const double *d, const double *S);
int MH_Block(Curve *hazard, Curve *frailty, Regression *regression);
int MH_Level(Curve *hazard, Curve *frailty, Regression *regression);
// The hazard's coordinates in the block: its np parametric parameters, or
// for a spline component alone its level and, with tilt, its tilt.  The
// tilt moves coefficient j of nj by TiltWeight(j, nj) = j / (nj - 1) - 1/2
// per unit (0 for a single coefficient): a unit tilt raises the last
// coefficient by 1 against the first.
int BlockHazardDim(int hasPar, int np, int tilt);
double TiltWeight(int j, int nj);
bool BySums(const Curve *frailty);

// The log prior of the frailty distribution's parametric parameters in the
// targets of the joint moves that change them (spread and block), read with
// the parameters as they stand: the one place where a prior term on those
// parameters joins those targets.
double FrailtyParamLogPrior(Curve *frailty);

// The value of a covariate column in each of the m clusters of sizes Ji:
// its first value where it is constant within the cluster, its mean where
// it varies, 0 for an empty cluster (value may be null: only the check).
// Returns the first cluster in which it varies, or -1.
int ClusterCovariateValues(const double *column, const int *Ji, int m,
                           double *value);

}  // extern "C"

#endif
