# orvane(): estimates against survival's frailty model and simulated truth,
# exact reproduction (same seed, another future plan, continuation by
# update(), an interrupted fit completed), the checks of the run settings,
# and the fit's methods.

kidney_formula <- survival::Surv(time, status) ~ age + sex + cluster(id)

fit_kidney <- function(...) {
  quietly_unconverged(orvane(kidney_formula, data = survival::kidney, ...))
}

# Everything a chain carries that the sampler or the tuning decided: equal
# states mean equal chains, number for number.
chain_results <- function(fit) {
  lapply(fit$chains, function(st) {
    st[c("rng", "lists", "done", "history", "warmup_history")]
  })
}

test_that("the kidney fit agrees with coxph's gamma frailty model", {
  # coxph's own inner loop may warn about convergence on these data.
  cox <- suppressWarnings(survival::coxph(
    survival::Surv(time, status) ~ age + sex + survival::frailty(id),
    data = survival::kidney))
  for (hazard in c("weibull", "spline")) {
    fit <- fit_kidney(hazard = hazard, chains = 2, iter = 1500, seed = 11)
    sex <- unlist(lapply(fit$chains, function(st) st$history$coefficients[, 2]))
    expect_lt(abs(mean(sex) - coef(cox)[["sex"]]), sd(sex), label = hazard)
    v <- as_draws_df(fit)$frailty_variance
    expect_true(all(is.finite(v) & v > 0), label = hazard)
  }
})

test_that("the default model recovers simulated coefficients and frailty variance", {
  d <- simulate_frailty_data(80, 5, c(0.8, -0.6), lambda = 0.5, alpha = 1.4,
                             frailty_var = 0.6, censoring = 0.2, seed = 31)
  data <- data.frame(time = d$time, status = d$status, id = d$cluster,
                     x1 = d$covariates[, 1], x2 = d$covariates[, 2])
  fit <- quietly_unconverged(orvane(survival::Surv(time, status) ~ x1 + x2 + cluster(id),
                                    data = data, chains = 2, iter = 1000, seed = 5))
  s <- summary(fit)$table
  truth <- c(x1 = 0.8, x2 = -0.6, frailty_variance = 0.6)
  for (v in names(truth)) {
    expect_lt(abs(s[v, "mean"] - truth[[v]]), 3 * s[v, "sd"], label = v)
  }
  expect_equal(names(coef(fit)), c("x1", "x2"))
})

test_that("a fit is fixed by its seed, whatever the future plan", {
  a <- fit_kidney(hazard = "weibull", chains = 2, iter = 300, seed = 3)
  b <- fit_kidney(hazard = "weibull", chains = 2, iter = 300, seed = 3)
  expect_identical(chain_results(a), chain_results(b))
  other <- fit_kidney(hazard = "weibull", chains = 2, iter = 300, seed = 4)
  expect_false(identical(a$chains[[1]]$history, other$chains[[1]]$history))
  # Each chain has a stream of its own.
  expect_false(identical(a$chains[[1]]$history$coefficients,
                         a$chains[[2]]$history$coefficients))

  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  # The caller's generator is left as it was (the workers are readied
  # while the model is built).
  set.seed(12)
  before <- .Random.seed
  par <- fit_kidney(hazard = "weibull", chains = 2, iter = 300, seed = 3)
  expect_identical(.Random.seed, before)
  expect_identical(chain_results(par), chain_results(a))
})

test_that("update() continues every chain into the fit of one longer run", {
  # Odd splits of the kept iterations check the thinning across calls; a
  # mixture hazard with adaptive knots tunes every kind of scale.
  cases <- list(list(hazard = "weibull", warmup = 150, thin = 1,
                     iter = c(300, 420, 451)),
                list(hazard = hazard_curve("mixture", adaptive = TRUE,
                                           max_knots = 6),
                     warmup = 120, thin = 3, iter = c(200, 305)))
  for (cs in cases) {
    fit <- fit_kidney(hazard = cs$hazard, chains = 2, iter = cs$iter[1],
                      warmup = cs$warmup, thin = cs$thin, seed = 8)
    for (it in cs$iter[-1]) fit <- quietly_unconverged(update(fit, iter = it))
    once <- fit_kidney(hazard = cs$hazard, chains = 2, iter = tail(cs$iter, 1),
                       warmup = cs$warmup, thin = cs$thin, seed = 8)
    expect_identical(chain_results(fit), chain_results(once))
    expect_identical(nrow(fit$chains[[1]]$history$coefficients),
                     as.integer((tail(cs$iter, 1) - cs$warmup) %/% cs$thin))
  }
  # The lists of the first fit are not touched by its continuation.
  short <- fit_kidney(hazard = "weibull", chains = 1, iter = 200, seed = 2)
  before <- fresh_copy(short$chains)
  longer <- quietly_unconverged(update(short, iter = 260))
  expect_identical(short$chains, before)
  # A chain's state holds the data once, in the model: not in its lists.
  st <- longer$chains[[1]]$lists
  expect_null(st$regression$covariates)
  expect_null(st$hazard$x)
  expect_identical(names(orvane:::chain_full_lists(st, longer$model$lists)$regression),
                   names(longer$model$lists$regression))
  expect_error(update(short, iter = 200), "'iter' must exceed the 200")
  expect_error(update(short), "'iter' must give")
})

test_that("the kept draws are every thin-th sweep's, frailties and all, whatever the chunks", {
  # Chunks record the frailties of the kept sweeps alone: a thinned fit's
  # rows, frailties included, are the rows of the unthinned chain at its
  # kept sweeps.
  every <- fit_kidney(hazard = "weibull", chains = 1, iter = 400, warmup = 100, thin = 1, seed = 5)
  thinned <- fit_kidney(hazard = "weibull", chains = 1, iter = 400, warmup = 100, thin = 3, seed = 5)
  kept <- function(h, rows) orvane:::history_rows(h, rows)
  expect_identical(thinned$chains[[1]]$history,
                   kept(every$chains[[1]]$history, seq(3, 300, by = 3)))
  expect_identical(thinned$chains[[1]]$warmup_history,
                   kept(every$chains[[1]]$warmup_history, seq(3, 99, by = 3)))
})

test_that("nothing adapts after warm-up, and warm-up tunes acceptance towards its targets", {
  fit <- fit_kidney(hazard = "weibull", chains = 2, iter = 1200, warmup = 600, seed = 6)
  longer <- quietly_unconverged(update(fit, iter = 1400))
  for (k in 1:2) {
    expect_identical(tuned_values(longer$chains[[k]]$lists),
                     tuned_values(fit$chains[[k]]$lists))
  }
  rates <- acceptance_rates(longer)
  # The gamma frailties are drawn from their full conditional, untuned.
  targets <- c(coefficients = 0.35, "hazard parameters" = 0.35,
               "frailty parameters" = 0.44, shift = 0.44,
               spread = 0.44, block = 0.234, level = 0.44)
  expect_setequal(rownames(rates), names(targets))
  for (move in names(targets)) {
    expect_true(all(abs(rates[move, ] - targets[[move]]) < 0.15), label = move)
  }
  # Warm-up draws are kept apart and out of the summaries.
  expect_identical(nrow(longer$chains[[1]]$warmup_history$coefficients), 600L)
  expect_identical(posterior::niterations(as_draws_array(longer)), 800L)
})

test_that("an interrupted fit keeps its completed sweeps and update() completes it exactly", {
  skip_on_os("windows")
  args <- list(hazard = "weibull", chains = 2, iter = 20000, seed = 9)
  system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
  expect_warning(cut <- do.call(fit_kidney, args), "interrupted")
  expect_true(cut$interrupted)
  # The chains before the interrupted one are complete, none after it has
  # started.
  done <- vapply(cut$chains, `[[`, 0, "done")
  k <- which(done < 20000)[1]
  expect_identical(done[seq_len(k - 1)], rep(20000, k - 1))
  expect_true(all(done[-seq_len(k)] == 0))
  # (posterior may warn that it caps the ESS of the few draws kept so far)
  expect_output(suppressWarnings(print(cut)), "interrupted")
  completed <- quietly_unconverged(update(cut))
  expect_false(completed$interrupted)
  expect_identical(chain_results(completed), chain_results(do.call(fit_kidney, args)))
})

test_that("bad run settings are refused in the user's words", {
  cases <- list(
    list(args = list(chains = 0), msg = "'chains' must be a positive whole number \\(got 0\\)"),
    list(args = list(chains = 1.5), msg = "'chains' must be a positive whole number"),
    list(args = list(chains = "4"), msg = "'chains' must be a positive whole number"),
    list(args = list(iter = NA), msg = "'iter' must be a positive whole number"),
    list(args = list(iter = c(10, 20)), msg = "'iter' must be a positive whole number"),
    list(args = list(warmup = -1), msg = "'warmup' must be a whole number, 0 or more"),
    list(args = list(iter = 100, warmup = 100), msg = "'warmup' must be smaller than 'iter'"),
    list(args = list(thin = 0), msg = "'thin' must be a positive whole number"),
    list(args = list(iter = 100, warmup = 90, thin = 11), msg = "'thin' must not exceed the 10 iterations"),
    list(args = list(seed = "a"), msg = "'seed' must be one whole number"),
    list(args = list(seed = 1.5), msg = "'seed' must be one whole number"),
    list(args = list(seed = Inf), msg = "'seed' must be one whole number"),
    list(args = list(keep_frailties = NA), msg = "'keep_frailties' must be TRUE or FALSE"))
  for (cs in cases) {
    expect_error(do.call(fit_kidney, cs$args), cs$msg,
                 label = deparse(cs$args))
  }
})

test_that("the fit's methods report the draws under readable names", {
  # By default a fifth of the run warms up and the rest is thinned to
  # about 1000 draws a chain: here 500 warm-up sweeps, then every second.
  fit <- fit_kidney(hazard = "weibull", chains = 2, iter = 2500, seed = 12)
  a <- as_draws_array(fit)
  expect_s3_class(a, "draws_array")
  expect_identical(posterior::variables(a),
                   c("age", "sex", "hazard_rate", "hazard_shape",
                     "frailty_variance", "loglik"))
  expect_identical(dim(a)[1:2], c(1000L, 2L))
  u <- as_draws_df(fit, frailties = TRUE)
  expect_true(all(paste0("frailty[", levels(factor(survival::kidney$id)), "]")
                  %in% names(u)))
  expect_identical(posterior::niterations(as_draws_array(fit, inc_warmup = TRUE)), 1250L)
  mc <- coda::as.mcmc.list(fit)
  expect_length(mc, 2)
  expect_identical(coda::varnames(mc), posterior::variables(a))
  expect_identical(names(coef(fit)), c("age", "sex"))
  expect_equal(coef(fit)[["sex"]], mean(posterior::extract_variable(a, "sex")))
  expect_identical(dimnames(vcov(fit)), list(c("age", "sex"), c("age", "sex")))
  expect_identical(nobs(fit), 76L)
  expect_identical(formula(fit), kidney_formula)

  s <- summary(fit)
  expect_identical(rownames(s$table), setdiff(posterior::variables(a), "loglik"))
  expect_equal(s$hazard_ratios["sex", "50%"],
               median(exp(posterior::extract_variable(a, "sex"))))
  # A short run has not converged, and the summary says so (posterior
  # warns that it caps the ESS of so few draws).
  s <- suppressWarnings(summary(fit_kidney(hazard = "weibull", chains = 2, iter = 100, seed = 12)))
  expect_true(length(s$not_converged) > 0)
  expect_warning(expect_output(print(s), "Hazard ratios"), "not converged")
  expect_output(print(fit), "76 observations, 58 events, 38 clusters")

  # Without the frailties the other draws are the same.
  lean <- fit_kidney(hazard = "weibull", chains = 2, iter = 2500, seed = 12,
                     keep_frailties = FALSE)
  expect_null(lean$chains[[1]]$history[["frailty"]])
  expect_identical(as_draws_array(lean), a)
})

test_that("progress is signalled for every iteration of every chain", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  total <- 0
  withCallingHandlers(
    fit_kidney(hazard = "weibull", chains = 2, iter = 130, seed = 1),
    progression = function(cond) {
      if (identical(cond$type, "update")) total <<- total + cond$amount
    })
  expect_identical(total, 260)
})
