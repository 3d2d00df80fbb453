# "param.finite": the prior of a parametric hazard's parameters held to the
# states whose component values fit in doubles.  Without it a Weibull of
# large shape whose hazard at an event leaves the doubles gives a
# candidate a target of +Inf, which is accepted; the chain then stands
# there and the next call refuses the stored Inf.

# Each fixture drives the Weibull component to the largest double: a
# cluster whose frailty is 1e-300 makes a huge hazard at its last event
# (time 2) nearly free, and the chain climbs towards it.  "param": the
# parametric move of a mixture under "mixed.target" (the frailty held by
# the fixed sum of one cluster); "level": the level move alone (no
# parametric move), which divides the stored values by its factor (under
# "fast.sums" evaluates them again after its run), started at a hazard of
# 1e306 at that event.
overflow_lists <- function(move, finite, fast = 0) {
  if (move == "param") {
    d <- list(time = c(0.5, 1, 2), status = c(1, 0, 1), cluster = c(1, 1, 1),
              frailty = 1e-300, covariates = matrix(0, 3, 1), beta = 0)
    hazard <- list(param = "weibull", ord = 2, range = c(0, 2.2), knots = numeric(0),
                   penalty = "none", param.priorvar = 100, param.priorvar.fixed = 1,
                   param.tun = 1, mixed.target = 1)
    frailty <- list(spline = FALSE, param = "gamma")
    regression <- list()
  } else {
    alpha <- 1000
    d <- list(time = c(0.5, 1, 2, 0.7), status = c(1, 0, 1, 1), cluster = c(1, 1, 1, 2),
              frailty = c(1e-300, 1), covariates = matrix(0, 4, 1), beta = 0)
    hazard <- list(spline = FALSE, param = "weibull",
                   param.par = c(306 * log(10) - log(alpha) - (alpha - 1) * log(2), log(alpha)),
                   param.priorvar = 1e6, param.priorvar.fixed = 1, param.tun = 0)
    frailty <- list(spline = FALSE, param = "gamma", free.sum = 1, param.par = log(100))
    regression <- list(moves = "level", level.sd = 3, moves.accept = double(4))
  }
  # The level fixture's Weibull alone takes its survival term from totals.
  if (fast == 1) regression$fast.sums <- 1
  if (finite) hazard$param.finite <- 1
  make_lists(d, hazard = hazard, frailty = frailty, regression = regression,
             iterations = 500)
}

test_that("a proposal whose parametric hazard leaves the doubles is rejected under \"param.finite\"", {
  # Under "fast.sums" the level move of a Weibull alone checks its
  # parameters at the smallest and largest time instead of every row.
  cases <- list(c("param", 0), c("level", 0), c("level", 1))
  for (cs in cases) {
    move <- cs[1]
    fast <- as.numeric(cs[2])
    label <- paste(move, "fast.sums", fast)
    set.seed(1)
    L <- run_sampler(overflow_lists(move, finite = FALSE, fast))
    # The fixture reaches the fault without the setting.
    expect_false(all(is.finite(L$history$loglik)), label = label)
    L$history <- orvane_history_list(L, 10)
    expect_error(run_sampler(L), "hazard list: element '(y|ycum)' must hold values that are finite",
                 label = label)

    set.seed(1)
    L <- run_sampler(overflow_lists(move, finite = TRUE, fast))
    expect_true(all(is.finite(L$history$loglik)), label = label)
    h <- L$hazard
    for (key in c("y", "ycum", "param.y", "param.ycum"))
      expect_true(all(is.finite(h[[key]])), label = paste(label, key))
    # It stands near the largest double, and the chain continues.
    expect_gt(max(h$param.y), 1e300, label = label)
    L$history <- orvane_history_list(L, 10)
    expect_silent(run_sampler(L))
  }
})

test_that("within the doubles \"param.finite\" changes no draw", {
  # Every move that changes a Weibull mixture hazard: its spline, parametric
  # and weight moves, the shift, spread, block and level moves on free
  # frailties, with and without "fast.sums"; and a Weibull alone, whose
  # parametric, block and level moves check its extreme rows under
  # "fast.sums".
  d <- simulate_frailty_data(12, 4, c(0.5, -0.5), lambda = 0.7, alpha = 1.3,
                             censoring = 0.2, seed = 4)
  chain <- function(finite, fast, alone) {
    L <- make_lists(d, hazard = list(spline = !alone, param = "weibull", mixed.target = 1,
                                     param.finite = if (finite) 1),
                    frailty = list(spline = FALSE, param = "gamma", free.sum = 1),
                    regression = c(strata_joint_moves(5, level = TRUE), fast.sums = fast),
                    iterations = 150)
    set.seed(9)
    run_sampler(L)
    list(L$history, L$hazard$param.y, L$hazard$y, .Random.seed)
  }
  for (alone in c(FALSE, TRUE))
    for (fast in 0:1) expect_identical(chain(TRUE, fast, alone), chain(FALSE, fast, alone))
})

test_that("orvane() samples a mixture hazard's mixture and continues it", {
  # Kidney, seed 29: without "param.finite" this chain's Weibull part
  # reaches a hazard beyond the doubles at the largest time (an event) and
  # the fit stops.
  fit <- quietly_unconverged(orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
                                    data = survival::kidney, hazard = "mixture",
                                    chains = 1, iter = 2500, seed = 29))
  expect_true(fit$model$settings$mixed_target[["hazard"]])
  expect_true(fit$model$settings$param_finite)
  longer <- quietly_unconverged(update(fit, iter = 2700))
  expect_true(all(is.finite(posterior::as_draws_matrix(longer)[, "loglik"])))
})
