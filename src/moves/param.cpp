// Block random-walk updates of the parametric components' parameters.
#include "moves/moves.h"

#include "curve/curve.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

// Uses the parametric component's own ParamY and ParamYcum, not the
// mixture.  The hazard's first sum runs over events only.
double ParamTarget(Curve *c, const Regression *r) {
  const double nrm = Dnrm2(c->np, c->ParamPar, 1);
  const double prior = nrm * nrm / (2.0 * c->ParamPriorvar[0]);
  if (c->isHazard) {
    return ChunkedLogSum(c->nx, c->ParamY, r->status) -
           Ddot(r->n, r->frailelp, 1, c->ParamYcum, 1) - prior;
  }
  return ChunkedLogSum(c->nx, c->ParamY, nullptr) - prior;
}

// The stored values of the parametric component, kept while a candidate is
// tried.
struct ParamValues {
  Scratch y, ycum;
  void Take(const Curve *c) {
    y.assign(c->ParamY, c->ParamY + c->nx);
    if (c->isHazard) ycum.assign(c->ParamYcum, c->ParamYcum + c->nx);
  }
  void Give(Curve *c) const {
    Dcopy(c->nx, y.data(), 1, c->ParamY, 1);
    if (c->isHazard) Dcopy(c->nx, ycum.data(), 1, c->ParamYcum, 1);
  }
};

// Draws np normals, then the acceptance uniform.  A rejected candidate is
// undone with the kept parameters: when the stored values were those of
// the kept parameters (ParamCurrent), by restoring them and re-mixing,
// which leaves the doubles that re-evaluating every point would; otherwise
// by re-evaluating every point.
void MH_Param(Curve *c, const Regression *r) {
  if (!c->hasPar) return;
  const int np = c->np;
  Scratch kept(c->ParamPar, c->ParamPar + np), cand(np);
  const double L = ParamTarget(c, r);
  const int current = c->ParamCurrent;
  ParamValues values;
  if (current) values.Take(c);
  CholeskyProposal(cand.data(), c->ParamPar, c->ParamTun[0],
                   c->ParamCholcandcov, np);
  UpdateParamPar(c, cand.data());
  const double Lstar = ParamTarget(c, r);
  const int accepted = AcceptTest(L, Lstar, 1.0);
  if (!accepted && current) {
    Dcopy(np, kept.data(), 1, c->ParamPar, 1);
    values.Give(c);
    ReweightCurve(c, -1);
  } else if (!accepted) {
    UpdateParamPar(c, kept.data());
  }
  c->ParamAccept[0] = accepted ? 1.0 : 0.0;
}

}  // namespace

void MH_ParamHazard(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)frailty;
  MH_Param(hazard, regression);
}

void MH_ParamFrailty(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)hazard;
  MH_Param(frailty, regression);
}
