# The checking workflow on two real data sets, survival's kidney (38
# patients, two catheter times each) and diabetic (197 patients, two eyes
# each): convergence warnings, tables, the prior reproduced by a prior-only
# fit, the censoring of posterior predictive draws, residuals and the
# leave-one-cluster-out comparison of a gamma and a lognormal frailty.
# Four chains of the default length with a Weibull hazard, seed 1.
suppressPackageStartupMessages(library(orvane))
sets <- list(
  kidney = list(f = survival::Surv(time, status) ~ age + sex + cluster(id),
                data = survival::kidney),
  diabetic = list(f = survival::Surv(time, status) ~ trt + age + cluster(id),
                  data = survival::diabetic))
for (name in names(sets)) {
  s <- sets[[name]]
  cat("==", name, "==\n")
  fit <- function(...) orvane(s$f, data = s$data, hazard = "weibull", seed = 1, ...)
  short <- tryCatch(fit(chains = 2, iter = 60), orvane_convergence_warning = conditionMessage)
  cat("60 iterations:", if (is.character(short)) short else "no warning", "\n")
  g <- fit()
  print(tidy(g, exponentiate = TRUE)[, c("effect", "term", "estimate", "conf.low", "conf.high",
                                         "rhat", "ess_bulk")], digits = 3)
  print(glance(g)[, c("nobs", "nclusters", "draws", "rhat_max", "ess_bulk_min", "converged")])
  p <- suppressWarnings(fit(iter = 4000, prior_only = TRUE))
  h <- orvane:::pooled_history(p)
  cat(sprintf("prior only: beta mean %s sd %s (prior 0, 10); log frailty variance mean %.3f sd %.3f (prior 0, 1)\n",
              paste(sprintf("%.2f", colMeans(h$coefficients)), collapse = "/"),
              paste(sprintf("%.2f", apply(h$coefficients, 2, sd)), collapse = "/"),
              mean(h$frailty.param.par), sd(h$frailty.param.par)))
  y <- posterior_predict(g, draws = 200, seed = 1)
  cat(sprintf("censored: data %.3f, replicated %.3f\n", mean(s$data$status == 0),
              mean(attr(y, "status") == 0)))
  r <- residuals(g)
  cat(sprintf("martingale residuals: mean %.3f, sd %.3f; deviance sd %.3f\n", mean(r), sd(r),
              sd(residuals(g, "deviance"))))
  ln <- fit(frailty = "lognormal")
  cmp <- loo::loo_compare(list(gamma = suppressWarnings(loo::loo(g, by = "cluster")),
                               lognormal = suppressWarnings(loo::loo(ln, by = "cluster"))))
  print(cmp)
}
