// Keeping the strata's copies in step: each stratum's view of frailelp and
// the merged per-row hazard (the Strata record).
#include "curve/curve.h"

void GatherStrataFrailelp(Strata *st, const Regression *R) {
  for (int s = 0; s < st->S; s++) {
    const int *rows = st->rows + st->start[s];
    Regression *v = st->views + s;
    for (int k = 0; k < v->n; k++) v->frailelp[k] = R->frailelp[rows[k]];
  }
}

void ScatterStrataHazard(Strata *st) {
  Curve *M = &st->merged;
  for (int s = 0; s < st->S; s++) {
    const Curve *c = st->curves + s;
    const int *rows = st->rows + st->start[s];
    for (int k = 0; k < c->nx; k++) {
      M->Y[rows[k]] = c->Y[k];
      M->Ycum[rows[k]] = c->Ycum[k];
    }
  }
}
