# The frailty list's optional "sum.prior": the targets that change the
# frailty distribution's parameters divide by the density of the frailties'
# sum, which the frailty move holds fixed, so that with data that say
# nothing about the frailties the parameters keep their prior.

# Ten clusters of two times censored at 1e-6 (a flat likelihood), frailties
# starting at 1 (sum 10).
flat_data <- function(m = 10) {
  list(time = rep(1e-6, 2 * m), status = rep(0, 2 * m),
       cluster = rep(seq_len(m), each = 2), covariates = matrix(0, 2 * m, 1),
       beta = 0, frailty = rep(1, m))
}

test_that("\"sum.prior\" absent or 0 gives the same chain, and other values are refused", {
  d <- simulate_frailty_data(12, 3, 0.5, censoring = 0.3, seed = 61)
  L <- make_lists(d, hazard = list(param = "weibull"),
                  frailty = list(param = "gamma", adaptive = TRUE),
                  iterations = 5)
  zero <- copy_lists(L)
  zero$frailty$sum.prior <- 0
  set.seed(8)
  run_sampler(L)
  set.seed(8)
  run_sampler(zero)
  expect_identical(zero$history, L$history)
  bad <- copy_lists(L)
  bad$frailty$sum.prior <- 2
  expect_error(run_sampler(bad),
               "frailty list: element 'sum.prior' must be 0 or 1 (got 2)",
               fixed = TRUE)
})

# P(every frailty >= eps | their sum s) for m gamma frailties of variance
# theta: u / s is Dirichlet(1 / theta), and by inclusion and exclusion over
# the frailties below eps (whose joint law near 0 is a product of powers to
# within a relative eps / s).  The frailty move never proposes a value below
# 1e-5, so its target carries this factor.
gamma_above_floor <- function(theta, m, s, eps = 1e-5) {
  vapply(theta, function(th) {
    a <- 1 / th
    k <- 0:(m - 1)
    lt <- lchoose(m, k) + lgamma(m * a) - k * lgamma(a) - lgamma((m - k) * a) +
      k * (a * log(eps / s) - log(a))
    sum((-1)^k * exp(lt))
  }, 0)
}

test_that("with a flat likelihood a gamma frailty's log variance keeps its prior; without the setting it does not", {
  # log theta ~ N(0, 1) held fixed.  The exact law of log theta is that
  # prior times the frailty floor's factor, and without the setting also
  # times the density of the sum, gamma(shape m / theta, scale theta) at m.
  m <- 10
  l <- seq(-8, 8, by = 0.002)
  floor_cut <- gamma_above_floor(exp(l), m, m)
  moments <- function(w) c(mean = sum(l * w) / sum(w), square = sum(l^2 * w) / sum(w))
  exact <- list(
    "1" = moments(dnorm(l) * floor_cut),
    "0" = moments(dnorm(l) * floor_cut * dgamma(m, shape = m / exp(l), scale = exp(l))))
  means <- c()
  # The density by its log kernel ("param.kernel") and the joint spread
  # move take the same division.
  spread <- list(moves = "spread", spread.sd = 0.3, moves.accept = c(0, 0, 0))
  cases <- list("1" = list(setting = "1", kernel = 0), "0" = list(setting = "0", kernel = 0),
                "1, log kernel" = list(setting = "1", kernel = 1),
                "1, spread" = list(setting = "1", kernel = 0, regression = spread))
  for (name in names(cases)) {
    setting <- cases[[name]]$setting
    L <- make_lists(flat_data(m), hazard = flat_hazard,
                    frailty = list(spline = FALSE, param = "gamma", param.par = 0,
                                   param.priorvar = 1, param.priorvar.fixed = 1,
                                   param.cholcandcov = 1, tun = 0.3,
                                   sum.prior = as.numeric(setting),
                                   param.kernel = cases[[name]]$kernel),
                    regression = if (is.null(cases[[name]]$regression)) list() else
                      cases[[name]]$regression,
                    iterations = 1.5e5)
    set.seed(12)
    run_sampler(L)
    lt <- L$history$frailty.param.par[, 1]
    z <- c(batch_z(lt, exact[[setting]][["mean"]]),
           batch_z(lt^2, exact[[setting]][["square"]]))
    expect_lt(max(abs(z)), 5, label = paste("sum.prior", name, ": largest |z|"))
    means[name] <- mean(lt)
  }
  # The hyperplane's pull towards small variances: about -0.43 in the mean.
  expect_lt(means[["0"]] - exact[["1"]][["mean"]], -0.3)
})

test_that("with a flat likelihood a lognormal frailty's log variance keeps its prior through the sum's lognormal approximation", {
  # log sigma2 ~ N(0, 1) held fixed; the frailty floor cuts a few per mille
  # of the prior's mass at most.  The approximation leaves a bias of about
  # 0.07 in the mean with ten clusters (the chain's error here is about
  # 0.03); the normal approximation of the sum overshoots to about 0.6, no
  # division at all gives about -0.6.
  L <- make_lists(flat_data(10), hazard = flat_hazard,
                  frailty = list(spline = FALSE, param = "lognormal", param.par = 0,
                                 param.priorvar = 1, param.priorvar.fixed = 1,
                                 param.cholcandcov = 1, tun = 0.3, sum.prior = 1),
                  iterations = 3e5)
  set.seed(12)
  run_sampler(L)
  lt <- L$history$frailty.param.par[, 1]
  expect_lt(abs(mean(lt)), 0.2)
  expect_lt(abs(mean(lt^2) - 1), 0.2)
})

test_that("with a flat likelihood a spline frailty's coefficients keep their prior on the mean-one surface", {
  # The density of the sum is approximated by the normal one; for this
  # bounded spline density its error (measured at 10^6 sweeps: below the
  # MCSE of 0.002) is well inside the test's tolerance, while the pull of
  # the unapproximated hyperplane is not: it lowers the mean variance by
  # 0.008, 26 MCSE at 10^6 sweeps.
  cs <- complete_case(list(curve = "frailty", ord = 2, range = c(0, 2.5),
                           knots = c(0.8, 1.6), fixedind = 1, N = 60))
  exact <- exact_values(cs)
  for (setting in c(1, 0)) {
    chain <- chain_values(cs, 2e5, seed = 13, clusters = 10,
                          frailty = list(sum.prior = setting, tun = 0.3))
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    if (setting == 1) {
      expect_lt(max(abs(z)), 5, label = "sum.prior 1: largest |z|")
    } else {
      expect_lt(z[["fvar"]], -5, label = "sum.prior 0: z of the variance")
    }
  }
})

# m clusters of two rows (covariate 0 and 1), every time 1 and one event:
# the frailties' likelihood is the event cluster's frailty times a factor
# in their sum, so that (frailties free of a sum, the hazard level's prior
# wide) the frailty density's parameters keep their prior.
prior_only_fit <- function(frailty, m, iter, seed) {
  d <- data.frame(id = rep(seq_len(m), each = 2), x = rep(0:1, m), time = 1,
                  status = c(1, rep(0, 2 * m - 1)))
  # The data say nothing of the frailties on purpose: the fit's warning
  # that they do not, and that of its short chains, are muffled.
  withCallingHandlers(
    quietly_unconverged(
      orvane(survival::Surv(time, status) ~ x + cluster(id), data = d,
             hazard = "weibull", frailty = frailty, chains = 2, iter = iter,
             thin = 1, seed = seed, keep_frailties = FALSE)),
    warning = function(w) {
      if (grepl("the data say little about the frailties", conditionMessage(w)))
        invokeRestart("muffleWarning")
    })
}

test_that("with a flat likelihood the gamma and lognormal frailties' parameters keep their N(0, 1) prior", {
  # With the frailties on a fixed sum, at 10 clusters the gamma's floor at
  # 1e-5 took log theta's mean to -0.14 and the lognormal sum's
  # approximation log sigma^2's to +0.09; each tolerance is about 3.5
  # Monte Carlo standard errors of its mean here.
  cases <- list(list(frailty = "gamma", iter = 8000, tol = 0.07),
                list(frailty = "lognormal", iter = 20000, tol = 0.06))
  for (cs in cases) {
    fit <- prior_only_fit(cs$frailty, 10, cs$iter, 5)
    expect_true(fit$model$settings$free_sum)
    p <- unlist(lapply(fit$chains, function(st) st$history$frailty.param.par[, 1]))
    expect_lt(abs(mean(p)), cs$tol, label = paste(cs$frailty, "mean"))
    expect_lt(abs(sd(p) - 1), 0.06, label = paste(cs$frailty, "sd"))
  }
})

test_that("with a flat likelihood the frailty spline's smoothing variance keeps its inverse-gamma prior", {
  # orvane() draws it with shape half the penalty's rank (nj - 2) plus a:
  # E log sigma^2 = log b - digamma(a).  The shape nj / 2 + a of the lists
  # without "spline.priorvar.rank" gives IG(a + 1, b), lower by 1 / a = 0.5.
  # One event: the starting values' coxph fit says its coefficient may be
  # infinite, and orvane() passes that on.
  expect_warning(
    fit <- prior_only_fit(frailty_curve("spline", nknots = 1, smoothing = prior_invgamma(2, 1)),
                          5, 8000, 3),
    "starting values: survival::coxph\\(\\) warned: Loglik converged before variable")
  expect_true(fit$model$settings$priorvar_rank[["frailty"]])
  log_s2 <- unlist(lapply(fit$chains, function(st) log(st$history$priorvar[, 3])))
  expect_lt(abs(mean(log_s2) - (log(1) - digamma(2))), 0.25)
})
