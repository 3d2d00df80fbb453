# How the prior of the log frailty variance pulls the kidney estimate: the
# posterior mean frailty variance of the default model (spline hazard, gamma
# frailty) under N(0, 1), the default, and under N(0, 3^2), four chains of
# the default length, seeds 1 to 3.
suppressPackageStartupMessages(library(orvane))
f <- survival::Surv(time, status) ~ age + sex + cluster(id)
for (sd in c(1, 3)) {
  v <- vapply(1:3, function(seed) {
    fit <- suppressWarnings(orvane(f, data = survival::kidney, frailty = "gamma",
                                   prior = orvane_prior(frailty_param = prior_normal(sd)),
                                   seed = seed))
    d <- as_draws_df(fit)$frailty_variance
    c(mean = mean(d), median = median(d))
  }, numeric(2))
  cat(sprintf("frailty_param = prior_normal(%g): posterior mean %s (median %s), seeds 1-3\n", sd,
              paste(sprintf("%.3f", v["mean", ]), collapse = ", "),
              paste(sprintf("%.3f", v["median", ]), collapse = ", ")))
}
