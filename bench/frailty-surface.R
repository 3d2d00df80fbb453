# The frailty spline's prior as the sampler holds it, against the stated
# prior drawn directly, under orvane()'s defaults (spline and mixture
# frailty, Weibull hazard, prior_only = TRUE, so that nothing but the prior
# acts), for m clusters (10 and 40) of two rows.
#
# Direct draws (draws_direct of them): the smoothing variance from its
# inverse-gamma prior, the nj - 2 second differences of the log weights
# N(0, sigma^2), the slope from mean one, the level from the pin
# (surface_prior_draws in tests/testthat/helper-exact.R); for the mixture
# also its weight (Beta) and the gamma's log theta (normal), the mixture's
# variance w v_spline + (1 - w) theta.  They give the prior's frailty
# variance interval and the mass beyond the coefficient guard's limits.
#
# Chains: 4 of `iter` iterations (a fifth warm-up), seeds 10 and 40; the
# frailty variance's 5 / 50 / 95 % quantiles and bulk ESS; each normalised
# weight E_j / sum E of the spline (bounded, and the same whichever
# coefficient is pinned) against its direct mean, z = difference / MCSE of
# the chains' mean (posterior's mcse_mean), and the same for the frailty
# variance's mean.  The target: the interval
# covers 0.2 to 2.5, |z| <= 3.
#
#   R_LIBS=LIB Rscript bench/frailty-surface.R [iter] [draws_direct]  (1e5, 60000)
#
# Run from the package root; with a library whose orvane() does not turn on
# "spline.surface" the chains are those of that build (the z then measure
# its distance from the stated prior).
#
# Figures (iter 2e5, 60000 direct draws, seeds 10 and 40; 5 / 50 / 95 % of
# the frailty variance; the weights' largest |z|):
#                 direct                chains before           chains after
#   10, spline    0.171 / 1.79 / 4.54   0.313 / 2.27 / 4.55, 19.5   0.176 / 1.89 / 4.55, 0.78
#   10, mixture   0.317 / 1.53 / 4.32   0.373 / 1.48 / 4.26, 17.8   0.323 / 1.59 / 4.32, 1.86
#   40, spline    0.173 / 1.78 / 4.54   0.298 / 1.89 / 4.54, 15.2   0.195 / 2.30 / 4.55, 2.37
#   40, mixture   0.314 / 1.53 / 4.31   0.397 / 1.67 / 4.33, 19.9   0.319 / 1.50 / 4.23, 1.47
# (before: main without "spline.surface"; frailty variance bulk ESS 109-766.)
suppressMessages(library(orvane))
source("tests/testthat/helper-exact.R")
args <- commandArgs(TRUE)
iter <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
ndirect <- if (length(args) >= 2) as.numeric(args[2]) else 60000
options(socketOptions = "no-delay")
future::plan(future::multisession, workers = 3)

prior_data <- function(m) {
  data.frame(id = rep(seq_len(m), each = 2), x = rep(0:1, m), time = 1,
             status = c(1, rep(0, 2 * m - 1)))
}
f <- survival::Surv(time, status) ~ x + cluster(id)

weights_of <- function(theta) {
  w <- exp(theta - apply(theta, 1, max))
  w / rowSums(w)
}
q3 <- function(x) stats::quantile(x, c(0.05, 0.5, 0.95), names = FALSE)

for (m in c(10L, 40L)) for (fr in c("spline", "mixture")) {
  model <- suppressWarnings(orvane_model(f, data = prior_data(m), hazard = "weibull",
                                         frailty = fr))
  F <- model$lists$frailty
  ord <- F$spline.ord
  nj <- ord + F$spline.nknots
  t <- F$spline.knots[seq_len(2 * ord + F$spline.nknots)]
  set.seed(m)
  d <- surface_prior_draws(t, ord, F$spline.hyper, ndirect, F$spline.fixedind)
  fvar <- d$fvar
  if (fr == "mixture") {
    w <- stats::rbeta(ndirect, F$weight.hyper[1], F$weight.hyper[2])
    theta <- exp(stats::rnorm(ndirect, 0, sqrt(F$param.priorvar)))
    fvar <- w * fvar + (1 - w) * theta
  }
  top <- apply(d$theta, 1, max)
  low <- apply(d$theta, 1, min)
  cat(sprintf(paste("%d clusters, %s, direct (%d draws, range [0, %.2f], %d knots):",
                    "frailty variance %.3f / %.3f / %.3f; coefficient above the pinned one",
                    "by > 20: %.2g, > 100: %.2g, > 600: %.2g; below -100: %.2g\n"),
              m, fr, ndirect, max(t), F$spline.nknots, q3(fvar)[1], q3(fvar)[2], q3(fvar)[3],
              mean(top > 20), mean(top > 100), mean(top > 600), mean(low < -100)))
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(orvane(f, data = prior_data(m), hazard = "weibull", frailty = fr,
                                 iter = iter, thin = 1, seed = m, keep_frailties = FALSE,
                                 prior_only = TRUE))
  secs <- proc.time()[["elapsed"]] - t0
  fv <- posterior::extract_variable_matrix(orvane:::fit_draws_array(fit), "frailty_variance")
  warm <- seq_len(nrow(fv))
  wt <- lapply(fit$chains, function(ch) weights_of(ch$history$frailty.spline.par[, seq_len(nj)]))
  keep <- (nrow(wt[[1]]) - nrow(fv) + 1):nrow(wt[[1]])
  exact_w <- colMeans(weights_of(d$theta))
  z <- vapply(seq_len(nj), function(j) {
    x <- vapply(wt, function(W) W[keep, j], numeric(length(keep)))
    (mean(x) - exact_w[j]) / posterior::mcse_mean(x)
  }, 0)
  qq <- q3(fv)
  zf <- (mean(fv) - mean(fvar)) / posterior::mcse_mean(fv)
  cat(sprintf(paste("%d clusters, %s, chains (4 x %g, %.0f s): frailty variance %.3f / %.3f / %.3f",
                    "(bulk ESS %.0f), mean %.3f against %.3f (z %.2f); weights' largest |z| %.2f",
                    "(of %d)\n"),
              m, fr, iter, secs, qq[1], qq[2], qq[3], posterior::ess_bulk(fv), mean(fv),
              mean(fvar), zf, max(abs(z)), nj))
}
