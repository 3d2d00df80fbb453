# The frailty spline on the log-frailty scale ("spline.logscale"): the
# B-splines are a density g of v = log u and the frailty density is
# g(log u) / u.  Its basis means and second moments E[exp(n V)], the
# chains of every move of its coefficients, knots and frailties against the
# exact posteriors of helper-exact.R, and the front end's curve.

test_that("the exponential moments of normalised B-splines match integrate() and the closed form of order 1", {
  set.seed(71)
  for (case in seq_len(30)) {
    ord <- sample(1:5, 1)
    K <- sample(0:4, 1)
    lo <- runif(1, -4, 0)
    hi <- lo + runif(1, 0.5, 6)
    t <- c(rep(lo, ord), sort(runif(K, lo, hi)), rep(hi, ord))
    nj <- ord + K
    n <- sample(1:2, 1)
    got <- 1 - .C(orvane:::C_cevalExpEinte, out = double(nj), as.double(t), as.integer(ord),
                  as.integer(K), as.integer(n))$out
    want <- vapply(seq_len(nj), function(j) {
      f <- function(v) splines::splineDesign(t, v, ord, outer.ok = TRUE)[, j] * exp(n * v)
      integrate_pieces(f, t[j:(j + ord)]) / ((t[j + ord] - t[j]) / ord)
    }, 0)
    expect_equal(got, want, tolerance = 1e-10, label = sprintf("case %d (ord %d, K %d, n %d)", case, ord, K, n))
  }
  # Order 1: the uniform density of v on each knot interval.
  t <- c(-1, 0.25, 2)
  got <- 1 - .C(orvane:::C_cevalExpEinte, out = double(2), t, 1L, 1L, 2L)$out
  expect_equal(got, (exp(2 * t[-1]) - exp(2 * t[-3])) / (2 * diff(t)), tolerance = 1e-14)
})

test_that("chains on the log scale match their exact posteriors, through every move of the coefficients, the frailty and the knots", {
  block <- list(spline.block.reps = 2, spline.block.tun = 0.5, spline.block.accept = 0)
  scale <- list(spline.scale.sd = 0.5, spline.scale.accept = 0)
  log_case <- list(ord = 4, range = c(-1.6, 1.3), knots = -0.1, penalty = "2diff",
                   rank = TRUE, surface = TRUE, logscale = TRUE, N = 40)
  cases <- list(
    # The coordinate move, the tilted block with a learned covariance and
    # the scale move: the basis means, the surface factor and the variance.
    list(name = "log scale, 2diff, order 4, tilt, learned covariance, scale",
         cs = c(log_case, list(fixedind = 3, u = 0.8)),
         frailty = c(block, scale, list(spline.block.tilt = 1,
                                        spline.block.cholcov = as.vector(diag(0.6, 4))))),
    # A free frailty moved alone and by the quantile block (the CDF of u is
    # that of log u): its posterior mean is one of the statistics.  Three
    # events hold the frailty near 1 and its own move is slow, so that the
    # block's map carries it (the CDF of log u taken at u gives |z| near 7).
    list(name = "log scale, free frailty with the quantile block",
         cs = list(ord = 2, range = c(-1.5, 1.2), knots = c(-0.5, 0.4), fixedind = 1, u = 0.7,
                   penalty = "2diff", rank = TRUE, surface = TRUE, logscale = TRUE, N = 50,
                   times = c(0.5, 1, 1.5, 3), status = c(1, 1, 1, 0), free = list(d = 3, S = 3)),
         frailty = c(block, list(free.sum = 1, tun = 0.05, spline.block.quantile = 1)),
         hazard = list(param.par = log(0.5), param.tun = 0)),
    # 20 such frailties moved by the grid quantile map, its grid equally
    # spaced in log u; the proposed frailties' density by de Boor's
    # algorithm.
    list(name = "log scale, free frailties with the grid quantile map",
         cs = list(ord = 2, range = c(-1.5, 1.2), knots = c(-0.5, 0.4), fixedind = 1, u = 0.7,
                   penalty = "2diff", rank = TRUE, surface = TRUE, logscale = TRUE, N = 50,
                   copies = 20, free = list(d = 1, S = 1)),
         frailty = c(modifyList(block, list(spline.block.tun = 2)),
                     list(free.sum = 1, tun = 0.5, spline.block.quantile = 1,
                          spline.block.grid = 2, spline.tun = 1e-9, spline.block.tilt = 1,
                          spline.block.cholcov = as.vector(diag(0.6, 3)), spline.deboor = 1)),
         hazard = list(param.par = log(0.5), param.tun = 0)),
    # Births, deaths and relocations recompute the basis means on the log scale.
    list(name = "log scale, adaptive order 2",
         cs = list(ord = 2, range = c(-1.4, 1.1), knots = -0.3, candidates = c(-0.9, -0.3, 0.3, 0.8),
                   Kmax = 3, lambda = 1.5, fixedind = 3, u = 0.7, penalty = "2diff",
                   rank = TRUE, surface = TRUE, logscale = TRUE, N = 30)))
  expect_exact_frailty_chains(cases, 80)
})

test_that("the setting is checked: only a frailty curve with a spline takes it, and its frailties lie in exp of the range", {
  d <- list(time = c(0.5, 1.5), status = c(1, 0), cluster = c(1, 1), frailty = 0.8,
            covariates = matrix(0, 2, 1), beta = 0)
  hz <- list(spline = FALSE, param = "exponential")
  L <- make_lists(d, hazard = hz, frailty = list(spline = FALSE, param = "gamma", spline.logscale = 1))
  expect_error(run_sampler(L), "'spline.logscale' may be 1 only on a frailty curve with a spline")
  L <- make_lists(d, hazard = hz, frailty = list(ord = 2, range = c(-1, 1), knots = 0, logscale = TRUE))
  L$frailty$x[] <- 3  # log 3 lies beyond the upper end 1
  expect_error(run_sampler(L), "'x' must hold frailties inside the range \\[0.36")
})

test_that("frailty_curve(scale = \"log\") builds the spline on log u from the data, with a density of mean 1 at the start", {
  m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id), survival::kidney,
                    hazard = "weibull", frailty = frailty_curve("spline", scale = "log"))
  f <- m$lists$frailty
  expect_identical(f$spline.logscale, 1)
  expect_identical(m$frailty$scale, "log")
  lu <- log(f$x)
  expect_true(all(lu > m$frailty$range[1] & lu < m$frailty$range[2]))
  # The stored density at the frailties is that of the coefficients, and it
  # integrates to 1 with mean 1 and the loader's variance.
  ord <- as.integer(f$spline.ord)
  K <- as.integer(f$spline.nknots)
  t <- f$spline.knots[seq_len(2 * ord + K)]
  e <- exp(f$spline.par[seq_len(ord + K)])
  width <- diff(t, lag = ord) / ord
  g <- function(v) drop(splines::splineDesign(t, v, ord, outer.ok = TRUE) %*% (e / width)) / sum(e)
  expect_equal(f$spline.y, g(lu) / f$x, tolerance = 1e-12)
  mom <- vapply(0:2, function(n) integrate_pieces(function(v) g(v) * exp(n * v), t), 0)
  expect_equal(mom[1:2], c(1, 1), tolerance = 1e-9)
  fv <- orvane:::frailty_spline_draws(list(frailty.spline.knots = matrix(t, 1),
                                           frailty.spline.par = matrix(log(e), 1)), f, exp(lu[1:3]))
  expect_equal(drop(fv), f$spline.y[1:3], tolerance = 1e-12)
  # User knots and range are frailties.
  m2 <- orvane_model(survival::Surv(time, status) ~ age + cluster(id), survival::kidney,
                     hazard = "weibull",
                     frailty = frailty_curve("spline", scale = "log", range = c(0.02, 20), knots = c(0.3, 1, 3)))
  expect_equal(m2$frailty$range, log(c(0.02, 20)))
  expect_equal(m2$frailty$knots, log(c(0.3, 1, 3)))
  errors <- list(
    list(quote(hazard_curve("spline", scale = "log")), "'hazard': 'scale' = \"log\" is for the frailty"),
    list(quote(frailty_curve("spline", scale = "logs")), "'frailty': 'scale' must be \"linear\" or \"log\""),
    list(quote(frailty_curve("spline", scale = "log", range = c(0, 5))), "positive lower end on the log scale"),
    list(quote(frailty_curve("spline", scale = "log", knots = c(0, 1))), "'knots' must be positive frailties"),
    list(quote(orvane_model(survival::Surv(time, status) ~ age + cluster(id), survival::kidney,
                            frailty = frailty_curve("spline", range = c(0, 10)))),
         "'frailty': 'range' must hold positive frailties on the log-frailty scale.*scale = \"linear\""))
  for (cs in errors) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("E[u^k exp(-u z)] of a log-scale spline density is exact from z = 0 to where only its lower end holds mass", {
  ord <- 4L
  t <- c(rep(-2.5, 4), seq(-2.5, 1.8, length.out = 9)[2:8], rep(1.8, 4))
  set.seed(3)
  par <- rnorm(11)
  h <- list(frailty.spline.knots = matrix(t, 1), frailty.spline.par = matrix(par, 1))
  l <- list(spline.ord = 4, spline.adaptive = 0, spline.logscale = 1)
  w <- exp(par) / sum(exp(par)) / (diff(t, lag = ord) / ord)
  g <- function(v) drop(splines::splineDesign(t, v, ord, outer.ok = TRUE) %*% w)
  zs <- c(0, 0.01, 1, 100, 1e4, 1e7, 1e9)
  # The integrand scaled by exp(z e^a), so that integrate() sees no
  # underflow, on breaks that halve towards the lower end a.
  br <- sort(unique(c(t, t[1] + diff(range(t)) * 2^-(40:1))))
  for (k in c(0, 1, 3)) {
    got <- drop(orvane:::log_spline_log_moments(h, l, matrix(log(zs)), k))
    want <- vapply(zs, function(z) {
      f <- function(v) g(v) * exp(k * v - z * (exp(v) - exp(t[1])))
      log(sum(mapply(function(a, b) integrate(f, a, b, rel.tol = 1e-10, subdivisions = 1000L)$value,
                     head(br, -1), tail(br, -1)))) - z * exp(t[1])
    }, 0)
    expect_equal(got, want, tolerance = 1e-9, label = sprintf("k %d", k))
  }
})

test_that("a log-scale fit's frailty density, marginal predictions and leave-one-cluster-out terms follow its draws", {
  fit <- tiny_fit("weibull", frailty_curve("spline", scale = "log"), iter = 16)
  dens <- frailty_density(fit, summary = FALSE)$spline
  grid <- frailty_density(fit)$frailty
  expect_true(all(dens >= 0))
  lo <- exp(fit$model$frailty$range)
  f1 <- function(u) frailty_density(fit, u, summary = FALSE)$spline[, 1]
  mass <- integrate_breaks(function(u) f1(u), c(lo[1], 1, lo[2]))
  mean1 <- integrate_breaks(function(u) u * f1(u), c(lo[1], 1, lo[2]))
  expect_equal(c(mass, mean1), c(1, 1), tolerance = 1e-6)
  nd <- data.frame(age = 50, sex = 1)
  d <- draw_table(fit)
  z <- t(cumulative_hazard(fit, 100, summary = FALSE)) * exp(50 * d$age + d$sex)
  got <- predict(fit, nd, times = 100, type = "survival", frailty = "marginal", summary = FALSE)[, 1, 1]
  want <- vapply(seq_len(nrow(d)), function(dd) {
    f <- function(u) frailty_density(fit, u, summary = FALSE)$spline[, dd]
    integrate_breaks(function(u) exp(-u * z[dd]) * f(u), c(lo[1], 1, lo[2]))
  }, 0)
  expect_equal(got, want, tolerance = 1e-6)
  # Where z leaves the doubles the marginal hazard tends to the lower end's
  # frailty times the conditional one, and the survival to 0.
  far <- predict(fit, nd, times = c(10, 1e300), type = "hazard")
  expect_true(all(is.finite(far$estimate)) && far$estimate[2] > 0)
  expect_equal(predict(fit, nd, times = 1e300, type = "survival")$estimate, 0)
  skip_if_not_installed("loo")
  expect_true(all(is.finite(suppressWarnings(loo::loo(fit))$pointwise[, "elpd_loo"])))
})
