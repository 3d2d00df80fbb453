# The mixture hazard (spline and Weibull) with the default gamma frailty on
# survival's kidney: convergence of the hazard's parameters, the frailty
# variance and the log-likelihood, and how close the Weibull part came to
# the largest double at the largest time (the cap of "param.finite").  Four
# chains of the default 10,000 iterations a seed, one after another.
#
#   Rscript bench/mixture-hazard.R            seeds 1 and 2
#   Rscript bench/mixture-hazard.R 1 2 3      the seeds given
#
# Run from the package root after installing.  Each row: the posterior
# mean and median, R-hat, bulk and tail ESS; "log h(T)" is the largest log
# hazard of the Weibull part at the largest time over the kept draws, on
# the internal time scale (the cap is log(.Machine$double.xmax) = 709.78).
suppressMessages(library(orvane))

seeds <- as.integer(commandArgs(TRUE))
if (length(seeds) == 0) seeds <- 1:2
vars <- c("hazard_rate", "hazard_shape", "hazard_weight", "frailty_variance", "loglik")

for (seed in seeds) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
                                 data = survival::kidney, hazard = "mixture", seed = seed))
  secs <- proc.time()[["elapsed"]] - t0
  d <- posterior::as_draws_array(fit)
  s <- posterior::summarise_draws(posterior::subset_draws(d, variable = vars),
                                  "mean", "median", "rhat", "ess_bulk", "ess_tail")
  # hazard_rate is per unit of the user's time: rate * s^(-shape).
  m <- posterior::as_draws_matrix(d)
  shape <- m[, "hazard_shape"]
  logT <- log(max(fit$model$lists$hazard$x))
  logh <- log(m[, "hazard_rate"]) + shape * log(fit$model$scale$time) + log(shape) +
    (shape - 1) * logT
  cat(sprintf("seed %d: %.1f s (load %s), largest log h(T) %.1f\n", seed, secs,
              sub(".*load average: ", "", system("uptime", intern = TRUE)), max(logh)))
  print(as.data.frame(s), digits = 3, row.names = FALSE)
}
