// What the numerical code asks of the R process: random numbers, densities
// and special functions, console output, user interrupts and BLAS.  The
// numerical folders include this header and no R header of their own, so
// everything they depend on is visible here.
//
// Rmath's random number and density functions are used under their Rf_
// names (Rf_runif, Rf_rnorm, Rf_rgamma, Rf_rbeta, Rf_dgamma, Rf_dbeta,
// Rf_dpois, Rf_dgeom, Rf_dlnorm, and the lognormal CDF Rf_plnorm); none of
// them can leave by a longjmp.  The routines
// declared below that can (the interrupt check and the gamma function, whose
// warnings become errors under options(warn = 2)) are wrapped so that a jump
// turns into a C++ exception which the entry points unwind before handing
// the jump back to R.
#ifndef ORVANE_HOST_SERVICES_H
#define ORVANE_HOST_SERVICES_H

// Standard headers first: Rmath's macros (beta, gammafn, ...) must not reach
// them.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#define R_NO_REMAP
#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#include <Rconfig.h>
#include <Rmath.h>
#include <R_ext/BLAS.h>
#include <R_ext/Print.h>
#include <R_ext/Random.h>
#ifndef FCONE
#define FCONE
#endif


// Console output (R's console, no line break added).
#define HostPrintf Rprintf

// Returns normally unless the user asked to interrupt (or an elapsed-time
// limit ran out); then throws, and the entry point resumes R's jump after
// releasing everything.
void HostCheckInterrupt();

// Rf_gammafn, with a warning turned error unwound like an interrupt.
double HostGammafn(double x);

// Rf_pgamma, whose precision warnings may likewise become errors.
double HostPgamma(double x, double shape, double scale, int lower, int logp);

// Stops with an R error.  Call it only from a frame with no live C++
// object, as ORVANE_C_END does.
[[noreturn]] void HostError(const char *message);

// x as R prints the special values (NA, NaN, Inf, -Inf), "%g" otherwise,
// for messages.
void HostFormatValue(double x, char *out, size_t len);

// Guard of the .C routines: their scratch vectors may fail to allocate, and
// no C++ exception may reach R's C frames.  The body is a scope of its own,
// so its objects are gone before HostError jumps.
#define ORVANE_C_BEGIN            \
  char orvane_msg_[256] = "";     \
  try {
#define ORVANE_C_END                                               \
  }                                                                \
  catch (...) {                                                    \
    std::snprintf(orvane_msg_, sizeof orvane_msg_,                 \
                  "orvane: cannot allocate scratch memory");       \
  }                                                                \
  ScratchRelease();                                                \
  if (orvane_msg_[0] != '\0') HostError(orvane_msg_);

// Scratch memory of the routines.  A move allocates its scratch vectors
// afresh in every call, and at large n each is a block that the C library
// maps from the system and unmaps again (with a page fault for every page
// of its first pass); blocks of at least kScratchKeepBytes that are freed
// are therefore kept, up to a few of them, for the next request of the same
// size.  Nothing about the values changes: a vector's content is set by
// its constructor or by the pass that fills it.  ScratchAllocate throws
// std::bad_alloc when memory runs out; ScratchRelease frees every kept
// block, and the entry points call it before they return.  R's thread only.
const size_t kScratchKeepBytes = 1u << 16;
void *ScratchAllocate(size_t bytes);
void ScratchFree(void *p, size_t bytes);
void ScratchRelease();

template <class T>
struct ScratchAllocator {
  typedef T value_type;
  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(ScratchAllocate(n * sizeof(T))); }
  void deallocate(T *p, size_t n) { ScratchFree(p, n * sizeof(T)); }
};
template <class T, class U>
bool operator==(const ScratchAllocator<T> &, const ScratchAllocator<U> &) {
  return true;
}
template <class T, class U>
bool operator!=(const ScratchAllocator<T> &, const ScratchAllocator<U> &) {
  return false;
}

// Scratch vector for one routine call; released on every way out.
typedef std::vector<double, ScratchAllocator<double>> Scratch;
typedef std::vector<int, ScratchAllocator<int>> IntScratch;

// Scratch of n doubles that a pass fills before anything reads them: not
// filled with zeros first (one pass over memory fewer for the O(n) vectors
// of a candidate).
class RawScratch {
 public:
  explicit RawScratch(size_t n)
      : n_(n > 0 ? n : 1),
        p_(static_cast<double *>(ScratchAllocate(n_ * sizeof(double)))) {}
  ~RawScratch() { ScratchFree(p_, n_ * sizeof(double)); }
  RawScratch(const RawScratch &) = delete;
  RawScratch &operator=(const RawScratch &) = delete;
  double *data() { return p_; }
  const double *data() const { return p_; }

 private:
  size_t n_;
  double *p_;
};

// BLAS level 1 and 2 with the reference interface, arguments by value.
// Calls with an empty dimension return at once, as the reference
// implementation does, without reaching its argument check.
inline double Ddot(int n, const double *x, int incx, const double *y,
                   int incy) {
  if (n <= 0) return 0.0;
  return F77_CALL(ddot)(&n, x, &incx, y, &incy);
}

inline void Dcopy(int n, const double *x, int incx, double *y, int incy) {
  if (n <= 0) return;
  F77_CALL(dcopy)(&n, x, &incx, y, &incy);
}

inline void Daxpy(int n, double alpha, const double *x, int incx, double *y,
                  int incy) {
  if (n <= 0) return;
  F77_CALL(daxpy)(&n, &alpha, x, &incx, y, &incy);
}

inline double Dnrm2(int n, const double *x, int incx) {
  if (n <= 0) return 0.0;
  return F77_CALL(dnrm2)(&n, x, &incx);
}

inline double Dasum(int n, const double *x, int incx) {
  if (n <= 0) return 0.0;
  return F77_CALL(dasum)(&n, x, &incx);
}

inline void Dgemv(char trans, int m, int n, double alpha, const double *a,
                  int lda, const double *x, int incx, double beta, double *y,
                  int incy) {
  if (m <= 0 || n <= 0) return;
  F77_CALL(dgemv)(&trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y,
                  &incy FCONE);
}

inline void Dsymv(char uplo, int n, double alpha, const double *a, int lda,
                  const double *x, int incx, double beta, double *y,
                  int incy) {
  if (n <= 0) return;
  F77_CALL(dsymv)(&uplo, &n, &alpha, a, &lda, x, &incx, &beta, y,
                  &incy FCONE);
}

inline void Dsbmv(char uplo, int n, int k, double alpha, const double *a,
                  int lda, const double *x, int incx, double beta, double *y,
                  int incy) {
  if (n <= 0) return;
  F77_CALL(dsbmv)(&uplo, &n, &k, &alpha, a, &lda, x, &incx, &beta, y,
                  &incy FCONE);
}

#endif
