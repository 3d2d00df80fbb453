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

void HostError(const char *message) { Rf_error("%s", message); }

void HostFormatValue(double x, char *out, size_t len) {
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
