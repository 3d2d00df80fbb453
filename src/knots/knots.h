// Reversible-jump birth-death-move step on a curve's interior knots.
//
// Interior knots are taken from the curve's grid of candidates
// (SplineCandknots); SplineCandocc flags the candidates in use.  Every call
// makes at most one proposal: a birth (one more knot and coefficient), a
// death (one fewer) or a relocation (a knot moves to another candidate
// between its neighbours).  A birth maps the basis weights exp(c) through
// knot insertion with one uniform mixing fraction as the extra dimension;
// a death is the exact inverse of the birth that would re-insert the knot.
// With "spline.knot.sd" the frailty curve's birth inserts into the
// density's own B-spline coefficients instead (DensityBirth), which keeps
// the density, and its death inverts that.
#ifndef ORVANE_KNOTS_KNOTS_H
#define ORVANE_KNOTS_KNOTS_H

#include "driver/records.h"

extern "C" {

// The state of one knot step between its entry and the end of its
// proposal.  The arrays are scratch of the call, sized for the entry state:
// ord, k interior knots, nj = ord + k coefficients, Kc candidates.
typedef struct KnotStep {
  Curve *C;
  Regression *R;
  int ord, k, nj, Kc;
  double L0;      // target of the entry state
  int *O;         // k candidate indices of the interior knots, increasing
  double *T;      // 2*ord + k knots on entry
  double *Theta;  // nj coefficients on entry
  double *tw;     // 2*ord + k + 1 working knots: T, then 0
  double *w;      // nj + 1 working coefficients: Theta, then 0
  double *P;      // nj*nj penalty matrix on entry (penalty codes 1 to 3)
  // Frailty curve (null on the hazard): the entry's nx*nj basis rows, nj
  // integrals, nj basis means and the second moments' cache (nj moments,
  // M2len knots; M2 null when the curve keeps none).  A rejection copies
  // them back: the doubles that rebuilding them for the entry knots gives.
  double *B, *Bint, *Bexp, *M2, *M2knots;
  int M2len;
} KnotStep;

// which: 'h' the hazard curve, 'f' the frailty curve.
void MH_BDM(char which, Curve *hazard, Curve *frailty, Regression *regression);

// One proposal of the given kind on curve C ('b' birth, 'd' death, 'm'
// relocation), with the draws that follow u in MH_BDM.  Returns 1 when
// accepted, 0 when rejected, -1 when nothing was proposed (the curve has no
// spline, or a relocation drew the knot's own candidate).
int KnotProposal(int kind, Curve *C, Regression *regression);

// The proposals of one step, each from the entry state held in s.  Return 1
// when accepted, 0 when rejected (the curve is then as on entry), -1 when
// nothing was proposed.
int KnotBirth(KnotStep *s);
int KnotDeath(KnotStep *s);
int KnotRelocation(KnotStep *s);

// After a proposal has stored the new knots and counts: RemakeSplineBasis
// with op and j, then the penalty matrix for the new knots.
void KnotInstall(KnotStep *s, int op, int j);

// The target of the proposed state.  Hazard: the coefficients w installed
// (a relocation only re-evaluates the curve).  Frailty: w[m] re-solved so
// that the density keeps mean 1, then w installed, and the target less the
// frailty sum's log density with "sum.prior"; -Inf without any change when
// no positive weight solves the mean.
double KnotCandidateTarget(KnotStep *s, int m, int relocation);

// Frailty curve: exp(par[m]) |SplineBasisexp[m]|, the derivative of the
// mean-one sum sum_j exp(par_j) SplineBasisexp_j along par_m, for the basis
// now stored.
//
// The frailty coefficients live on the surface where that sum is 0, with
// the measure that the limit of a mean-one penalty of growing weight gives:
// where coefficient m is the one solved from the others, the target's
// density in the others is the posterior over KnotSolvedWeight(m).  So a
// proposal that solves place m' of the proposed state where the entry state
// is read with place m solved multiplies q by
//   KnotSolvedWeight(entry, m) / KnotSolvedWeight(proposed, m'),
// both read with the fixed coefficient at 0.
double KnotSolvedWeight(const Curve *C, const double *par, int m);

// After a rejection: the entry knots and counts, RemakeSplineBasis with op
// and j (on the frailty curve the stored entry arrays instead), the entry
// penalty matrix and coefficients.
void KnotRestore(KnotStep *s, int op, int j, int relocation);

// The density-keeping birth and death of a frailty curve with
// "spline.knot.sd" (birthdeath.cpp): the birth of the free candidate idx
// at place L + 1 (s->tw holds the longer knot vector), the death of
// interior knot i (s->tw holds the shorter one).  Return as KnotBirth.
int DensityBirth(KnotStep *s, int idx, int L);
int DensityDeath(KnotStep *s, int i);

// jac times the derivatives on the log scale of the insertion's interior
// places L - ord + 2 .. L - 1: prod a_r exp(c[r]) / exp(w[r]), a_r the
// exact fractions of x in the knot vector t before the insertion, c the
// coefficients before and w after it.
double KnotInsertionProduct(double jac, const double *c, const double *w,
                            const double *t, int ord, int L, double x);

// Coefficients after inserting x into the knot vector t (order ord, nj
// coefficients c), where t[L] < x <= t[L + 1]; aL is the mixing fraction of
// place L.  w receives nj + 1 coefficients; *J the Jacobian of the map from
// (c, aL) to w on the log scale.
void KnotBirthCoefficients(const double *c, const double *t, int ord, int nj,
                           int L, double x, double aL, double *w, double *J);

// Coefficients after removing the knot x that stood at place pos of the old
// knot vector; tnew is the knot vector without it, c the nj old
// coefficients.  w receives nj - 1 coefficients, *J the Jacobian (the
// reciprocal of the birth's that leads back), *a the mixing fraction that
// birth would need.  Returns 1 when a birth with some a in (0, 1) leads back
// to c, 0 otherwise (some inverse-insertion weight is not positive or a lies
// outside (0, 1)).  It is KnotDeathInverse followed by KnotDeathJacobian.
int KnotDeathCoefficients(const double *c, const double *tnew, int ord,
                          int nj, int pos, double x, double *w, double *J,
                          double *a);

// The coefficient map of the death alone: w as above, w[pos - 1] = c[pos].
// Returns 1 when every inverted weight is positive.
int KnotDeathInverse(const double *c, const double *tnew, int ord, int nj,
                     int pos, double x, double *w);

// *J and *a of the death from c to w (nj - 1 coefficients), read from
// w[pos - 2] and w[pos - 1] and the inverted places before them.  Returns
// 1 when a lies in (0, 1).
int KnotDeathJacobian(const double *c, const double *w, const double *tnew,
                      int ord, int pos, double x, double *J, double *a);

// The nj x nj second-order difference penalty D'D, D the (nj - 2) x nj
// second-difference matrix; column-major, leading dimension nj.
void MakeDifferencePenalty(double *P, int nj);

// Sets SplinePenaltymatrix for the current knots at leading dimension nj
// (codes 1 to 3; any other code leaves it alone).
void RebuildPenaltyMatrix(Curve *C);

}  // extern "C"

#endif
