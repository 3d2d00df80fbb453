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

// Knot steps a sweep on the frailty curve: "spline.knot.reps", at least one.
int KnotReps(const Curve *F) {
  return F->SplineKnotReps > 1 ? F->SplineKnotReps : 1;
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
    for (int k = 0; k < KnotReps(F); k++) MH_BDM('f', H, F, R);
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
    for (int k = 0; k < KnotReps(F); k++) MH_BDM('f', M, F, R);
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
  } catch (std::bad_alloc &) {
    CopyMessage(msg, len, "orvane: cannot allocate scratch memory");
  } catch (std::exception &e) {
    CopyMessage(msg, len, e.what());
  } catch (...) {
    CopyMessage(msg, len, "orvane: unknown C++ error");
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

}  // namespace

SEXP OrvaneMainLoop(SEXP hazardList, SEXP frailtyList, SEXP regressionList,
                    SEXP historyList, SEXP iterStart, SEXP iterEnd, SEXP thin,
                    SEXP verbose) {
  // Before anything is fetched, allocated or changed.
  ValidateSamplerInput(hazardList, frailtyList, regressionList, historyList,
                       iterStart, iterEnd, thin, verbose);
  GetRNGstate();
  // A list of one curve list is that curve list: the chain of the
  // unstratified model.
  const int S = HazardStrata(hazardList);
  if (S == 1) hazardList = VECTOR_ELT(hazardList, 0);
  Curve *H = AllocRecord<Curve>();
  Curve *F = AllocRecord<Curve>();
  Regression *R = AllocRecord<Regression>();
  History *hist = AllocRecord<History>();
  Strata *st = nullptr;
  H->isHazard = 1;
  F->isHazard = 0;
  PopulateLocalCurve(F, frailtyList);
  PopulateLocalRegression(R, regressionList);
  if (S > 1) {
    st = AllocRecord<Strata>();
    PopulateLocalStrata(st, hazardList, regressionList, R);
    H = &st->merged;
  } else {
    PopulateLocalCurve(H, hazardList);
  }
  PopulateLocalFastSums(H, R);
  PopulateLocalFrailtyRows(F, R);
  if (st) {
    PopulateLocalJointMoves(R, regressionList, st->curves, S, F);
  } else {
    PopulateLocalJointMoves(R, regressionList, H, 1, F);
  }
  PopulateLocalHistory(hist, historyList);
  if (st) PopulateLocalStrataHistory(hist, historyList, S);
  SpreadFrailties(F, R);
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
  SEXP token = RunGuarded(H, st, F, R, hist, start, end, sweeps, level, msg,
                          sizeof msg);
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
