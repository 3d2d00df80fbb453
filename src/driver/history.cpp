// History recording: the state after a recorded iteration into one row of
// the history matrices (ny rows each, column-major, so a row is strided by
// ny).
#include "host/rows.h"
#include "host/services.h"
#include "driver/driver.h"
#include "posterior/posterior.h"

namespace {

// n values of src into row r of a matrix with ny rows.
void CopyRow(int n, const double *src, double *matrix, int r, int ny) {
  Dcopy(n, src, 1, matrix + r, ny);
}

// The m frailties into row r of the frailty matrix (ny rows): a strided
// write, one cache line a frailty, shared among the row plan's threads
// under "fast.sums".
void CopyFrailties(const Regression *R, int m, const double *u, double *matrix,
                   int r, int ny) {
  if (R->rows == nullptr) {
    CopyRow(m, u, matrix, r, ny);
    return;
  }
  double *row = matrix + r;
  RowPass(R->rows, m, [=](int b, int e) {
    for (int c = b; c < e; c++) row[static_cast<std::ptrdiff_t>(c) * ny] = u[c];
  });
}

// A hazard curve's own rows: its coefficients and knots, its parameters,
// its weight.
void HazardRows(const Curve *H, History *hist, int r) {
  const int ny = hist->ny;
  if (H->hasSpline) {
    CopyRow(H->nj, H->SplinePar, hist->HazardSplinePar, r, ny);
    CopyRow(2 * H->SplineOrd + H->SplineNknots, H->SplineKnots,
            hist->HazardSplineKnots, r, ny);
  }
  if (H->hasPar) {
    CopyRow(H->np, H->ParamPar, hist->HazardParamPar, r, ny);
    if (H->hasSpline) hist->HazardWeight[r] = H->Weight[0];
  }
}

// A stratum's rows: its curve's, and its prior variances and acceptance
// (spline, parametric, weight).
void StratumRows(const Curve *H, History *hist, int r) {
  HazardRows(H, hist, r);
  const double priorvar[3] = {H->SplinePriorvar[0], H->ParamPriorvar[0],
                              H->WeightPriorvar[0]};
  CopyRow(3, priorvar, hist->priorvar, r, hist->ny);
  const double accept[3] = {H->SplineAccept[0], H->ParamAccept[0],
                            H->WeightAccept[0]};
  CopyRow(3, accept, hist->accept, r, hist->ny);
}

}  // namespace

// The component arrays are written only for the components the curves have;
// the others need not exist.  Entries to the right of the current knot
// configuration keep what the matrices held.
void UpdateHistory(Curve *H, Curve *F, Regression *R, History *hist, int it) {
  UpdateHistoryStrata(H, H, 0, F, R, hist, it);
}

// S = 0: H is the one hazard curve (curves unused).  S > 1: H is the merged
// curve, which has no component, and curves the strata's.
void UpdateHistoryStrata(Curve *H, Curve *curves, int S, Curve *F,
                         Regression *R, History *hist, int it) {
  const int r = it - 1;
  const int ny = hist->ny;
  if (hist->frailtyRows == nullptr) {
    CopyFrailties(R, F->nx, F->X, hist->frailty, r, ny);
  } else if (hist->frailtyRows[r] > 0) {
    CopyFrailties(R, F->nx, F->X, hist->frailty, hist->frailtyRows[r] - 1, hist->nfrailty);
  }
  CopyRow(R->p, R->coefficients, hist->coefficients, r, ny);
  if (F->hasSpline) {
    CopyRow(F->nj, F->SplinePar, hist->FrailtySplinePar, r, ny);
    CopyRow(2 * F->SplineOrd + F->SplineNknots, F->SplineKnots,
            hist->FrailtySplineKnots, r, ny);
    hist->FrailtySplineFvar[r] = F->SplineFvar;
  }
  HazardRows(H, hist, r);
  if (F->hasPar) CopyRow(F->np, F->ParamPar, hist->FrailtyParamPar, r, ny);
  if (F->hasPar && F->hasSpline) hist->FrailtyWeight[r] = F->Weight[0];
  const double priorvar[7] = {R->priorvar[0],       H->SplinePriorvar[0],
                              F->SplinePriorvar[0], H->ParamPriorvar[0],
                              F->ParamPriorvar[0],  H->WeightPriorvar[0],
                              F->WeightPriorvar[0]};
  CopyRow(7, priorvar, hist->priorvar, r, ny);
  const double accept[8] = {R->accept[0],       H->SplineAccept[0],
                            F->SplineAccept[0], H->ParamAccept[0],
                            F->ParamAccept[0],  H->WeightAccept[0],
                            F->WeightAccept[0], F->Accept[0]};
  CopyRow(8, accept, hist->accept, r, ny);
  if (hist->MovesAccept && R->moves)
    CopyRow(R->moves->naccept, R->moves->accept, hist->MovesAccept, r, ny);
  if (hist->SplineBlockAccept && F->SplineBlockReps > 0)
    hist->SplineBlockAccept[r] = F->SplineBlockAccept[0];
  if (hist->SplineBlockMappedAccept && F->SplineBlockReps > 0 && F->SplineBlockMappedTun)
    hist->SplineBlockMappedAccept[r] = F->SplineBlockMappedAccept[0];
  if (hist->SplineScaleAccept && F->SplineScaleSd)
    hist->SplineScaleAccept[r] = F->SplineScaleAccept[0];
  for (int s = 0; s < S; s++) StratumRows(curves + s, hist->strata + s, r);
  if (hist->loglikRows != nullptr && hist->loglikRows[r] == 0) return;
  hist->loglik[r] = S > 0 ? LikelihoodFullStrata(H, curves, S, F, R)
                          : LikelihoodFull(H, F, R);
}
