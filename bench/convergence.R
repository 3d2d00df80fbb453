# Convergence and speed of the kidney fit with the defaults (gamma frailty;
# Weibull and spline baseline hazards), four chains in parallel under
# future's multisession plan: the largest R-hat and the smallest bulk and
# tail ESS over the reported parameters, and the smallest bulk ESS per
# second of the whole orvane() call (warm-up and tuning included; the
# workers are started before the clock).  Targets: R-hat at most 1.01, bulk
# ESS at least 400, at least 1300 bulk ESS per second.
#
# The default run (iter = 10000, a fifth of it warm-up, thinned to 1000
# draws a chain) is timed twice: with the workers' sockets sending at once
# (options(socketOptions = "no-delay") before plan(); otherwise each
# chain's start waits about 40 ms for the operating system's delayed
# acknowledgement), and with R's default sockets.  Runs of 2000 and 40000
# iterations follow (same rules, sockets sending at once), to show how the
# figures grow with the length of the chains.
#
# Run from the package root after installing: Rscript bench/convergence.R
suppressMessages(library(orvane))
kidney_fit <- function(...) {
  orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
         data = survival::kidney, ...)
}
workers <- function(no_delay) {
  options(socketOptions = if (no_delay) "no-delay")
  future::plan(future::sequential)
  future::plan(future::multisession, workers = 4)
  # Workers that have loaded the package before the clock starts.
  invisible(kidney_fit(iter = 20, seed = 1))
}

runs <- list(list(iter = 10000, no_delay = TRUE), list(iter = 10000, no_delay = FALSE),
             list(iter = 2000, no_delay = TRUE), list(iter = 40000, no_delay = TRUE))
for (run in runs) {
  workers(run$no_delay)
  for (hazard in c("weibull", "spline")) for (seed in 1:3) {
    t0 <- proc.time()[["elapsed"]]
    fit <- if (run$iter == 10000) kidney_fit(hazard = hazard, seed = seed) else
      kidney_fit(hazard = hazard, iter = run$iter, seed = seed)
    elapsed <- proc.time()[["elapsed"]] - t0
    tab <- summary(fit)$table
    cat(sprintf(paste("iter %5d%s, %-7s seed %d: %.2f s, max R-hat %.3f, min bulk",
                      "ESS %.0f (%s), min tail ESS %.0f, %.0f bulk ESS/s\n"),
                as.integer(run$iter), if (run$no_delay) "" else " (default sockets)",
                hazard, seed, elapsed, max(tab$rhat), min(tab$ess_bulk),
                rownames(tab)[which.min(tab$ess_bulk)], min(tab$ess_tail),
                min(tab$ess_bulk) / elapsed))
  }
}
