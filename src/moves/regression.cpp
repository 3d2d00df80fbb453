// Block random-walk update of the regression coefficients.
#include "moves/moves.h"

#include "host/services.h"

namespace {

// sum_j status_j lp_j - sum_j frailelp_j Ycum_j - |beta|^2 / (2 priorvar).
double RegressionTarget(const Curve *hazard, const Regression *r) {
  const double nrm = Dnrm2(r->p, r->coefficients, 1);
  return Ddot(r->n, r->status, 1, r->lp, 1) -
         Ddot(r->n, r->frailelp, 1, hazard->Ycum, 1) -
         nrm * nrm / (2.0 * r->priorvar[0]);
}

}  // namespace

// lp = covariates beta (n x p), elp = exp(lp), frailelp = frailrep * elp as
// a band matrix of width 0.
void InstallCoefficients(Regression *r) {
  const int n = r->n;
  Dgemv('N', n, r->p, 1.0, r->covariates, n, r->coefficients, 1, 0.0, r->lp,
        1);
  for (int j = 0; j < n; j++) r->elp[j] = std::exp(r->lp[j]);
  Dsbmv('U', n, 0, 1.0, r->frailrep, 1, r->elp, 1, 0.0, r->frailelp, 1);
}

// Draws p normals, then the acceptance uniform.  The four vectors that
// depend on the coefficients are restored from copies on rejection.
void MH_Regression(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)frailty;
  Regression *r = regression;
  const int n = r->n, p = r->p;
  Scratch coef(r->coefficients, r->coefficients + p);
  Scratch lp(r->lp, r->lp + n), elp(r->elp, r->elp + n),
      frailelp(r->frailelp, r->frailelp + n);
  Scratch cand(p);
  const double L = RegressionTarget(hazard, r);
  CholeskyProposal(cand.data(), r->coefficients, r->tun[0], r->cholcandcov, p);
  Dcopy(p, cand.data(), 1, r->coefficients, 1);
  InstallCoefficients(r);
  const double Lstar = RegressionTarget(hazard, r);
  const int accepted = AcceptTest(L, Lstar, 1.0);
  if (!accepted) {
    Dcopy(p, coef.data(), 1, r->coefficients, 1);
    Dcopy(n, lp.data(), 1, r->lp, 1);
    Dcopy(n, elp.data(), 1, r->elp, 1);
    Dcopy(n, frailelp.data(), 1, r->frailelp, 1);
  }
  r->accept[0] = accepted ? 1.0 : 0.0;
}
