// Reversible-jump birth-death-move step on a curve's interior knots.
#ifndef ORVANE_KNOTS_KNOTS_H
#define ORVANE_KNOTS_KNOTS_H

#include "driver/records.h"

extern "C" {

// which: 'h' the hazard curve, 'f' the frailty curve.
void MH_BDM(char which, Curve *hazard, Curve *frailty, Regression *regression);

}  // extern "C"

#endif
