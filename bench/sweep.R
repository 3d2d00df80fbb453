# Time per sweep of the sampler, 10 observations per cluster:
#
#   - a model with a spline and a parametric component on both curves, at
#     n = 1,000, 10,000 and 100,000 observations, and how the time per
#     sweep grows from 10,000 to 100,000 (linear growth gives 10);
#   - a Weibull hazard with a gamma frailty at n = 10,000 and 100,000, the
#     density taken by its values (the default) or by its log kernel
#     ("param.kernel" = 1), beside the five passes over the observations
#     that such a sweep must make (bench/passes.c, compiled here with
#     R CMD SHLIB): the sweep's multiple of them, and its growth from
#     10,000 to 100,000.
#
# Run from the package root after installing: Rscript bench/sweep.R
suppressMessages(library(orvane))
source("tests/testthat/helper-lists.R")

bench_lists <- function(n, hazard, frailty) {
  m <- n / 10
  d <- simulate_frailty_data(m, 10, c(0.5, -0.5), lambda = 0.5, alpha = 1.3,
                             frailty_var = 0.5, censoring = 0.2, seed = 1)
  make_lists(d, hazard = hazard, frailty = frailty, iterations = 1)
}

# Best of five: the timings of a shared machine scatter.
best_of_five <- function(run) {
  min(vapply(1:5, function(r) run(r), 0))
}

# Seconds per sweep: one recorded iteration of `sweeps` sweeps from the
# same lists.
time_sweeps <- function(n, sweeps, hazard, frailty) {
  L <- bench_lists(n, hazard, frailty)
  best_of_five(function(r) {
    M <- copy_lists(L)
    set.seed(r)
    system.time(run_sampler(M, 0, 1, thin = sweeps))[["elapsed"]]
  }) / sweeps
}

source("bench/passes.R")

full <- list(hazard = list(param = "weibull", penalty = "2diff"),
             frailty = list(param = "gamma", penalty = "2diff"))
sizes <- c(1e3, 1e4, 1e5)
sweeps <- c(2000, 200, 20)  # about a second a run
per_sweep <- mapply(time_sweeps, sizes, sweeps,
                    MoreArgs = list(hazard = full$hazard, frailty = full$frailty))
cat("Spline and parametric components on both curves\n")
for (i in seq_along(sizes)) {
  cat(sprintf("n = %7d: %9.1f sweeps per second (%.3g s a sweep)\n",
              as.integer(sizes[i]), 1 / per_sweep[i], per_sweep[i]))
}
cat(sprintf("time(100,000) / time(10,000) = %.2f (target at most 12)\n\n",
            per_sweep[3] / per_sweep[2]))

load_passes()
sizes <- c(1e4, 1e5)
sweeps <- c(400, 40)
passes <- mapply(time_passes, sizes, sweeps)
parametric <- list(
  "Weibull hazard, gamma frailty" = list(spline = FALSE, param = "gamma"),
  "Weibull hazard, gamma frailty by its log kernel (\"param.kernel\" = 1)" =
    list(spline = FALSE, param = "gamma", param.kernel = 1))
for (name in names(parametric)) {
  per_sweep <- mapply(time_sweeps, sizes, sweeps,
                      MoreArgs = list(hazard = list(spline = FALSE, param = "weibull"),
                                      frailty = parametric[[name]]))
  cat(name, "\n", sep = "")
  for (i in seq_along(sizes)) {
    cat(sprintf("n = %7d: %.3g s a sweep, %.3g s the five passes (%.1f ns an observation): %.2f times (target at most 3 at 100,000)\n",
                as.integer(sizes[i]), per_sweep[i], passes[i],
                1e9 * passes[i] / sizes[i], per_sweep[i] / passes[i]))
  }
  cat(sprintf("time(100,000) / time(10,000) = %.2f (target at most 11)\n\n",
              per_sweep[2] / per_sweep[1]))
}
