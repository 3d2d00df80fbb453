// Block random-walk update of the regression coefficients.
#include "moves/moves.h"

#include "host/rows.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

// sum_j status_j lp_j - sum_j frailelp_j Ycum_j - |beta|^2 / (2 priorvar),
// for coefficients beta (p) with linear predictor lp and frailelp (n).
double RegressionTarget(const Curve *hazard, const Regression *r,
                        const double *beta, const double *lp,
                        const double *frailelp) {
  const double nrm = Dnrm2(r->p, beta, 1);
  return EventDot(r, lp) -
         ObservationDot(r, frailelp, hazard->Ycum) -
         nrm * nrm / (2.0 * r->priorvar[0]);
}

// The same under "fast.sums", row by row in the chunks of the row plan:
// each lp_j summed over the covariates in their order.
void PredictorRows(const Regression *r, const double *beta, double *lp,
                   double *elp, double *frailelp) {
  const int n = r->n, p = r->p;
  const double *X = r->covariates, *u = r->frailrep;
  RowPass(r->rows, n, [=](int b, int e) {
    for (int j = b; j < e; j++) {
      double s = 0.0;
      for (int k = 0; k < p; k++) s += X[j + static_cast<std::ptrdiff_t>(k) * n] * beta[k];
      lp[j] = s;
      elp[j] = std::exp(s);
      frailelp[j] = u[j] * elp[j];
    }
  });
}

// lp = covariates beta (n x p), elp = exp(lp), frailelp = frailrep * elp as
// a band matrix of width 0, into the given vectors (n each).
void Predictor(const Regression *r, const double *beta, double *lp,
               double *elp, double *frailelp) {
  const int n = r->n;
  if (r->fastSums) {
    PredictorRows(r, beta, lp, elp, frailelp);
    return;
  }
  Dgemv('N', n, r->p, 1.0, r->covariates, n, beta, 1, 0.0, lp, 1);
  for (int j = 0; j < n; j++) elp[j] = std::exp(lp[j]);
  Dsbmv('U', n, 0, 1.0, r->frailrep, 1, elp, 1, 0.0, frailelp, 1);
}

}  // namespace

void InstallCoefficients(Regression *r) {
  Predictor(r, r->coefficients, r->lp, r->elp, r->frailelp);
}

// Draws p normals, then the acceptance uniform.  The candidate's vectors
// are formed in scratch and copied in only when it is accepted.
void MH_Regression(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)frailty;
  Regression *r = regression;
  const int n = r->n, p = r->p;
  Scratch cand(p);
  const double L = RegressionTarget(hazard, r, r->coefficients, r->lp, r->frailelp);
  CholeskyProposal(cand.data(), r->coefficients, r->tun[0], r->cholcandcov, p);
  RawScratch lp(n), elp(n), frailelp(n);
  Predictor(r, cand.data(), lp.data(), elp.data(), frailelp.data());
  const double Lstar =
      RegressionTarget(hazard, r, cand.data(), lp.data(), frailelp.data());
  const int accepted = AcceptTest(L, Lstar, 1.0);
  if (accepted) {
    Dcopy(p, cand.data(), 1, r->coefficients, 1);
    Dcopy(n, lp.data(), 1, r->lp, 1);
    Dcopy(n, elp.data(), 1, r->elp, 1);
    Dcopy(n, frailelp.data(), 1, r->frailelp, 1);
  }
  r->accept[0] = accepted ? 1.0 : 0.0;
}
