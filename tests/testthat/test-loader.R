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

# The base of the two tests below, as in the test above: n = 18, m = 6,
# p = 2; hazard Weibull mixture, ord 4, K 5 adaptive knots of Kc = Kmax =
# 10; frailty gamma mixture, ord 4, K = Kmax = 3 fixed knots, "2diff"
# penalty; ny = 10.
value_base <- function() {
  d <- simulate_frailty_data(6, 3, c(0.5, -0.5), lambda = 0.4, alpha = 1.1,
                             censoring = 0.1, seed = 11)
  make_lists(d, hazard = list(param = "weibull", adaptive = TRUE),
             frailty = list(param = "gamma", penalty = "2diff"))
}

# Entry `at` of an element set to value.
set_at <- function(list, key, at, value) function(L) {
  L[[list]][[key]][at] <- value
  L
}

test_that("values that the sampler cannot work with stop with a message naming the element, and change nothing", {
  base <- value_base()
  H <- base$hazard
  F <- base$frailty
  g <- function(x) sprintf("%g", x)
  hk <- H$spline.knots
  fk <- F$spline.knots
  hi_h <- g(hk[13])
  hi_f <- g(fk[11])
  cases <- list(
    # regression list
    list(set_at("regression", "coefficients", 2, Inf),
         "regression list: element 'coefficients' must hold values that are finite (got Inf at position 2)"),
    list(set_at("regression", "covariates", 5, NaN),
         "regression list: element 'covariates' must hold values that are finite (got NaN at position 5)"),
    list(set_at("regression", "lp", 3, 800),
         "regression list: element 'lp' must hold values that are finite with a finite exponential (at most 709.78) (got 800 at position 3)"),
    list(set_at("regression", "status", 4, 2),
         "regression list: element 'status' must hold values that are 0 or 1 (got 2 at position 4)"),
    list(set_at("regression", "cholcandcov", 1, NA),
         "regression list: element 'cholcandcov' must hold values that are finite (got NA at position 1)"),
    list(set_at("regression", "priorvar", 1, 0),
         "regression list: element 'priorvar' must be positive and finite (got 0)"),
    list(set_at("regression", "hyper", 2, 0),
         "regression list: element 'hyper' must hold values that are positive and finite, the shape and rate of the inverse-gamma prior of its variance (got 0 at position 2)"),
    list(set_at("regression", "tun", 1, -1),
         "regression list: element 'tun' must be finite and not negative (got -1)"),
    # times and frailties
    list(set_at("hazard", "x", 3, 0),
         "hazard list: element 'x' must hold values that are positive and finite, one time per observation, for a \"weibull\" hazard (got 0 at position 3)"),
    list(set_at("hazard", "x", 3, hk[13] + 1),
         sprintf("hazard list: element 'x' must hold times inside the range [0, %s] of 'spline.knots' (got %s at position 3)",
                 hi_h, g(hk[13] + 1))),
    list(set_at("frailty", "x", 2, 0),
         "frailty list: element 'x' must hold values that are positive and finite, one frailty per cluster (got 0 at position 2)"),
    list(set_at("frailty", "x", 2, fk[11] + 0.5),
         sprintf("frailty list: element 'x' must hold frailties inside the range [0, %s] of 'spline.knots' (got %s at position 2)",
                 hi_f, g(fk[11] + 0.5))),
    list(set_at("hazard", "ycum", 2, NaN),
         "hazard list: element 'ycum' must hold values that are finite (got NaN at position 2)"),
    list(set_at("frailty", "y", 6, Inf),
         "frailty list: element 'y' must hold values that are finite (got Inf at position 6)"),
    list(set_at("frailty", "tun", 1, -0.1),
         "frailty list: element 'tun' must be positive and finite (got -0.1)"),
    # knot vectors: a NaN knot sent the moment recursion of the frailty
    # density into an endless recursion; a second lower-end copy inside the
    # range let a birth write before the coefficients
    list(set_at("frailty", "spline.knots", 6, NaN),
         "frailty list: element 'spline.knots' must hold finite knots (got NaN at position 6)"),
    list(set_at("hazard", "spline.knots", 2, hk[6]),
         sprintf("hazard list: element 'spline.knots' must begin with 'spline.ord' = 4 copies of the lower end 0 (got %s at position 2)",
                 g(hk[6]))),
    list(set_at("hazard", "spline.knots", 6:7, hk[7:6]),
         sprintf("hazard list: element 'spline.knots' must hold interior knots that increase strictly inside the range (0, %s) (got %s at position 7 after %s)",
                 hi_h, g(hk[6]), g(hk[7]))),
    list(set_at("frailty", "spline.knots", 6, fk[5]),
         sprintf("frailty list: element 'spline.knots' must hold interior knots that increase strictly inside the range (0, %s) (got %s at position 6 after %s)",
                 hi_f, g(fk[5]), g(fk[5]))),
    list(set_at("frailty", "spline.knots", 9, fk[11] + 1),
         sprintf("frailty list: element 'spline.knots' must end with 'spline.ord' = 4 copies of the upper end %s (got %s at position 9)",
                 hi_f, g(fk[11] + 1))),
    list(set_at("frailty", "spline.knots", 1:4, fk[11]),
         sprintf("frailty list: element 'spline.knots' must have the lower end of its range below the upper end (got %s at position 1 and %s at position 11)",
                 hi_f, hi_f)),
    # spline settings and state
    list(set_at("hazard", "spline.min", 1, 1e308),
         "hazard list: element 'spline.min' must be finite and at most 20, the cap above which the spline targets count a coefficient as impossible (got 1e+308)"),
    list(set_at("frailty", "spline.priorvar", 1, 0),
         "frailty list: element 'spline.priorvar' must be positive and finite (got 0)"),
    list(set_at("hazard", "spline.hyper", 1, -1),
         "hazard list: element 'spline.hyper' must hold values that are positive and finite, the shape and rate of the inverse-gamma prior of its variance (got -1 at position 1)"),
    list(set_at("hazard", "spline.tun", 1, NaN),
         "hazard list: element 'spline.tun' must be finite and not negative (got NaN)"),
    list(set_at("frailty", "spline.penaltyfactor", 1, -1),
         "frailty list: element 'spline.penaltyfactor' must be finite and not negative (got -1)"),
    list(set_at("frailty", "spline.penaltymatrix", 8, NaN),
         "frailty list: element 'spline.penaltymatrix' must hold finite values in the upper triangle of the 7 x 7 matrix in use (got NaN at row 1, column 2)"),
    list(set_at("hazard", "spline.par", 2, 21),
         "hazard list: element 'spline.par' must hold values that are finite and at most 20, the cap above which the spline targets count a coefficient as impossible (got 21 at position 2)"),
    list(set_at("frailty", "spline.par", 1:7, -800),
         "frailty list: element 'spline.par' must have exponentials with a positive sum, the normaliser of the frailty density (got 0)"),
    list(set_at("hazard", "spline.candsd", 12, -1),
         "hazard list: element 'spline.candsd' must hold values that are finite and not negative (got -1 at position 12)"),
    list(set_at("hazard", "spline.basis", 5, NaN),
         "hazard list: element 'spline.basis' must hold values that are finite (got NaN at position 5)"),
    list(set_at("frailty", "spline.basisint", 2, 0),
         "frailty list: element 'spline.basisint' must hold values that are positive and finite, the divisors of the frailty density's basis (got 0 at position 2)"),
    list(set_at("hazard", "spline.basiscum", 30, Inf),
         "hazard list: element 'spline.basiscum' must hold values that are finite (got Inf at position 30)"),
    list(set_at("hazard", "spline.ycum", 1, NaN),
         "hazard list: element 'spline.ycum' must hold values that are finite (got NaN at position 1)"),
    list(set_at("frailty", "spline.basisexp", 3, NA),
         "frailty list: element 'spline.basisexp' must hold values that are finite (got NA at position 3)"),
    list(set_at("hazard", "spline.nknots.hyper", 1, 0),
         "hazard list: element 'spline.nknots.hyper' must hold at position 1 the mean of the Poisson prior, which must be positive and finite (got 0)"),
    list(function(L) { L$hazard$spline.nknots.prior <- "geometric"; L$hazard$spline.nknots.hyper <- 1; L },
         "hazard list: element 'spline.nknots.hyper' must hold at position 1 the probability of the geometric prior, which must be strictly between 0 and 1 (got 1)"),
    list(function(L) { L$hazard$spline.nknots.prior <- "negbin"; L$hazard$spline.nknots.hyper <- c(2, 1.5); L },
         "hazard list: element 'spline.nknots.hyper' must hold at position 2 the probability of the negative binomial prior, which must be strictly between 0 and 1 (got 1.5)"),
    list(function(L) { L$hazard$spline.nknots.prior <- "negbin"; L$hazard$spline.nknots.hyper <- c(200, 0.5); L },
         "hazard list: element 'spline.nknots.hyper' must hold at position 1 the size of the negative binomial prior, which must be between 1e-300 and 171 - 'spline.maxoccknots' (got 200)"),
    # a Poisson mean of 1e308 leaves no probability for 1 .. Kmax knots:
    # the knot step's ratios would be 0 / 0
    list(set_at("hazard", "spline.nknots.hyper", 1, 1e308),
         "hazard list: element 'spline.nknots.hyper' must give every knot count from 1 to 'spline.maxoccknots' = 10 a positive finite prior probability (got 0 for 1)"),
    list(set_at("hazard", "spline.bdmconst", 1, NaN),
         "hazard list: element 'spline.bdmconst' must be finite (got NaN)"),
    # parametric components
    list(set_at("hazard", "param.par", 2, 800),
         "hazard list: element 'param.par' must hold values that are finite with a finite, nonzero exponential (between -709.78 and 709.78), the logarithms of the distribution's parameters (got 800 at position 2)"),
    list(set_at("frailty", "param.priorvar", 1, -1),
         "frailty list: element 'param.priorvar' must be positive and finite (got -1)"),
    list(set_at("frailty", "param.hyper", 2, NaN),
         "frailty list: element 'param.hyper' must hold values that are positive and finite, the shape and rate of the inverse-gamma prior of its variance (got NaN at position 2)"),
    list(set_at("hazard", "param.tun", 1, -Inf),
         "hazard list: element 'param.tun' must be finite and not negative (got -Inf)"),
    list(set_at("hazard", "param.cholcandcov", 4, Inf),
         "hazard list: element 'param.cholcandcov' must hold values that are finite (got Inf at position 4)"),
    list(set_at("frailty", "param.y", 1, NaN),
         "frailty list: element 'param.y' must hold values that are finite (got NaN at position 1)"),
    # weights: at 0 or 1 the log-likelihood was NaN; near them the beta
    # proposal of variance 0.01 was improper and the weight never moved
    list(set_at("hazard", "weight", 1, 0),
         "hazard list: element 'weight' must be strictly between 0 and 1 (got 0)"),
    list(set_at("frailty", "weight", 1, 1),
         "frailty list: element 'weight' must be strictly between 0 and 1 (got 1)"),
    list(set_at("hazard", "weight.tun", 1, 0.01),
         "hazard list: element 'weight.tun' must be positive and below 0.0099 = 0.01 * 0.99, so that the beta proposal around a weight clamped to [0.01, 0.99] is proper (got 0.01)"),
    list(set_at("frailty", "weight.tun", 1, 0),
         "frailty list: element 'weight.tun' must be positive and below 0.0099 = 0.01 * 0.99, so that the beta proposal around a weight clamped to [0.01, 0.99] is proper (got 0)"),
    list(set_at("frailty", "weight.hyper", 1, 0),
         "frailty list: element 'weight.hyper' must hold values that are positive and finite, the parameters of the beta prior of 'weight' (got 0 at position 1)"),
    list(set_at("hazard", "weight.priorvar", 1, NaN),
         "hazard list: element 'weight.priorvar' must be positive and finite (got NaN)"),
    # history arrays: 17 rows instead of 10 put every row's coefficients in
    # the wrong cells
    list(function(L) { L$history$coefficients <- matrix(NA_real_, 17, 2); L },
         "history list: element 'coefficients' must have 10 rows, one per recorded iteration as 'frailty' has (got 17)"),
    list(function(L) { L$history$loglik <- rep(NA_real_, 20); L },
         "history list: element 'loglik' must have 10 rows, one per recorded iteration as 'frailty' has (got 20: a vector is one column)"),
    list(function(L) { L$history$hazard.param.par <- matrix(NA_real_, 12, 2); L },
         "history list: element 'hazard.param.par' must have 10 rows, one per recorded iteration as 'frailty' has (got 12)"),
    # "frailty.rows": one entry per iteration, each a row of 'frailty' or 0
    list(function(L) { L$history$frailty.rows <- as.double(1:10); L },
         "history list: element 'frailty.rows' must be an integer vector, one entry per recorded iteration (got an object of type 'double')"),
    list(function(L) { L$history$frailty.rows <- c(1:9, 11L); L },
         "history list: element 'frailty.rows' must hold rows of 'frailty' from 1 to 10, or 0 for an iteration whose frailties are not recorded (got 11 at position 10)"),
    list(function(L) { L$history$frailty.rows <- c(NA, 1:9); L },
         "history list: element 'frailty.rows' must hold rows of 'frailty' from 1 to 10, or 0 for an iteration whose frailties are not recorded (got NA at position 1)"),
    # "loglik.rows": one 0 or 1 per iteration
    list(function(L) { L$history$loglik.rows <- rep(1L, 9); L },
         "history list: element 'loglik.rows' must be an integer vector of 10 entries, one per recorded iteration (got 9)"),
    list(function(L) { L$history$loglik.rows <- rep(1, 10); L },
         "history list: element 'loglik.rows' must be an integer vector of 10 entries, one per recorded iteration (got an object of type 'double')"),
    list(function(L) { L$history$loglik.rows <- c(rep(1L, 9), 2L); L },
         "history list: element 'loglik.rows' must hold 1 for an iteration whose log-likelihood is recorded, 0 otherwise (got 2 at position 10)"),
    list(function(L) { L$history$frailty.rows <- rep(0L, 12); L },
         "history list: element 'coefficients' must be a double vector of at least 24 values (got 20)"),
    list(function(L) {
      L$history$frailty.rows <- rep(0L, 8)
      L$history$frailty <- L$history$frailty[1:3, ]
      L
    }, "history list: element 'coefficients' must have 8 rows, one per recorded iteration as 'frailty.rows' has entries (got 10)"),
    list(function(L) { L$history$accept <- array(NA_real_, c(10, 8, 2)); L },
         "history list: element 'accept' must be a double matrix or vector (got an array of 3 dimensions)"),
    list(function(L) {
      L$history <- lapply(L$history, function(h) h[0, , drop = FALSE])
      L$history$coefficients <- matrix(0, 0, 1)
      L$args <- list(0L, 0L, 1L, 0L)
      L
    }, "history list: element 'coefficients' must have at least 2 columns (got 1)"),
    # elements that the sampler writes, shared with another element
    list(function(L) { L$hazard$weight.accept <- L$hazard$param.accept; L },
         "hazard list: element 'param.accept' and the hazard list's element 'weight.accept' are the same R vector; the sampler writes into it, so one would overwrite the other (give each element a vector of its own)"),
    list(function(L) { L$regression$lp <- L$hazard$ycum; L },
         "hazard list: element 'ycum' and the regression list's element 'lp' are the same R vector; the sampler writes into it, so one would overwrite the other (give each element a vector of its own)"),
    list(function(L) { L$frailty$tun <- L$frailty$accept; L },
         "frailty list: element 'accept' and the frailty list's element 'tun' are the same R vector; the sampler writes into it, so one would overwrite the other (give each element a vector of its own)"),
    list(function(L) { L$history$hazard.weight <- L$history$loglik; L },
         "history list: element 'hazard.weight' and the history list's element 'loglik' are the same R vector; the sampler writes into it, so one would overwrite the other (give each element a vector of its own)")
  )
  set.seed(42)
  for (case in cases) {
    L <- case[[1]](copy_lists(base))
    args <- if (is.null(L$args)) list(0L, 10L, 1L, 0L) else L$args
    L$args <- NULL
    before <- copy_lists(L)
    seed <- .Random.seed
    expect_error(call_sampler(L, args), case[[2]], fixed = TRUE)
    expect_identical(L, before)
    expect_identical(.Random.seed, seed)
  }
  expect_null(call_sampler(copy_lists(base)))
})

test_that("values the configuration does not read stay unchecked, and read-only elements may share a vector", {
  base <- value_base()
  d <- simulate_frailty_data(6, 3, c(0.5, -0.5), seed = 12)
  single <- make_lists(d, hazard = list(spline = FALSE, param = "exponential"),
                       frailty = list(param = "lognormal"))
  # list, element, entry, value; every case runs and leaves them as they are.
  cases <- list(
    # fixed knots: the knot step's elements
    list(base, list(list("frailty", "spline.candocc", 1, NaN),
                    list("frailty", "spline.candknots", 2, NaN),
                    list("frailty", "spline.nknots.hyper", 1, -1),
                    list("frailty", "spline.bdmconst", 1, Inf))),
    # the lower triangle of the penalty matrix, the ends of the candidates,
    # the room beyond nj (which a birth writes before it is read)
    list(base, list(list("frailty", "spline.penaltymatrix", 2, NaN),
                    list("hazard", "spline.candknots", 1, NaN),
                    list("hazard", "spline.par", 14, NaN))),
    # a curve with one component: the other's settings and the weight's
    list(single, list(list("hazard", "spline.priorvar", 1, NaN),
                      list("hazard", "spline.min", 1, 1e308),
                      list("hazard", "weight", 1, 0),
                      list("hazard", "weight.tun", 1, 1)))
  )
  for (case in cases) {
    L <- copy_lists(case[[1]])
    for (m in case[[2]]) L <- set_at(m[[1]], m[[2]], m[[3]], m[[4]])(L)
    expect_null(call_sampler(L, list(0L, 3L, 1L, 0L)))
    for (m in case[[2]]) {
      if (m[[2]] == "spline.par") next
      expect_identical(L[[m[[1]]]][[m[[2]]]][m[[3]]], m[[4]], label = m[[2]])
    }
    expect_false(anyNA(L$history$loglik[1:3]))
  }
  # Acceptance values are written before they are recorded.
  L <- copy_lists(base)
  L$hazard$weight.accept <- NaN
  L$regression$accept <- NA_real_
  expect_null(call_sampler(L, list(0L, 2L, 1L, 0L)))
  expect_true(all(is.finite(L$history$accept[1:2, ])))
  # Elements that are only read may be one vector.
  L <- copy_lists(base)
  L$regression$hyper <- L$hazard$spline.hyper
  L$frailty$param.tun <- L$frailty$spline.tun
  expect_null(call_sampler(L, list(0L, 2L, 1L, 0L)))
})
