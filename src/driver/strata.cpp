// Several baseline hazards, one a stratum (the Strata record): loading each
// stratum's curve and its view of the data, and keeping the merged per-row
// hazard and the views' frailelp in step with the moves.
//
// Stratum s's rows are rows[start[s] .. start[s + 1] - 1], ascending, so
// that its curve list holds its rows' values in the order of the full data
// (grouped by cluster).  The loaders take their arrays with R_alloc: call
// them from a frame with no live C++ object.
#include <cstring>

#include "host/services.h"
#include "curve/curve.h"
#include "driver/driver.h"

namespace {

int *AllocInts(long long count) {
  return reinterpret_cast<int *>(
      R_alloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(int)));
}

double *AllocDoubles(long long count) {
  return reinterpret_cast<double *>(
      R_alloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(double)));
}

// The regression list's "strata" (checked: n whole numbers 1 .. S, integer
// or double), zero-based.
int StratumOf(SEXP v, int j) {
  return TYPEOF(v) == INTSXP ? INTEGER(v)[j] - 1
                             : static_cast<int>(REAL(v)[j]) - 1;
}

// The view of stratum s: the full record's scalars and settings, its own
// rows' status and events, room for their frailelp.
void LoadView(Regression *view, const Regression *R, const int *rows, int ns) {
  *view = *R;
  view->n = ns;
  view->status = AllocDoubles(ns);
  view->frailelp = AllocDoubles(ns);
  for (int k = 0; k < ns; k++) view->status[k] = R->status[rows[k]];
  // The hazard moves read n, status, frailelp and the event list only.
  view->lp = view->elp = view->frailrep = view->covariates = nullptr;
  view->clusterEvents = nullptr;
  view->moves = nullptr;
  view->paramTotals = nullptr;
  if (!R->fastSums) return;
  view->nevents = 0;
  for (int k = 0; k < ns; k++) view->nevents += view->status[k] > 0;
  view->events = AllocInts(view->nevents);
  int e = 0;
  for (int k = 0; k < ns; k++)
    if (view->status[k] > 0) view->events[e++] = k;
}

}  // namespace

// An unnamed list whose elements are all lists; anything else is taken as
// one curve list (and an unnamed one is refused as such).
int HazardStrata(SEXP hazardList) {
  if (TYPEOF(hazardList) != VECSXP) return 0;
  if (Rf_getAttrib(hazardList, R_NamesSymbol) != R_NilValue) return 0;
  const R_xlen_t S = Rf_xlength(hazardList);
  for (R_xlen_t s = 0; s < S; s++)
    if (TYPEOF(VECTOR_ELT(hazardList, s)) != VECSXP) return 0;
  return static_cast<int>(S);
}

void PopulateLocalStrata(Strata *st, SEXP hazardList, SEXP regressionList,
                         const Regression *R) {
  const int S = HazardStrata(hazardList), n = R->n;
  SEXP g = getListElement(regressionList, "strata");
  st->S = S;
  st->start = AllocInts(S + 1);
  st->rows = AllocInts(n);
  for (int s = 0; s <= S; s++) st->start[s] = 0;
  for (int j = 0; j < n; j++) st->start[StratumOf(g, j) + 1]++;
  for (int s = 0; s < S; s++) st->start[s + 1] += st->start[s];
  int *next = AllocInts(S);
  for (int s = 0; s < S; s++) next[s] = st->start[s];
  for (int j = 0; j < n; j++) st->rows[next[StratumOf(g, j)]++] = j;

  st->curves = reinterpret_cast<Curve *>(R_alloc(static_cast<size_t>(S), sizeof(Curve)));
  st->views = reinterpret_cast<Regression *>(
      R_alloc(static_cast<size_t>(S), sizeof(Regression)));
  for (int s = 0; s < S; s++) {
    Curve *c = st->curves + s;
    std::memset(c, 0, sizeof(Curve));
    c->isHazard = 1;
    PopulateLocalCurve(c, VECTOR_ELT(hazardList, s));
    PopulateLocalHazardRows(c, R, 1 + s);
    LoadView(st->views + s, R, st->rows + st->start[s],
             st->start[s + 1] - st->start[s]);
  }
  Curve *M = &st->merged;
  *M = st->curves[0];
  M->hasSpline = M->hasPar = 0;
  M->SplineAdaptive = 0;
  M->nx = n;
  M->X = AllocDoubles(n);
  M->Y = AllocDoubles(n);
  M->Ycum = AllocDoubles(n);
  M->Entry = nullptr;
  for (int s = 0; s < S; s++) {
    const Curve *c = st->curves + s;
    const int *rows = st->rows + st->start[s];
    for (int k = 0; k < c->nx; k++) M->X[rows[k]] = c->X[k];
  }
  ScatterStrataHazard(st);
}

void PopulateLocalStrataHistory(History *h, SEXP list, int S) {
  SEXP strata = getListElement(list, "hazard.strata");
  h->nstrata = S;
  h->strata = reinterpret_cast<History *>(R_alloc(static_cast<size_t>(S), sizeof(History)));
  for (int s = 0; s < S; s++) {
    History *hs = h->strata + s;
    std::memset(hs, 0, sizeof(History));
    SEXP l = VECTOR_ELT(strata, s);
    hs->ny = h->ny;
    const char *const keys[4] = {"hazard.spline.par", "hazard.spline.knots",
                                 "hazard.param.par", "hazard.weight"};
    double **fields[4] = {&hs->HazardSplinePar, &hs->HazardSplineKnots,
                          &hs->HazardParamPar, &hs->HazardWeight};
    for (int k = 0; k < 4; k++) {
      SEXP v = getListElement(l, keys[k]);
      if (v != R_NilValue) *fields[k] = REAL(v);
    }
    hs->priorvar = REAL(getListElement(l, "priorvar"));
    hs->accept = REAL(getListElement(l, "accept"));
  }
}
