# R-side cost of a default fit (spline hazard, gamma frailty, four chains
# of 2000 iterations, half of them warm-up, run one after another: a fifth
# of the default length, kept unthinned, which makes the R side's share
# larger than in a default run and keeps its 1000 draws a chain) at
# n = 10,000 and 100,000
# observations (10 per cluster): the time spent outside the sampler, split
# into the model set-up (orvane_model(): frame, starting values, lists) and
# the rest (chain starts, tuning and row keeping between chunks, assembly of
# the fit), as shares of the time inside the sampler; the time of
# summary(); and the peak memory.  Targets: the R side at most 10 % of the
# sampling time at both sizes, and memory growing linearly with n (a
# tenfold n gives about tenfold memory).
#
# Run from the package root after installing: Rscript bench/setup.R
suppressMessages(library(orvane))
source("tests/testthat/helper-lists.R")

bench_data <- function(n) {
  d <- simulate_frailty_data(n / 10, 10, c(0.5, -0.5), lambda = 0.5,
                             alpha = 1.3, frailty_var = 0.5, censoring = 0.2,
                             seed = 1)
  data.frame(time = d$time, status = d$status, id = d$cluster,
             x1 = d$covariates[, 1], x2 = d$covariates[, 2])
}

measure <- function(n) {
  data <- bench_data(n)
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2])
  # The steps of orvane(), timed apart.
  t0 <- proc.time()[["elapsed"]]
  model <- orvane_model(survival::Surv(time, status) ~ x1 + x2 + cluster(id),
                        data = data)
  setup <- proc.time()[["elapsed"]] - t0
  run <- orvane:::validate_run(4, 2000, 1000, 1, 1, TRUE)
  fit <- orvane:::new_orvane_fit(model, run, quote(orvane()))
  fit <- orvane:::run_fit(fit, run$iter)
  total <- proc.time()[["elapsed"]] - t0
  sampler <- sum(vapply(fit$chains, function(st) sum(st$time), 0))
  t0 <- proc.time()[["elapsed"]]
  invisible(summary(fit))
  summ <- proc.time()[["elapsed"]] - t0
  peak <- sum(gc()[, 6]) - base
  c(n = n, total = total, sampler = sampler, outside = total - sampler - setup,
    setup = setup, summary = summ, peak_mb = peak,
    fit_mb = as.numeric(utils::object.size(fit)) / 2^20)
}

res <- t(vapply(c(1e4, 1e5), measure, numeric(8)))
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  cat(sprintf(paste("n = %6d: fit %.1f s, sampler %.1f s; model set-up %.2f s",
                    "(%.1f %% of the sampler), chains and assembly outside the",
                    "sampler %.2f s (%.1f %%); summary %.2f s; peak memory",
                    "%.0f MB, fit %.0f MB\n"),
              as.integer(r[["n"]]), r[["total"]], r[["sampler"]], r[["setup"]],
              100 * r[["setup"]] / r[["sampler"]], r[["outside"]],
              100 * r[["outside"]] / r[["sampler"]], r[["summary"]],
              r[["peak_mb"]], r[["fit_mb"]]))
}
cat(sprintf("memory(100,000) / memory(10,000): peak %.1f, fit %.1f (linear: 10)\n",
            res[2, "peak_mb"] / res[1, "peak_mb"], res[2, "fit_mb"] / res[1, "fit_mb"]))
