// Entry-point guard: no C++ exception leaves a routine that R calls.  The
// body runs in its own scope, so every C++ object in it is destroyed before
// R is told of an error (Rf_error) or before a jump that R started is
// resumed (R_ContinueUnwind).
#ifndef ORVANE_HOST_GUARD_H
#define ORVANE_HOST_GUARD_H

#include <cpp11/protect.hpp>

#include <cstring>
#include <exception>
#include <new>

#define ORVANE_BEGIN                        \
  SEXP orvane_unwind_ = R_NilValue;         \
  char orvane_msg_[1024] = "";              \
  try {

#define ORVANE_END                                                       \
  }                                                                      \
  catch (cpp11::unwind_exception & e) {                                  \
    orvane_unwind_ = e.token;                                            \
  }                                                                      \
  catch (std::bad_alloc &) {                                             \
    std::strncpy(orvane_msg_, "orvane: cannot allocate scratch memory",  \
                 sizeof orvane_msg_ - 1);                                \
  }                                                                      \
  catch (std::exception & e) {                                           \
    std::strncpy(orvane_msg_, e.what(), sizeof orvane_msg_ - 1);         \
  }                                                                      \
  catch (...) {                                                          \
    std::strncpy(orvane_msg_, "orvane: unknown C++ error",               \
                 sizeof orvane_msg_ - 1);                                \
  }                                                                      \
  if (orvane_msg_[0] != '\0') Rf_error("%s", orvane_msg_);               \
  if (orvane_unwind_ != R_NilValue) R_ContinueUnwind(orvane_unwind_);

#endif
