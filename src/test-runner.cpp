// Runs the C++ unit tests (src/test-*.cpp) inside R's process.
#define TESTTHAT_TEST_RUNNER
#include <testthat.h>
