# Mixing of a spline frailty density on survival's kidney data (spline
# hazard, age + sex, default iterations, 4 chains) with and without the
# block move of the frailty spline's coefficients, and with the frailties
# keeping their quantiles under each proposal: bulk ESS and R-hat of the
# coefficients, the frailty variance and the log-likelihood, and seconds.
#
#   Rscript bench/frailty-block.R [seeds]     (default seeds 1 2 3)
#
# Run from the package root after installing; about a minute a seed.
suppressMessages({
  library(orvane)
  library(survival)
})
args <- commandArgs(TRUE)
seeds <- if (length(args)) as.integer(args) else 1:3

configs <- list(
  "no block" = list(reps = 0, quantile = 0),
  "block x1" = list(reps = 1, quantile = 0),
  "block x3" = list(reps = 3, quantile = 0),
  "block x1, quantiles" = list(reps = 1, quantile = 1))

block_settings <- orvane:::frailty_spline_block
with_block <- function(cfg) {
  function(f) {
    f <- block_settings(f)
    f$spline.block.reps <- cfg$reps
    f$spline.block.quantile <- cfg$quantile
    f
  }
}

rows <- list()
for (name in names(configs)) {
  utils::assignInNamespace("frailty_spline_block", with_block(configs[[name]]), "orvane")
  for (seed in seeds) {
    t0 <- proc.time()[["elapsed"]]
    fit <- orvane(Surv(time, status) ~ age + sex + cluster(id), data = kidney,
                  hazard = "spline", frailty = "spline", chains = 4, seed = seed,
                  keep_frailties = FALSE)
    seconds <- proc.time()[["elapsed"]] - t0
    s <- posterior::summarise_draws(posterior::as_draws_array(fit), "rhat", "ess_bulk")
    s <- s[s$variable %in% c("age", "sex", "frailty_variance", "loglik"), ]
    rows[[length(rows) + 1L]] <- data.frame(
      config = name, seed = seed, variable = s$variable, rhat = round(s$rhat, 3),
      ess_bulk = round(s$ess_bulk), seconds = round(seconds, 1))
  }
}
utils::assignInNamespace("frailty_spline_block", block_settings, "orvane")
print(do.call(rbind, rows), row.names = FALSE)
