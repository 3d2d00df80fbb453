# The prior alone with the frailties held on no sum ("free.sum"), on the
# sampler's lists: m clusters (10, 30, 40) of two times censored at 1e-6,
# a hazard fixed at a rate of exp(-690), so that the likelihood is flat and
# every frailty parameter must keep its prior.  Gamma and lognormal
# densities with log theta (log sigma^2) ~ N(0, 1): mean and E[x^2] of the
# log parameter; an order-2 spline on [0, 2.5] with knots 0.8 and 1.6
# (coefficients N(0, v), v ~ IG(3, 2)): its coefficients and variance
# against the exact prior on the mean-one surface (quadrature); the
# mixtures of that spline with a gamma or lognormal component (weight ~
# Beta(2, 2), "mixed.target"): all of these.  z = (chain mean - nominal) /
# MCSE, the MCSE from 50 batch means.
#
#   Rscript bench/free-frailty-priors.R [sweeps] [seed]   (4e5, 13)
#
# Run from the package root after installing; about 2 minutes.
suppressMessages(library(orvane))
for (f in list.files("tests/testthat", "^helper-.*R$", full.names = TRUE)) source(f)
args <- commandArgs(TRUE)
sweeps <- if (length(args) >= 1) as.numeric(args[1]) else 4e5
seed <- if (length(args) >= 2) as.integer(args[2]) else 13L

flat_data <- function(m) {
  list(time = rep(1e-6, 2 * m), status = rep(0, 2 * m),
       cluster = rep(seq_len(m), each = 2), covariates = matrix(0, 2 * m, 1),
       beta = 0, frailty = rep(1, m))
}
param_prior <- list(param.par = 0, param.priorvar = 1, param.priorvar.fixed = 1,
                    param.cholcandcov = 1, param.tun = 1)
report <- function(label, draws, exact) {
  z <- vapply(names(exact), function(q) batch_z(draws[[q]], exact[[q]]), 0)
  cat(sprintf("%-28s %s\n", label,
              paste(sprintf("%s %.3f (z %5.2f)", names(z),
                            vapply(names(z), function(q) mean(draws[[q]]), 0), z),
                    collapse = "; ")))
}

cs <- complete_case(list(curve = "frailty", ord = 2, range = c(0, 2.5),
                         knots = c(0.8, 1.6), fixedind = 1, N = 60))
spline_exact <- exact_values(cs)
for (m in c(10L, 30L, 40L)) {
  for (dist in c("gamma", "lognormal")) {
    L <- make_lists(flat_data(m), hazard = flat_hazard,
                    frailty = c(list(spline = FALSE, param = dist, tun = 1, free.sum = 1,
                                     param.kernel = 1), param_prior),
                    iterations = sweeps)
    set.seed(seed)
    run_sampler(L)
    lt <- L$history$frailty.param.par[, 1]
    report(sprintf("%s, %d clusters", dist, m), list(log = lt, log2 = lt^2),
           c(log = 0, log2 = 1))
  }
  for (mix in c("none", "gamma", "lognormal")) {
    fr <- list(free.sum = 1, tun = 0.5)
    if (mix != "none") {
      fr <- c(fr, param_prior, list(param = mix, mixed.target = 1, weight.hyper = c(2, 2)))
    }
    chain <- chain_values(cs, sweeps, seed = seed, clusters = m, frailty = fr)
    draws <- chain$draws
    exact <- spline_exact
    if (mix != "none") {
      h <- chain$lists$history
      draws <- c(draws, list(log = h$frailty.param.par[, 1],
                             log2 = h$frailty.param.par[, 1]^2,
                             weight = h$frailty.weight[, 1]))
      exact <- c(exact, log = 0, log2 = 1, weight = 0.5)
    }
    report(sprintf("spline%s, %d clusters", if (mix == "none") "" else paste(" +", mix), m),
           draws, exact)
  }
}
