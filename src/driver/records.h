// The sampler's state during one call of OrvaneMainLoop.
//
// Array fields point straight into the data of the vectors held in the
// caller's R lists (origin "R"), so every value a move writes is written into
// R's objects; a later call continues the chain from them.  The few arrays
// marked "heap" are private to the library and are released before the call
// returns.  Matrices are column-major: element (i, j) of an a x b matrix M is
// M[i + j * a].
//
// Shorthand for a Curve: ord = SplineOrd, K = SplineNknots,
// Kmax = SplineMaxoccknots, Kc = SplineNcandknots, nj = ord + K.
#ifndef ORVANE_DRIVER_RECORDS_H
#define ORVANE_DRIVER_RECORDS_H

extern "C" {

// Chunks and threads of the row passes under "fast.sums" (host/rows.h).
struct RowPlan;

// One curve: the baseline hazard (isHazard = 1) or the frailty density
// (isHazard = 0).  Fields that the loader does not read for a curve's
// configuration stay unset and are never read.
typedef struct Curve {
  int hasSpline;          // nonzero: B-spline component present
  int hasPar;             // nonzero: parametric component present
  int isHazard;           // 1 hazard curve, 0 frailty curve
  int SplineOrd;          // ord
  int SplineAdaptive;     // nonzero: knot birth-death-move step runs
  int SplineNknots;       // K, current number of interior knots
  int SplineMaxoccknots;  // Kmax, capacity of every spline array
  int SplineNcandknots;   // Kc, number of candidate interior knots
  int nx;                 // points: n times (hazard) or m frailties
  int nj;                 // ord + K basis functions
  int np;                 // length of ParamPar
  int SplineFixedind;     // frailty: zero-based index of the coefficient held at 0
  double SplineFvar;      // frailty: second moment of the spline density minus 1
  double SplineEParSum;   // frailty: sum of SplineEPar[0 .. nj-1]
  // Frailty, heap (null: not kept): the second moments of the normalised
  // basis functions (room ord + Kmax) and the SplineMom2Len knots (room
  // 2 ord + Kmax) they belong to; recomputed when the knots differ.
  double *SplineMom2;
  double *SplineMom2Knots;
  int SplineMom2Len;
  int SplinePenalty;      // 0 sum of squares, 1 "2diff", 2 "2deriv", 3 "log2deriv"
  int ParamDist;          // 1 exponential, 2 weibull, 3 lognormal, 4 gamma, 0 other
  int SplineNknotsPrior;  // 0 Poisson, 1 geometric, 2 poissonmix, 3 negbin, 4 power
  double *SplineKnots;    // R, 2*ord + K in use, room 2*ord + Kmax
  double *SplineCandknots;  // R, 2*ord + Kc, laid out like a knot vector
  double *SplineCandocc;  // R, 2*ord + Kc flags: 1.0 where the candidate is a knot
  double *SplineNknotsHyper;  // R, hyperparameters of the knot-count prior
  double *SplineBdmconst;     // R [0], scales birth and death probabilities
  double *SplineBasis;    // R, nx x nj (frailty: divided by SplineBasisint), room nx x (ord + Kmax)
  double *SplineBasiscum; // R, hazard: nx x nj cumulative integrals
  double *SplineBasisint; // R, nj integrals of the basis functions
  double *SplineBasisexp; // R, frailty: nj values 1 - mean of normalised basis function
  double *SplinePar;      // R, nj log weights, room ord + Kmax
  double *SplineEPar;     // heap, exp(SplinePar), room ord + Kmax
  double *SplineMin;      // R [0], soft lower bound of the coefficients
  double *SplinePenaltymatrix;  // R, nj x nj, leading dimension nj, upper triangle read
  double *SplinePenaltyfactor;  // R [0]
  double *SplinePriorvar; // R [0]
  double *SplineHyper;    // R, 2: inverse-gamma shape and rate of SplinePriorvar
  double *SplineCandsd;   // R, one proposal sd per coefficient, room ord + Kmax
  double *SplineTun;      // R [0]
  double *SplineAccept;   // R [0]
  double *ParamPar;       // R, np parameters on the log scale
  double *ParamPriorvar;  // R [0]
  double *ParamCholcandcov;  // R, np x np upper Cholesky factor of the proposal covariance
  double *ParamTun;       // R [0]
  double *ParamHyper;     // R, 2
  double *ParamAccept;    // R [0]
  double *Weight;         // R [0], weight w of the spline component
  double *WeightPriorvar; // R [0]
  double *WeightTun;      // R [0], variance of the beta proposal
  double *WeightHyper;    // R, 2: beta prior of Weight
  double *WeightAccept;   // R [0]
  // Frailty curve, optional "weight.reps" (absent: 1): proposals of the
  // weight move a sweep; WeightAccept then holds the fraction accepted.
  int WeightReps;
  // Frailty mixture, optional "weight.mapped" (with "spline.block.grid";
  // absent 0): the first WeightMapped of those proposals move every
  // frailty by the grid quantile map from the mixture at the weight to the
  // mixture at the proposed one.
  int WeightMapped;
  // Frailty mixture, optional "weight.logit.sd" (absent: null): the held
  // proposals of the weight step logit(w) by a normal of sd WeightLogitSd[0]
  // instead of drawing the beta proposal, whose variance the clamp caps.
  double *WeightLogitSd;
  // Frailty mixture, optional "param.mapped" with "param.mapped.sd" (with
  // "spline.block.grid"; absent 0): mapped proposals a sweep of the
  // parametric part's parameter, each a normal step of sd ParamMappedSd[0]
  // with every frailty moved by the grid quantile map.
  int ParamMapped;
  double *ParamMappedSd;
  double *Accept;         // R [0], frailty: fraction of frailty proposals accepted
  double *Tun;            // R [0], frailty: variance of the frailty proposal
  double *X;              // R, nx points
  double *SplineY;        // R, nx: spline component at X
  double *ParamY;         // R, nx: parametric component at X
  double *Y;              // R, nx: the curve at X
  double *SplineYcum;     // R, hazard: nx cumulative spline component
  double *ParamYcum;      // R, hazard: nx cumulative parametric component
  double *Ycum;           // R, hazard: nx cumulative hazard
  // Hazard curve, optional "entry" (absent: null): the time each
  // observation enters the risk set, nx values below X.  With it every
  // cumulative array (SplineBasiscum, SplineYcum, ParamYcum, Ycum) holds
  // each row's contribution, the value at X less the value at Entry, so
  // that every move and the log-likelihood read H0(stop) - H0(start)
  // where they read the cumulative hazard.
  double *Entry;
  // Optional settings ("spline.priorvar.fixed", "param.priorvar.fixed";
  // absent: 0).  Nonzero: that prior variance is a constant of the model,
  // never drawn, and carries no inverse-gamma term.
  int SplinePriorvarFixed;
  int ParamPriorvarFixed;
  // Optional "spline.priorvar.rank" (absent: 0).  Nonzero: the normal prior
  // of the spline coefficients is normalised over the dimensions its
  // penalty constrains (SplinePriorDimension), not over all nj
  // coefficients; this sets the smoothing variance's Gibbs shape and its
  // term in the full log-likelihood.
  int SplinePriorvarRank;
  // Frailty curve, optional "sum.prior" (absent: 0).  Nonzero: the targets
  // that change the frailty distribution's parameters divide by the density
  // of the frailties' sum, which the frailty move holds fixed.
  int FrailtySumPrior;
  // Nonzero once ParamY (and on the hazard ParamYcum) hold exactly what
  // EvalParametric computes from ParamPar at X: then a parameter proposal
  // is tried on scratch values and a rejection keeps the stored ones, the
  // doubles of re-evaluating every point.  0 after loading (the values
  // came from R) and after any change that rescales the stored values
  // instead of re-evaluating them.
  int ParamCurrent;
  // Optional "param.kernel" (frailty curve with a gamma or lognormal
  // component only; absent: 0).  Nonzero: the frailty move, the frailty
  // parameters' move and the joint moves take the density's logarithm as
  // its log kernel in u plus a constant, and its sum over the clusters from
  // the sums of u, log u and (log u)^2: fewer density evaluations, other
  // rounding.  The stored values stay those of the density itself.
  int ParamKernel;
  // Frailty curve, optional "free.sum" (absent: 0).  Nonzero: the
  // frailties are not held on a fixed sum and have no floor: the frailty
  // move updates each cluster's frailty alone (a gamma density alone by its
  // conjugate full conditional, any other by a random walk on log u), the
  // joint moves take no hyperplane, and the level move may trade the
  // frailties' scale against the hazard's.  Excludes "sum.prior".
  int FrailtyFree;
  // Optional "mixed.target" (absent: 0).  Nonzero on a mixture: the
  // targets of its spline coefficients, its knots and its parametric
  // parameters take the mixed curve Y (on the hazard Y and Ycum) instead of
  // the component's own values, so that every move samples the same
  // posterior; the hazard's spline move then takes its plain path, not the
  // per-coefficient totals of "fast.sums", which follow the spline alone.  With "free.sum" as well the frailties of a mixture may
  // leave the spline's range, where the mixture's parametric part is
  // positive.
  int MixedTarget;
  // Hazard curve, optional "param.finite" (absent: 0).  Nonzero: the
  // prior of the parametric parameters is held to the states whose
  // parametric value and cumulative value are finite at every row.  A
  // proposal that takes one beyond the largest double (a Weibull of large
  // shape at the largest time, whose hazard at an event then made a
  // candidate's target +Inf, which the test accepts and no later proposal
  // leaves) has zero density; within those states nothing changes.
  int ParamFinite;
  // Frailty curve, optional "spline.surface" (absent: 0).  Nonzero: the
  // spline's coefficients have the stated prior on the mean-one surface
  // whichever coefficient is pinned.  Every target of the coefficients
  // (and the recorded prior term) carries log SplineSurfaceJacobian, the
  // cap is kSurfaceCoefficientCap instead of kSplineCoefficientCap, and the
  // soft bound SplineMin acts only where the prior alone is improper.
  int SplineSurface;
  // Frailty curve with a spline, optional "spline.logscale" (absent: 0).
  // Nonzero: the knots, the candidates and the B-spline density g are in
  // v = log u, and the frailty density's spline component is g(log u) / u
  // on [exp(lower end), exp(upper end)]: each row of SplineBasis holds
  // B_j(log u) / (SplineBasisint[j] u), SplineBasisexp 1 - E[exp V] and the
  // second moments E[exp 2V] of the normalised basis functions.  0 on the
  // hazard curve.
  int SplineLogScale;
  // Frailty curve with a spline, optional "spline.deboor" (absent: 0).
  // Nonzero: the free frailty move and the joint moves take a candidate
  // frailty's spline density by de Boor's algorithm on the coefficients
  // (EvalCurvePartsDeBoor) instead of from its basis row: the same density,
  // other rounding, a fraction of the divisions; the basis row of an
  // accepted frailty is evaluated when it is installed.
  int SplineDeBoor;
  // Frailty curve, optional "spline.block.reps" (absent: 0): proposals a
  // sweep of the block move of the spline coefficients, after the
  // coordinate-wise move.  The block's proposal covariance is
  // SplineBlockTun times the inverse of the penalty's precision plus
  // diag(1 / SplineCandsd^2) on the coordinates it moves.  With
  // "spline.block.quantile" (needs "free.sum") every frailty keeps its
  // quantile under the proposed density.  With "spline.block.tilt" the
  // step moves every coordinate but the fixed one and a tilt along the
  // basis means restores mean one (no coordinate is solved).
  int SplineBlockReps;
  int SplineBlockQuantile;
  int SplineBlockTilt;
  // Optional "spline.block.grid" (with "spline.block.quantile"; absent: 0):
  // G > 0 points a knot span.  The frailties then keep their quantiles
  // under the CDF's piecewise-linear interpolant on that grid instead of
  // under the CDF itself (quantilemap.cpp): no root a frailty.  Only the
  // first SplineBlockMapped proposals a sweep ("spline.block.mapped",
  // absent: all) then move the frailties; the others hold them fixed.
  int SplineBlockGrid;
  int SplineBlockMapped;
  // Optional "spline.block.mapped.tun" with "spline.block.mapped.accept"
  // (null absent): the mapped proposals' own scale in place of
  // SplineBlockTun, and their acceptance fraction in the last sweep (the
  // others' then in SplineBlockAccept).  A mapped step moves along the
  // posterior's coupling of density and frailties, which a step with the
  // frailties held must not cross: the two want scales far apart.
  double *SplineBlockMappedTun;
  double *SplineBlockMappedAccept;
  // With the grid, heap: the grid of the SplineGridLen knots in
  // SplineGridKnots (room 2 ord + Kmax; -1: none yet), its SplineGridN points
  // (room G (Kmax + 1) + 1) and their basis CDFs (room points x (ord +
  // Kmax)), kept between sweeps and made again when the knots differ.
  double *SplineGridX;
  double *SplineGridA;
  double *SplineGridKnots;
  int SplineGridLen, SplineGridN;
  // A mixture's, heap (room the grid's points): its parametric part's CDF
  // at the grid points, the log of its upper tail and of its hazard at the
  // grid's end, for the parameter SplineGridParFor (NaN: none yet), made
  // again when the parameter or the grid changed.
  double *SplineGridP;
  double SplineGridParFor, SplineGridLogPbar, SplineGridLogHaz;
  // Optional "spline.block.cholcov" (with the tilt and fixed knots; null
  // absent): the upper Cholesky factor U (d x d, d = nj - 1, column-major)
  // of a proposal covariance U'U of every coefficient but the fixed one,
  // learned in warm-up, in place of the penalty's precision.
  double *SplineBlockCholcov;
  // Optional "spline.block.countcov" (with the tilt and adaptive knots;
  // null absent): for each knot count K = 0, ..., Kmax in turn an upper
  // Cholesky factor U_K (d_K x d_K, d_K = ord + K - 1, column-major), the
  // block's proposal covariance U_K'U_K at K knots in place of the
  // penalty's precision, each learned in warm-up from the draws at K.
  // The step is then scaled as with "spline.block.dimscale".
  double *SplineBlockCountcov;
  double *SplineBlockTun;     // R [0]
  // Optional "spline.block.dimscale" (without "spline.block.cholcov";
  // absent 0): positive, the block's step variance is SplineBlockTun times
  // SplineBlockDimscale over the number of coordinates it moves.
  double SplineBlockDimscale;
  double *SplineBlockAccept;  // R [0]: fraction accepted in the last sweep
  // Frailty curve, optional "spline.scale.sd" (absent: no move): the sd of
  // log r in the scale move, which multiplies the coefficients (all but
  // the fixed and the solved one) by r and the smoothing variance by r^2,
  // once a sweep after the block; its acceptance in "spline.scale.accept".
  // Optional "spline.scale.reps" (absent 1): that many scale moves a sweep,
  // the fraction accepted in "spline.scale.accept".
  double *SplineScaleSd;
  double *SplineScaleAccept;
  int SplineScaleReps;
  // Frailty curve with adaptive knots, optional "spline.knot.sd" (absent:
  // 0).  Positive: a knot birth inserts the knot into the density's own
  // B-spline coefficients (exp(c_j) / SplineBasisint[j]), which keeps the
  // density, and moves the new coefficient at the insertion place by a
  // normal of sd SplineKnotSd * sqrt(SplinePriorvar[0]) on the log scale;
  // a death is its inverse.  Absent, the insertion maps exp(c_j) itself
  // with a uniform fraction at that place.
  double SplineKnotSd;
  // Frailty curve with adaptive knots, optional "spline.knot.reps" (absent:
  // 1): knot steps a sweep.
  int SplineKnotReps;
  // Hazard curve under the regression's "fast.sums" (null otherwise): nx
  // values log X, with which a Weibull component is evaluated as
  // exp(alpha log x) instead of two powers a point (other rounding).
  double *LogX;
  // Hazard curve under "fast.sums" (null otherwise): the regression's
  // row plan, with which the hazard's values are evaluated row by row in
  // chunks.
  const struct RowPlan *Rows;
  // Hazard curve with a spline under "fast.sums" (null otherwise): each
  // row's reach into the stored bases.  Row i has at most ord basis
  // functions that are neither 0 nor wholly integrated at X[i], columns
  // SplineLow[i] .. SplineLow[i] + ord - 1; SplinePacked (heap, 2 nx ord)
  // holds row i's ord entries of SplineBasis in those columns at
  // i ord .. i ord + ord - 1, and then, from nx ord on, those of
  // SplineBasiscum at nx ord + i ord .. (two row-major nx x ord blocks, so
  // that a pass over the cumulative terms alone reads half the bytes), and
  // every column below SplineLow[i]
  // holds 0 in the basis and SplineBasisint in the cumulative basis.  The
  // spline's values are then formed from 2 ord stored doubles a row and
  // the prefix sums of SplineEPar * SplineBasisint, instead of 2 nj.
  // SplinePackedValid is 0 while a row breaks that layout (entry times, or
  // fewer than ord basis functions), and the dense bases are read.
  double *SplinePacked;
  int *SplineLow;
  int SplinePackedValid;
  // Hazard spline of an unstratified call with packed bases and fixed
  // knots (null otherwise): the events in the spline move's order and their
  // packed basis values, which change only with the knots, made by the
  // move's first sweep of the call and read by its later ones.
  struct SplineEventOrder *EventOrder;
  // Frailty curve with "param.kernel" under "fast.sums" (null otherwise):
  // the regression's row plan.  The stored density values are then the
  // exponential of the log kernel plus its constant (the targets' own
  // formula, other rounding than R's density), evaluated in the plan's
  // chunks of the clusters; the free frailties' Gibbs pass installs its
  // draws and evaluates them all once after it.
  const struct RowPlan *KernelRows;
  // Frailty curve, optional "kernel.values" (a gamma or lognormal
  // component, alone or in a mixture; absent: 0).  Nonzero: the component's
  // values at the frailties are formed as under KernelRows, exp(constant +
  // log kernel), with the constants made once an evaluation of the stored
  // points or once a pass of point evaluations, instead of R's density
  // function at every point: the same density, other rounding.
  int KernelValues;
} Curve;

// The spline move's order of the events (by SplineLow of their rows, a
// stable counting sort) for Curve's EventOrder: bucket l holds positions
// first[l] .. first[l + 1] - 1 (nj + 1 entries), event k's position is
// at[k] (nevents), and basis (nevents x ord, row-major, by position) holds
// each event's packed basis values; filled is nonzero once they are made.
typedef struct SplineEventOrder {
  int filled;
  int *first;
  int *at;
  double *basis;
} SplineEventOrder;

// Settings of the optional joint moves (the regression list's "moves" and
// the elements that go with it), run after the standard moves of a sweep
// and before the knot steps: shift, then spread, then block, each its
// number of repetitions.  A move that is not named has 0 repetitions.
typedef struct JointMoves {
  int shiftReps, spreadReps, blockReps;
  int nshift;            // covariates shifted, in the order given
  int *shiftCov;         // heap, nshift zero-based covariate columns
  double *shiftSd;       // R, nshift proposal standard deviations
  int *shiftConstant;    // heap, nshift: 1 where constant within every cluster
  double *shiftValue;    // heap, m x nshift: each cluster's value of the
                         // covariate (its mean where it varies; 0 when empty)
  double *spreadSd;      // R [0]
  int blockDim;          // p + hazard np (for a spline alone 1, its level,
                         // or 2 with its tilt) + frailty np (when it has a
                         // parametric component)
  double *blockTun;      // R [0]
  double *blockChol;     // R, blockDim x blockDim upper Cholesky factor
  int blockTilt;         // optional "block.tilt": nonzero adds the tilt of
                         // a hazard spline alone to the block
  int levelReps;         // level move (frailties free of a fixed sum only)
  double *levelSd;       // R [0]: sd of log c, the frailties' scale factor
  int naccept;           // 3, or 4 when the level move is named
  double *accept;        // R, naccept: fraction accepted in the last sweep,
                         // per move (shift, spread, block, level)
} JointMoves;

// Under "fast.sums", for one hazard curve that is an exponential or a
// Weibull alone without entry times: the data's totals with which its
// parametric move and the block and level moves take the survival term
// without a pass over stored rows.
typedef struct ParamTotals {
  const double *logt;  // n: log t_j (the hazard's LogX, or heap)
  double *eventX;      // heap, p: sum over the events of x_j
  double eventLogT;    // sum over the events of log t_j
  double events;       // the number of events
  int extremes[2];     // the rows of the smallest and of the largest t
} ParamTotals;

// Data, coefficients and regression settings.  Observations come grouped by
// cluster: those of cluster c are j = Jicum[c] .. Jicum[c + 1] - 1.
typedef struct Regression {
  int m;                // clusters
  int n;                // observations
  int p;                // covariates
  int *Ji;              // R, m cluster sizes
  int *Jicum;           // heap, m + 1 cumulative sizes
  double *coefficients; // R, p
  double *covariates;   // R, n x p
  double *lp;           // R, n linear predictors
  double *elp;          // heap, n: exp(lp)
  double *status;       // R, n event indicators
  double *frailrep;     // heap, n: frailty of each observation's cluster
  double *frailelp;     // heap, n: frailrep * elp
  double *cholcandcov;  // R, p x p upper Cholesky factor of the proposal covariance
  double *priorvar;     // R [0]
  double *hyper;        // R, 2: inverse-gamma shape and rate of priorvar
  double *accept;       // R [0]
  double *tun;          // R [0]
  int priorvarFixed;    // optional "priorvar.fixed", as the curves' settings
  JointMoves *moves;    // optional "moves": null when no joint move runs
  // Optional "fast.sums" (absent: 0).  Nonzero: the targets sum the terms
  // that only events carry over the events alone, the frailties' event
  // term by clusters, the hazard spline move's cumulative term through
  // per-coefficient totals, and the block move reuses its current target;
  // an exponential or Weibull hazard alone takes its survival term in its
  // parametric, block and level moves from totals (ParamTotals), the last
  // two forming the rows once after their runs: the same targets with
  // other rounding.  The three arrays below are set
  // only then.
  int fastSums;
  int nevents;          // events
  int *events;          // heap, nevents: the j with status_j > 0, ascending
  double *clusterEvents;  // heap, m: d_c, the events of cluster c
  // With "fast.sums": the chunks of its sums over the rows ("chunk.rows",
  // absent 4096) and the threads that share them ("threads", absent 1).
  // Every double depends on the chunk size alone, not on the threads.
  const struct RowPlan *rows;
  // With "fast.sums" and a hazard as ParamTotals says (null otherwise).
  const ParamTotals *paramTotals;
  // With ParamTotals: ObservationDot of frailelp and the hazard's Ycum
  // (the vector cumYcum) at the state the regression move left, its
  // current or its accepted candidate's, for the hazard's parametric move,
  // which follows it in the sweep with no row written between and takes it
  // once when its ParamYcum is that vector (shared for the call); cumYcum
  // null when none is carried.
  const double *cumYcum;
  double cumCarried;
} Regression;

// Output arrays, each with ny rows, one per recorded iteration.  The nine
// component fields are set only when the list carries them.
typedef struct History {
  int ny;
  double *frailty;             // ny x m; with frailtyRows, nfrailty x m
  // Optional "frailty.rows" (absent: null): ny entries, the one-based row
  // of the frailty matrix (nfrailty rows) into which each recorded
  // iteration's frailties go, 0 for an iteration whose frailties are not
  // recorded, so that a call can record every sweep while the frailties,
  // the widest rows, take room only for the sweeps kept.
  const int *frailtyRows;
  int nfrailty;
  // Optional "loglik.rows" (absent: null): ny entries, 0 for an iteration
  // whose log-likelihood is not computed (its loglik entry left as it is),
  // so that a call recording every sweep pays the O(n) log-likelihood only
  // for the sweeps kept.  The chain does not read it.
  const int *loglikRows;
  double *coefficients;        // ny x p
  double *HazardSplinePar;     // ny x (ord + Kmax)
  double *HazardSplineKnots;   // ny x (2*ord + Kmax)
  double *FrailtySplinePar;    // ny x (ord + Kmax)
  double *FrailtySplineKnots;  // ny x (2*ord + Kmax)
  double *FrailtySplineFvar;   // ny
  double *HazardParamPar;      // ny x np
  double *FrailtyParamPar;     // ny x np
  double *HazardWeight;        // ny
  double *FrailtyWeight;       // ny
  double *priorvar;            // ny x 7
  double *accept;              // ny x 8
  double *loglik;              // ny
  double *MovesAccept;         // optional, ny x naccept: the joint moves' acceptance
  double *SplineBlockAccept;   // optional, ny: the frailty spline block's acceptance
  double *SplineBlockMappedAccept;  // optional, ny: the mapped block proposals'
  double *SplineScaleAccept;   // optional, ny: the frailty spline scale move's
  // With several strata: each stratum's hazard rows (the history list's
  // "hazard.strata", one list a stratum).  A stratum's record uses ny, the
  // four Hazard* fields, priorvar (ny x 3: spline, parametric, weight prior
  // variances) and accept (ny x 3: the same moves' acceptance); the main
  // record's Hazard* fields are then unset and its priorvar and accept
  // columns of the hazard hold stratum 1's values.
  int nstrata;                 // 0 without strata
  struct History *strata;      // R_alloc, nstrata records
} History;

// Several baseline hazards, one a stratum, sharing the coefficients and the
// frailties (the hazard argument an unnamed list of S > 1 curve lists, the
// regression list's "strata" naming each row's stratum).  Curve s holds
// the values at its own rows only, in row order; the moves that change a
// hazard run on one stratum's curve with that stratum's view of the data,
// and the moves that read each row's hazard read the merged values.
typedef struct Strata {
  int S;
  Curve *curves;        // R_alloc, S hazard curves; curve s has nx = n_s
  // One Regression per stratum for the hazard moves: n = n_s, status and
  // frailelp at the stratum's rows (frailelp gathered before each hazard
  // move), the event list in stratum row numbers, the full record's
  // scalars and settings; the per-row arrays it does not need are null.
  Regression *views;
  int *start;           // R_alloc, S + 1: rows[start[s] .. start[s + 1] - 1]
  int *rows;            // R_alloc, n: the rows of each stratum in turn, ascending
  // What the row-wise moves, the history and the log-likelihood read as
  // the hazard: stratum 1's record with no component (hasSpline = hasPar
  // = 0) over all n rows, X, Y and Ycum merged from the strata.
  Curve merged;
} Strata;

}  // extern "C"

#endif
