# Convergence and speed of the kidney fit with the defaults (gamma frailty;
# Weibull and spline baseline hazards), four chains in parallel under
# future's multisession plan: the largest R-hat and the smallest bulk and
# tail ESS over the reported parameters, and the smallest bulk ESS per
# second of the whole orvane() call (warm-up and tuning included; the
# workers are started before the clock).  Targets: R-hat at most 1.01, bulk
# ESS at least 400, at least 454 bulk ESS per second.  The same figures
# follow for chains ten times as long (iter = 20000), to show the speed of
# chains long enough to converge.
#
# Run from the package root after installing: Rscript bench/convergence.R
suppressMessages(library(orvane))
future::plan(future::multisession, workers = 4)
kidney_fit <- function(...) {
  orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
         data = survival::kidney, ...)
}
# Workers that have loaded the package before the clock starts.
invisible(kidney_fit(iter = 20, seed = 1))

for (iter in c(2000, 20000)) for (hazard in c("weibull", "spline")) {
  for (seed in 1:3) {
    t0 <- proc.time()[["elapsed"]]
    fit <- kidney_fit(hazard = hazard, iter = iter, seed = seed)
    elapsed <- proc.time()[["elapsed"]] - t0
    tab <- summary(fit)$table
    row <- c(seed = seed, seconds = elapsed, rhat = max(tab$rhat),
             ess_bulk = min(tab$ess_bulk), ess_tail = min(tab$ess_tail),
             per_second = min(tab$ess_bulk) / elapsed)
    cat(sprintf(paste("iter %5d, %-7s seed %d: %.2f s, max R-hat %.3f, min bulk",
                      "ESS %.0f (%s), min tail ESS %.0f, %.0f bulk ESS/s\n"),
                as.integer(iter), hazard, seed, elapsed, row[["rhat"]], row[["ess_bulk"]],
                rownames(tab)[which.min(tab$ess_bulk)], row[["ess_tail"]],
                row[["per_second"]]))
  }
}
