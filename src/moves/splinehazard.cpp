// Coordinate-wise random-walk update of the hazard spline coefficients.
#include "moves/moves.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"
#include "posterior/posterior.h"

namespace {

// The arrays of the hazard curve that a single-coordinate update changes,
// apart from SplinePar: nj exp-coefficients and four nx vectors.
struct HazardCopy {
  Scratch epar, y, ycum, splineY, splineYcum;
  HazardCopy(const Curve *h)
      : epar(h->nj), y(h->nx), ycum(h->nx), splineY(h->nx), splineYcum(h->nx) {}
  void Take(const Curve *h) {
    Dcopy(h->nj, h->SplineEPar, 1, epar.data(), 1);
    Dcopy(h->nx, h->Y, 1, y.data(), 1);
    Dcopy(h->nx, h->Ycum, 1, ycum.data(), 1);
    Dcopy(h->nx, h->SplineY, 1, splineY.data(), 1);
    Dcopy(h->nx, h->SplineYcum, 1, splineYcum.data(), 1);
  }
  void Give(Curve *h) const {
    Dcopy(h->nj, epar.data(), 1, h->SplineEPar, 1);
    Dcopy(h->nx, y.data(), 1, h->Y, 1);
    Dcopy(h->nx, ycum.data(), 1, h->Ycum, 1);
    Dcopy(h->nx, splineY.data(), 1, h->SplineY, 1);
    Dcopy(h->nx, splineYcum.data(), 1, h->SplineYcum, 1);
  }
};

// The nj candidates, each centred on its coordinate's current value.
void DrawSplineCandidates(const Curve *H, double *cand) {
  for (int i = 0; i < H->nj; i++) {
    cand[i] = Rf_rnorm(0.0, H->SplineCandsd[i]) * H->SplineTun[0] +
              H->SplinePar[i];
  }
}

// The events in the order of their rows' first column in play, SplineLow
// (a stable counting sort, nj buckets), so that coefficient k's basis
// function is nonzero only at positions Begin(k) .. End(k) - 1: those of
// the buckets k - ord + 1 .. k.  at (ne) is event k's position in that
// order.  basis (ne x ord, row-major) holds each event's ord packed basis
// values and y (ne) the spline's value SplineY there, gathered by
// CumulativeTotals in its pass over the rows, so that a coordinate's step
// reads them in order instead of at rows scattered over the data.  With
// the curve's EventOrder the order and the basis values are made once a
// call (at its first sweep, into EventOrder) and then read from there:
// only y is gathered again.  While the dense bases are read (no packed
// layout) every event is in one bucket, in the event list's order, every
// coefficient reaches all of them, and y is gathered here.
struct EventsBySupport {
  const int *events;  // the event list
  IntScratch ownFirst, ownAt;
  RawScratch ownBasis;
  int *first;         // nj + 1: bucket l holds positions first[l] .. first[l + 1] - 1
  int *at;
  bool packed;
  double *basis;
  // Whether CumulativeTotals writes the basis values (and marks order
  // filled): false when they are kept from an earlier sweep.
  bool gather;
  SplineEventOrder *order;
  double *y;
  int reach;         // buckets a coefficient reaches
  EventsBySupport(const Curve *H, const Regression *R, double *values)
      : events(R->events),
        ownFirst(Own(H) ? H->nj + 1 : 0),
        ownAt(Own(H) && H->SplinePackedValid ? R->nevents : 0),
        ownBasis(Own(H) && H->SplinePackedValid
                     ? static_cast<size_t>(R->nevents) * H->SplineOrd
                     : 1),
        packed(H->SplinePackedValid != 0),
        gather(true),
        order(Own(H) ? nullptr : H->EventOrder),
        y(values) {
    const int ne = R->nevents, nj = H->nj;
    const int *ev = R->events;
    first = order != nullptr ? order->first : ownFirst.data();
    at = order != nullptr ? order->at : ownAt.data();
    basis = order != nullptr ? order->basis : ownBasis.data();
    if (!packed) {
      for (int k = 0; k < ne; k++) y[k] = H->SplineY[ev[k]];
      for (int l = 1; l <= nj; l++) first[l] = ne;
      reach = nj;
      return;
    }
    reach = H->SplineOrd;
    if (order != nullptr && order->filled) {
      gather = false;
      return;
    }
    Sort(R->rows, H->SplineLow, ne, nj);
  }
  // Whether the order is made in scratch of this sweep's own.
  static bool Own(const Curve *H) {
    return H->EventOrder == nullptr || !H->SplinePackedValid;
  }
  // The stable counting sort of the events by low[event] (nj buckets), in
  // the row plan's chunks of the events: each chunk counts its events a
  // bucket; a chunk's events of bucket l then start after every event of
  // the buckets below l and of the chunks before it in bucket l, which is
  // where one pass in event order puts them.  Integers alone: the
  // positions are those of that pass whatever the chunks and threads.
  void Sort(const RowPlan *plan, const int *low, int ne, int nj) {
    const int *ev = events;
    const int chunks = RowChunks(plan, ne);
    const std::ptrdiff_t width = nj;
    IntScratch start(static_cast<size_t>(chunks) * nj, 0);
    int *st = start.data();
    ForEachChunk(plan, ne, [=](int c, int b, int e) {
      int *count = st + c * width;
      for (int k = b; k < e; k++) count[low[ev[k]]]++;
    });
    int sum = 0;
    for (int l = 0; l < nj; l++) {
      first[l] = sum;
      for (int c = 0; c < chunks; c++) {
        const int count = st[c * width + l];
        st[c * width + l] = sum;
        sum += count;
      }
    }
    first[nj] = sum;
    int *pos = at;
    ForEachChunk(plan, ne, [=](int c, int b, int e) {
      int *next = st + c * width;
      for (int k = b; k < e; k++) pos[k] = next[low[ev[k]]]++;
    });
  }
  int Bucket(int k) const { return std::max(0, k - reach + 1); }
  int Begin(int k) const { return first[Bucket(k)]; }
  int End(int k) const { return first[k + 1]; }
};

// W (nj) = SplineBasiscum' frailelp, in the chunks of the row plan.  From
// the packed bases (SplinePackedValid) column k's total is SplineBasisint[k]
// times the frailelp of the rows whose low column lies above k, plus the
// packed terms in column k: per chunk, the packed terms by column (nj
// entries) and frailelp by low column (nj + 1 entries); the pass gathers
// the events' SplineY (and, unless kept, their basis values) into by's
// order on the way.
void CumulativeTotals(const Curve *H, const Regression *R, double *W,
                      EventsBySupport &by) {
  const int nj = H->nj, nx = H->nx, ord = H->SplineOrd;
  const double *fe = R->frailelp;
  if (!H->SplinePackedValid) {
    const double *C = H->SplineBasiscum;
    RowSums(R->rows, nx, nj, [=](int b, int e, double *acc) {
      for (int k = 0; k < nj; k++) {
        const double *col = C + static_cast<std::ptrdiff_t>(k) * nx;
        double s = 0.0;
        for (int j = b; j < e; j++) s += col[j] * fe[j];
        acc[k] = s;
      }
    }, W);
    return;
  }
  const double *P = H->SplinePacked, *Y = H->SplineY;
  const double *Pc = P + static_cast<std::ptrdiff_t>(nx) * ord;
  const int *low = H->SplineLow, *ev = R->events, *pos = by.at;
  const int ne = R->nevents;
  double *bas = by.gather ? by.basis : nullptr, *y = by.y;
  Scratch sums(2 * nj + 1);
  // Order O > 0 known when compiled (the cubic's 4: its terms unrolled,
  // the same additions to the same totals), 0 any order.
  auto pass = [=](auto order, int b, int e, double *acc) {
    constexpr int O = decltype(order)::value;
    const int o = O > 0 ? O : ord;
    for (int k = 0; k < 2 * nj + 1; k++) acc[k] = 0.0;
    double *byLow = acc + nj;
    // The first event at or after row b.
    int k = static_cast<int>(std::lower_bound(ev, ev + ne, b) - ev);
    for (int j = b; j < e; j++) {
      const double *cum = Pc + static_cast<std::ptrdiff_t>(j) * o;
      const double f = fe[j];
      const int l = low[j];
      double *at = acc + l;
      for (int q = 0; q < o; q++) at[q] += cum[q] * f;
      byLow[l] += f;
      if (k < ne && ev[k] == j) {
        if (bas != nullptr) {
          const double *row = P + static_cast<std::ptrdiff_t>(j) * ord;
          double *to = bas + static_cast<std::ptrdiff_t>(pos[k]) * ord;
          for (int q = 0; q < ord; q++) to[q] = row[q];
        }
        y[pos[k]] = Y[j];
        k++;
      }
    }
  };
  RowSums(R->rows, nx, 2 * nj + 1, [=](int b, int e, double *acc) {
    if (ord == 4) {
      pass(std::integral_constant<int, 4>(), b, e, acc);
    } else {
      pass(std::integral_constant<int, 0>(), b, e, acc);
    }
  }, sums.data());
  if (by.order != nullptr) by.order->filled = 1;
  double above = 0.0;  // frailelp of the rows whose low column exceeds k
  for (int k = nj - 1; k >= 0; k--) {
    above += sums[nj + k + 1];
    W[k] = sums[k] + H->SplineBasisint[k] * above;
  }
}

// ys = yk at positions b .. e - 1, plus delta times coefficient j's basis
// function at those in a .. z - 1 (its support): the packed values of
// each bucket l, column j - l of its rows, or the dense column col.
void StepEvents(const EventsBySupport &by, int j, const double *col, double delta,
                const double *yk, double *ys, int a, int z, int b, int e) {
  const int lo = std::max(a, b), hi = std::max(lo, std::min(z, e));
  for (int k = b; k < lo; k++) ys[k] = yk[k];
  for (int k = hi; k < e; k++) ys[k] = yk[k];
  if (!by.packed) {
    for (int k = lo; k < hi; k++) ys[k] = yk[k] + delta * col[by.events[k]];
    return;
  }
  const int ord = by.reach;
  const double *bas = by.basis;
  for (int l = by.Bucket(j); l <= j && by.first[l] < hi; l++) {
    const int from = std::max(lo, by.first[l]), to = std::min(hi, by.first[l + 1]);
    const double *v = bas + (j - l);
    for (int k = from; k < to; k++) ys[k] = yk[k] + delta * v[static_cast<std::ptrdiff_t>(k) * ord];
  }
}

// MH_SplineHazard under "fast.sums", with the same draws and decisions up
// to rounding.  frailelp does not change in this move, so the cumulative
// term sum_j frailelp_j SplineYcum_j is sum_k SplineEPar_k W_k with the nj
// totals W = SplineBasiscum' frailelp; the spline's values are followed at
// the events only (ne of them, y, in EventsBySupport's order), a
// coordinate's step adding its basis column there.  Their log-sum is kept
// by the row plan's chunks of the events (part: each chunk's
// ChunkedLogSum, added in chunk order as RowSum adds them), and a
// coordinate's proposal forms again only the chunks that hold its basis
// function's support: O(its events + nj^2) (the penalty) instead of O(n).
// A chunk outside the support keeps every value, so its sum is the one a
// pass over all chunks would give.  The stored values are evaluated once
// at the end, when a coordinate moved.
void SplineHazardByTotals(Curve *H, Regression *R, const double *cand) {
  const int nj = H->nj, nx = H->nx, ne = R->nevents;
  const RowPlan *plan = R->rows;
  const int size = plan->chunk, chunks = RowChunks(plan, ne);
  // y is gathered in full, ystar written in a chunk before it is read.
  Scratch W(nj), part(chunks), pstar(chunks);
  RawScratch y(ne), ystar(ne);
  EventsBySupport by(H, R, y.data());
  CumulativeTotals(H, R, W.data(), by);
  double *yv = y.data();
  const double *yk = yv;
  double *ys = ystar.data(), *pp = part.data(), *ps = pstar.data();
  ForEachChunk(plan, ne, [=](int c, int b, int e) {
    pp[c] = ChunkedLogSum(e - b, yk + b, nullptr);
  });
  auto target = [&](const double *sums) {
    double logsum = 0.0;
    for (int c = 0; c < chunks; c++) logsum += sums[c];
    return logsum - Ddot(nj, H->SplineEPar, 1, W.data(), 1) -
           SmoothnessPenalty(H) * H->SplinePenaltyfactor[0] +
           SplineGuard(H->SplinePar, nj, H->SplineMin[0]);
  };
  double L = target(pp);
  int count = 0;
  for (int j = 0; j < nj; j++) {
    const double par = H->SplinePar[j], epar = H->SplineEPar[j];
    const double e = std::exp(cand[j]), delta = e - epar;
    const double *col = H->SplineBasis + static_cast<std::ptrdiff_t>(j) * nx;
    // The chunks c0 .. c1 - 1 hold the support's positions a .. z - 1.
    const int a = by.Begin(j), z = by.End(j);
    const int c0 = a < z ? a / size : 0, c1 = a < z ? 1 + (z - 1) / size : 0;
    const int from = c0 * size, to = std::min(ne, c1 * size);
    std::copy(pp, pp + chunks, ps);
    ForEachChunk(plan, to - from, [=, &by](int c, int b, int e) {
      StepEvents(by, j, col, delta, yk, ys, a, z, b + from, e + from);
      ps[c0 + c] = ChunkedLogSum(e - b, ys + b + from, nullptr);
    });
    H->SplinePar[j] = cand[j];
    H->SplineEPar[j] = e;
    const double Lstar = target(ps);
    if (AcceptTest(L, Lstar, 1.0)) {
      count++;
      L = Lstar;
      ForEachChunk(plan, to - from, [=](int, int b, int e) {
        std::copy(ys + from + b, ys + from + e, yv + from + b);
      });
      std::copy(ps, ps + chunks, pp);
    } else {
      H->SplinePar[j] = par;
      H->SplineEPar[j] = epar;
    }
  }
  if (count > 0) EvalSpline(H, -1);
  H->SplineAccept[0] = static_cast<double>(count) / nj;
}

}  // namespace

// All nj candidates are drawn first, each centred on its coordinate's value
// at entry; then one acceptance uniform per coordinate, in index order.
// Each coordinate is installed through the single-coordinate path of
// UpdateSplinePar (one basis column added to the stored values).
void MH_SplineHazard(Curve *hazard, Curve *frailty, Regression *regression) {
  (void)frailty;
  Curve *H = hazard;
  if (!H->hasSpline) return;
  const int nj = H->nj;
  if (regression->fastSums && !(H->MixedTarget && H->hasPar)) {
    Scratch cand(nj);
    DrawSplineCandidates(H, cand.data());
    SplineHazardByTotals(H, regression, cand.data());
    return;
  }
  Scratch entry(H->SplinePar, H->SplinePar + nj);
  Scratch theta(entry), cand(nj);
  HazardCopy copy(H);
  double L = SplineTargetHazard(H, regression);
  copy.Take(H);
  DrawSplineCandidates(H, cand.data());
  int count = 0;
  for (int j = 0; j < nj; j++) {
    theta[j] = cand[j];
    UpdateSplinePar(H, theta.data(), j);
    const double Lstar = SplineTargetHazard(H, regression);
    if (AcceptTest(L, Lstar, 1.0)) {
      count++;
      L = Lstar;
      copy.Take(H);
    } else {
      theta[j] = entry[j];
      Dcopy(nj, theta.data(), 1, H->SplinePar, 1);
      copy.Give(H);
    }
  }
  H->SplineAccept[0] = static_cast<double>(count) / nj;
}
