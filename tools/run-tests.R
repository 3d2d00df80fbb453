# Runs the package's tests (the C++ unit tests and the R tests) against the
# installed package and ends with the line "N passed, N failed".
library(testthat)
res <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "orvane", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
))
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
