// The stored B-spline basis of a curve at its points, and keeping it equal
// to a full rebuild when a point or the knot vector changes.
//
// Arrays (nx points, nj = ord + K columns in use, room ord + Kmax):
//   SplineBasis     nx x nj, column-major, leading dimension nx: B_j(X[i]),
//                   on the frailty curve divided by SplineBasisint[j]
//   SplineBasiscum  hazard only, nx x nj: integral of B_j from the lower end
//                   of the range to X[i]; with entry times, that less the
//                   integral to Entry[i] (each row's contribution)
//   SplineBasisint  nj integrals of the B_j
//   SplineBasisexp  frailty only, nj values 1 - mean of B_j / SplineBasisint[j]
// On the frailty curve under "spline.logscale" the basis functions are
// densities of v = log u, a row holds them as densities of u (divided by
// u too) and SplineBasisexp takes the mean of u = exp(v).
// Every entry is computed by the same routines whichever path fills it, so
// an incremental update leaves exactly the doubles of a rebuild.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "curve/curve.h"
#include "host/rows.h"
#include "host/services.h"
#include "spline/spline.h"

namespace {

double *Column(double *m, int nx, int j) {
  return m + static_cast<std::ptrdiff_t>(j) * nx;
}

// Scratch of the hazard's rows with entry times, kept over one pass through
// the rows: C(x) and C(a) of the columns in the pass (nj doubles each) and
// the exit time whose C(x) is held.
struct EntryRows {
  Scratch atX, atEntry;
  double lastX;
  explicit EntryRows(int nj) : atX(nj), atEntry(nj), lastX(NAN) {}
};

// The cumulative entries (i, cumfrom .. jto - 1): C(x_i), or with entry
// times C(x_i) - C(a_i), each end by the routine that a rebuild uses.  C(a)
// is 0 at the lower end of the range (the entry then leaves the doubles of
// C(x)); where a row enters at the previous row's exit, as one subject's
// consecutive intervals do, it is the previous row's C(x), kept rather than
// evaluated again.
void UpdateCumulativeRow(Curve *curve, int i, int cumfrom, int jto, EntryRows *rows) {
  const int nx = curve->nx;
  const int nj = curve->nj;
  const int ord = curve->SplineOrd;
  const double *t = curve->SplineKnots;
  const double *basisint = curve->SplineBasisint;
  if (curve->Entry == nullptr) {
    cevalCinte2(curve->SplineBasiscum, curve->X, nx, t, nj, ord, basisint, i,
                cumfrom, jto);
    return;
  }
  const double a = curve->Entry[i];
  const bool atLower = a <= t[0];
  if (!atLower) {
    if (a == rows->lastX) {
      std::swap(rows->atX, rows->atEntry);
    } else {
      cevalCinte2(rows->atEntry.data(), &a, 1, t, nj, ord, basisint, 0, cumfrom, jto);
    }
  }
  cevalCinte2(rows->atX.data(), curve->X + i, 1, t, nj, ord, basisint, 0, cumfrom, jto);
  rows->lastX = curve->X[i];
  for (int j = cumfrom; j < jto; j++)
    Column(curve->SplineBasiscum, nx, j)[i] =
        atLower ? rows->atX[j] : rows->atX[j] - rows->atEntry[j];
}

// Entries (i, jfrom .. jto - 1) for one point; on the hazard curve the
// cumulative entries from column cumfrom <= jfrom on.  rows: the pass's
// scratch for entry times (read only when the hazard has them); row: nj
// doubles of the pass's scratch (frailty curve only).
void UpdateSplineBasisRow(Curve *curve, int i, int jfrom, int jto, int cumfrom,
                          EntryRows *rows, double *row) {
  const int nx = curve->nx;
  const int nj = curve->nj;
  const int ord = curve->SplineOrd;
  const double *t = curve->SplineKnots;
  const double x = curve->X[i];
  // On the frailty curve a row's functions come from their shared
  // recursion, each the double of FrailtyBasisValue (the abscissa taken
  // once a row, not once a column): the whole row at a move of a frailty,
  // columns jfrom .. jto - 1 of it after a knot change.
  if (!curve->isHazard) {
    for (int j = 0; j < nj; j++) row[j] = 0.0;
    if (!curve->SplineLogScale || x > 0)
      SplineBasisRow(FrailtySplineAbscissa(curve, x), ord, t, nj, row);
    if (jfrom == 0 && jto == nj) {
      InstallSplineBasisRow(curve, i, row);
      return;
    }
    for (int j = jfrom; j < jto; j++)
      Column(curve->SplineBasis, nx, j)[i] = FrailtyBasisFromValue(curve, x, row[j], j);
    return;
  }
  for (int j = jfrom; j < jto; j++)
    Column(curve->SplineBasis, nx, j)[i] = csplineeval(x, j, ord, t, ord, nj);
  UpdateCumulativeRow(curve, i, cumfrom, jto, rows);
}

// Rows first .. last - 1 in increasing order.
void UpdateSplineBasisRows(Curve *curve, int first, int last, int jfrom, int jto,
                           int cumfrom) {
  EntryRows rows(curve->isHazard && curve->Entry != nullptr ? curve->nj : 0);
  Scratch row(curve->isHazard ? 0 : curve->nj);
  for (int i = first; i < last; i++)
    UpdateSplineBasisRow(curve, i, jfrom, jto, cumfrom, &rows, row.data());
}

// Columns jfrom .. jto - 1 of every row after a knot change, jfrom .. jto - 1
// being the basis functions whose knots include the changed one.  The
// integral of basis function c is summed from basis functions of one order
// higher whose knots reach up to t[c + 2 ord], so its doubles depend on
// knots up to ord positions beyond its own support: on the hazard curve the
// ord cumulative columns before jfrom are recomputed too, or they would keep
// the rounding of the old knot vector instead of what a rebuild gives.
void UpdateSplineBasisColumns(Curve *curve, int jfrom, int jto) {
  const int cumfrom = std::max(jfrom - curve->SplineOrd, 0);
  UpdateSplineBasisRows(curve, 0, curve->nx, jfrom, jto, cumfrom);
}

// SplineBasisint and, on the frailty curve, SplineBasisexp for the current
// knots.
void UpdateSplineIntegrals(Curve *curve) {
  const int ord = curve->SplineOrd;
  const int K = curve->SplineNknots;
  EvalBinte(curve->SplineBasisint, curve->SplineKnots, ord, K);
  if (!curve->isHazard) FrailtyBasisMoments(curve, curve->SplineBasisexp, 1);
}

// After an insertion: columns c = nj - 2 down to from move to c + 1, one at
// a time so that no column is overwritten before it has moved.
void ShiftColumnsRight(double *m, int nx, int nj, int from) {
  for (int c = nj - 2; c >= from; c--)
    Dcopy(nx, Column(m, nx, c), 1, Column(m, nx, c + 1), 1);
}

// After a removal: columns j + 1 .. nj move to j .. nj - 1 (nj the new
// count), in increasing order.  The move is one overlapping block with the
// destination below the source, but it is copied a column at a time: the
// compiled reference BLAS copies the first n mod 7 elements as memcpy does
// (first, last, then the middle), which corrupts an overlapping block
// shifted by 4 doubles or fewer (nx <= 4).  Adjacent columns do not overlap,
// and the doubles copied are the same.
void ShiftColumnsLeft(double *m, int nx, int nj, int j) {
  for (int c = j; c < nj; c++)
    Dcopy(nx, Column(m, nx, c + 1), 1, Column(m, nx, c), 1);
}

// Row i's low column as SplineLow describes it (at most nj - ord), or -1
// when the row breaks that layout.
int RowLowColumn(const Curve *curve, int i) {
  const int nx = curve->nx, nj = curve->nj, ord = curve->SplineOrd;
  const double *B = curve->SplineBasis + i, *C = curve->SplineBasiscum + i;
  const double *I = curve->SplineBasisint;
  const std::ptrdiff_t ld = nx;
  int lo = 0;
  while (lo < nj - ord && B[lo * ld] == 0.0 && C[lo * ld] == I[lo]) lo++;
  for (int k = lo + ord; k < nj; k++)
    if (B[k * ld] != 0.0 || C[k * ld] != 0.0) return -1;
  return lo;
}

}  // namespace

// The rows in the chunks of the hazard's row plan (no allocation, nothing
// of R's: the loader calls it too); a row that does not fit leaves -1 in
// SplineLow.
void PackSplineBasis(Curve *curve) {
  if (curve->SplinePacked == nullptr) return;
  const int nx = curve->nx, ord = curve->SplineOrd;
  curve->SplinePackedValid = 0;
  if (curve->Entry != nullptr || curve->nj < ord) return;
  const Curve *c = curve;
  RowPass(curve->Rows, nx, [=](int b, int e) {
    const std::ptrdiff_t ld = nx;
    for (int i = b; i < e; i++) {
      const int lo = RowLowColumn(c, i);
      c->SplineLow[i] = lo;
      if (lo < 0) continue;
      double *row = c->SplinePacked + static_cast<std::ptrdiff_t>(i) * ord;
      double *cum = row + ld * ord;
      for (int q = 0; q < ord; q++) {
        row[q] = c->SplineBasis[i + (lo + q) * ld];
        cum[q] = c->SplineBasiscum[i + (lo + q) * ld];
      }
    }
  });
  for (int i = 0; i < nx; i++)
    if (curve->SplineLow[i] < 0) return;
  curve->SplinePackedValid = 1;
}

void InstallSplineBasisRow(Curve *curve, int i, const double *row) {
  const double u = curve->X[i];
  for (int j = 0; j < curve->nj; j++)
    Column(curve->SplineBasis, curve->nx, j)[i] = FrailtyBasisFromValue(curve, u, row[j], j);
}

// i >= 0: row i only; i < 0: every row, in increasing order.
void UpdateSplineBasis(Curve *curve, int i, int jfrom, int jto) {
  if (!curve->hasSpline) return;
  if (i >= 0) {
    UpdateSplineBasisRows(curve, i, i + 1, jfrom, jto, jfrom);
    return;
  }
  UpdateSplineBasisRows(curve, 0, curve->nx, jfrom, jto, jfrom);
}

void MakeSplineBasis(Curve *curve) {
  if (!curve->hasSpline) return;
  UpdateSplineIntegrals(curve);
  UpdateSplineBasis(curve, -1, 0, curve->nj);
  PackSplineBasis(curve);
}

// The knots and counts are already the new ones; the matrices still hold
// the columns of the old knot vector.  Recomputed ranges: a moved interior
// knot j changes basis functions j .. j + ord; an insertion after position j
// changes new functions j + 1 - ord .. j + 1 and shifts the later ones by
// one; a removal at position j changes new functions j - ord .. j - 1 and
// shifts the later ones back.
void RemakeSplineBasis(Curve *curve, int op, int j) {
  if (!curve->hasSpline) return;
  UpdateSplineIntegrals(curve);
  const int nx = curve->nx;
  const int nj = curve->nj;
  const int ord = curve->SplineOrd;
  switch (static_cast<unsigned char>(op)) {
    case 'm':
      UpdateSplineBasisColumns(curve, j, std::min(j + ord + 1, nj));
      break;
    case 'b':
      ShiftColumnsRight(curve->SplineBasis, nx, nj, j + 1);
      if (curve->isHazard) ShiftColumnsRight(curve->SplineBasiscum, nx, nj, j + 1);
      UpdateSplineBasisColumns(curve, std::max(j - ord, 0), std::min(j + 2, nj));
      break;
    case 'd':
      ShiftColumnsLeft(curve->SplineBasis, nx, nj, j);
      if (curve->isHazard) ShiftColumnsLeft(curve->SplineBasiscum, nx, nj, j);
      UpdateSplineBasisColumns(curve, std::max(j - ord, 0), j);
      break;
    default:
      break;
  }
  PackSplineBasis(curve);
}
