# Recurrent events: a data set of a few thousand (start, stop] rows in
# calendar time, fitted as such and as right-censored gap times, and the
# survival package's cgd data beside coxph's gamma frailty fit.
#
#   - seconds and the smallest bulk ESS per second of a default orvane() fit
#     (spline hazard, gamma frailty, four chains of 10,000 iterations in
#     parallel under future's multisession plan, workers started before the
#     clock), for Surv(start, stop, status) and for Surv(stop - start,
#     status) of the same rows;
#   - the cost of the entry times a sweep: the sampler's seconds a sweep on
#     the (start, stop] lists over the same on the lists of the same exit
#     times without entry times (the data with every start set to 0), for
#     the default spline hazard, an adaptive one and a Weibull hazard
#     (target: at most 1.3);
#   - the estimates of the recurrent-event fits next to
#     coxph(Surv(start, stop, status) ~ ... + frailty(id)) on the same data.
#
# Simulated data (seed 1): 800 subjects followed over (0, C], C uniform on
# (1, 3); treatment (0/1) and a normal covariate per subject, coefficients
# -0.5 and 0.3; gamma frailties of variance 0.5; a Weibull hazard
# 1.2 t^0.2 in calendar time; each event starts a new row.
#
# Run from the package root after installing: Rscript bench/recurrent.R
suppressMessages(library(orvane))
library(survival)

simulate_recurrent <- function(m, seed) {
  set.seed(seed)
  treat <- rbinom(m, 1, 0.5)
  z <- rnorm(m)
  u <- rgamma(m, shape = 2, scale = 0.5)
  follow <- runif(m, 1, 3)
  rows <- lapply(seq_len(m), function(i) {
    r <- u[i] * exp(-0.5 * treat[i] + 0.3 * z[i])
    # Event times by inverting H0(t) = t^1.2 at unit exponential steps.
    H <- cumsum(rexp(20)) / r
    t <- H^(1 / 1.2)
    t <- t[t < follow[i]]
    data.frame(id = i, start = c(0, t), stop = c(t, follow[i]),
               status = c(rep(1, length(t)), 0), treat = treat[i], z = z[i])
  })
  do.call(rbind, rows)
}

d <- simulate_recurrent(800, 1)
d$gap <- d$stop - d$start
cat(sprintf("Simulated recurrent events: %d rows, %d events, %d subjects\n\n",
            nrow(d), as.integer(sum(d$status)), length(unique(d$id))))

options(socketOptions = "no-delay")
future::plan(future::multisession, workers = 4)
# Workers that have loaded the package before the clock starts (a fit too
# short to converge, whose warning says so).
invisible(suppressWarnings(orvane(Surv(time, status) ~ age + cluster(id), data = kidney,
                                  iter = 20, seed = 1)))

timed_fit <- function(formula, data) {
  t0 <- proc.time()[["elapsed"]]
  fit <- orvane(formula, data = data, seed = 1)
  list(fit = fit, seconds = proc.time()[["elapsed"]] - t0)
}

report_fit <- function(label, r) {
  tab <- summary(r$fit)$table
  cat(sprintf("%-26s %6.2f s, max R-hat %.3f, min bulk ESS %.0f (%s), %.0f bulk ESS/s\n",
              label, r$seconds, max(tab$rhat), min(tab$ess_bulk),
              rownames(tab)[which.min(tab$ess_bulk)], min(tab$ess_bulk) / r$seconds))
}

calendar <- timed_fit(Surv(start, stop, status) ~ treat + z + cluster(id), d)
gaps <- timed_fit(Surv(gap, status) ~ treat + z + cluster(id), d)
cat("Default fits (spline hazard, gamma frailty, 4 chains of 10,000 in parallel)\n")
report_fit("Surv(start, stop, status)", calendar)
report_fit("Surv(stop - start, status)", gaps)
future::plan(future::sequential)

# Seconds a sweep of the sampler from the start of a model's lists.
sweep_seconds <- function(model, sweeps) {
  L <- orvane_chain_lists(model, jitter = FALSE)
  best <- Inf
  for (r in 1:5) {
    M <- orvane:::fresh_copy(L)
    h <- orvane_history_list(M, 1)
    set.seed(r)
    s <- system.time(.Call(orvane:::C_OrvaneMainLoop, M$hazard, M$frailty, M$regression,
                           h, 0L, 1L, as.integer(sweeps), 0L))[["elapsed"]]
    best <- min(best, s)
  }
  best / sweeps
}

d$zero <- 0
hazards <- list("spline (default)" = "spline",
                "spline, adaptive knots" = hazard_curve("spline", adaptive = TRUE),
                "weibull" = "weibull")
cat("\nCost of the entry times a sweep (same exit times, best of five)\n")
for (name in names(hazards)) {
  with_entry <- orvane_model(Surv(start, stop, status) ~ treat + z + cluster(id), d,
                             hazard = hazards[[name]])
  without <- orvane_model(Surv(zero, stop, status) ~ treat + z + cluster(id), d,
                          hazard = hazards[[name]])
  stopifnot(!is.null(with_entry$lists$hazard$entry), is.null(without$lists$hazard$entry))
  a <- sweep_seconds(with_entry, 1000)
  b <- sweep_seconds(without, 1000)
  cat(sprintf("%-24s %.3g s a sweep with, %.3g s without: %.2f times (target at most 1.3)\n",
              name, a, b, a / b))
}

estimates <- function(fit, cox) {
  tab <- summary(fit)$table
  keys <- c(names(coef(cox)), "frailty_variance")
  data.frame(orvane_mean = tab[keys, "mean"], orvane_sd = tab[keys, "sd"],
             coxph = c(coef(cox), cox$history[[1]]$theta),
             coxph_se = c(sqrt(diag(vcov(cox))), NA), row.names = keys)
}

cat("\nSimulated recurrent events (truth: treat -0.5, z 0.3, frailty variance 0.5)\n")
cox <- coxph(Surv(start, stop, status) ~ treat + z + frailty(id), data = d)
print(signif(estimates(calendar$fit, cox), 3))

cat("\nsurvival::cgd, recurrent infections (203 rows, 128 children)\n")
future::plan(future::multisession, workers = 4)
fit <- orvane(Surv(tstart, tstop, status) ~ treat + inherit + steroids + cluster(id),
              data = cgd, seed = 1)
future::plan(future::sequential)
cox <- coxph(Surv(tstart, tstop, status) ~ treat + inherit + steroids + frailty(id),
             data = cgd)
print(signif(estimates(fit, cox), 3))
