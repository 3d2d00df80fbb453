// Integrals of products of B-splines and of their derivatives, and the
// matrix of integrated products of second derivatives.
//
// Both recursions lower the order of one function at a time by the
// Cox-de Boor recursion until both are indicators of the same knot
// interval, where the integral of x^n is exact.  Every entry is therefore an
// exact piecewise-polynomial integral.  Unrolled, the convolution makes up
// to four calls a level, exponential in the orders; but its value depends
// only on its five integer arguments, so the matrix routine computes each
// distinct call once (O(nj ord^4) of them) and reuses it.  The operations on
// each value are the same, so the doubles are those of the plain recursion.
//
// The convolution works with powers of x, so its terms cancel: about 1e-10
// relative error for x^n B_i B_j with ord 4 on [0, 1], 1e-7 with ord 5 on
// [1, 4].  The second-derivative matrix reaches the convolution only at
// order ord - 2 and keeps about 1e-12 relative to its largest entry.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "host/services.h"
#include "spline/spline.h"

namespace {

// (k1, r1) on t[o + r1 - k1] .. t[o + r1] and (k2, r2) likewise share an
// open interval only if each one's first knot index lies below the other's
// last.  Knot indices, not values: a zero-width overlap is caught later by
// the zero-width tests.
bool SupportsOverlap(int k1, int r1, int k2, int r2) {
  return (r2 - k2) < r1 && (r1 - k1) < r2;
}

// The Cox-de Boor split of (k, r): B = ((x - L)/d1) B(k - 1, r - 1) +
// ((R - x)/d2) B(k - 1, r), a part with d1 or d2 not above 0 absent.
struct Split {
  double L, R, d1, d2;
};

Split SplitSpline(int k, int r, const double *t, int o) {
  Split s;
  s.L = t[o + r - k];
  s.R = t[o + r];
  s.d1 = t[o + r - 1] - s.L;
  s.d2 = s.R - t[o + r - k + 1];
  return s;
}

// One level of the convolution recursion; sub(n, k1, r1, k2, r2) gives the
// integral of a pair of lower order.  The plain recursion and the cached
// one both run this code, so they perform the same operations.
template <typename Sub>
double ConvolutionLevel(int n, int k1, int r1, int k2, int r2,
                        const double *t, int o, Sub &sub) {
  if (!SupportsOverlap(k1, r1, k2, r2)) return 0.0;
  if (k1 == 1 && k2 == 1) {
    // Overlap of two order-1 functions means r1 == r2: one interval [a, b].
    const double a = t[o + r1 - 1];
    const double b = t[o + r1];
    return (std::pow(b, n + 1) - std::pow(a, n + 1)) * (1.0 / (n + 1));
  }
  if (k1 < k2) {
    std::swap(k1, k2);
    std::swap(r1, r2);
  }
  // Multiplied out, each factor x of the split raises the power n by one.
  const Split s = SplitSpline(k1, r1, t, o);
  const double L = s.L, R = s.R, d1 = s.d1, d2 = s.d2;
  double result = 0.0;
  if (d1 > 0) {
    const double A = sub(n + 1, k1 - 1, r1 - 1, k2, r2);
    const double Bv = sub(n, k1 - 1, r1 - 1, k2, r2);
    result = A * (1.0 / d1) - Bv * (L / d1);
  }
  if (d2 > 0) {
    const double C = sub(n, k1 - 1, r1, k2, r2);
    const double D = sub(n + 1, k1 - 1, r1, k2, r2);
    result = result + C * (R / d2) - D * (1.0 / d2);
  }
  return result;
}

// One level of the derivative recursion; sub(q1, k1, r1, q2, k2, r2) for a
// pair of lower derivative order, conv(n, k1, r1, k2, r2) for the base.
template <typename Sub, typename Conv>
double DerivIntLevel(int q1, int k1, int r1, int q2, int k2, int r2,
                     const double *t, int o, Sub &sub, Conv &conv) {
  if (!SupportsOverlap(k1, r1, k2, r2)) return 0.0;
  if (q1 == 0 && q2 == 0) return conv(0, k1, r1, k2, r2);
  if (q1 < q2) {
    std::swap(q1, q2);
    std::swap(k1, k2);
    std::swap(r1, r2);
  }
  // B1' = (k1 - 1) (B(k1 - 1, r1 - 1)/d1 - B(k1 - 1, r1)/d2), a part on a
  // zero-width span dropped.
  const Split s = SplitSpline(k1, r1, t, o);
  const double d1 = s.d1, d2 = s.d2;
  double result = 0.0;
  if (d1 > 0)
    result = sub(q1 - 1, k1 - 1, r1 - 1, q2, k2, r2) * ((k1 - 1) / d1);
  if (d2 > 0)
    result = result - sub(q1 - 1, k1 - 1, r1, q2, k2, r2) * ((k1 - 1) / d2);
  return result;
}

struct PlainConvolution {
  const double *t;
  int o;
  double operator()(int n, int k1, int r1, int k2, int r2) const {
    return cSplineConvolution(n, k1, r1, k2, r2, t, o);
  }
};

struct PlainDerivInt {
  const double *t;
  int o;
  double operator()(int q1, int k1, int r1, int q2, int k2, int r2) const {
    return cSplineDerivInt(q1, k1, r1, q2, k2, r2, t, o);
  }
};

// The convolutions of one knot vector and offset, each computed once.
class CachedConvolution {
 public:
  CachedConvolution(const double *t, int o) : t_(t), o_(o) {}
  double operator()(int n, int k1, int r1, int k2, int r2) {
    const Key key{n, k1, r1, k2, r2};
    const auto found = memo_.find(key);
    if (found != memo_.end()) return found->second;
    // The recursion inserts further entries: no iterator is kept across it.
    const double v = ConvolutionLevel(n, k1, r1, k2, r2, t_, o_, *this);
    memo_.emplace(key, v);
    return v;
  }

 private:
  struct Key {
    int n, k1, r1, k2, r2;
    bool operator==(const Key &b) const {
      return n == b.n && k1 == b.k1 && r1 == b.r1 && k2 == b.k2 && r2 == b.r2;
    }
  };
  struct KeyHash {
    size_t operator()(const Key &k) const {
      std::uint64_t h = 0;
      for (int v : {k.n, k.k1, k.r1, k.k2, k.r2})
        h = (h ^ static_cast<std::uint32_t>(v)) * 0x100000001b3ULL;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  const double *t_;
  int o_;
  std::unordered_map<Key, double, KeyHash> memo_;
};

// The derivative recursion is at most four levels deep; only its base, the
// convolution, is worth caching.
struct CachedDerivInt {
  const double *t;
  int o;
  CachedConvolution &conv;
  double operator()(int q1, int k1, int r1, int q2, int k2, int r2) {
    return DerivIntLevel(q1, k1, r1, q2, k2, r2, t, o, *this, conv);
  }
};

}  // namespace

double cSplineConvolution(int n, int k1, int r1, int k2, int r2,
                          const double *t, int o) {
  PlainConvolution sub{t, o};
  return ConvolutionLevel(n, k1, r1, k2, r2, t, o, sub);
}

double cSplineDerivInt(int q1, int k1, int r1, int q2, int k2, int r2,
                       const double *t, int o) {
  PlainDerivInt sub{t, o};
  PlainConvolution conv{t, o};
  return DerivIntLevel(q1, k1, r1, q2, k2, r2, t, o, sub, conv);
}

// P: nj x nj, column-major, nj = ord + K; P[i + j nj] = integral of
// B_i'' B_j''.  Every entry is written (zero outside the band |i - j| < ord,
// and everywhere for ord <= 2).
void MakePenalty2diff(double *P, const double *t, int ord, int K) {
  const int nj = ord + K;
  CachedConvolution conv(t, ord);
  CachedDerivInt deriv{t, ord, conv};
  for (int i = 0; i < nj; i++)
    for (int j = i; j < nj; j++) {
      const double v = deriv(2, ord, i, 2, ord, j);
      P[i + static_cast<std::ptrdiff_t>(j) * nj] = v;
      P[j + static_cast<std::ptrdiff_t>(i) * nj] = v;
    }
}

void cMakePenalty2diff(double *P, double *t, int *ord, int *K) {
  CheckSplineKnots("cMakePenalty2diff", t, *ord, *K);
  ORVANE_C_BEGIN
  MakePenalty2diff(P, t, *ord, *K);
  ORVANE_C_END
}
