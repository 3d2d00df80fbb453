// The sampler entry point: check and load the lists, run the chain, record
// the history, hand the knot counts back.
//
// The call has two kinds of frame.  Checking, loading, the knot write-back
// and every R call that may leave by a longjmp (errors, R_alloc, the
// generator state) happen in this file's C-style frames, where no C++ object
// is alive.  The sweeps run inside RunGuarded, which no exception leaves: an
// interrupt or an elapsed-time limit, noticed at the start of a sweep, comes
// out of HostCheckInterrupt as a C++ exception carrying R's continuation
// token; RunGuarded hands the token back, the entry point writes the knot
// counts and stores the generator state, so the lists hold the state after
// the last completed sweep and the chain can be resumed, and then lets R's
// jump go on.
#include <cstring>
#include <exception>
#include <new>

#include <cpp11/protect.hpp>

#include "host/services.h"
#include "curve/curve.h"
#include "driver/driver.h"
#include "knots/knots.h"
#include "moves/moves.h"

namespace {

// One record from R_alloc (reclaimed when the .Call returns), zero-filled so
// that a field the loaders leave unset is a null pointer, not garbage.
template <typename Record>
Record *AllocRecord() {
  void *p = R_alloc(1, sizeof(Record));
  std::memset(p, 0, sizeof(Record));
  return static_cast<Record *>(p);
}

// frailrep[j] = the frailty of observation j's cluster; frailelp = frailrep *
// elp, as a diagonal band matrix times a vector.
void SpreadFrailties(const Curve *F, Regression *R) {
  SetFrailrep(R, F->X);
  Dsbmv('u', R->n, 0, 1.0, R->frailrep, 1, R->elp, 1, 0.0, R->frailelp, 1);
}

void Sweep(Curve *H, Curve *F, Regression *R) {
  MH_Frail(H, F, R);
  MH_Regression(H, F, R);
  MH_SplineHazard(H, F, R);
  MH_SplineFrailty(H, F, R);
  MH_ParamHazard(H, F, R);
  MH_ParamFrailty(H, F, R);
  MH_Weight(H, H, F, R);
  MH_Weight(F, H, F, R);
  UpdatePostvarCurve(H);
  UpdatePostvarCurve(F);
  UpdatePostvarRegression(R);
  if (R->moves) MH_JointMoves(H, F, R);
  if (H->SplineAdaptive) MH_BDM('h', H, F, R);
  if (F->SplineAdaptive)
    for (int k = 0; k < F->SplineKnotReps; k++) MH_BDM('f', H, F, R);
}

// The copies of a stratified sweep, each made only before a move that reads
// it and only when its source has changed since it was last made: the
// views' frailelp (behind after a move that may change the full record's)
// and the merged hazard (behind after a move that may change a stratum's
// curve).  A copy made later than it used to be reads the same source
// values, so every move reads the same doubles as with a copy after each
// move.
struct StrataCopies {
  Strata *st;
  const Regression *R;
  bool viewsBehind, mergedBehind;
  void Views() {
    if (viewsBehind) GatherStrataFrailelp(st, R);
    viewsBehind = false;
  }
  void Merged() {
    if (mergedBehind) ScatterStrataHazard(st);
    mergedBehind = false;
  }
};

// What the strata's curves hold, for the moves that do nothing without it.
struct StrataKinds {
  bool spline = false, param = false, mixture = false, adaptive = false;
  explicit StrataKinds(const Strata *st) {
    for (int s = 0; s < st->S; s++) {
      const Curve *c = st->curves + s;
      spline = spline || c->hasSpline;
      param = param || c->hasPar;
      mixture = mixture || (c->hasSpline && c->hasPar);
      adaptive = adaptive || c->SplineAdaptive;
    }
  }
};

// The sweep of a stratified model, in the order of Sweep: each hazard move
// runs for stratum 1, 2, ... on its curve and its view of the data; the
// row-wise moves read the merged per-row hazard.  On entry and on return
// the merged hazard is the strata's (the history and the next sweep's
// frailty move read it).  The hazard moves that a stratum's configuration
// makes no-ops (no random draw, nothing changed) are skipped with their
// copies.
void SweepStrata(Strata *st, Curve *F, Regression *R) {
  Curve *M = &st->merged;
  const int S = st->S;
  const StrataKinds kinds(st);
  StrataCopies copies{st, R, true, false};
  MH_Frail(M, F, R);
  MH_Regression(M, F, R);
  if (kinds.spline) {
    copies.Views();
    for (int s = 0; s < S; s++) MH_SplineHazard(st->curves + s, F, st->views + s);
    copies.mergedBehind = true;
  }
  // The frailty spline's quantile block reads each row's hazard and may
  // move the frailties.
  if (F->hasSpline) {
    copies.Merged();
    MH_SplineFrailty(M, F, R);
    copies.viewsBehind = true;
  }
  if (kinds.param) {
    copies.Views();
    for (int s = 0; s < S; s++) MH_ParamHazard(st->curves + s, F, st->views + s);
    copies.mergedBehind = true;
  }
  MH_ParamFrailty(M, F, R);
  if (kinds.mixture) {
    copies.Views();
    for (int s = 0; s < S; s++) {
      Curve *c = st->curves + s;
      MH_Weight(c, c, F, st->views + s);
    }
    copies.mergedBehind = true;
  }
  MH_Weight(F, M, F, R);
  for (int s = 0; s < S; s++) UpdatePostvarCurve(st->curves + s);
  UpdatePostvarCurve(F);
  UpdatePostvarRegression(R);
  if (R->moves) {
    copies.Merged();
    if (MH_JointMovesStrata(st, F, R) > 0) copies.viewsBehind = true;
  }
  if (kinds.adaptive) {
    copies.Views();
    for (int s = 0; s < S; s++) {
      Curve *c = st->curves + s;
      if (c->SplineAdaptive) MH_BDM('h', c, F, st->views + s);
    }
    copies.mergedBehind = true;
  }
  copies.Merged();
  if (F->SplineAdaptive)
    for (int k = 0; k < F->SplineKnotReps; k++) MH_BDM('f', M, F, R);
}

// Records iterations start + 1 .. end, each after thin sweeps; st null
// without strata.
void RunIterations(Curve *H, Strata *st, Curve *F, Regression *R,
                   History *hist, int start, int end, int thin, int verbose) {
  for (int it = start; it < end;) {
    // Counted from 0 so that thin = INT_MAX ends without overflow.
    for (int s = 0; s < thin; s++) {
      HostCheckInterrupt();
      if (verbose > 3) HostPrintf("%d", s + 1);
      if (st) {
        SweepStrata(st, F, R);
      } else {
        Sweep(H, F, R);
      }
    }
    it++;
    if (st) {
      UpdateHistoryStrata(H, st->curves, st->S, F, R, hist, it);
    } else {
      UpdateHistory(H, F, R, hist, it);
    }
    if (verbose > 2) HostPrintf(" %d ", it);
  }
}

void CopyMessage(char *msg, size_t len, const char *text) {
  std::strncpy(msg, text, len - 1);
  msg[len - 1] = '\0';
}

// Inside a catch block: the message of the C++ failure being handled.
void FailureMessage(char *msg, size_t len) noexcept {
  try {
    throw;
  } catch (std::bad_alloc &) {
    CopyMessage(msg, len, "orvane: cannot allocate scratch memory");
  } catch (std::exception &e) {
    CopyMessage(msg, len, e.what());
  } catch (...) {
    CopyMessage(msg, len, "orvane: unknown C++ error");
  }
}

// Returns R_NilValue after the last iteration, or the continuation token of
// a jump that R started during a sweep.  A C++ failure (scratch memory that
// cannot be allocated) leaves its message in msg.
SEXP RunGuarded(Curve *H, Strata *st, Curve *F, Regression *R, History *hist,
                int start, int end, int thin, int verbose, char *msg,
                size_t len) noexcept {
  try {
    RunIterations(H, st, F, R, hist, start, end, thin, verbose);
  } catch (cpp11::unwind_exception &e) {
    return e.token;
  } catch (...) {
    FailureMessage(msg, len);
  }
  return R_NilValue;
}

// A curve without a spline never loads its knot count; its list keeps the
// value it had.
void WriteBackKnotCount(const Curve *c, SEXP list) {
  if (!c->hasSpline) return;
  REAL(getListElement(list, "spline.nknots"))[0] =
      static_cast<double>(c->SplineNknots);
}

// The records of one call, loaded from the lists after they are checked
// (R_alloc'd, reclaimed when the .Call returns).  hazardList is the curve
// list itself when the hazard argument is a list of one curve list.
struct Records {
  SEXP hazardList;
  int S;
  Curve *H, *F;
  Regression *R;
  History *hist;
  Strata *st;  // null without strata
  // The list's "y" and "ycum" while the hazard's Y and Ycum are its
  // single component's vectors (ShareSingleComponent); null otherwise.
  double *y, *ycum;
};

// A hazard of one component holds Y and Ycum as copies of that
// component's values, which every change of them makes again: under
// "fast.sums" (unstratified) the call lets Y and Ycum be the component's
// vectors themselves, so that no copy is made, and writes them back into
// the list once at its end (WriteBackShared): a spline alone with fixed
// knots, or an exponential or Weibull hazard alone with its totals
// (ParamTotals), whose moves write the values of the component only in
// passes that wrote the curve's copies too.  Only when the list's copies
// hold the same bits, so that every value read is the one the copies
// would give.
void ShareSingleComponent(Records *rec) {
  Curve *H = rec->H;
  const Regression *R = rec->R;
  if (rec->st != nullptr || !R->fastSums || H->Rows == nullptr || H->Ycum == nullptr)
    return;
  const bool spline = H->hasSpline && !H->hasPar && !H->SplineAdaptive;
  const bool param = H->hasPar && !H->hasSpline && R->paramTotals != nullptr;
  if (!spline && !param) return;
  double *y = spline ? H->SplineY : H->ParamY;
  double *ycum = spline ? H->SplineYcum : H->ParamYcum;
  const size_t bytes = static_cast<size_t>(H->nx) * sizeof(double);
  if (std::memcmp(H->Y, y, bytes) != 0 || std::memcmp(H->Ycum, ycum, bytes) != 0) return;
  rec->y = H->Y;
  rec->ycum = H->Ycum;
  H->Y = y;
  H->Ycum = ycum;
}

// Storage for the hazard spline move's order of the events (Curve's
// EventOrder), made by its first sweep of the call, when the knots cannot
// move: an unstratified hazard spline with packed bases and fixed knots
// under "fast.sums".
void KeepEventOrder(Records *rec) {
  Curve *H = rec->H;
  const Regression *R = rec->R;
  if (rec->st != nullptr || !R->fastSums || !H->hasSpline || !H->SplinePackedValid ||
      H->SplineAdaptive)
    return;
  SplineEventOrder *order = AllocRecord<SplineEventOrder>();
  order->first = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(H->nj) + 1, sizeof(int)));
  order->at = static_cast<int *>(
      KeptStorage(kKeptOrderAt, (static_cast<size_t>(R->nevents) + 1) * sizeof(int)));
  order->basis = static_cast<double *>(KeptStorage(
      kKeptOrderBasis, (static_cast<size_t>(R->nevents) * H->SplineOrd + 1) * sizeof(double)));
  H->EventOrder = order;
}

void WriteBackShared(const Records &rec) {
  if (rec.y == nullptr) return;
  const Curve *H = rec.H;
  const size_t bytes = static_cast<size_t>(H->nx) * sizeof(double);
  if (rec.y != H->Y) std::memcpy(rec.y, H->Y, bytes);
  if (rec.ycum != H->Ycum) std::memcpy(rec.ycum, H->Ycum, bytes);
}

Records LoadRecords(SEXP hazardList, SEXP frailtyList, SEXP regressionList,
                    SEXP historyList) {
  Records rec;
  // A list of one curve list is that curve list: the chain of the
  // unstratified model.
  rec.S = HazardStrata(hazardList);
  rec.hazardList = rec.S == 1 ? VECTOR_ELT(hazardList, 0) : hazardList;
  rec.H = AllocRecord<Curve>();
  rec.F = AllocRecord<Curve>();
  rec.R = AllocRecord<Regression>();
  rec.hist = AllocRecord<History>();
  rec.st = nullptr;
  rec.y = rec.ycum = nullptr;
  Curve *H = rec.H, *F = rec.F;
  Regression *R = rec.R;
  H->isHazard = 1;
  F->isHazard = 0;
  PopulateLocalCurve(F, frailtyList);
  PopulateLocalRegression(R, regressionList);
  if (rec.S > 1) {
    rec.st = AllocRecord<Strata>();
    PopulateLocalStrata(rec.st, rec.hazardList, regressionList, R);
    H = rec.H = &rec.st->merged;
  } else {
    PopulateLocalCurve(H, rec.hazardList);
  }
  PopulateLocalFastSums(H, R);
  PopulateLocalFrailtyRows(F, R);
  if (rec.st) {
    PopulateLocalJointMoves(R, regressionList, rec.st->curves, rec.S, F);
  } else {
    PopulateLocalJointMoves(R, regressionList, H, 1, F);
  }
  PopulateLocalHistory(rec.hist, historyList);
  if (rec.st) PopulateLocalStrataHistory(rec.hist, historyList, rec.S);
  SpreadFrailties(F, R);
  return rec;
}

// The linear predictors (lp) and the hazard's stored values of every row,
// each when asked, recomputed from the coefficients, the curve's
// parameters and the data as the moves install them.  Leaves a C++
// failure's message in msg.
void RebuildRows(Curve *H, Regression *R, bool lp, bool hazard, char *msg,
                 size_t len) noexcept {
  try {
    if (lp) InstallCoefficients(R);
    if (hazard) {
      EvalSpline(H, -1);
      EvalParametric(H, -1);
    }
  } catch (...) {
    FailureMessage(msg, len);
  }
}

}  // namespace

SEXP OrvaneMainLoop(SEXP hazardList, SEXP frailtyList, SEXP regressionList,
                    SEXP historyList, SEXP iterStart, SEXP iterEnd, SEXP thin,
                    SEXP verbose) {
  // Before anything is fetched, allocated or changed.
  ValidateSamplerInput(hazardList, frailtyList, regressionList, historyList,
                       iterStart, iterEnd, thin, verbose);
  GetRNGstate();
  Records rec = LoadRecords(hazardList, frailtyList, regressionList, historyList);
  ShareSingleComponent(&rec);
  KeepEventOrder(&rec);
  Curve *H = rec.H, *F = rec.F;
  Regression *R = rec.R;
  Strata *st = rec.st;
  const int S = rec.S;
  hazardList = rec.hazardList;
  if (st) {
    ValidateStartTargetStrata(st, F, R);
  } else {
    ValidateStartTarget(H, F, R);
  }
  const int start = Rf_asInteger(iterStart);
  const int end = Rf_asInteger(iterEnd);
  const int sweeps = Rf_asInteger(thin);
  const int level = Rf_asInteger(verbose);

  char msg[1024] = "";
  SEXP token = RunGuarded(H, st, F, R, rec.hist, start, end, sweeps, level, msg,
                          sizeof msg);
  WriteBackShared(rec);
  ScratchRelease();

  if (st) {
    for (int s = 0; s < S; s++)
      WriteBackKnotCount(st->curves + s, VECTOR_ELT(hazardList, s));
  } else {
    WriteBackKnotCount(H, hazardList);
  }
  WriteBackKnotCount(F, frailtyList);
  PutRNGstate();
  if (token != R_NilValue) R_ContinueUnwind(token);
  if (msg[0] != '\0') Rf_error("%s", msg);
  return R_NilValue;
}

SEXP OrvaneChainRows(SEXP hazardList, SEXP frailtyList, SEXP regressionList,
                     SEXP historyList, SEXP what) {
  SEXP zero = PROTECT(Rf_ScalarInteger(0));
  SEXP one = PROTECT(Rf_ScalarInteger(1));
  ValidateSamplerInput(hazardList, frailtyList, regressionList, historyList,
                       zero, zero, one, zero);
  UNPROTECT(2);
  if (TYPEOF(what) != LGLSXP || Rf_xlength(what) != 2 ||
      LOGICAL(what)[0] == NA_LOGICAL || LOGICAL(what)[1] == NA_LOGICAL)
    Rf_error("OrvaneChainRows: argument 'what' must be two logical values other than NA (the linear predictors, the hazard's values)");
  if (HazardStrata(hazardList) > 1)
    Rf_error("OrvaneChainRows: argument 'hazardList' must be one curve list (the rows of stratified hazards are not rebuilt)");
  const Records rec = LoadRecords(hazardList, frailtyList, regressionList, historyList);
  char msg[256] = "";
  RebuildRows(rec.H, rec.R, LOGICAL(what)[0] != 0, LOGICAL(what)[1] != 0, msg,
              sizeof msg);
  ScratchRelease();
  if (msg[0] != '\0') Rf_error("%s", msg);
  return R_NilValue;
}
