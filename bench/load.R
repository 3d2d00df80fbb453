# Seconds for a call that records nothing: the input checks and the loading
# of the lists, for the model of bench/sweep.R (a spline and a parametric
# component on both curves, 10 observations per cluster) at n = 10,000 and
# 100,000 observations, best of five calls, and next to it the seconds of
# one sweep.  The checks read every value in use once, so they cost about
# as much as one pass over the lists.
#
# Run from the package root after installing: Rscript bench/load.R
suppressMessages(library(orvane))
source("tests/testthat/helper-lists.R")

bench_lists <- function(n) {
  d <- simulate_frailty_data(n / 10, 10, c(0.5, -0.5), lambda = 0.5,
                             alpha = 1.3, frailty_var = 0.5, censoring = 0.2,
                             seed = 1)
  make_lists(d, hazard = list(param = "weibull", penalty = "2diff"),
             frailty = list(param = "gamma", penalty = "2diff"),
             iterations = 1)
}

# Seconds a call: calls of end - 0 iterations of thin sweeps on a copy of
# the lists, best of five runs.  A call that records nothing changes
# nothing, so one copy serves all its repetitions.
best_of_five <- function(L, end, thin, calls = 1) {
  best <- Inf
  for (r in 1:5) {
    M <- copy_lists(L)
    set.seed(r)
    t <- system.time(for (i in seq_len(calls)) run_sampler(M, 0, end, thin = thin))
    best <- min(best, t[["elapsed"]] / calls)
  }
  best
}

for (n in c(1e4, 1e5)) {
  L <- bench_lists(n)
  load <- best_of_five(L, 0, 1, calls = if (n == 1e4) 200 else 20)
  sweeps <- if (n == 1e4) 50 else 5
  sweep <- best_of_five(L, 1, sweeps) / sweeps
  cat(sprintf("n = %6d: checks and loading %.2f ms, one sweep %.2f ms\n",
              as.integer(n), 1e3 * load, 1e3 * sweep))
}
