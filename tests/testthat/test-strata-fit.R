# Stratified fits through orvane(): strata() in the formula, one baseline
# hazard a stratum, the coefficients and frailties shared.

strata_kidney <- transform(survival::kidney, entry = floor(time / 3), one = 1)

strata_fit <- function(formula, ..., iter = 60, warmup = 20, seed = 2) {
  quietly_unconverged(orvane(formula, data = strata_kidney, chains = 2, iter = iter,
                             warmup = warmup, seed = seed, ...))
}

# The draws of every chain bound in chain order, with the frailties: the
# order of log_lik()'s and the curves' draws.
strata_draws <- function(fit) {
  as.data.frame(posterior::as_draws_matrix(as_draws(fit, frailties = TRUE)),
                check.names = FALSE)
}

test_that("one stratum gives the chain of the model without strata(), bit for bit", {
  cases <- list(
    spline = list(f0 = survival::Surv(time, status) ~ age + sex + cluster(id),
                  f1 = survival::Surv(time, status) ~ age + sex + strata(one) + cluster(id),
                  hazard = "spline", frailty = "gamma"),
    entry = list(f0 = survival::Surv(entry, time, status) ~ age + disease + cluster(id),
                 f1 = survival::Surv(entry, time, status) ~ age + disease + strata(one) + cluster(id),
                 hazard = "mixture", frailty = "lognormal"))
  for (name in names(cases)) {
    cs <- cases[[name]]
    a <- strata_fit(cs$f0, hazard = cs$hazard, frailty = cs$frailty, iter = 150, warmup = 110)
    b <- strata_fit(cs$f1, hazard = cs$hazard, frailty = cs$frailty, iter = 150, warmup = 110)
    for (k in 1:2) {
      for (field in c("history", "warmup_history", "tuned", "rng")) {
        expect_identical(b$chains[[k]][[field]], a$chains[[k]][[field]],
                         label = paste(name, "chain", k, field))
      }
    }
    expect_identical(b$model$lists, a$model$lists, label = name)
    bh <- baseline_hazard(b, times = c(5, 50))
    expect_identical(bh$strata, rep("one=1", 2))
    expect_identical(bh$estimate, baseline_hazard(a, times = c(5, 50))$estimate)
  }
})

test_that("each stratum's baseline curves and predictions are those of its own draws", {
  fit <- strata_fit(survival::Surv(time, status) ~ age + disease + strata(sex) + cluster(id),
                    hazard = list("sex=2" = "exponential", "sex=1" = "weibull"),
                    iter = 80, warmup = 30)
  d <- strata_draws(fit)
  expect_true(all(c("hazard_rate[sex=1]", "hazard_shape[sex=1]", "hazard_rate[sex=2]") %in% names(d)))
  expect_false("hazard_shape[sex=2]" %in% names(d))
  # The two strata's draws differ: each variable reads its own stratum.
  expect_false(isTRUE(all.equal(d[["hazard_rate[sex=1]"]], d[["hazard_rate[sex=2]"]])))
  times <- c(3, 40, 300)
  H0 <- list(function(t) d[["hazard_rate[sex=1]"]] * t^d[["hazard_shape[sex=1]"]],
             function(t) d[["hazard_rate[sex=2]"]] * t)
  h0 <- list(function(t) d[["hazard_rate[sex=1]"]] * d[["hazard_shape[sex=1]"]] *
               t^(d[["hazard_shape[sex=1]"]] - 1),
             function(t) d[["hazard_rate[sex=2]"]])
  bh <- baseline_hazard(fit, times = times)
  cs <- baseline_survival(fit, times = times)
  expect_identical(bh$strata, rep(c("sex=1", "sex=2"), each = 3))
  for (k in 1:2) {
    rows <- bh$strata == sprintf("sex=%d", k)
    expect_equal(bh$estimate[rows], vapply(times, function(t) mean(h0[[k]](t)), 0), tolerance = 1e-10)
    expect_equal(cs$estimate[rows], vapply(times, function(t) mean(exp(-H0[[k]](t))), 0),
                 tolerance = 1e-10)
  }
  # Predictions take each row's stratum from newdata, in any order.
  nd <- data.frame(age = c(30, 55, 70), disease = c("GN", "Other", "PKD"), sex = c(2, 1, 2))
  X <- cbind(nd$age, nd$disease == "GN", nd$disease == "AN", nd$disease == "PKD")
  lp <- as.matrix(d[fit$model$coef_names]) %*% t(X)
  p <- predict(fit, nd, times = 100, frailty = "conditional")
  hand <- vapply(1:3, function(r) mean(exp(-H0[[nd$sex[r]]](100) * exp(lp[, r]))), 0)
  expect_equal(p$estimate, hand, tolerance = 1e-10)
  cl <- predict(fit, nd, times = 100, cluster = c("3", "3", "10"))
  u <- cbind(d[["frailty[3]"]], d[["frailty[3]"]], d[["frailty[10]"]])
  hand <- vapply(1:3, function(r) mean(exp(-u[, r] * H0[[nd$sex[r]]](100) * exp(lp[, r]))), 0)
  expect_equal(cl$estimate, hand, tolerance = 1e-10)
  # Without newdata, the fit's rows in the order of the data.
  k <- strata_kidney
  Xk <- cbind(k$age, k$disease == "GN", k$disease == "AN", k$disease == "PKD")
  lpk <- as.matrix(d[fit$model$coef_names]) %*% t(Xk)
  own <- predict(fit, times = 100, frailty = "conditional")
  expect_equal(own$estimate, vapply(seq_len(nrow(k)), function(r) {
    mean(exp(-H0[[k$sex[r]]](100) * exp(lpk[, r])))
  }, 0), tolerance = 1e-10)
  # The marginal curve of a gamma frailty: (1 + theta Z)^(-1 / theta).
  mg <- predict(fit, nd[3, ], times = 100)
  z <- H0[[2]](100) * exp(lp[, 3])
  th <- d$frailty_variance
  expect_equal(mg$estimate, mean((1 + th * z)^(-1 / th)), tolerance = 1e-8)
  expect_match(rownames(summary(fit)$acceptance), "\\[sex=2\\]", all = FALSE)
  priors <- NULL
  utils::capture.output(priors <- prior_summary(fit))
  expect_true(all(c("hazard weibull log-parameters [sex=1]",
                    "hazard exponential log-parameters [sex=2]") %in% priors$parameter))
  tab <- generics::tidy(fit, effects = "ran_pars")
  expect_setequal(tab$term, c("hazard_rate[sex=1]", "hazard_shape[sex=1]", "hazard_rate[sex=2]",
                              "frailty_variance"))
  with_png_file(expect_silent(plot(fit, which = "hazard")))
})

test_that("start-stop rows with strata: log_lik() holds each row's stratum and entry time", {
  fit <- strata_fit(survival::Surv(entry, time, status) ~ age + sex + strata(disease) + cluster(id),
                    hazard = "weibull", iter = 40, warmup = 20)
  d <- strata_draws(fit)
  k <- strata_kidney
  # survival::strata() names the levels of a factor alone by their values.
  lab <- as.character(k$disease)
  rate <- sapply(lab, function(l) d[[sprintf("hazard_rate[%s]", l)]])
  shape <- sapply(lab, function(l) d[[sprintf("hazard_shape[%s]", l)]])
  u <- sapply(as.character(k$id), function(id) d[[sprintf("frailty[%s]", id)]])
  lp <- as.matrix(d[c("age", "sex")]) %*% rbind(k$age, k$sex)
  T <- matrix(k$time, nrow(d), nrow(k), byrow = TRUE)
  A <- matrix(k$entry, nrow(d), nrow(k), byrow = TRUE)
  ev <- matrix(k$status, nrow(d), nrow(k), byrow = TRUE)
  hand <- ev * (log(u * rate * shape * T^(shape - 1)) + lp) - u * exp(lp) * rate * (T^shape - A^shape)
  expect_equal(unname(log_lik(fit)), unname(hand), tolerance = 1e-10)
  p <- predict(fit, data.frame(age = 50, sex = 2, disease = "AN"), times = c(100, 200),
               entry = 50, frailty = "conditional")
  H <- function(t) d[["hazard_rate[AN]"]] * t^d[["hazard_shape[AN]"]]
  z <- exp(d$age * 50 + d$sex * 2)
  expect_equal(p$estimate, c(mean(exp(-(H(100) - H(50)) * z)), mean(exp(-(H(200) - H(50)) * z))),
               tolerance = 1e-10)
})

test_that("update() continues a stratified fit into the fit of one longer run", {
  f <- survival::Surv(time, status) ~ age + disease + strata(sex) + cluster(id)
  hz <- list("sex=1" = "spline", "sex=2" = "weibull")
  long <- strata_fit(f, hazard = hz, iter = 260, warmup = 120, seed = 7)
  short <- strata_fit(f, hazard = hz, iter = 150, warmup = 120, seed = 7)
  cont <- quietly_unconverged(update(short, iter = 260))
  for (k in 1:2) {
    for (field in c("history", "warmup_history", "tuned", "rng")) {
      expect_identical(cont$chains[[k]][[field]], long$chains[[k]][[field]],
                       label = paste("chain", k, field))
    }
  }
  # The joint moves run with the strata: the block over beta, the spline
  # stratum's level and tilt and the Weibull stratum's parameters.
  expect_true(all(c("shift", "block", "level") %in% long$model$settings$moves))
  acc <- summary(long)$acceptance
  expect_true(all(acc[c("shift", "block"), ] > 0))
  expect_equal(long$model$lists$regression$block.tilt, 1)
  # Warm-up tuned each stratum's hazard move on its own.
  tuned <- long$chains[[1]]$tuned
  expect_true(all(c("hazard spline [1]", "hazard parameters [2]") %in% names(tuned)))
  expect_false(identical(tuned[["hazard parameters [2]"]]$cholcov,
                         matrix(long$model$lists$hazard[[2]]$param.cholcandcov, 2)))
})

test_that("bad strata settings are refused, naming the argument", {
  f <- survival::Surv(time, status) ~ age + strata(sex) + cluster(id)
  cases <- list(
    list(hazard = list("weibull", "spline"), error = "'hazard'.*named by the strata"),
    list(hazard = list("sex=1" = "weibull"), error = "'hazard'.*no curve for the stratum \"sex=2\""),
    list(hazard = list("sex=1" = "weibull", "sex=2" = "spline", "sex=3" = "spline"),
         error = "'hazard'.*no stratum is named \"sex=3\""),
    list(hazard = list("sex=1" = "weibull", "sex=1" = "spline"), error = "'hazard'.*named twice"),
    list(hazard = list("sex=1" = "weibull", "sex=2" = "gamma"), error = "'hazard' must be one of"),
    list(hazard = list("sex=1" = "weibull", "sex=2" = "spline"),
         formula = survival::Surv(time, status) ~ age + cluster(id),
         error = "'hazard'.*needs a strata\\(\\) term"),
    list(formula = survival::Surv(time, status) ~ age + strata(sex) + strata(disease) + cluster(id),
         error = "at most one strata\\(\\) term"),
    list(formula = survival::Surv(time, status) ~ age + strata(sex):age + cluster(id),
         error = "strata\\(\\) term must stand alone"),
    list(formula = survival::Surv(time, status) ~ age + sex + strata(sex) + cluster(id),
         error = "covariate 'sex' is constant within every stratum"))
  for (cs in cases) {
    args <- list(formula = if (is.null(cs$formula)) f else cs$formula, data = strata_kidney,
                 iter = 10, seed = 1)
    if (!is.null(cs$hazard)) args$hazard <- cs$hazard
    expect_error(do.call(orvane, args), cs$error, label = cs$error)
  }
  fit <- strata_fit(f, hazard = "weibull", iter = 20, warmup = 10)
  expect_error(predict(fit, data.frame(age = 40, sex = 3)),
               "'newdata': the stratum \"sex=3\" is not one of the fit's")
  expect_error(predict(fit, data.frame(age = 40)), "'newdata' must give the variables of strata\\(sex\\)")
  expect_error(orvane(f, data = strata_kidney, iter = 10, prior_only = TRUE), "'prior_only'")
})
