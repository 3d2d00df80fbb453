// Objectives with which the R side searches for starting spline
// coefficients (.C routines).
#ifndef ORVANE_INIT_INIT_H
#define ORVANE_INIT_INIT_H

extern "C" {

// Inputs are only read, since the mixtures are built in scratch copies of parhaz and parcumhaz.
void cInitLikHazSpline(double *out, double *par, double *status, double *lp,
                       double *frail, double *parhaz, double *parcumhaz,
                       double *weight, double *basis, double *basiscum,
                       double *penmat, int *pentype, double *priorvar, int *n,
                       int *nj);
// parcumhaz does not depend on par, so it drops out of the derivative.
void cInitGrHazSpline(double *gr, double *par, double *status, double *lp,
                      double *frail, double *parhaz, double *parcumhaz,
                      double *weight, double *basis, double *basiscum,
                      double *penmat, int *pentype, double *priorvar, int *n,
                      int *nj);
// Adding one constant to every par leaves the normalised weights unchanged; only the penalty and
// mean terms can respond.
void cInitLikFrailSpline(double *out, double *par, double *pardens,
                         double *weight, double *basis, double *basisexp,
                         double *meanpenalty, double *penmat, int *pentype,
                         double *priorvar, int *m, int *nj);
// Overwrites y: weight 0.25, product 4 and old y 8 give 1 + 6 = 7.
void cInitMultAndWeight(double *y, double *A, double *x, double *weight,
                        int *m, int *n);
// Rows whose cl is outside 1 .. m are skipped; x = 2, 3, 5 with cl = 1, 2, 1 adds 7 and 3.
void cClusterSums(double *out, double *x, int *cl, int *n, int *m);

}  // extern "C"

#endif
