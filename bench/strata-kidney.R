# A stratified kidney fit through the sampler's lists against coxph():
# Surv(time, status) ~ age + disease, strata(sex), gamma frailty per
# patient (sex is constant within a patient), one hazard curve a sex.
#
#   R_LIBS=/tmp/rlib-strata Rscript bench/strata-kidney.R [iterations] [hazard]
#
# The lists from bench/strata-lists.R.  The chain starts from the model's start state
# without the front end's warm-up tuning, so it runs long; the first half
# is dropped.
library(orvane)
library(survival)
args <- commandArgs(TRUE)
iter <- if (length(args) >= 1) as.integer(args[1]) else 40000L
hazard <- if (length(args) >= 2) args[2] else "weibull"
source(file.path("bench", "strata-lists.R"))

k <- survival::kidney
model <- orvane_model(Surv(time, status) ~ age + disease + cluster(id), k,
                      hazard = hazard, frailty = "gamma")
# The model's rows are grouped by patient: the sex of each, in that order.
sex <- as.integer(factor(k$sex[model$order]))
L <- orvane:::fresh_copy(stratified_lists(model, sex, hazard))
hist <- orvane:::fresh_copy(history_for(L, iter))
set.seed(1)
invisible(.Call(orvane:::C_OrvaneMainLoop, L$hazard, L$frailty, L$regression, hist,
      0L, as.integer(iter), 1L, 0L))
keep <- (iter %/% 2 + 1):iter
b <- hist$coefficients[keep, , drop = FALSE]
theta <- exp(hist$frailty.param.par[keep, 1])
est <- data.frame(term = c(model$coef_names, "frailty variance"),
                  orvane_mean = c(colMeans(b), mean(theta)),
                  orvane_sd = c(apply(b, 2, sd), sd(theta)),
                  ess_bulk = c(apply(b, 2, posterior::ess_bulk), posterior::ess_bulk(theta)))
cx <- coxph(Surv(time, status) ~ age + disease + strata(sex) + frailty(id, distribution = "gamma"), k)
est$coxph <- c(coef(cx), cx$history[[1]]$theta)
est$coxph_se <- c(sqrt(diag(vcov(cx)))[seq_along(coef(cx))], NA)
print(est, digits = 3, row.names = FALSE)
# For reference: sex as a covariate instead of strata.
cx0 <- coxph(Surv(time, status) ~ age + sex + disease + frailty(id, distribution = "gamma"), k)
cat("coxph with sex as a covariate:", format(c(coef(cx0), theta = cx0$history[[1]]$theta), digits = 3), "\n")
