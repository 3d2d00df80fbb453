# The optional joint moves (the regression list's "moves"): absent, nothing
# changes; present, the chain is reproducible and resumable, the state
# stays consistent and each move reports its acceptance; malformed settings
# stop before anything changes.

# 20 clusters of 4; covariate 1 is constant within each cluster.
joint_data <- function(seed = 31) {
  d <- simulate_frailty_data(20, 4, c(0.6, -0.4), lambda = 0.7, alpha = 1.2,
                             censoring = 0.25, seed = seed)
  d$covariates[, 1] <- rep(c(-0.5, 0.5), 10)[d$cluster]
  d
}

# Settings of all three moves for lists with p = 2 and a one-parameter
# frailty component: a block of dimension k, 5 for a Weibull hazard, 4 for
# a hazard spline alone by its level, 5 with its tilt.
joint_settings <- function(moves = c("shift", "spread", "block"), k = 5) {
  list(moves = moves, moves.accept = c(0, 0, 0),
       shift.covariates = c(1, 2), shift.sd = c(0.3, 0.1), shift.any = 1,
       shift.reps = 2, spread.sd = 0.3, spread.reps = 3,
       block.tun = 0.5, block.cholcandcov = as.vector(diag(0.05, k)))
}

joint_lists <- function(d, hazard, frailty, regression = joint_settings(),
                        iterations = 12) {
  L <- make_lists(d, hazard = hazard, frailty = frailty,
                  regression = regression, iterations = iterations)
  L$history$moves.accept <- matrix(NA_real_, iterations, 3)
  L
}

joint_cases <- list(
  parametric = list(hazard = list(spline = FALSE, param = "weibull"),
                    frailty = list(spline = FALSE, param = "gamma")),
  mixtures = list(hazard = list(param = "weibull", penalty = "2diff"),
                  frailty = list(param = "lognormal", adaptive = TRUE)),
  kernel = list(hazard = list(spline = FALSE, param = "weibull"),
                frailty = list(spline = FALSE, param = "lognormal",
                               param.kernel = 1)),
  # A hazard spline alone in the block: its level, with fixed knots; its
  # level and tilt, with adaptive knots (the coefficients in use change).
  level = list(hazard = list(penalty = "2deriv"),
               frailty = list(spline = FALSE, param = "gamma"),
               settings = joint_settings(k = 4)),
  tilt = list(hazard = list(adaptive = TRUE),
              frailty = list(param = "lognormal"),
              settings = c(joint_settings(k = 5), block.tilt = 1)))

test_that("without 'moves' naming a move, the other settings are ignored and the chain is the plain one", {
  d <- joint_data()
  cs <- joint_cases$mixtures
  plain <- make_lists(d, hazard = cs$hazard, frailty = cs$frailty, iterations = 8)
  set.seed(3)
  run_sampler(plain, 0, 8, thin = 2)
  for (moves in list(NULL, character(0))) {
    settings <- joint_settings()
    settings$moves <- moves
    L <- joint_lists(d, cs$hazard, cs$frailty, settings, iterations = 8)
    set.seed(3)
    run_sampler(L, 0, 8, thin = 2)
    extra <- setdiff(names(L$regression), names(plain$regression))
    expect_identical(L$regression[names(plain$regression)], plain$regression)
    expect_identical(L$regression$moves.accept, c(0, 0, 0))
    expect_identical(L[c("hazard", "frailty")], plain[c("hazard", "frailty")])
    expect_identical(L$history[names(plain$history)], plain$history)
    expect_true(all(is.na(L$history$moves.accept)))
    expect_true("shift.sd" %in% extra)
  }
})

test_that("with the moves, the same seed gives the same chain, 2k iterations equal k and k, and the state stays consistent", {
  d <- joint_data()
  k <- 6
  for (name in names(joint_cases)) {
    cs <- joint_cases[[name]]
    settings <- if (is.null(cs$settings)) joint_settings() else cs$settings
    L <- joint_lists(d, cs$hazard, cs$frailty, settings, iterations = 2 * k)
    sum0 <- sum(L$frailty$x)
    one <- copy_lists(L)
    set.seed(9)
    run_sampler(one, 0, 2 * k, thin = 2)
    seed_one <- .Random.seed
    two <- copy_lists(L)
    set.seed(9)
    run_sampler(two, 0, k, thin = 2)
    run_sampler(two, k, 2 * k, thin = 2)
    expect_identical(two, one, label = name)
    expect_identical(.Random.seed, seed_one)
    # The chain differs from the one without the moves.
    plain <- make_lists(d, hazard = cs$hazard, frailty = cs$frailty, iterations = 2 * k)
    set.seed(9)
    run_sampler(plain, 0, 2 * k, thin = 2)
    expect_false(identical(plain$history$coefficients, one$history$coefficients))

    # Acceptance: 2 repetitions of 2 shifts, 3 spreads, 1 block a sweep.
    acc <- one$history$moves.accept
    expect_true(all(acc[, 1] * 4 == round(acc[, 1] * 4)), label = name)
    expect_true(all(acc[, 2] * 3 == round(acc[, 2] * 3)), label = name)
    expect_true(all(acc[, 3] %in% c(0, 1)), label = name)
    expect_identical(one$regression$moves.accept, acc[2 * k, ])
    expect_true(all(colSums(acc) > 0), label = name)

    # The state after the last sweep against a recomputation.
    check_state(one, sum0, name)
  }
})

test_that("malformed settings of the moves stop with a message naming the element, and change nothing", {
  d <- joint_data()
  base <- joint_lists(d, hazard = list(spline = FALSE, param = "weibull"),
                      frailty = list(param = "gamma"), iterations = 4)
  spline_hazard <- make_lists(d, hazard = list(), iterations = 4)$hazard
  spline_frailty <- make_lists(d, frailty = list(), iterations = 4)$frailty
  set_el <- function(list, key, value) function(L) { L[[list]][key] <- list(value); L }
  cases <- list(
    list(set_el("regression", "moves", 1),
         "regression list: element 'moves' must be a character vector naming joint moves (got an object of type 'double')"),
    list(set_el("regression", "moves", c("shift", "jump")),
         "regression list: element 'moves' must name moves among \"shift\", \"spread\", \"block\" and \"level\" (got \"jump\" at position 2)"),
    list(set_el("regression", "moves", c("block", "block")),
         "regression list: element 'moves' must name each move at most once (got \"block\" again at position 2)"),
    list(set_el("regression", "moves.accept", c(0, 0)),
         "regression list: element 'moves.accept' must be a double vector of at least 3 values (got 2)"),
    list(set_el("regression", "shift.covariates", c(1, 3)),
         "regression list: element 'shift.covariates' must hold covariate columns from 1 to 2 (got 3 at position 2)"),
    list(set_el("regression", "shift.covariates", 1.5),
         "regression list: element 'shift.covariates' must hold covariate columns from 1 to 2 (got 1.5 at position 1)"),
    list(set_el("regression", "shift.covariates", c(2L, 2L)),
         "regression list: element 'shift.covariates' must name each covariate at most once (got 2 again at position 2)"),
    list(set_el("regression", "shift.covariates", "1"),
         "regression list: element 'shift.covariates' must be a vector of at least 1 covariate column from 1 to 2 (got an object of type 'character')"),
    list(set_el("regression", "shift.sd", c(0.3, 0)),
         "regression list: element 'shift.sd' must hold positive finite values (got 0 at position 2)"),
    list(set_el("regression", "shift.sd", 0.3),
         "regression list: element 'shift.sd' must be a double vector of at least 2 values (got 1)"),
    list(set_el("regression", "shift.any", 0),
         "regression list: element 'shift.covariates' must name covariates constant within every cluster unless 'shift.any' is 1 (got covariate 2, which varies within cluster 1)"),
    list(set_el("regression", "shift.any", 2),
         "regression list: element 'shift.any' must be 0 or 1 (got 2)"),
    list(set_el("regression", "shift.reps", 0),
         "regression list: element 'shift.reps' must be at least 1 (got 0)"),
    list(set_el("regression", "spread.sd", NA_real_),
         "regression list: element 'spread.sd' must hold positive finite values (got nan at position 1)"),
    list(set_el("regression", "spread.reps", NA_real_),
         "regression list: element 'spread.reps' must be an integer (got NA)"),
    list(set_el("regression", "block.tun", Inf),
         "regression list: element 'block.tun' must hold positive finite values (got inf at position 1)"),
    list(set_el("regression", "block.cholcandcov", double(24)),
         "regression list: element 'block.cholcandcov' must be a double vector of at least 25 values (got 24)"),
    list(function(L) { L$regression$block.cholcandcov[7] <- NaN; L },
         "regression list: element 'block.cholcandcov' must hold finite values (got nan at position 7)"),
    list(set_el("hazard", "param.dist", "exponentia"),
         "regression list: element 'moves' names \"shift\", which needs a parametric component \"exponential\" or \"weibull\" on the hazard curve (the hazard list's 'param.dist' is \"exponentia\")"),
    list(function(L) { L$hazard$param.dist <- "lognormal"; L$regression$moves <- "block"; L },
         "regression list: element 'moves' names \"block\", which needs a parametric component \"exponential\" or \"weibull\" on the hazard curve (the hazard list's 'param.dist' is \"lognormal\")"),
    # A hazard spline alone enters the block by its level, and with the
    # tilt by its level and tilt: k = 2 + 1 + 1 or 2 + 2 + 1.
    list(function(L) {
      L$hazard <- spline_hazard
      L$regression$block.cholcandcov <- as.vector(diag(0.05, 3))
      L
    }, "regression list: element 'block.cholcandcov' must be a double vector of at least 16 values (got 9)"),
    list(function(L) {
      L$hazard <- spline_hazard
      L$regression$block.tilt <- 1
      L$regression$block.cholcandcov <- as.vector(diag(0.05, 4))
      L
    }, "regression list: element 'block.cholcandcov' must be a double vector of at least 25 values (got 16)"),
    list(set_el("regression", "block.tilt", 1),
         "regression list: element 'block.tilt' may be 1 only for a hazard with a spline component alone (the hazard list's 'haspar' is 1)"),
    list(function(L) { L$hazard <- spline_hazard; L$regression$block.tilt <- 2; L },
         "regression list: element 'block.tilt' must be 0 or 1 (got 2)"),
    list(function(L) { L$frailty <- spline_frailty; L$regression$moves <- "spread"; L },
         "regression list: element 'moves' names \"spread\", which needs a parametric component \"gamma\" or \"lognormal\" on the frailty curve (the frailty list's 'haspar' is 0)"),
    list(set_el("frailty", "param.kernel", 1),
         "frailty list: element 'param.kernel' may be 1 only on a frailty curve with a \"gamma\" or \"lognormal\" component alone (got 'hasspline' 1, 'haspar' 1, 'param.dist' \"gamma\")"),
    list(set_el("frailty", "param.kernel", 2),
         "frailty list: element 'param.kernel' must be 0 or 1 (got 2)"),
    list(function(L) { L$frailty <- spline_frailty; L$frailty$kernel.values <- 1; L },
         "frailty list: element 'kernel.values' may be 1 only on a frailty curve with a \"gamma\" or \"lognormal\" component (got 'haspar' 0)"),
    list(set_el("frailty", "kernel.values", 2),
         "frailty list: element 'kernel.values' must be 0 or 1 (got 2)"),
    list(function(L) {
      L$frailty <- make_lists(d, frailty = list(spline = FALSE, param = "gamma"))$frailty
      L$frailty$spline.deboor <- 1
      L
    }, "frailty list: element 'spline.deboor' may be 1 only on a frailty curve with a spline component (the frailty list's 'hasspline' is 0)"),
    list(function(L) { L$history$moves.accept <- matrix(0, 4, 2); L },
         "history list: element 'moves.accept' must be a double vector of at least 12 values (got 8)"),
    list(function(L) { L$regression$moves <- NULL; L$history$moves.accept <- 1L; L },
         "history list: element 'moves.accept' must be a double vector or absent (got an object of type 'integer')")
  )
  set.seed(42)
  for (case in cases) {
    L <- case[[1]](copy_lists(base))
    before <- copy_lists(L)
    seed <- .Random.seed
    expect_error(run_sampler(L), case[[2]], fixed = TRUE)
    expect_identical(L, before)
    expect_identical(.Random.seed, seed)
  }
  # The unchanged base runs, and so does a history without "moves.accept".
  expect_silent(run_sampler(copy_lists(base)))
  L <- copy_lists(base)
  L$history$moves.accept <- NULL
  expect_silent(run_sampler(L))
})
