// Loading the records from the caller's R lists.
//
// Array fields alias the data of the list's vectors; scalars are converted.
// The lists have been checked (ValidateSamplerInput) before any loader runs,
// so every element read here is present, of the right type and long enough,
// and no conversion here can raise an R condition.
//
// The library's own arrays (SplineEPar, Jicum, elp, frailrep, frailelp) are
// taken with R_alloc: R reclaims them when the .Call returns, whether it
// returns normally, by an error or by an interrupt.  Call the loaders from a
// frame with no live C++ object (R_alloc stops with an R error when memory
// runs out).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "host/services.h"
#include "host/rows.h"
#include "curve/curve.h"
#include "driver/driver.h"
#include "moves/moves.h"
#include "spline/spline.h"

SEXP getListElement(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names == R_NilValue) return R_NilValue;
  const R_xlen_t n = Rf_xlength(list);
  for (R_xlen_t i = 0; i < n; i++) {
    if (std::strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

namespace {

double *Real(SEXP list, const char *name) {
  return REAL(getListElement(list, name));
}

int Integer(SEXP list, const char *name) {
  return Rf_asInteger(getListElement(list, name));
}

// An optional count: absent when the list does not carry it.
int OptionalCount(SEXP list, const char *name, int absent = 1) {
  SEXP v = getListElement(list, name);
  return v == R_NilValue ? absent : Rf_asInteger(v);
}

// Rows a chunk of the row passes when "chunk.rows" is absent: partial sums
// of a few hundred chunks at a million rows, each chunk's arrays within the
// caches.
const int kChunkRows = 4096;

// An optional setting: 0 when the list does not carry it.
int OptionalFlag(SEXP list, const char *name) {
  SEXP v = getListElement(list, name);
  return v == R_NilValue ? 0 : Rf_asInteger(v);
}

const char *FirstText(SEXP list, const char *name) {
  return R_CHAR(STRING_ELT(getListElement(list, name), 0));
}

// Index of text in codes (exact, case-sensitive), plus one; 0 when absent.
int TextCode(const char *text, const char *const *codes, int ncodes) {
  for (int k = 0; k < ncodes; k++)
    if (std::strcmp(text, codes[k]) == 0) return k + 1;
  return 0;
}

const char *const kNknotsPriors[] = {"geometric", "poissonmix", "negbin",
                                     "power"};
const char *const kPenalties[] = {"2diff", "2deriv", "log2deriv"};
const char *const kDists[] = {"exponential", "weibull", "lognormal", "gamma"};

double *AllocDoubles(long long count) {
  return reinterpret_cast<double *>(
      R_alloc(static_cast<size_t>(count), sizeof(double)));
}

// Frailty curve: the normalising constant and the variance of the spline
// density, from the second moments of the normalised basis functions.
void DeriveFrailtySplineMoments(Curve *c) {
  c->SplineEParSum = 0.0;
  for (int j = 0; j < c->nj; j++) c->SplineEParSum += c->SplineEPar[j];
  double *E = AllocDoubles(c->nj);
  FrailtyBasisMoments(c, E, 2);
  for (int j = 0; j < c->nj; j++) E[j] = 1.0 - E[j];
  c->SplineFvar = Ddot(c->nj, E, 1, c->SplineEPar, 1) / c->SplineEParSum - 1.0;
}

void LoadSplineFields(Curve *c, SEXP list) {
  c->SplineOrd = Integer(list, "spline.ord");
  c->SplineNknots = Integer(list, "spline.nknots");
  c->SplineMaxoccknots = Integer(list, "spline.maxoccknots");
  c->SplineNknotsHyper = Real(list, "spline.nknots.hyper");
  c->SplineNcandknots = Integer(list, "spline.ncandknots");
  c->SplineCandknots = Real(list, "spline.candknots");
  c->SplineCandocc = Real(list, "spline.candocc");
  c->SplineBdmconst = Real(list, "spline.bdmconst");
  c->nj = c->SplineOrd + c->SplineNknots;
  c->SplineNknotsPrior =
      TextCode(FirstText(list, "spline.nknots.prior"), kNknotsPriors, 4);
  c->SplinePenalty = TextCode(FirstText(list, "spline.penalty"), kPenalties, 3);
  c->SplinePenaltymatrix = Real(list, "spline.penaltymatrix");
  c->SplinePenaltyfactor = Real(list, "spline.penaltyfactor");
  c->SplineKnots = Real(list, "spline.knots");
  c->SplineBasis = Real(list, "spline.basis");
  c->SplineBasisint = Real(list, "spline.basisint");
  c->SplinePar = Real(list, "spline.par");
  // Room for the largest knot configuration.
  c->SplineEPar = AllocDoubles(static_cast<long long>(c->SplineOrd) +
                               c->SplineMaxoccknots);
  for (int j = 0; j < c->nj; j++) c->SplineEPar[j] = std::exp(c->SplinePar[j]);
  c->SplineCandsd = Real(list, "spline.candsd");
  c->SplineY = Real(list, "spline.y");
  if (c->isHazard) {
    c->SplineBasiscum = Real(list, "spline.basiscum");
    c->SplineYcum = Real(list, "spline.ycum");
  } else {
    c->SplineBasisexp = Real(list, "spline.basisexp");
    c->SplineLogScale = OptionalFlag(list, "spline.logscale");
    c->SplineDeBoor = OptionalFlag(list, "spline.deboor");
    DeriveFrailtySplineMoments(c);
    c->SplineMom2 = AllocDoubles(static_cast<long long>(c->SplineOrd) + c->SplineMaxoccknots);
    c->SplineMom2Knots =
        AllocDoubles(2LL * c->SplineOrd + c->SplineMaxoccknots);
    c->SplineMom2Len = -1;
    c->SplineFixedind = Integer(list, "spline.fixedind") - 1;
  }
}

void LoadParamFields(Curve *c, SEXP list) {
  c->ParamPar = Real(list, "param.par");
  c->ParamY = Real(list, "param.y");
  if (c->isHazard) c->ParamYcum = Real(list, "param.ycum");
  c->ParamDist = TextCode(FirstText(list, "param.dist"), kDists, 4);
  c->np = Rf_length(getListElement(list, "param.par"));
  c->ParamCholcandcov = Real(list, "param.cholcandcov");
}

}  // namespace

void PopulateLocalCurve(Curve *c, SEXP list) {
  c->hasPar = Integer(list, "haspar");
  c->hasSpline = Integer(list, "hasspline");
  c->SplineAdaptive = Integer(list, "spline.adaptive");
  c->nx = Rf_length(getListElement(list, "x"));
  c->SplineMin = Real(list, "spline.min");
  c->SplinePriorvar = Real(list, "spline.priorvar");
  c->SplineHyper = Real(list, "spline.hyper");
  c->SplineTun = Real(list, "spline.tun");
  c->SplineAccept = Real(list, "spline.accept");
  c->ParamPriorvar = Real(list, "param.priorvar");
  c->ParamTun = Real(list, "param.tun");
  c->ParamHyper = Real(list, "param.hyper");
  c->ParamAccept = Real(list, "param.accept");
  c->Weight = Real(list, "weight");
  c->WeightPriorvar = Real(list, "weight.priorvar");
  c->WeightHyper = Real(list, "weight.hyper");
  c->WeightTun = Real(list, "weight.tun");
  c->WeightAccept = Real(list, "weight.accept");
  c->WeightReps = 1;
  c->WeightMapped = 0;
  c->WeightLogitSd = nullptr;
  if (!c->isHazard && c->hasSpline && c->hasPar &&
      getListElement(list, "weight.logit.sd") != R_NilValue)
    c->WeightLogitSd = Real(list, "weight.logit.sd");
  c->ParamMapped = 0;
  if (!c->isHazard && getListElement(list, "weight.reps") != R_NilValue)
    c->WeightReps = OptionalFlag(list, "weight.reps");
  c->X = Real(list, "x");
  c->Y = Real(list, "y");
  c->Entry = nullptr;
  if (c->isHazard) {
    c->Ycum = Real(list, "ycum");
    SEXP entry = getListElement(list, "entry");
    if (entry != R_NilValue) c->Entry = REAL(entry);
  } else {
    c->Accept = Real(list, "accept");
    c->Tun = Real(list, "tun");
  }
  c->SplineLogScale = 0;
  c->SplineDeBoor = 0;
  if (c->hasSpline) LoadSplineFields(c, list);
  if (c->hasPar) LoadParamFields(c, list);
  c->SplinePriorvarFixed = OptionalFlag(list, "spline.priorvar.fixed");
  c->ParamPriorvarFixed = OptionalFlag(list, "param.priorvar.fixed");
  c->SplinePriorvarRank = OptionalFlag(list, "spline.priorvar.rank");
  if (!c->isHazard) c->FrailtySumPrior = OptionalFlag(list, "sum.prior");
  c->ParamCurrent = 0;  // the stored values came from R
  c->ParamKernel = c->isHazard ? 0 : OptionalFlag(list, "param.kernel");
  c->KernelValues = c->isHazard ? 0 : OptionalFlag(list, "kernel.values");
  c->FrailtyFree = c->isHazard ? 0 : OptionalFlag(list, "free.sum");
  c->MixedTarget = OptionalFlag(list, "mixed.target");
  c->ParamFinite = c->isHazard ? OptionalFlag(list, "param.finite") : 0;
  c->SplineSurface = c->isHazard ? 0 : OptionalFlag(list, "spline.surface");
  c->SplineBlockReps = 0;
  c->SplineScaleSd = nullptr;
  c->SplineKnotSd = 0.0;
  c->SplineKnotReps = 1;
  if (!c->isHazard && c->hasSpline && c->SplineAdaptive) {
    SEXP sd = getListElement(list, "spline.knot.sd");
    if (sd != R_NilValue) c->SplineKnotSd = REAL(sd)[0];
    if (getListElement(list, "spline.knot.reps") != R_NilValue)
      c->SplineKnotReps = OptionalFlag(list, "spline.knot.reps");
  }
  if (!c->isHazard && c->hasSpline &&
      getListElement(list, "spline.scale.sd") != R_NilValue) {
    c->SplineScaleSd = Real(list, "spline.scale.sd");
    c->SplineScaleAccept = Real(list, "spline.scale.accept");
    c->SplineScaleReps = getListElement(list, "spline.scale.reps") != R_NilValue
                             ? OptionalFlag(list, "spline.scale.reps")
                             : 1;
  }
  if (!c->isHazard && c->hasSpline) {
    c->SplineBlockReps = OptionalFlag(list, "spline.block.reps");
    if (c->SplineBlockReps > 0) {
      c->SplineBlockQuantile = OptionalFlag(list, "spline.block.quantile");
      c->SplineBlockGrid = c->SplineBlockQuantile ? OptionalFlag(list, "spline.block.grid") : 0;
      c->SplineBlockMapped = OptionalCount(list, "spline.block.mapped", c->SplineBlockReps);
      if (c->SplineBlockGrid > 0) {
        const long long points =
            static_cast<long long>(c->SplineBlockGrid) * (c->SplineMaxoccknots + 1) + 1 +
            (c->hasPar ? 1 : 0);  // a mixture's grid may start at 0 below the range
        c->SplineGridX = AllocDoubles(points);
        c->SplineGridA = AllocDoubles(points * (c->SplineOrd + c->SplineMaxoccknots));
        c->SplineGridKnots = AllocDoubles(2LL * c->SplineOrd + c->SplineMaxoccknots);
        c->SplineGridLen = -1;
        c->SplineGridP = c->hasPar ? AllocDoubles(points) : nullptr;
        c->SplineGridParFor = NAN;
      }
      c->WeightMapped = c->SplineBlockGrid > 0 && c->hasPar
                            ? OptionalFlag(list, "weight.mapped") : 0;
      c->ParamMapped = c->SplineBlockGrid > 0 && c->hasPar
                           ? OptionalFlag(list, "param.mapped") : 0;
      if (c->ParamMapped > 0) c->ParamMappedSd = Real(list, "param.mapped.sd");
      c->SplineBlockMappedTun = nullptr;
      if (c->SplineBlockGrid > 0 &&
          getListElement(list, "spline.block.mapped.tun") != R_NilValue) {
        c->SplineBlockMappedTun = Real(list, "spline.block.mapped.tun");
        c->SplineBlockMappedAccept = Real(list, "spline.block.mapped.accept");
      }
      c->SplineBlockTilt = OptionalFlag(list, "spline.block.tilt");
      c->SplineBlockCholcov = getListElement(list, "spline.block.cholcov") != R_NilValue
                                  ? Real(list, "spline.block.cholcov")
                                  : nullptr;
      c->SplineBlockCountcov = getListElement(list, "spline.block.countcov") != R_NilValue
                                   ? Real(list, "spline.block.countcov")
                                   : nullptr;
      c->SplineBlockTun = Real(list, "spline.block.tun");
      SEXP dimscale = getListElement(list, "spline.block.dimscale");
      c->SplineBlockDimscale = dimscale != R_NilValue ? REAL(dimscale)[0] : 0.0;
      c->SplineBlockAccept = Real(list, "spline.block.accept");
    }
  }
}

namespace {

// The work vectors of a call as long as the data (or its events), kept by
// the process from one sampler call to the next in plain C storage, one
// block a use, grown when a call needs more and never shrunk; they hold
// nothing from one call to the next.  From R's heap (R_alloc), a few MB a
// call had R's collector run every few calls, about 10 ms a call at 10^5
// rows, and a fit calls the sampler every 25 sweeps of its warm-up.  A
// call's records are the only ones alive (R's thread, one call at a time).
struct KeptBlock {
  void *p;
  std::size_t bytes;
};
KeptBlock gKeptBlocks[kKeptUses] = {};

}  // namespace

// Storage of at least `bytes` (at least 1) for the use, or an R error when
// the system has none to give (from the loader, before anything of the
// chain is changed).
void *KeptStorage(int use, std::size_t bytes) {
  KeptBlock &k = gKeptBlocks[use];
  if (bytes == 0) bytes = 1;
  if (k.bytes < bytes) {
    std::free(k.p);
    k.p = std::malloc(bytes);
    k.bytes = k.p != nullptr ? bytes : 0;
    if (k.p == nullptr) Rf_error("cannot allocate %.0f bytes of sampler scratch", static_cast<double>(bytes));
  }
  return k.p;
}

namespace {

double *KeptDoubles(int use, long long count) {
  return static_cast<double *>(KeptStorage(use, static_cast<std::size_t>(count) * sizeof(double)));
}

// The event list and each cluster's event count, for "fast.sums".
void LoadEvents(Regression *r) {
  r->nevents = 0;
  for (int j = 0; j < r->n; j++) r->nevents += r->status[j] > 0;
  r->events = static_cast<int *>(
      KeptStorage(kKeptEvents, static_cast<std::size_t>(r->nevents) * sizeof(int)));
  r->clusterEvents = AllocDoubles(r->m > 0 ? r->m : 1);
  int k = 0;
  for (int c = 0; c < r->m; c++) {
    double d = 0.0;
    for (int j = r->Jicum[c]; j < r->Jicum[c + 1]; j++) {
      if (r->status[j] > 0) {
        r->events[k++] = j;
        d += 1.0;
      }
    }
    r->clusterEvents[c] = d;
  }
}

}  // namespace

void PopulateLocalRegression(Regression *r, SEXP list) {
  r->m = Integer(list, "m");
  r->Ji = INTEGER(getListElement(list, "Ji"));
  r->Jicum = reinterpret_cast<int *>(
      R_alloc(static_cast<size_t>(r->m) + 1, sizeof(int)));
  r->Jicum[0] = 0;
  for (int c = 0; c < r->m; c++) r->Jicum[c + 1] = r->Ji[c] + r->Jicum[c];
  r->n = Rf_length(getListElement(list, "cluster"));
  r->p = Rf_length(getListElement(list, "coefficients"));
  r->coefficients = Real(list, "coefficients");
  r->covariates = Real(list, "covariates");
  r->lp = Real(list, "lp");
  r->status = Real(list, "status");
  r->frailrep = KeptDoubles(kKeptFrailrep, r->n);
  r->frailelp = KeptDoubles(kKeptFrailelp, r->n);
  r->cholcandcov = Real(list, "cholcandcov");
  r->priorvar = Real(list, "priorvar");
  r->hyper = Real(list, "hyper");
  r->accept = Real(list, "accept");
  r->tun = Real(list, "tun");
  r->elp = KeptDoubles(kKeptElp, r->n);
  for (int j = 0; j < r->n; j++) r->elp[j] = std::exp(r->lp[j]);
  r->priorvarFixed = OptionalFlag(list, "priorvar.fixed");
  r->moves = nullptr;
  r->fastSums = OptionalFlag(list, "fast.sums");
  r->rows = nullptr;
  r->paramTotals = nullptr;
  if (r->fastSums) {
    RowPlan *plan = reinterpret_cast<RowPlan *>(R_alloc(1, sizeof(RowPlan)));
    plan->chunk = OptionalCount(list, "chunk.rows", kChunkRows);
    plan->threads = OptionalCount(list, "threads", 1);
    r->rows = plan;
  }
}

namespace {

// The ParamTotals of an exponential or Weibull hazard alone without entry
// times, under "fast.sums" (after the events and the hazard's LogX).
void LoadParamTotals(Regression *r, const Curve *H) {
  r->paramTotals = nullptr;
  const bool param = H->hasPar && !H->hasSpline && (H->ParamDist == 1 || H->ParamDist == 2);
  if (!r->fastSums || !param || H->Entry != nullptr || r->n < 1) return;
  const int n = r->n, p = r->p;
  ParamTotals *t = reinterpret_cast<ParamTotals *>(R_alloc(1, sizeof(ParamTotals)));
  double *logt = H->LogX;
  if (logt == nullptr) {
    logt = AllocDoubles(n);
    for (int j = 0; j < n; j++) logt[j] = std::log(H->X[j]);
  }
  t->logt = logt;
  t->eventX = AllocDoubles(p > 0 ? p : 1);
  for (int k = 0; k < p; k++) t->eventX[k] = 0.0;
  t->eventLogT = 0.0;
  for (int e = 0; e < r->nevents; e++) {
    const int j = r->events[e];
    for (int k = 0; k < p; k++)
      t->eventX[k] += r->covariates[j + static_cast<std::ptrdiff_t>(k) * n];
    t->eventLogT += logt[j];
  }
  t->events = r->nevents;
  t->extremes[0] = t->extremes[1] = 0;
  for (int j = 0; j < n; j++) {
    if (H->X[j] < H->X[t->extremes[0]]) t->extremes[0] = j;
    if (H->X[j] > H->X[t->extremes[1]]) t->extremes[1] = j;
  }
  r->paramTotals = t;
}

}  // namespace

void PopulateLocalFastSums(Curve *hazard, Regression *r) {
  if (r->fastSums) LoadEvents(r);
  PopulateLocalHazardRows(hazard, r, 0);
  LoadParamTotals(r, hazard);
}

void PopulateLocalFrailtyRows(Curve *frailty, const Regression *r) {
  frailty->KernelRows = r->fastSums && frailty->ParamKernel ? r->rows : nullptr;
}

namespace {

// The packed bases of a hazard curve, kept by the process from one sampler
// call to the next (one per slot: the curve of a call and each stratum's),
// grown when a call needs more and never shrunk.  Only the storage is
// kept: every call packs the bases anew.  Fresh memory of that size (2 ord
// doubles a row, 64 MB at 10^6 rows) is mapped by the system and faulted in
// page by page on first write, which cost more than the packing itself; a
// fit calls the sampler every few iterations at that size.
struct KeptPacking {
  double *packed;
  int *low;
  std::size_t rows, width;
};
// Plain C storage (malloc'd, zero-filled when grown): the loader runs in
// frames that R's errors may leave by a jump, where no C++ object lives and
// no exception may start.
KeptPacking *gKeptPacking = nullptr;
std::size_t gKeptSlots = 0;

// Storage for nx rows of 2 ord doubles in the slot, or an R error when the
// system has none to give (before anything of the chain is changed: the
// loader runs first).
KeptPacking &KeptPackingFor(int slot, int nx, int ord) {
  const std::size_t need = static_cast<std::size_t>(slot) + 1;
  if (gKeptSlots < need) {
    void *grown = std::realloc(gKeptPacking, need * sizeof(KeptPacking));
    if (grown == nullptr) Rf_error("cannot allocate the packed spline bases");
    gKeptPacking = static_cast<KeptPacking *>(grown);
    std::memset(gKeptPacking + gKeptSlots, 0,
                (need - gKeptSlots) * sizeof(KeptPacking));
    gKeptSlots = need;
  }
  KeptPacking &k = gKeptPacking[slot];
  const std::size_t rows = static_cast<std::size_t>(nx);
  const std::size_t width = 2 * static_cast<std::size_t>(ord);
  if (k.rows < rows || k.width < width) {
    std::free(k.packed);
    std::free(k.low);
    k.packed = static_cast<double *>(std::malloc(rows * width * sizeof(double)));
    k.low = static_cast<int *>(std::malloc(rows * sizeof(int)));
    k.rows = k.packed != nullptr && k.low != nullptr ? rows : 0;
    k.width = k.rows != 0 ? width : 0;
    if (k.rows == 0)
      Rf_error("cannot allocate the packed spline bases of %d rows", nx);
  }
  return k;
}

}  // namespace

void PopulateLocalHazardRows(Curve *hazard, const Regression *r, int slot) {
  hazard->LogX = nullptr;
  hazard->Rows = nullptr;
  hazard->SplinePacked = nullptr;
  hazard->SplineLow = nullptr;
  hazard->SplinePackedValid = 0;
  if (!r->fastSums) return;
  hazard->Rows = r->rows;
  if (hazard->hasSpline && hazard->Entry == nullptr && hazard->nx > 0) {
    KeptPacking &kept = KeptPackingFor(slot, hazard->nx, hazard->SplineOrd);
    hazard->SplinePacked = kept.packed;
    hazard->SplineLow = kept.low;
    PackSplineBasis(hazard);
  }
  if (hazard->hasPar && hazard->ParamDist == 2) {
    hazard->LogX = AllocDoubles(hazard->nx > 0 ? hazard->nx : 1);
    for (int i = 0; i < hazard->nx; i++) hazard->LogX[i] = std::log(hazard->X[i]);
  }
}

namespace {


// The shifted covariates (one-based in R), their proposal scales and each
// cluster's value of each.
void LoadShift(JointMoves *J, const Regression *r, SEXP list) {
  SEXP cov = getListElement(list, "shift.covariates");
  J->nshift = Rf_length(cov);
  J->shiftCov = reinterpret_cast<int *>(
      R_alloc(static_cast<size_t>(J->nshift), sizeof(int)));
  for (int s = 0; s < J->nshift; s++) {
    J->shiftCov[s] = (TYPEOF(cov) == INTSXP ? INTEGER(cov)[s]
                                            : static_cast<int>(REAL(cov)[s])) -
                     1;
  }
  J->shiftSd = Real(list, "shift.sd");
  J->shiftConstant = reinterpret_cast<int *>(
      R_alloc(static_cast<size_t>(J->nshift), sizeof(int)));
  J->shiftValue = AllocDoubles(static_cast<long long>(r->m) * J->nshift);
  for (int s = 0; s < J->nshift; s++) {
    const double *column =
        r->covariates + static_cast<std::ptrdiff_t>(J->shiftCov[s]) * r->n;
    double *value = J->shiftValue + static_cast<std::ptrdiff_t>(s) * r->m;
    J->shiftConstant[s] = ClusterCovariateValues(column, r->Ji, r->m, value) < 0;
  }
}

}  // namespace

// The joint moves' settings, optional elements of the regression list
// (absent "moves", or one naming no move: nothing below is read and no
// joint move runs):
//
//   "moves"              text: the moves to run among "shift", "spread",
//                        "block" and "level", each at most once; they run
//                        in that order whatever the order named
//   "moves.accept"       3 doubles: each move's fraction of accepted
//                        proposals in the last sweep (shift, spread,
//                        block, and level when it is named: 4
//                        doubles), written for the moves that run
//   "shift.covariates"   covariate columns (one-based) to shift, in the
//                        order of their proposals
//   "shift.sd"           one proposal standard deviation per column
//   "shift.any"          optional 0 or 1 (absent 0): 1 allows columns that
//                        vary within a cluster (the cluster's mean is
//                        used; the likelihood then costs O(n) a proposal)
//   "spread.sd"          proposal standard deviation of eps (the log
//                        frailty variance moves by 2 eps)
//   "block.tun"          scale of the block's proposal covariance
//   "block.cholcandcov"  k x k upper Cholesky factor U, covariance
//                        tun U'U, k = p + the hazard's parameters (1, the
//                        spline's level, for a hazard with a spline
//                        component alone) + the frailty's parameters (when
//                        it has a parametric component), in the order
//                        coefficients, hazard, frailty; with strata the
//                        hazard's coordinates are every stratum's in
//                        stratum order
//   "block.tilt"         optional 0 or 1 (absent 0), for a hazard with a
//                        spline component alone: 1 adds the spline's tilt
//                        to the block after its level (k grows by 1; with
//                        strata, for each stratum whose hazard is a
//                        spline alone)
//   "level.sd"           proposal standard deviation of log c: every
//                        frailty times c, the hazard divided by c (only
//                        with the frailty list's "free.sum")
//   "shift.reps", "spread.reps", "block.reps", "level.reps"
//                        optional repetitions per sweep (absent 1); a
//                        shift repetition proposes each column once
//
// and in the history list the optional ny x 3 matrix "moves.accept", a row
// of "moves.accept" per recorded iteration, written when present.
void PopulateLocalJointMoves(Regression *r, SEXP list, const Curve *curves,
                             int S, const Curve *frailty) {
  r->moves = nullptr;
  SEXP names = getListElement(list, "moves");
  if (names == R_NilValue || Rf_xlength(names) == 0) return;
  JointMoves *J = reinterpret_cast<JointMoves *>(R_alloc(1, sizeof(JointMoves)));
  std::memset(J, 0, sizeof(JointMoves));
  for (R_xlen_t i = 0; i < Rf_xlength(names); i++) {
    const char *name = R_CHAR(STRING_ELT(names, i));
    if (std::strcmp(name, "shift") == 0) {
      J->shiftReps = OptionalCount(list, "shift.reps");
      LoadShift(J, r, list);
    } else if (std::strcmp(name, "spread") == 0) {
      J->spreadReps = OptionalCount(list, "spread.reps");
      J->spreadSd = Real(list, "spread.sd");
    } else if (std::strcmp(name, "block") == 0) {
      J->blockReps = OptionalCount(list, "block.reps");
      J->blockTilt = OptionalFlag(list, "block.tilt");
      J->blockDim = r->p + (frailty->hasPar ? frailty->np : 0);
      for (int s = 0; s < S; s++)
        J->blockDim += BlockHazardDim(curves[s].hasPar, curves[s].np, J->blockTilt);
      J->blockTun = Real(list, "block.tun");
      J->blockChol = Real(list, "block.cholcandcov");
    } else if (std::strcmp(name, "level") == 0) {
      J->levelReps = OptionalCount(list, "level.reps");
      J->levelSd = Real(list, "level.sd");
    }
  }
  J->naccept = J->levelReps > 0 ? 4 : 3;
  J->accept = Real(list, "moves.accept");
  r->moves = J;
}

namespace {

// The optional history arrays: R's NULL (absent, or present as NULL) leaves
// the field unset.
void LoadOptional(double **field, SEXP list, const char *name) {
  SEXP v = getListElement(list, name);
  if (v != R_NilValue) *field = REAL(v);
}

}  // namespace

void PopulateLocalHistory(History *h, SEXP list) {
  SEXP frailty = getListElement(list, "frailty");
  h->nfrailty = INTEGER(Rf_getAttrib(frailty, R_DimSymbol))[0];
  h->ny = h->nfrailty;
  h->frailty = REAL(frailty);
  h->frailtyRows = nullptr;
  SEXP rows = getListElement(list, "frailty.rows");
  if (rows != R_NilValue) {
    h->frailtyRows = INTEGER(rows);
    h->ny = Rf_length(rows);
  }
  h->loglikRows = nullptr;
  SEXP llrows = getListElement(list, "loglik.rows");
  if (llrows != R_NilValue) h->loglikRows = INTEGER(llrows);
  h->coefficients = Real(list, "coefficients");
  LoadOptional(&h->HazardSplinePar, list, "hazard.spline.par");
  LoadOptional(&h->HazardSplineKnots, list, "hazard.spline.knots");
  LoadOptional(&h->HazardParamPar, list, "hazard.param.par");
  LoadOptional(&h->HazardWeight, list, "hazard.weight");
  LoadOptional(&h->FrailtySplinePar, list, "frailty.spline.par");
  LoadOptional(&h->FrailtySplineKnots, list, "frailty.spline.knots");
  LoadOptional(&h->FrailtySplineFvar, list, "frailty.spline.fvar");
  LoadOptional(&h->FrailtyParamPar, list, "frailty.param.par");
  LoadOptional(&h->FrailtyWeight, list, "frailty.weight");
  LoadOptional(&h->MovesAccept, list, "moves.accept");
  LoadOptional(&h->SplineBlockAccept, list, "frailty.spline.block.accept");
  LoadOptional(&h->SplineScaleAccept, list, "frailty.spline.scale.accept");
  LoadOptional(&h->SplineBlockMappedAccept, list, "frailty.spline.block.mapped.accept");
  h->priorvar = Real(list, "priorvar");
  h->accept = Real(list, "accept");
  h->loglik = Real(list, "loglik");
}
