/*
 * Runs R calls that may jump inside cpp11::unwind_protect, which turns the jump into a C++
 * exception, and recycles large scratch blocks. ScratchFree puts a block in the shared array kept,
 * ScratchAllocate takes out one of exactly the same size, and ScratchRelease empties the array. No
 * lock guards it, so these calls must stay on one thread.
 */
#include "host/services.h"

#include <R_ext/Arith.h>
#include <cpp11/protect.hpp>

void HostCheckInterrupt() {
  cpp11::unwind_protect([] { R_CheckUserInterrupt(); });
}

double HostGammafn(double x) {
  double value = 0.0;
  cpp11::unwind_protect([&] { value = Rf_gammafn(x); });
  return value;
}

double HostPgamma(double x, double shape, double scale, int lower, int logp) {
  double value = 0.0;
  cpp11::unwind_protect([&] { value = Rf_pgamma(x, shape, scale, lower, logp); });
  return value;
}

void HostError(const char *message) { Rf_error("%s", message); }

namespace {

// The kept blocks, most recently freed last.
const int kScratchKept = 24;
struct KeptBlock {
  void *p;
  size_t bytes;
};
KeptBlock kept[kScratchKept];
int nkept = 0;

}  // namespace

void *ScratchAllocate(size_t bytes) {
  // With at least one byte asked for, a null from malloc can only mean failure.
  if (bytes == 0) bytes = 1;
  if (bytes >= kScratchKeepBytes) {
    for (int i = nkept - 1; i >= 0; i--) {
      if (kept[i].bytes != bytes) continue;
      void *p = kept[i].p;
      for (int k = i; k < nkept - 1; k++) kept[k] = kept[k + 1];
      nkept--;
      return p;
    }
  }
  void *p = std::malloc(bytes);
  // Kept blocks of other sizes still hold memory, so they are given back before the second try.
  if (p == nullptr && nkept > 0) {
    ScratchRelease();
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void ScratchFree(void *p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes < kScratchKeepBytes) {
    std::free(p);
    return;
  }
  if (nkept == kScratchKept) {
    std::free(kept[0].p);
    for (int k = 0; k < nkept - 1; k++) kept[k] = kept[k + 1];
    nkept--;
  }
  kept[nkept++] = KeptBlock{p, bytes};
}

void ScratchRelease() {
  for (int i = 0; i < nkept; i++) std::free(kept[i].p);
  nkept = 0;
}

void HostFormatValue(double x, char *out, size_t len) {
  // NA is itself a NaN, so it must be tested first or it would print as NaN.
  if (R_IsNA(x)) {
    std::snprintf(out, len, "NA");
  } else if (std::isnan(x)) {
    std::snprintf(out, len, "NaN");
  } else if (std::isinf(x)) {
    std::snprintf(out, len, x > 0 ? "Inf" : "-Inf");
  } else {
    std::snprintf(out, len, "%g", x);
  }
}
