// Knot birth and death: the dimension-changing proposals of the knot step.
//
// A birth inserts a free candidate x and maps the basis weights exp(c)
// through knot insertion (Boehm): with t[L] < x <= t[L + 1] and e = L - ord,
// weights up to place e + 1 stay, weights from L + 1 on are the old ones one
// place up, places e + 2 .. L - 1 get a_r exp(c[r]) + (1 - a_r) exp(c[r-1])
// with a_r = (x - t[r]) / (t[r + ord - 1] - t[r]), and place L the same
// combination with a fraction a_L drawn uniformly: the extra dimension.
//
// A death removes interior knot x from place pos and inverts exactly the
// birth that would insert x again into the shorter knot vector (that birth
// has L = pos - 1).  It exists only when that birth can produce the entry
// coefficients: every inverted weight positive and the implied fraction a
// strictly inside (0, 1); otherwise the proposed state has no reverse move
// and is rejected.  Its Jacobian is the reciprocal of that birth's.
#include "knots/knots.h"

#include <cmath>

#include "curve/curve.h"
#include "host/services.h"
#include "moves/moves.h"

namespace {

// sqrt(2 pi sigma^2): the normalising constant of the normal prior of the
// coefficient that a birth adds and a death removes.
double PriorScale(const Curve *C) {
  return std::sqrt(6.283185307179586 * C->SplinePriorvar[0]);
}

// "spline.knot.sd": the frailty curve's birth and death keep the density.
int KeepsDensity(const Curve *C) {
  return !C->isHazard && C->SplineKnotSd > 0;
}

// The density's log B-spline coefficients, log(exp(par_j) / I_j) read
// relative to place 0: a_j = par_j - log(I_j / I_0), I the basis integrals
// (nj of them).  Insertion leaves place 0 and its coefficient alone, so in
// these coordinates a birth or death changes the knots and the others only.
void ToDensityCoefficients(const double *par, const double *I, int nj, double *a) {
  for (int j = 0; j < nj; j++) a[j] = par[j] - std::log(I[j] / I[0]);
}

void FromDensityCoefficients(double *a, const double *I, int nj) {
  for (int j = 0; j < nj; j++) a[j] += std::log(I[j] / I[0]);
}

// The sd of the noise on the inserted coefficient: it follows the
// smoothing sd, the scale on which the penalty lets neighbouring
// coefficients differ.
double DensityNoiseSd(const Curve *C) {
  return C->SplineKnotSd * std::sqrt(C->SplinePriorvar[0]);
}

// The density of the noise z at sd, N(0, sd^2).
double NoiseDensity(double z, double sd) {
  const double u = z / sd;
  return std::exp(-0.5 * u * u) / (2.5066282746310002 * sd);
}

}  // namespace

// c: nj entries, t: 2*ord + K entries (the knots before the insertion),
// w: nj + 1 entries.  ord >= 2.
void KnotBirthCoefficients(const double *c, const double *t, int ord, int nj,
                           int L, double x, double aL, double *w, double *J) {
  const int e = L - ord;
  for (int r = 0; r <= e + 1; r++) w[r] = c[r];
  for (int r = nj; r >= e + 2; r--) w[r] = c[r - 1];
  for (int r = e + 2; r <= L; r++) {
    const double a = r < L ? (x - t[r]) / (t[r + ord - 1] - t[r]) : aL;
    w[r] = std::log(a * std::exp(c[r]) + (1 - a) * std::exp(c[r - 1]));
  }
  *J = KnotInsertionProduct((std::exp(c[L]) - std::exp(c[L - 1])) / std::exp(w[L]),
                            c, w, t, ord, L, x);
}

double KnotInsertionProduct(double jac, const double *c, const double *w,
                            const double *t, int ord, int L, double x) {
  for (int r = L - ord + 2; r <= L - 1; r++) {
    const double a = (x - t[r]) / (t[r + ord - 1] - t[r]);
    jac = jac * a * std::exp(c[r]) / std::exp(w[r]);
  }
  return jac;
}

// c: nj entries, tnew: 2*ord + K - 1 entries (the knots after the removal),
// w: nj - 1 entries.  ord >= 2.  Places up to pos - ord stay, places from
// pos - 1 on take the old ones one place down, places pos - ord + 1 ..
// pos - 2 invert the insertion rule in increasing order.
int KnotDeathInverse(const double *c, const double *tnew, int ord, int nj,
                     int pos, double x, double *w) {
  int valid = 1;
  for (int r = 0; r < pos - 1; r++) w[r] = c[r];
  for (int r = pos - 1; r <= nj - 2; r++) w[r] = c[r + 1];
  for (int r = pos - ord + 1; r <= pos - 2; r++) {
    const double alpha = (x - tnew[r]) / (tnew[r + ord - 1] - tnew[r]);
    const double v = (std::exp(w[r]) - (1 - alpha) * std::exp(w[r - 1])) / alpha;
    if (!(v > 0)) valid = 0;
    w[r] = std::log(v);
  }
  return valid;
}

int KnotDeathJacobian(const double *c, const double *w, const double *tnew,
                      int ord, int pos, double x, double *J, double *a) {
  const double top = std::exp(w[pos - 1]) - std::exp(w[pos - 2]);
  const double frac = (std::exp(c[pos - 1]) - std::exp(w[pos - 2])) / top;
  double jac = std::exp(c[pos - 1]) / top;
  for (int r = pos - ord + 1; r <= pos - 2; r++) {
    const double alpha = (x - tnew[r]) / (tnew[r + ord - 1] - tnew[r]);
    jac = jac * std::exp(c[r]) / (alpha * std::exp(w[r]));
  }
  *J = jac;
  *a = frac;
  return frac > 0 && frac < 1;
}

int KnotDeathCoefficients(const double *c, const double *tnew, int ord,
                          int nj, int pos, double x, double *w, double *J,
                          double *a) {
  const int inverse = KnotDeathInverse(c, tnew, ord, nj, pos, x, w);
  const int fraction = KnotDeathJacobian(c, w, tnew, ord, pos, x, J, a);
  return inverse && fraction;
}

// Draws: candidates until a free one, a_L, the acceptance uniform.
int KnotBirth(KnotStep *s) {
  Curve *C = s->C;
  const int ord = s->ord, k = s->k, nj = s->nj;
  int idx;
  do {
    idx = ord + static_cast<int>(std::floor(Rf_runif(0, s->Kc)));
  } while (C->SplineCandocc[idx] != 0.0);
  const double x = C->SplineCandknots[idx];

  int ins = 1;
  while (s->T[ins] < x) ins++;
  const int L = ins - 1;
  for (int r = 2 * ord + k - 1; r >= ins; r--) s->tw[r + 1] = s->T[r];
  s->tw[ins] = x;
  if (KeepsDensity(C)) return DensityBirth(s, idx, L);

  const double aL = Rf_runif(0, 1);
  double J;
  KnotBirthCoefficients(s->Theta, s->T, ord, nj, L, x, aL, s->w, &J);

  // The frailty curve solves the mean at L + 1, which holds the old c[L]
  // moved up one place; place L holds the drawn fraction a_L, and solving it
  // instead would overwrite a_L, leaving a proposal that does not depend on
  // its own draw.  The entry state is read with L solved: the map from
  // (c without c[L], a_L) to w without w[L + 1] then has the Jacobian J of
  // the full insertion, since c[L] reaches w only through w[L] and w[L + 1].
  const double entry = C->isHazard ? 0.0 : KnotSolvedWeight(C, s->Theta, L);
  C->SplineNknots = k + 1;
  C->nj = nj + 1;
  Dcopy(2 * ord + k + 1, s->tw, 1, C->SplineKnots, 1);
  KnotInstall(s, 'b', L);
  const double Lstar = KnotCandidateTarget(s, L + 1, 0);
  double q = std::fabs(J) / PriorScale(C);
  if (!C->isHazard) q *= entry / KnotSolvedWeight(C, C->SplinePar, L + 1);
  if (AcceptTest(s->L0, Lstar, q)) {
    C->SplineCandocc[idx] = 1.0;
    return 1;
  }
  KnotRestore(s, 'd', ins, 0);
  return 0;
}

// Draws: the knot, the acceptance uniform.
int KnotDeath(KnotStep *s) {
  Curve *C = s->C;
  const int ord = s->ord, k = s->k, nj = s->nj;
  const int i = static_cast<int>(std::floor(Rf_runif(0, k)));
  const int pos = ord + i;
  const double x = s->T[pos];

  // tw keeps one more copy of the upper end after the shorter knot vector.
  for (int r = pos; r <= nj - 1; r++) s->tw[r] = s->tw[r + 1];
  if (KeepsDensity(C)) return DensityDeath(s, i);
  double J, a;
  int valid;
  if (C->isHazard) {
    valid = KnotDeathCoefficients(s->Theta, s->tw, ord, nj, pos, x, s->w, &J,
                                  &a);
  } else {
    valid = KnotDeathInverse(s->Theta, s->tw, ord, nj, pos, x, s->w);
  }
  // The frailty death inverts the birth that re-inserts x at pos: that
  // birth solves its place L + 1 = pos and keeps the others, so the death
  // drops c[pos] and solves its own place pos - 1 (the birth's L), and the
  // birth's fraction and J follow from the solved coefficient.
  const double entry = C->isHazard ? 0.0 : KnotSolvedWeight(C, s->Theta, pos);

  C->SplineNknots = k - 1;
  C->nj = nj - 1;
  Dcopy(2 * ord + k, s->tw, 1, C->SplineKnots, 1);
  KnotInstall(s, 'd', pos);
  double Lstar = valid ? KnotCandidateTarget(s, pos - 1, 0) : -INFINITY;
  double q;
  if (C->isHazard) {
    q = std::fabs(J) * PriorScale(C);
  } else {
    if (!KnotDeathJacobian(s->Theta, s->w, s->tw, ord, pos, x, &J, &a))
      Lstar = -INFINITY;
    q = std::fabs(J) * PriorScale(C) * entry /
        KnotSolvedWeight(C, C->SplinePar, pos - 1);
  }
  if (AcceptTest(s->L0, Lstar, q)) {
    C->SplineCandocc[s->O[i]] = 0.0;
    return 1;
  }
  KnotRestore(s, 'b', pos, 0);
  return 0;
}

// The density-keeping birth ("spline.knot.sd").  In the density's
// coefficients a (ToDensityCoefficients) the insertion of x is exact: places
// up to L - ord + 1 stay, places from L + 1 on are the old ones one place
// up, places L - ord + 2 .. L take the Boehm combinations of the old
// neighbours at the exact fractions, so that the density is unchanged.
// The noise z ~ N(0, sd^2) added at place L is the extra dimension; then
// place L + 1 is solved for mean one, as in the uniform-fraction birth.
// Read with place L solved in the entry and L + 1 in the proposal, the map
// from (a without a_L, z) to the proposal without L + 1 is triangular with
// derivative 1 in z: its Jacobian is the product of the interior places'
// insertion derivatives (KnotInsertionProduct), and q = J / (N(z) *
// PriorScale) times the ratio of the solved weights.
// Draws: the candidates (in KnotBirth), z, the acceptance uniform.
int DensityBirth(KnotStep *s, int idx, int L) {
  Curve *C = s->C;
  const int ord = s->ord, k = s->k, nj = s->nj;
  const double x = C->SplineCandknots[idx];
  const double sd = DensityNoiseSd(C);
  const double z = Rf_rnorm(0.0, sd);
  Scratch a(nj);
  ToDensityCoefficients(s->Theta, C->SplineBasisint, nj, a.data());
  const double exact = (x - s->T[L]) / (s->T[L + ord - 1] - s->T[L]);
  double unused;
  KnotBirthCoefficients(a.data(), s->T, ord, nj, L, x, exact, s->w, &unused);
  const double J = KnotInsertionProduct(1.0, a.data(), s->w, s->T, ord, L, x);
  s->w[L] += z;

  const double entry = KnotSolvedWeight(C, s->Theta, L);
  C->SplineNknots = k + 1;
  C->nj = nj + 1;
  Dcopy(2 * ord + k + 1, s->tw, 1, C->SplineKnots, 1);
  KnotInstall(s, 'b', L);
  FromDensityCoefficients(s->w, C->SplineBasisint, nj + 1);
  const double Lstar = KnotCandidateTarget(s, L + 1, 0);
  const double q = J / (NoiseDensity(z, sd) * PriorScale(C)) * entry /
                   KnotSolvedWeight(C, C->SplinePar, L + 1);
  if (AcceptTest(s->L0, Lstar, q)) {
    C->SplineCandocc[idx] = 1.0;
    return 1;
  }
  KnotRestore(s, 'd', L + 1, 0);
  return 0;
}

// The inverse of DensityBirth for interior knot i (pos = ord + i; the
// birth that leads back inserts x at L = pos - 1 of the shorter vector in
// s->tw): the insertion inverted in the density's coefficients, place pos
// dropped and place pos - 1 solved for mean one; the birth's noise is what
// separates the entry's a_L from the exact insertion of the shorter state.
// No reverse birth exists when an inverted coefficient is not positive.
// Draws: the knot (in KnotDeath), the acceptance uniform.
int DensityDeath(KnotStep *s, int i) {
  Curve *C = s->C;
  const int ord = s->ord, k = s->k, nj = s->nj;
  const int pos = ord + i, L = pos - 1;
  const double x = s->T[pos];
  Scratch a(nj), b(nj - 1);
  ToDensityCoefficients(s->Theta, C->SplineBasisint, nj, a.data());
  const int valid = KnotDeathInverse(a.data(), s->tw, ord, nj, pos, x, s->w);
  const double entry = KnotSolvedWeight(C, s->Theta, pos);

  C->SplineNknots = k - 1;
  C->nj = nj - 1;
  Dcopy(2 * ord + k, s->tw, 1, C->SplineKnots, 1);
  KnotInstall(s, 'd', pos);
  FromDensityCoefficients(s->w, C->SplineBasisint, nj - 1);
  const double Lstar = valid ? KnotCandidateTarget(s, L, 0) : -INFINITY;
  double q = 1.0;
  if (Lstar > -INFINITY) {
    ToDensityCoefficients(C->SplinePar, C->SplineBasisint, nj - 1, b.data());
    const double exact = (x - s->tw[L]) / (s->tw[L + ord - 1] - s->tw[L]);
    const double z =
        a[L] - std::log(exact * std::exp(b[L]) + (1 - exact) * std::exp(b[L - 1]));
    const double J = KnotInsertionProduct(1.0, b.data(), a.data(), s->tw, ord, L, x);
    q = NoiseDensity(z, DensityNoiseSd(C)) * PriorScale(C) / J * entry /
        KnotSolvedWeight(C, C->SplinePar, L);
  }
  if (AcceptTest(s->L0, Lstar, q)) {
    C->SplineCandocc[s->O[i]] = 0.0;
    return 1;
  }
  KnotRestore(s, 'b', pos, 0);
  return 0;
}
