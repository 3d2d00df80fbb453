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
  return FrailtySumPriorTarget(c, ChunkedLogSum(c->nx, c->ParamY, nullptr) - prior);
}

// Draws np normals, then the acceptance uniform; a rejected candidate is
// undone by re-evaluating the component from the kept parameters.
void MH_Param(Curve *c, const Regression *r) {
  if (!c->hasPar) return;
  const int np = c->np;
  Scratch kept(c->ParamPar, c->ParamPar + np), cand(np);
  const double L = ParamTarget(c, r);
  CholeskyProposal(cand.data(), c->ParamPar, c->ParamTun[0],
                   c->ParamCholcandcov, np);
  UpdateParamPar(c, cand.data());
  const double Lstar = ParamTarget(c, r);
  const int accepted = AcceptTest(L, Lstar, 1.0);
  if (!accepted) UpdateParamPar(c, kept.data());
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
