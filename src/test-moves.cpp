#include <testthat.h>
