# The frailty list's "free.sum" (frailties held on no sum, each cluster's
# updated alone), "mixed.target" (every move of a mixture targets the
# mixture) and the regression list's "level" move (every frailty times c,
# the hazard divided by c), against exact posteriors (helper-exact.R).

# One cluster with events at 0.5 and 0.8 and a time censored at 1.5; an
# exponential hazard with log lambda ~ N(0, 1) and a frailty density with
# its log parameter ~ N(0, 1).  The exact posterior means of log lambda,
# the log parameter and log u, on a midpoint grid over the first two with
# the frailty integrated out (in closed form for the gamma, on a grid of
# log u for the lognormal).
free_times <- c(0.5, 0.8, 1.5)
free_status <- c(1, 1, 0)

free_parametric_exact <- function(dist, N = 140) {
  d <- sum(free_status)
  T <- sum(free_times)
  g <- seq(-7, 7, length.out = N + 1)
  g <- (head(g, -1) + tail(g, -1)) / 2
  G <- expand.grid(ll = g, lt = g)
  lam <- exp(G$ll)
  th <- exp(G$lt)
  if (dist == "gamma") {
    a <- 1 / th
    logI <- lgamma(a + d) - lgamma(a) + a * log(a) - (a + d) * log(a + lam * T)
    Elogu <- digamma(a + d) - log(a + lam * T)
  } else {
    z <- seq(-9, 9, length.out = 301)
    lu <- outer(-th / 2, rep(1, length(z))) + outer(sqrt(th), z)
    li <- d * lu - (lam * T) * exp(lu) + rep(dnorm(z, log = TRUE), each = nrow(G))
    top <- apply(li, 1, max)
    wz <- exp(li - top)
    logI <- top + log(rowSums(wz))
    Elogu <- rowSums(lu * wz) / rowSums(wz)
  }
  lp <- dnorm(G$ll, log = TRUE) + dnorm(G$lt, log = TRUE) + d * G$ll + logI
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  c(loglambda = sum(w * G$ll), logparam = sum(w * G$lt), logu = sum(w * Elogu))
}

free_parametric_lists <- function(dist, moves, sweeps, kernel = 0) {
  d <- list(time = free_times, status = free_status, cluster = c(1, 1, 1),
            covariates = matrix(0, 3, 1), beta = 0, frailty = 0.8)
  k <- 3  # coefficient, log lambda, the frailty's parameter
  regression <- list(moves = moves, moves.accept = c(0, 0, 0, 0),
                     shift.covariates = 1, shift.sd = 0.3, spread.sd = 0.4,
                     block.tun = 1, block.cholcandcov = as.vector(diag(0.6, k)),
                     level.sd = 0.8, priorvar = 1, priorvar.fixed = 1)
  make_lists(d, hazard = list(spline = FALSE, param = "exponential", param.par = 0,
                              param.priorvar = 1, param.priorvar.fixed = 1,
                              param.cholcandcov = 1, param.tun = 1),
             frailty = list(spline = FALSE, param = dist, param.par = 0,
                            param.priorvar = 1, param.priorvar.fixed = 1,
                            param.cholcandcov = 1, param.tun = 1, tun = 1,
                            free.sum = 1, param.kernel = kernel),
             regression = regression, iterations = sweeps)
}

test_that("a free frailty with the level, spread, shift and block moves matches its exact posterior", {
  cases <- list(
    list(dist = "gamma", moves = c("shift", "spread", "level"), kernel = 0),
    list(dist = "gamma", moves = c("block", "level"), kernel = 1),
    list(dist = "lognormal", moves = c("spread", "block", "level"), kernel = 0),
    list(dist = "lognormal", moves = "level", kernel = 1))
  for (cs in cases) {
    label <- paste(cs$dist, paste(cs$moves, collapse = "+"), "kernel", cs$kernel)
    exact <- free_parametric_exact(cs$dist)
    L <- free_parametric_lists(cs$dist, cs$moves, 1e5, cs$kernel)
    set.seed(21)
    run_sampler(L)
    h <- L$history
    draws <- list(loglambda = h$hazard.param.par[, 1],
                  logparam = h$frailty.param.par[, 1], logu = log(h$frailty[, 1]))
    z <- vapply(names(exact), function(q) batch_z(draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = paste(label, ": largest |z|"))
    expect_gt(mean(h$moves.accept[, 4]), 0.2, label = paste(label, ": level acceptance"))
  }
})

test_that("a free frailty under a spline density matches its exact posterior", {
  # The hazard is held at its rate 1/2 (param.tun 0): S = 1 for the times
  # 0.5 and 1.5, one event.
  cs <- complete_case(list(curve = "frailty", ord = 2, range = c(0, 2.5),
                           knots = c(0.8, 1.6), fixedind = 1, u = 0.7, N = 50,
                           free = list(d = 1, S = 1)))
  exact <- exact_values(cs)
  chain <- chain_values(cs, 1.5e5, seed = 22,
                        frailty = list(free.sum = 1, tun = 0.5),
                        hazard = list(param.par = log(0.5), param.tun = 0))
  z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
  expect_lt(max(abs(z)), 5, label = "spline, free frailty: largest |z|")
  expect_gt(mean(chain$lists$history$accept[, 8]), 0.2)
})

test_that("with a flat likelihood a free mixture keeps the prior of its parameter, weight and coefficients", {
  # The spline component's coefficients have the prior of the spline alone
  # on the mean-one surface; log theta ~ N(0, 1), weight ~ Beta(2, 2).
  # The mixture's frailties may leave the spline's range.
  cs <- complete_case(list(curve = "frailty", ord = 2, range = c(0, 2.5),
                           knots = c(0.8, 1.6), fixedind = 1, N = 50))
  exact <- c(exact_values(cs), logtheta = 0, logtheta2 = 1, weight = 0.5)
  chain <- chain_values(cs, 1.5e5, seed = 23, clusters = 10, frailty = list(
    free.sum = 1, mixed.target = 1, tun = 0.5, param = "gamma", param.par = 0,
    param.priorvar = 1, param.priorvar.fixed = 1, param.cholcandcov = 1,
    param.tun = 1, weight.hyper = c(2, 2)))
  h <- chain$lists$history
  draws <- c(chain$draws, list(logtheta = h$frailty.param.par[, 1],
                               logtheta2 = h$frailty.param.par[, 1]^2,
                               weight = h$frailty.weight[, 1]))
  z <- vapply(names(exact), function(q) batch_z(draws[[q]], exact[[q]]), 0)
  expect_lt(max(abs(z)), 5, label = "free mixture: largest |z|")
  expect_gt(mean(h$frailty > 2.5), 0.01)
})

test_that("after the free frailty moves and the level move every stored value equals a rebuild", {
  d <- simulate_frailty_data(12, 3, 0.5, censoring = 0.3, seed = 24)
  # k: the block's dimension (the coefficient, the hazard's parameters or
  # a spline's level, the frailty's parameter).
  cases <- list(
    list(hazard = list(param = "weibull"),
         frailty = list(spline = FALSE, param = "gamma"), k = 4,
         moves = c("spread", "block", "level")),
    list(hazard = list(),
         frailty = list(param = "lognormal", adaptive = TRUE, mixed.target = 1), k = 3,
         moves = c("spread", "block", "level")),
    list(hazard = list(param = "weibull", spline = TRUE),
         frailty = list(adaptive = TRUE), k = 3, moves = c("block", "level")),
    # The gamma part's values from its log kernel ("kernel.values"), the
    # candidates' spline density by de Boor's algorithm ("spline.deboor").
    list(hazard = list(),
         frailty = list(param = "gamma", mixed.target = 1, kernel.values = 1,
                        spline.deboor = 1), k = 3,
         moves = c("spread", "block", "level")),
    list(hazard = list(param = "weibull"), frailty = list(spline.deboor = 1), k = 3,
         moves = c("block", "level")))
  for (cs in cases) {
    L <- make_lists(d, hazard = cs$hazard,
                    frailty = c(cs$frailty, list(free.sum = 1, tun = 0.3)),
                    regression = list(moves = cs$moves, moves.accept = double(4),
                                      spread.sd = 0.2, level.sd = 0.3, block.tun = 0.05,
                                      block.cholcandcov = as.vector(diag(0.3, cs$k))),
                    iterations = 300)
    set.seed(25)
    run_sampler(L)
    expect_lt(stored_value_error(L), 1e-9)
    expect_gt(mean(L$history$moves.accept[, 4]), 0.05)
    expect_false(isTRUE(all.equal(sum(L$frailty$x), 12)))
  }
})

test_that("the free settings are checked", {
  d <- simulate_frailty_data(6, 2, 0.5, seed = 26)
  base <- make_lists(d, hazard = list(param = "weibull"),
                     frailty = list(spline = FALSE, param = "gamma", free.sum = 1),
                     regression = list(moves = "level", level.sd = 0.3,
                                       moves.accept = double(4)), iterations = 3)
  bad <- list(
    list(side = "frailty", set = list(sum.prior = 1),
         msg = "frailty list: element 'sum.prior' must be 0 or absent when 'free.sum' is 1"),
    list(side = "frailty", set = list(free.sum = 2),
         msg = "frailty list: element 'free.sum' must be 0 or 1 (got 2)"),
    list(side = "frailty", set = list(free.sum = 0),
         msg = "names \"level\", which needs frailties free of a fixed sum"),
    list(side = "regression", set = list(level.sd = -1),
         msg = "element 'level.sd' must hold positive finite values"),
    list(side = "regression", set = list(moves.accept = double(3)),
         msg = "element 'moves.accept'"),
    list(side = "regression", set = list(moves = "lift"),
         msg = "among \"shift\", \"spread\", \"block\" and \"level\""))
  expect_refused_lists(base, bad)
  # A mixture's frailties may leave the spline's range only when every
  # target is the mixture.
  L <- make_lists(d, hazard = list(param = "weibull"),
                  frailty = list(param = "gamma", free.sum = 1), iterations = 3)
  F <- L$frailty
  F$x[1] <- F$spline.knots[2 * F$spline.ord + F$spline.nknots] + 1
  L$frailty <- F
  L <- fuzz_recompute(L)
  expect_error(run_sampler(copy_lists(L)), "element 'x' must hold frailties inside the range")
  L$frailty$mixed.target <- 1
  expect_silent(run_sampler(L))
})

test_that("tiny free frailties under a gamma component of small shape keep a finite target", {
  # Ten density values near 1e38 overflow a product of ten: free frailties
  # take the plain sum of logarithms.
  d <- list(time = rep(1, 20), status = rep(c(1, 0), 10), cluster = rep(1:10, each = 2),
            covariates = matrix(0, 20, 1), beta = 0, frailty = rep(1e-40, 10))
  for (spline in c(FALSE, TRUE)) {
    L <- make_lists(d, hazard = list(spline = FALSE, param = "exponential"),
                    frailty = list(spline = spline, param = "gamma", param.par = log(50),
                                   free.sum = 1, mixed.target = 1, range = c(0, 3)),
                    iterations = 20)
    expect_gt(max(L$frailty$y), 1e35)
    set.seed(27)
    run_sampler(L)
    expect_true(all(is.finite(L$history$loglik)), label = paste("spline", spline))
  }
})
