# Sweeps per second of the sampler for a model with a spline and a
# parametric component on both curves, at n = 1,000, 10,000 and 100,000
# observations (10 per cluster), and how the time per sweep grows from
# 10,000 to 100,000 observations (linear growth gives 10).
#
# Run from the package root after installing: Rscript bench/sweep.R
suppressMessages(library(orvane))
source("tests/testthat/helper-lists.R")

bench_lists <- function(n) {
  m <- n / 10
  d <- simulate_frailty_data(m, 10, c(0.5, -0.5), lambda = 0.5, alpha = 1.3,
                             frailty_var = 0.5, censoring = 0.2, seed = 1)
  make_lists(d, hazard = list(param = "weibull", penalty = "2diff"),
             frailty = list(param = "gamma", penalty = "2diff"),
             iterations = 1)
}

# Seconds per sweep: one recorded iteration of `sweeps` sweeps, best of
# five runs from the same lists (the timings of a shared machine scatter).
time_sweeps <- function(n, sweeps) {
  L <- bench_lists(n)
  best <- Inf
  for (r in 1:5) {
    M <- copy_lists(L)
    set.seed(r)
    t <- system.time(run_sampler(M, 0, 1, thin = sweeps))[["elapsed"]]
    best <- min(best, t)
  }
  best / sweeps
}

sizes <- c(1e3, 1e4, 1e5)
sweeps <- c(2000, 200, 20)  # about a second a run
per_sweep <- mapply(time_sweeps, sizes, sweeps)
for (i in seq_along(sizes)) {
  cat(sprintf("n = %7d: %9.1f sweeps per second (%.3g s a sweep)\n",
              as.integer(sizes[i]), 1 / per_sweep[i], per_sweep[i]))
}
cat(sprintf("time(100,000) / time(10,000) = %.2f (target at most 12)\n",
            per_sweep[3] / per_sweep[2]))
