# The sweep as a whole: reproducible and resumable chains, a state that
# agrees with a fresh recomputation from the lists after a run, and recovery
# of known parameters from simulated data.

# Every component on both curves; the second case also samples the knots.
full_model_cases <- list(
  fixed = list(hazard = list(param = "weibull", penalty = "2diff"),
               frailty = list(param = "gamma", penalty = "2diff")),
  adaptive = list(hazard = list(param = "weibull", adaptive = TRUE),
                  frailty = list(param = "lognormal", adaptive = TRUE)))

sampler_data <- function(seed = 51) {
  simulate_frailty_data(15, 4, c(0.6, -0.4), lambda = 0.7, alpha = 1.2,
                        censoring = 0.25, seed = seed)
}

test_that("the same seed and lists give the same chain, and 2k iterations equal k and k", {
  d <- sampler_data()
  k <- 6
  for (name in names(full_model_cases)) {
    cs <- full_model_cases[[name]]
    L <- make_lists(d, hazard = cs$hazard, frailty = cs$frailty,
                    iterations = 2 * k)
    one <- copy_lists(L)
    set.seed(9)
    run_sampler(one, 0, 2 * k, thin = 2)
    seed_one <- .Random.seed

    again <- copy_lists(L)
    set.seed(9)
    run_sampler(again, 0, 2 * k, thin = 2)
    expect_identical(again, one, label = name)

    two <- copy_lists(L)
    set.seed(9)
    run_sampler(two, 0, k, thin = 2)
    run_sampler(two, k, 2 * k, thin = 2)
    expect_identical(two, one, label = name)
    expect_identical(.Random.seed, seed_one)
    # The chain moved.
    expect_false(identical(one$regression$coefficients, L$regression$coefficients))
  }
})

test_that("after a run the stored state agrees with a recomputation from the lists", {
  d <- sampler_data(52)
  cases <- c(full_model_cases, list(
    spline_only = list(hazard = list(), frailty = list(tun = 0.3)),
    param_only = list(hazard = list(spline = FALSE, param = "exponential"),
                      frailty = list(spline = FALSE, param = "gamma")),
    mixed = list(hazard = list(spline = FALSE, param = "weibull"),
                 frailty = list(param = "gamma", weight = 0.2))))
  for (name in names(cases)) {
    cs <- cases[[name]]
    L <- make_lists(d, hazard = cs$hazard, frailty = cs$frailty, iterations = 15)
    sum0 <- sum(L$frailty$x)
    set.seed(7)
    run_sampler(L)
    check_state(L, sum0, name)
    # Every move took part.
    acc <- colSums(L$history$accept)
    expect_gt(acc[1], 0)
    expect_gt(acc[8], 0)
  }
})

test_that("the sampler recovers the regression coefficients and the frailty variance", {
  beta <- c(0.8, -0.5)
  d <- simulate_frailty_data(300, 4, beta, lambda = 0.5, alpha = 1.4,
                             frailty_var = 0.5, censoring = 0.1, seed = 61)
  L <- make_lists(d, hazard = list(spline = FALSE, param = "weibull"),
                  frailty = list(spline = FALSE, param = "gamma", x = rep(1, 300),
                                 tun = 0.5),
                  regression = list(coefficients = c(0, 0),
                                    cholcandcov = as.vector(diag(0.04, 2))),
                  iterations = 3000)
  L$hazard$param.cholcandcov[] <- as.vector(diag(0.04, 2))
  L$frailty$param.cholcandcov[] <- 0.15
  set.seed(62)
  run_sampler(L)
  keep <- 1001:3000
  draws <- cbind(L$history$coefficients[keep, ],
                 exp(L$history$frailty.param.par[keep, 1]),
                 L$history$hazard.param.par[keep, 2])
  truth <- c(beta, 0.5, log(1.4))
  post_mean <- colMeans(draws)
  post_sd <- apply(draws, 2, sd)
  expect_true(all(abs(post_mean - truth) < 3 * post_sd),
              label = paste(format(post_mean, digits = 3), collapse = " "))
})

test_that("\"fast.sums\" follows the plain chain to rounding, the same on every run, with a consistent state", {
  # The models of orvane() with its joint moves, so that every target that
  # the setting rewrites takes part: the events' sums, the spline move by
  # totals, the block carrying its target, the block and level of a
  # parametric hazard by its totals.  Chunks of 7 rows cut the events into
  # chunks that a spline coefficient's support covers only in part, which
  # its move then forms alone, and cut clusters in two.  A Weibull hazard
  # with a spline frailty: the frailty spline's moves, between the
  # regression and the hazard's moves, move the frailties.
  cases <- list(list("spline", "gamma"), list("weibull", "gamma"),
                list("exponential", "lognormal"), list("mixture", "mixture"),
                list("weibull", "spline"),
                list(hazard_curve(adaptive = TRUE, max_knots = 6), "lognormal"))
  for (cs in cases) {
    m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id),
                      data = survival::kidney, hazard = cs[[1]], frailty = cs[[2]])
    expect_true(m$settings$fast_sums)
    label <- paste(deparse(cs[[1]])[1], cs[[2]])
    run <- function(fast, chunk = NULL) {
      set.seed(4)
      L <- orvane_chain_lists(m)
      L$regression$fast.sums <- fast
      L$regression$chunk.rows <- chunk
      L$history <- orvane_history_list(L, 25)
      set.seed(9)
      run_sampler(L)
    }
    plain <- run(0)
    fast <- run(1)
    expect_identical(run(1)$history, fast$history, label = label)
    # The same decisions, the recorded log-likelihood to rounding.
    expect_identical(fast$history$accept, plain$history$accept, label = label)
    expect_equal(fast$history$loglik, plain$history$loglik, tolerance = 1e-12, label = label)
    expect_equal(fast$history$coefficients, plain$history$coefficients, tolerance = 1e-12)
    small <- run(1, 7)
    expect_identical(small$history$accept, plain$history$accept, label = label)
    expect_equal(small$history$loglik, plain$history$loglik, tolerance = 1e-12, label = label)
    check_state(fast[c("hazard", "frailty", "regression")], sum(m$lists$frailty$x), label)
  }
})

test_that("a spline chain under \"fast.sums\" split over calls, with calls of larger and smaller models between, is the one long chain", {
  # The packed bases live in storage that the process keeps from call to
  # call, grown when a call needs more: a chain must not see what another
  # model's call (more rows, fewer rows, another order) left there.  The
  # adaptive hazard moves its knots, so the packing is redone mid-call too.
  kidney_model <- function(hazard) {
    orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id),
                 data = survival::kidney, hazard = hazard, frailty = "gamma")
  }
  d <- simulate_frailty_data(40, 8, c(0.5, -0.5), lambda = 0.5, alpha = 1.3,
                             frailty_var = 0.5, censoring = 0.2, seed = 2)
  big <- orvane_model(survival::Surv(time, status) ~ x1 + x2 + cluster(id), hazard = "spline",
                      data = data.frame(time = d$time, status = d$status, id = d$cluster,
                                        x1 = d$covariates[, 1], x2 = d$covariates[, 2]))
  lists <- function(m, iterations, seed) {
    set.seed(seed)
    L <- orvane_chain_lists(m)
    L$regression$fast.sums <- 1
    L$history <- orvane_history_list(L, iterations)
    L
  }
  m <- kidney_model(hazard_curve(adaptive = TRUE, max_knots = 6))
  one <- lists(m, 30, 4)
  set.seed(9)
  run_sampler(one)
  split <- lists(m, 30, 4)
  others <- list(lists(big, 3, 5), lists(kidney_model(hazard_curve(ord = 3)), 3, 6))
  # Another model's call between, with the generator's state put back.
  between <- function(L) {
    seed <- get(".Random.seed", envir = globalenv())
    run_sampler(L)
    assign(".Random.seed", seed, envir = globalenv())
  }
  set.seed(9)
  run_sampler(split, 0L, 10L)
  between(others[[1]])
  run_sampler(split, 10L, 20L)
  between(others[[2]])
  run_sampler(split, 20L, 30L)
  expect_identical(split$history, one$history)
})

test_that("a chain's state leaves out only the rows the sampler rebuilds, and resumes as the one long chain", {
  # Between calls the state goes through what a fit keeps of it: the data
  # shared with the model and the derived rows left out, then put back and
  # rebuilt.  The scale moves divide the hazard's stored values and the
  # plain spline move adds basis columns, so a rebuild is not always what the
  # chain holds: only the rows found identical may be left out.
  cases <- list(list("spline", "gamma"), list("weibull", "lognormal"),
                list("mixture", "mixture"),
                list(hazard_curve(adaptive = TRUE, max_knots = 6), "gamma"))
  keys <- c("hazard", "frailty", "regression")
  derived_seen <- character(0)
  for (cs in cases) {
    m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id),
                      data = survival::kidney, hazard = cs[[1]], frailty = cs[[2]])
    model_lists <- copy_lists(m$lists)
    for (fast in c(0, 1)) {
      label <- paste(deparse(cs[[1]])[1], cs[[2]], "fast.sums", fast)
      start <- function() {
        set.seed(4)
        L <- orvane_chain_lists(m)
        L$regression$fast.sums <- fast
        L$history <- orvane_history_list(L, 24)
        L
      }
      one <- start()
      set.seed(9)
      run_sampler(one)
      split <- start()
      set.seed(9)
      for (k in 0:2) {
        if (k > 0) {
          derived <- orvane:::derivable_rows(split[keys])
          if (fast == 0) expect_identical(derived, character(0), label = label)
          derived_seen <- c(derived_seen, derived)
          st <- orvane:::chain_state_lists(split[keys], derived)
          for (d in derived) {
            dk <- orvane:::derived_row_keys(split[keys], d)
            for (nm in names(dk)) expect_false(any(dk[[nm]] %in% names(st[[nm]])), label = label)
          }
          split <- c(orvane:::chain_full_lists(copy_lists(st), m$lists, derived),
                     list(history = split$history))
        }
        run_sampler(split, 8L * k, 8L * (k + 1))
      }
      expect_identical(split, one, label = label)
    }
    # The rebuild wrote into fresh vectors, never into the model's.
    expect_identical(m$lists, model_lists)
  }
  expect_setequal(unique(derived_seen), c("lp", "hazard"))
  # A row one rounding away from the rebuild is kept.
  set.seed(4)
  L <- orvane_chain_lists(m)
  L$regression$fast.sums <- 1
  orvane:::rebuild_rows(L, c("lp", "hazard"))
  expect_identical(orvane:::derivable_rows(L), c("lp", "hazard"))
  off <- function(L, what, key) {
    L <- copy_lists(L)
    L[[what]][[key]][3] <- L[[what]][[key]][3] * (1 + .Machine$double.eps)
    L
  }
  expect_identical(orvane:::derivable_rows(off(L, "regression", "lp")), "hazard")
  expect_identical(orvane:::derivable_rows(off(L, "hazard", "ycum")), "lp")
  rebuild <- function(what) {
    .Call(orvane:::C_OrvaneChainRows, L$hazard, L$frailty, L$regression,
          orvane_history_list(L, 0), what)
  }
  expect_error(rebuild(c(TRUE, NA)), "argument 'what' must be two logical values")
  expect_error(rebuild(1), "argument 'what'")
})

test_that("the row passes' threads change no draw: 1, 2 and 4 threads give one chain", {
  # A chunk of 7 rows cuts the 76 observations and 38 clusters into many
  # chunks, so that every thread gets some of each pass.
  for (hz in c("spline", "weibull", "mixture")) {
    m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id),
                      data = survival::kidney, hazard = hz, frailty = "gamma")
    run <- function(threads) {
      set.seed(4)
      L <- orvane_chain_lists(m)
      L$regression$chunk.rows <- 7
      L$regression$threads <- threads
      L$history <- orvane_history_list(L, 20)
      set.seed(9)
      run_sampler(L)
      L$regression$threads <- NULL
      L
    }
    one <- run(1)
    expect_identical(run(2), one, label = hz)
    expect_identical(run(4), one, label = hz)
  }
  # Too short to converge: the fit's warning says so.
  fit <- function(threads) {
    suppressWarnings(orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
                            data = survival::kidney, hazard = "weibull", chains = 1,
                            iter = 60, seed = 3, threads = threads))
  }
  expect_identical(as_draws_array(fit(3)), as_draws_array(fit(1)))
  expect_error(fit(0), "'threads' must be a positive whole number")
  L <- make_lists(sampler_data(), iterations = 2)
  L$regression$fast.sums <- 1
  L$regression$threads <- 0
  expect_error(run_sampler(L), "element 'threads' must be at least 1")
})
