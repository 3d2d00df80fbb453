#include "host/services.h"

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
