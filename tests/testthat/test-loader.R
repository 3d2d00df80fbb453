# The lists of the test builder against independent oracles (the other tests
# lean on them), then the loaders and the checks made before loading.

test_that("builder lists hold curves that agree with splineDesign, integrate and the densities", {
  d <- simulate_frailty_data(12, 3, c(0.4, -0.2), lambda = 0.3, alpha = 1.3,
                             censoring = 0.1, seed = 3)
  L <- make_lists(d, hazard = list(param = "weibull", weight = 0.3),
                  frailty = list(param = "gamma", weight = 0.6))
  H <- L$hazard
  F <- L$frailty
  s <- spline_curve_fn(H, TRUE)
  w <- H$weight
  lambda <- exp(H$param.par[1])
  alpha <- exp(H$param.par[2])
  h <- function(x) w * s(x) + (1 - w) * lambda * alpha * x^(alpha - 1)
  expect_equal(H$y, h(H$x), tolerance = 1e-12)
  for (i in c(1, 7, 20)) {
    expect_equal(H$ycum[i], integrate(h, 0, H$x[i], rel.tol = 1e-10)$value,
                 tolerance = 1e-7)
  }
  f <- spline_curve_fn(F, FALSE)
  breaks <- F$spline.knots[seq_len(2 * F$spline.ord + F$spline.nknots)]
  expect_equal(integrate_pieces(f, breaks), 1, tolerance = 1e-10)
  expect_equal(integrate_pieces(function(u) u * f(u), breaks), 1, tolerance = 1e-10)
  expect_identical(F$spline.par[F$spline.fixedind], 0)
  s2 <- exp(F$param.par)
  expect_equal(F$y, 0.6 * f(F$x) + 0.4 * dgamma(F$x, 1 / s2, scale = s2),
               tolerance = 1e-12)
  expect_equal(L$regression$lp, drop(d$covariates %*% d$beta))
  expect_type(L$regression$Ji, "integer")
  expect_identical(nrow(L$history$frailty), 10L)
})

test_that("builder lists of adaptive curves flag exactly their knots among the candidates", {
  d <- simulate_frailty_data(8, 4, 0.5, seed = 5)
  L <- make_lists(d, hazard = list(adaptive = TRUE, ncandidates = 9, Kmax = 6),
                  frailty = list(adaptive = TRUE, param = "lognormal"))
  for (C in L[c("hazard", "frailty")]) {
    ord <- C$spline.ord
    K <- C$spline.nknots
    occ <- C$spline.candocc == 1
    expect_equal(sum(occ), K)
    expect_equal(C$spline.candknots[occ], C$spline.knots[ord + seq_len(K)])
    expect_length(C$spline.par, ord + C$spline.maxoccknots)
    expect_length(C$spline.basis, length(C$x) * (ord + C$spline.maxoccknots))
  }
  s2 <- exp(L$frailty$param.par)
  f <- spline_curve_fn(L$frailty, FALSE)
  expect_equal(L$frailty$y, 0.5 * f(L$frailty$x) +
                 0.5 * dlnorm(L$frailty$x, -s2 / 2, sqrt(s2)), tolerance = 1e-12)
})

call_sampler <- function(L, args = list(0L, 10L, 1L, 0L)) {
  .Call(orvane:::C_OrvaneMainLoop, L$hazard, L$frailty, L$regression,
        L$history, args[[1]], args[[2]], args[[3]], args[[4]])
}

test_that("keys never read for a curve's configuration may be absent", {
  d <- simulate_frailty_data(5, 3, c(0.3, -0.3), seed = 2)
  spline_keys <- c("spline.ord", "spline.nknots", "spline.maxoccknots",
                   "spline.nknots.hyper", "spline.ncandknots",
                   "spline.candknots", "spline.candocc", "spline.bdmconst",
                   "spline.nknots.prior", "spline.penalty",
                   "spline.penaltymatrix", "spline.penaltyfactor",
                   "spline.knots", "spline.basis", "spline.basisint",
                   "spline.par", "spline.candsd", "spline.y",
                   "spline.basiscum", "spline.ycum", "spline.basisexp",
                   "spline.fixedind")
  param_keys <- c("param.par", "param.y", "param.ycum", "param.dist",
                  "param.cholcandcov")
  configs <- list(
    spline_only = list(hazard = list(), frailty = list(),
                       absent_h = c(param_keys, "accept", "tun"),
                       absent_f = c(param_keys, "ycum", "spline.basiscum", "spline.ycum")),
    param_only = list(hazard = list(spline = FALSE, param = "weibull"),
                      frailty = list(spline = FALSE, param = "lognormal"),
                      absent_h = c(spline_keys, "accept", "tun"),
                      absent_f = c(spline_keys, "ycum", "param.ycum")),
    mixed = list(hazard = list(param = "exponential"),
                 frailty = list(param = "gamma"),
                 absent_h = c("accept", "tun", "spline.basisexp", "spline.fixedind"),
                 absent_f = c("ycum", "spline.basiscum", "spline.ycum", "param.ycum")))
  optional <- c("hazard.spline.par", "hazard.spline.knots", "hazard.param.par",
                "hazard.weight", "frailty.spline.par", "frailty.spline.knots",
                "frailty.spline.fvar", "frailty.param.par", "frailty.weight")
  for (cfg in configs) {
    L <- make_lists(d, hazard = cfg$hazard, frailty = cfg$frailty, iterations = 3)
    expect_false(any(cfg$absent_h %in% names(L$hazard)))
    expect_false(any(cfg$absent_f %in% names(L$frailty)))
    H <- L$hazard
    F <- L$frailty
    needed <- c(H$hasspline == 1, H$hasspline == 1, H$haspar == 1,
                H$hasspline + H$haspar == 2, F$hasspline == 1,
                F$hasspline == 1, F$hasspline == 1, F$haspar == 1,
                F$hasspline + F$haspar == 2)
    expect_setequal(intersect(names(L$history), optional), optional[needed])
    expect_null(call_sampler(L, list(0L, 2L, 1L, 0L)))
    expect_false(anyNA(L$history$loglik[1:2]))
    expect_equal(L$history$frailty[2, ], F$x)
  }
})

test_that("a spline curve without a spline.nknots.prior hyperparameter pair fails only for the two-parameter priors", {
  d <- simulate_frailty_data(5, 2, 0.2, seed = 4)
  for (prior in c("poisson", "geometric", "power", "poissonmix", "negbin")) {
    L <- make_lists(d, hazard = list(nknots.prior = prior, nknots.hyper = 0.5),
                    iterations = 2)
    if (prior %in% c("poissonmix", "negbin")) {
      expect_error(call_sampler(L, list(0L, 1L, 1L, 0L)),
                   "hazard list: element 'spline.nknots.hyper' must be a double vector of at least 2 values (got 1)",
                   fixed = TRUE)
    } else {
      expect_null(call_sampler(L, list(0L, 1L, 1L, 0L)))
    }
  }
})

test_that("the frailty spline variance loaded is the second moment of the density minus one", {
  d <- simulate_frailty_data(6, 2, 0.2, seed = 8)
  # A zero proposal scale keeps the frailty spline where it was loaded.
  L <- make_lists(d, frailty = list(nknots = 4, spline.tun = 0), iterations = 1)
  call_sampler(L, list(0L, 1L, 1L, 0L))
  F <- L$frailty
  f <- spline_curve_fn(F, FALSE)
  breaks <- F$spline.knots[seq_len(2 * F$spline.ord + F$spline.nknots)]
  m2 <- integrate_pieces(function(u) u^2 * f(u), breaks)
  expect_equal(L$history$frailty.spline.fvar[1], m2 - 1, tolerance = 1e-9)
})

test_that("malformed lists and arguments stop with a message naming what is wrong, and change nothing", {
  d <- simulate_frailty_data(6, 3, c(0.5, -0.5), lambda = 0.4, alpha = 1.1,
                             censoring = 0.1, seed = 11)
  base <- make_lists(d, hazard = list(param = "weibull", adaptive = TRUE),
                     frailty = list(param = "gamma", penalty = "2diff"))
  # n = 18 observations, m = 6 clusters, p = 2; hazard: ord 4, K 5, Kmax =
  # Kc = 10 (room 14); frailty: ord 4, K = Kmax = 3 (room 7); ny = 10.
  hi <- sprintf("%g", base$hazard$spline.knots[2 * 4 + 5])
  c7 <- sprintf("%g", base$hazard$spline.candknots[7])
  # An adaptive frailty curve (ord 4, K 5 of Kc = Kmax = 10): the knot step
  # may leave it with 5 coefficients.
  adaptive_frailty <- make_lists(d, frailty = list(adaptive = TRUE))$frailty
  set_el <- function(list, key, value) function(L) { L[[list]][key] <- list(value); L }
  drop_el <- function(list, key) function(L) { L[[list]][[key]] <- NULL; L }
  shorten <- function(list, key, by = 1) function(L) {
    L[[list]][[key]] <- L[[list]][[key]][seq_len(length(L[[list]][[key]]) - by)]
    L
  }
  with_args <- function(...) function(L) { L$args <- list(...); L }
  cases <- list(
    # regression list
    list(drop_el("regression", "m"), "regression list: element 'm' must be an integer (got nothing)"),
    list(set_el("regression", "m", 0), "regression list: element 'm' must be at least 1 (got 0)"),
    list(set_el("regression", "Ji", as.double(rep(3, 6))),
         "regression list: element 'Ji' must be an integer vector of at least 6 values (got an object of type 'double')"),
    list(shorten("regression", "Ji"), "regression list: element 'Ji' must be an integer vector of at least 6 values (got 5)"),
    list(set_el("regression", "Ji", c(-1L, 4L, 3L, 3L, 3L, 3L)),
         "regression list: element 'Ji' must hold cluster sizes of at least 0 (got -1 at position 1)"),
    list(set_el("regression", "Ji", c(3L, NA, 3L, 3L, 3L, 3L)),
         "regression list: element 'Ji' must hold cluster sizes of at least 0 (got NA at position 2)"),
    list(set_el("regression", "Ji", c(4L, 3L, 3L, 3L, 3L, 3L)),
         "regression list: element 'Ji' must sum to the length of 'cluster', 18 (got 19)"),
    list(drop_el("regression", "cluster"),
         "regression list: element 'cluster' must be a vector with one entry per observation (got nothing)"),
    list(set_el("regression", "coefficients", 1:2),
         "regression list: element 'coefficients' must be a double vector of at least 1 value (got an object of type 'integer')"),
    list(shorten("regression", "covariates"), "regression list: element 'covariates' must be a double vector of at least 36 values (got 35)"),
    list(shorten("regression", "lp"), "regression list: element 'lp' must be a double vector of at least 18 values (got 17)"),
    list(drop_el("regression", "status"), "regression list: element 'status' must be a double vector of at least 18 values (got nothing)"),
    list(shorten("regression", "cholcandcov"), "regression list: element 'cholcandcov' must be a double vector of at least 4 values (got 3)"),
    list(shorten("regression", "hyper"), "regression list: element 'hyper' must be a double vector of at least 2 values (got 1)"),
    list(drop_el("regression", "tun"), "regression list: element 'tun' must be a double vector of at least 1 value (got nothing)"),
    # both curve lists: elements read for every configuration
    list(function(L) { L$hazard <- unname(L$hazard); L }, "hazard list must be a named list (got an object of type 'list')"),
    list(set_el("hazard", "haspar", 2), "hazard list: element 'haspar' must be 0 or 1 (got 2)"),
    list(set_el("hazard", "hasspline", NA), "hazard list: element 'hasspline' must be an integer (got NA)"),
    list(set_el("hazard", "spline.adaptive", 1e10), "hazard list: element 'spline.adaptive' must be an integer (got 1e+10)"),
    list(function(L) { L$frailty$haspar <- 0; L$frailty$hasspline <- 0; L },
         "frailty list: elements 'hasspline' and 'haspar' must not both be 0 (a curve needs a component)"),
    list(shorten("hazard", "x"),
         "hazard list: element 'x' must hold 18 values, one per observation (the length of the regression list's 'cluster') (got 17)"),
    list(function(L) { L$frailty$x <- c(L$frailty$x, 1); L },
         "frailty list: element 'x' must hold 6 values, one per cluster (the regression list's 'm') (got 7)"),
    list(drop_el("hazard", "weight"), "hazard list: element 'weight' must be a double vector of at least 1 value (got nothing)"),
    list(shorten("frailty", "weight.hyper"), "frailty list: element 'weight.hyper' must be a double vector of at least 2 values (got 1)"),
    list(shorten("frailty", "y"), "frailty list: element 'y' must be a double vector of at least 6 values (got 5)"),
    list(drop_el("hazard", "ycum"), "hazard list: element 'ycum' must be a double vector of at least 18 values (got nothing)"),
    list(drop_el("frailty", "accept"), "frailty list: element 'accept' must be a double vector of at least 1 value (got nothing)"),
    list(set_el("frailty", "tun", 1L), "frailty list: element 'tun' must be a double vector of at least 1 value (got an object of type 'integer')"),
    # spline elements
    list(set_el("hazard", "spline.ord", 0), "hazard list: element 'spline.ord' must be at least 1 (got 0)"),
    list(set_el("frailty", "spline.nknots", 3L),
         "frailty list: element 'spline.nknots' must be a double vector of at least 1 value (got an object of type 'integer')"),
    list(set_el("frailty", "spline.nknots", 4), "frailty list: element 'spline.nknots' must not exceed 'spline.maxoccknots' = 3 (got 4)"),
    list(set_el("frailty", "spline.nknots", -1), "frailty list: element 'spline.nknots' must be at least 0 (got -1)"),
    list(set_el("frailty", "spline.nknots.prior", 1),
         "frailty list: element 'spline.nknots.prior' must be a character vector of at least 1 element (got an object of type 'double')"),
    list(set_el("hazard", "spline.penalty", character(0)),
         "hazard list: element 'spline.penalty' must be a character vector of at least 1 element (got an empty vector)"),
    list(shorten("frailty", "spline.penaltymatrix", 2),
         "frailty list: element 'spline.penaltymatrix' must be a double vector of at least 49 values (got 47)"),
    list(function(L) { L$hazard$spline.penalty <- "2deriv"; L$hazard$spline.penaltymatrix <- double(81); L },
         "hazard list: element 'spline.penaltymatrix' must be a double vector of at least 196 values (got 81)"),
    list(shorten("hazard", "spline.basis"), "hazard list: element 'spline.basis' must be a double vector of at least 252 values (got 251)"),
    list(shorten("hazard", "spline.basiscum"), "hazard list: element 'spline.basiscum' must be a double vector of at least 252 values (got 251)"),
    list(shorten("hazard", "spline.knots"), "hazard list: element 'spline.knots' must be a double vector of at least 18 values (got 17)"),
    list(shorten("hazard", "spline.candknots"), "hazard list: element 'spline.candknots' must be a double vector of at least 18 values (got 17)"),
    list(shorten("frailty", "spline.par"), "frailty list: element 'spline.par' must be a double vector of at least 7 values (got 6)"),
    list(shorten("frailty", "spline.basisexp"), "frailty list: element 'spline.basisexp' must be a double vector of at least 7 values (got 6)"),
    list(shorten("frailty", "spline.candsd"), "frailty list: element 'spline.candsd' must be a double vector of at least 7 values (got 6)"),
    list(drop_el("hazard", "spline.ycum"), "hazard list: element 'spline.ycum' must be a double vector of at least 18 values (got nothing)"),
    list(set_el("frailty", "spline.fixedind", 0), "frailty list: element 'spline.fixedind' must be from 1 to the 7 spline coefficients (got 0)"),
    list(set_el("frailty", "spline.fixedind", 8), "frailty list: element 'spline.fixedind' must be from 1 to the 7 spline coefficients (got 8)"),
    # adaptive knots
    list(set_el("hazard", "spline.ord", 1L),
         "hazard list: element 'spline.ord' must be at least 2 on a curve with adaptive knots (got 1)"),
    list(function(L) { L$frailty <- adaptive_frailty; L$frailty$spline.fixedind <- 6; L },
         "frailty list: element 'spline.fixedind' must be from 1 to 5 ('spline.ord' + 1, the fewest spline coefficients that the knot step leaves) on a curve with adaptive knots (got 6)"),
    list(set_el("hazard", "spline.nknots", 0),
         "hazard list: element 'spline.nknots' must be at least 1 on a curve with adaptive knots (got 0)"),
    list(set_el("hazard", "spline.ncandknots", 4),
         "hazard list: element 'spline.maxoccknots' must not exceed 'spline.ncandknots' = 4 on a curve with adaptive knots (got 10)"),
    list(function(L) { L$hazard$spline.candknots[5] <- 0; L },
         "hazard list: element 'spline.candknots' must hold candidates strictly inside (0, {hi}) (got 0 at position 5)"),
    list(function(L) { L$hazard$spline.candknots[14] <- L$hazard$spline.knots[2 * 4 + 5]; L },
         "hazard list: element 'spline.candknots' must hold candidates strictly inside (0, {hi}) (got {hi} at position 14)"),
    list(function(L) { L$hazard$spline.candknots[8] <- L$hazard$spline.candknots[7]; L },
         "hazard list: element 'spline.candknots' must hold increasing candidates (got {c7} at position 8 after {c7})"),
    list(function(L) { L$hazard$spline.candocc[5] <- 1; L },
         "hazard list: element 'spline.candocc' must be 0 at position 5, where the candidate is not an interior knot (got 1)"),
    list(function(L) { L$hazard$spline.candocc[6] <- 0.5; L },
         "hazard list: element 'spline.candocc' must be 1 at position 6, where the candidate is an interior knot (got 0.5)"),
    list(function(L) { L$hazard$spline.candocc[1] <- 1; L },
         "hazard list: element 'spline.candocc' must be 0 at position 1, where the candidate is not an interior knot (got 1)"),
    list(function(L) { L$hazard$spline.knots[5] <- 0.001; L },
         "hazard list: element 'spline.candocc' must be 0 at position 6, where the candidate is not an interior knot (got 1)"),
    # parametric elements
    list(set_el("hazard", "param.par", 0),
         "hazard list: element 'param.par' must be a double vector of at least 2 values for \"weibull\" (got 1)"),
    list(drop_el("frailty", "param.par"), "frailty list: element 'param.par' must be a double vector of at least 1 value (got nothing)"),
    list(shorten("hazard", "param.cholcandcov"), "hazard list: element 'param.cholcandcov' must be a double vector of at least 4 values (got 3)"),
    list(drop_el("hazard", "param.dist"),
         "hazard list: element 'param.dist' must be a character vector of at least 1 element (got nothing)"),
    list(drop_el("hazard", "param.ycum"), "hazard list: element 'param.ycum' must be a double vector of at least 18 values (got nothing)"),
    # history list
    list(function(L) { L$history <- 1:3; L }, "history list must be a named list (got an object of type 'integer')"),
    list(function(L) { L$history$frailty <- as.vector(L$history$frailty); L },
         "history list: element 'frailty' must be a double matrix (got a double vector without two dimensions)"),
    list(function(L) { L$history$frailty <- L$history$frailty[, 1:5]; L },
         "history list: element 'frailty' must have at least 6 columns, one per cluster (got 5)"),
    list(shorten("history", "coefficients"), "history list: element 'coefficients' must be a double vector of at least 20 values (got 19)"),
    list(drop_el("history", "hazard.spline.par"), "history list: element 'hazard.spline.par' must be a double vector of at least 140 values (got nothing)"),
    list(shorten("history", "frailty.spline.knots"), "history list: element 'frailty.spline.knots' must be a double vector of at least 110 values (got 109)"),
    list(shorten("history", "frailty.weight"), "history list: element 'frailty.weight' must be a double vector of at least 10 values (got 9)"),
    list(function(L) { L$frailty$haspar <- 0; L$history$frailty.param.par <- 1L; L },
         "history list: element 'frailty.param.par' must be a double vector or absent (got an object of type 'integer')"),
    list(shorten("history", "priorvar"), "history list: element 'priorvar' must be a double vector of at least 70 values (got 69)"),
    list(drop_el("history", "accept"), "history list: element 'accept' must be a double vector of at least 80 values (got nothing)"),
    # arguments
    list(with_args(-1L, 10L, 1L, 0L), "OrvaneMainLoop: argument 'iterStart' must be at least 0 (got -1)"),
    list(with_args(0L, 11L, 1L, 0L), "OrvaneMainLoop: argument 'iterEnd' must not exceed the 10 rows of the history (got 11)"),
    list(with_args(0L, 10L, 0L, 0L), "OrvaneMainLoop: argument 'thin' must be at least 1 (got 0)"),
    list(with_args(0L, NA_integer_, 1L, 0L), "OrvaneMainLoop: argument 'iterEnd' must be an integer other than NA"),
    list(with_args(0L, 10L, 1L, NULL), "OrvaneMainLoop: argument 'verbose' must be an integer other than NA")
  )
  set.seed(42)
  for (case in cases) {
    L <- case[[1]](copy_lists(base))
    msg <- case[[2]]
    msg <- gsub("{hi}", hi, msg, fixed = TRUE)
    msg <- gsub("{c7}", c7, msg, fixed = TRUE)
    args <- if (is.null(L$args)) list(0L, 10L, 1L, 0L) else L$args
    L$args <- NULL
    before <- copy_lists(L)
    seed <- .Random.seed
    expect_error(call_sampler(L, args), msg, fixed = TRUE)
    expect_identical(L, before)
    expect_identical(.Random.seed, seed)
  }
  # The unchanged base runs.
  expect_null(call_sampler(copy_lists(base)))
})
