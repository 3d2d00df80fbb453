// Block random-walk update of the regression coefficients.
#include "moves/moves.h"

#include <algorithm>

#include "host/rows.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

// Row j's linear predictor x_j beta, summed over the p covariate columns
// (n x p, column-major) in their order, so that every pass forming it
// gets the same double.
inline double RowPredictor(const double *X, int n, int p, const double *beta, int j) {
  double s = 0.0;
  for (int k = 0; k < p; k++) s += X[j + static_cast<std::ptrdiff_t>(k) * n] * beta[k];
  return s;
}

// sum_j status_j lp_j - cum - |beta|^2 / (2 priorvar), for coefficients
// beta (p) with linear predictor lp (n) and cum = sum_j frailelp_j Ycum_j.
double RegressionTarget(const Regression *r, const double *beta,
                        const double *lp, double cum) {
  const double nrm = Dnrm2(r->p, beta, 1);
  return EventDot(r, lp) - cum - nrm * nrm / (2.0 * r->priorvar[0]);
}

// The same under "fast.sums", row by row in the chunks of the row plan:
// each lp_j summed over the covariates in their order.  With ycum, returns
// the sum of frailelp_j ycum_j formed chunk by chunk on the way, the
// doubles of ObservationDot; 0 without.  With spread (m frailties by
// cluster), frailrep takes them first, as SetFrailrep gives them.
double PredictorRows(const Regression *r, const double *beta, double *lp,
                     double *elp, double *frailelp, const double *ycum,
                     const double *spread) {
  const int n = r->n, p = r->p, m = r->m;
  const double *X = r->covariates;
  double *u = r->frailrep;
  const int *first = r->Jicum;
  return RowSum(r->rows, n, [=](int b, int e) {
    if (spread != nullptr) {
      // The cluster of row b: first[c] <= b < first[c + 1].
      int c = static_cast<int>(std::upper_bound(first, first + m + 1, b) - first) - 1;
      for (int j = b; j < e; j++) {
        while (j >= first[c + 1]) c++;
        u[j] = spread[c];
      }
    }
    for (int j = b; j < e; j++) {
      const double s = RowPredictor(X, n, p, beta, j);
      lp[j] = s;
      elp[j] = std::exp(s);
      frailelp[j] = u[j] * elp[j];
    }
    double cum = 0.0;
    if (ycum != nullptr)
      for (int j = b; j < e; j++) cum += frailelp[j] * ycum[j];
    return cum;
  });
}

// lp = covariates beta (n x p), elp = exp(lp), frailelp = frailrep * elp as
// a band matrix of width 0, into the given vectors (n each).  With ycum
// (the hazard's Ycum, n), returns ObservationDot of frailelp and ycum.
double Predictor(const Regression *r, const double *beta, double *lp,
                 double *elp, double *frailelp, const double *ycum) {
  const int n = r->n;
  if (r->fastSums) return PredictorRows(r, beta, lp, elp, frailelp, ycum, nullptr);
  Dgemv('N', n, r->p, 1.0, r->covariates, n, beta, 1, 0.0, lp, 1);
  for (int j = 0; j < n; j++) elp[j] = std::exp(lp[j]);
  Dsbmv('U', n, 0, 1.0, r->frailrep, 1, elp, 1, 0.0, frailelp, 1);
  return ycum != nullptr ? ObservationDot(r, frailelp, ycum) : 0.0;
}

}  // namespace

void CopyRows(const Regression *R, int n, const double *from, double *to) {
  if (R->rows != nullptr) {
    RowCopy(R->rows, n, from, to);
  } else {
    Dcopy(n, from, 1, to, 1);
  }
}

double InstallCoefficientsCum(Regression *r, const double *ycum, const double *u) {
  if (r->fastSums)
    return PredictorRows(r, r->coefficients, r->lp, r->elp, r->frailelp, ycum, u);
  if (u != nullptr) SetFrailrep(r, u);
  return Predictor(r, r->coefficients, r->lp, r->elp, r->frailelp, ycum);
}

void InstallCoefficients(Regression *r) {
  Predictor(r, r->coefficients, r->lp, r->elp, r->frailelp, nullptr);
}

namespace {

// With ParamTotals: the events' term from the totals, the candidate's
// cumulative term in a pass that writes nothing, its rows formed only when
// it is accepted.  The same draws.
void MH_RegressionTotals(const Curve *hazard, Regression *r) {
  const int p = r->p;
  Scratch cand(p);
  auto target = [=](const double *beta, double cum) {
    const double nrm = Dnrm2(p, beta, 1);
    return ParamTotalsEventPredictor(r, beta) - cum - nrm * nrm / (2.0 * r->priorvar[0]);
  };
  double cum = ObservationDot(r, r->frailelp, hazard->Ycum);
  const double L = target(r->coefficients, cum);
  CholeskyProposal(cand.data(), r->coefficients, r->tun[0], r->cholcandcov, p);
  const double Lstar =
      target(cand.data(), ParamTotalsCumulativeBeta(r, cand.data(), hazard->Ycum));
  const int accepted = AcceptTest(L, Lstar, 1.0);
  if (accepted) {
    Dcopy(p, cand.data(), 1, r->coefficients, 1);
    // The rows' pass forms ObservationDot's doubles on the way.
    cum = InstallCoefficientsCum(r, hazard->Ycum, nullptr);
  }
  r->cumYcum = hazard->Ycum;
  r->cumCarried = cum;
  r->accept[0] = accepted ? 1.0 : 0.0;
}

// MH_Regression under "fast.sums" without ParamTotals, with the same
// doubles and draws: one pass over the rows, in the chunks of the row
// plan, forms the current state's sum_j frailelp_j Ycum_j (RowDot's
// doubles) and the candidate's (PredictorRows' doubles) side by side,
// writing only the candidate's exponentials (n) and its linear predictor
// at the events (ne, in event order, so that its event sum adds what
// EventDot adds).  An accepted candidate's rows are then formed into the
// state's vectors from those exponentials: the doubles of PredictorRows,
// without the three candidate vectors and their copies.  The normals come
// before the current target, which draws nothing.
void MH_RegressionRows(const Curve *hazard, Regression *r) {
  const int n = r->n, p = r->p, ne = r->nevents;
  Scratch cand(p);
  CholeskyProposal(cand.data(), r->coefficients, r->tun[0], r->cholcandcov, p);
  RawScratch evlp(ne > 0 ? ne : 1), celp(n);
  const double *X = r->covariates, *beta = cand.data(), *u = r->frailrep;
  const double *fe = r->frailelp, *ycum = hazard->Ycum;
  const int *ev = r->events;
  double *lpe = evlp.data(), *ce = celp.data();
  double cum[2];  // the current state's, the candidate's
  RowSums(r->rows, n, 2, [=](int b, int e, double *acc) {
    int k = static_cast<int>(std::lower_bound(ev, ev + ne, b) - ev);
    double now = 0.0, next = 0.0;
    for (int j = b; j < e; j++) {
      const double s = RowPredictor(X, n, p, beta, j);
      const double x = std::exp(s);
      ce[j] = x;
      now += fe[j] * ycum[j];
      next += u[j] * x * ycum[j];
      if (k < ne && ev[k] == j) lpe[k++] = s;
    }
    acc[0] = now;
    acc[1] = next;
  }, cum);
  const double L = RegressionTarget(r, r->coefficients, r->lp, cum[0]);
  const double nrm = Dnrm2(p, beta, 1);
  const double events = RowSum(r->rows, ne, [=](int b, int e) {
    double s = 0.0;
    for (int k = b; k < e; k++) s += lpe[k];
    return s;
  });
  const double Lstar = events - cum[1] - nrm * nrm / (2.0 * r->priorvar[0]);
  const int accepted = AcceptTest(L, Lstar, 1.0);
  if (accepted) {
    Dcopy(p, beta, 1, r->coefficients, 1);
    double *lp = r->lp, *elp = r->elp, *frailelp = r->frailelp;
    RowPass(r->rows, n, [=](int b, int e) {
      for (int j = b; j < e; j++) {
        lp[j] = RowPredictor(X, n, p, beta, j);
        elp[j] = ce[j];
        frailelp[j] = u[j] * ce[j];
      }
    });
  }
  r->accept[0] = accepted ? 1.0 : 0.0;
}

}  // namespace

// Draws p normals, then the acceptance uniform.  The candidate's vectors
// are formed in scratch and copied in only when it is accepted.
void MH_Regression(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)frailty;
  Regression *r = regression;
  if (r->paramTotals != nullptr) {
    MH_RegressionTotals(hazard, r);
    return;
  }
  if (r->fastSums) {
    MH_RegressionRows(hazard, r);
    return;
  }
  const int n = r->n, p = r->p;
  Scratch cand(p);
  const double L = RegressionTarget(r, r->coefficients, r->lp,
                                    ObservationDot(r, r->frailelp, hazard->Ycum));
  CholeskyProposal(cand.data(), r->coefficients, r->tun[0], r->cholcandcov, p);
  RawScratch lp(n), elp(n), frailelp(n);
  const double cum =
      Predictor(r, cand.data(), lp.data(), elp.data(), frailelp.data(), hazard->Ycum);
  const double Lstar = RegressionTarget(r, cand.data(), lp.data(), cum);
  const int accepted = AcceptTest(L, Lstar, 1.0);
  if (accepted) {
    Dcopy(p, cand.data(), 1, r->coefficients, 1);
    CopyRows(r, n, lp.data(), r->lp);
    CopyRows(r, n, elp.data(), r->elp);
    CopyRows(r, n, frailelp.data(), r->frailelp);
  }
  r->accept[0] = accepted ? 1.0 : 0.0;
}
