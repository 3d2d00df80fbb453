# Model checks by simulation and by residuals: the prior sampled through the
# model, posterior predictive draws censored as the data were, residuals
# and fitted values, and the leave-one-cluster-out log-likelihood, against
# the priors, the data's censoring, closed forms and numerical integration.

kidney_f <- survival::Surv(time, status) ~ age + sex + cluster(id)

test_that("a prior-only fit reproduces its priors", {
  # The log frailty variance keeps its default N(0, 1).
  prior <- orvane_prior(coefficients = prior_normal(2), hazard_param = prior_normal(1.5))
  fit <- suppressWarnings(orvane(kidney_f, data = survival::kidney, hazard = "weibull",
                                 prior = prior, chains = 2, iter = 3000, seed = 2,
                                 prior_only = TRUE))
  expect_true(fit$model$prior_only)
  expect_output(print(fit), "fit of the prior")
  h <- orvane:::pooled_history(fit)
  chain <- attr(h, "chain")
  cases <- list(list(x = h$coefficients, sd = 2), list(x = h$hazard.param.par, sd = 1.5),
                list(x = h$frailty.param.par, sd = 1))
  for (cs in cases) {
    for (j in seq_len(ncol(cs$x))) {
      x <- cs$x[, j]
      ess <- posterior::ess_bulk(sapply(1:2, function(k) x[chain == k]))
      expect_lt(abs(mean(x)), 4 * cs$sd / sqrt(ess))
      expect_lt(abs(sd(x) / cs$sd - 1), 4 / sqrt(ess) + 0.03)
    }
  }
  # The same model as the fit to the data: knots, scales, start.
  data_fit <- tiny_fit("weibull", "gamma")
  expect_identical(fit$model$scale, data_fit$model$scale)
  # Its predictive draws are the prior predictive, censored as the data.
  y <- posterior_predict(fit, draws = 5, seed = 1)
  expect_identical(dim(y), c(5L, 76L))
})

test_that("posterior predictive draws are censored as the data were", {
  k <- survival::kidney
  fit <- tiny_fit("weibull", "gamma")
  y <- posterior_predict(fit, seed = 7)
  st <- attr(y, "status")
  expect_identical(dim(y), c(40L, 76L))
  cens <- k$status == 0
  for (i in seq_len(nrow(y))) {
    # A censored row is censored at its own time unless the event comes first.
    expect_true(all(y[i, cens] <= k$time[cens]))
    expect_identical(st[i, cens] == 0, y[i, cens] == k$time[cens])
    # An event row is censored only beyond its event time.
    expect_true(all(y[i, !cens & st[i, ] == 0] > k$time[!cens & st[i, ] == 0]))
  }
  # About as many censored times as the data hold (18 of 76).
  expect_lt(abs(mean(st == 0) - mean(cens)), 0.1)
  # Uncensored draws are events throughout; a seed fixes the draws and
  # leaves the user's stream alone.
  set.seed(1)
  before <- .Random.seed
  free <- posterior_predict(fit, censoring = "none", seed = 7)
  expect_identical(.Random.seed, before)
  expect_true(all(attr(free, "status") == 1))
  expect_identical(posterior_predict(fit, seed = 7), y)
  # New frailties from each draw's density, for every frailty type.
  for (fr in c("gamma", "lognormal", "spline", "mixture")) {
    f <- tiny_fit("spline", fr)
    yn <- posterior_predict(f, draws = 10, frailty = "new", seed = 3)
    expect_true(all(is.finite(yn) & yn > 0), label = fr)
    # A spline hazard ends at the largest time: later events are censored there.
    expect_true(all(yn <= max(k$time)), label = fr)
  }
  expect_error(posterior_predict(tiny_fit("weibull", "gamma", keep_frailties = FALSE),
                                 frailty = "cluster"), "keep_frailties")
  expect_s3_class(with_png_file(pp_check_km(fit, draws = 20, seed = 1)), "data.frame")
})

test_that("residuals and fitted values are those of each draw's hazard and frailties", {
  k <- survival::kidney
  fit <- tiny_fit("weibull", "gamma")
  d <- draw_table(fit)
  id <- paste0("frailty[", k$id, "]")
  # u exp(x beta) rate t^shape, draw by draw, on the user's scale.
  E <- t(vapply(seq_len(nrow(d)), function(i) {
    unlist(d[i, id]) * exp(k$age * d$age[i] + k$sex * d$sex[i]) *
      d$hazard_rate[i] * k$time^d$hazard_shape[i]
  }, numeric(nrow(k))))
  expect_equal(fitted(fit, summary = FALSE), E, ignore_attr = TRUE)
  expect_equal(fitted(fit), unname(colMeans(E)))
  M <- rep(k$status, each = nrow(E)) - E
  expect_equal(residuals(fit, summary = FALSE), M, ignore_attr = TRUE)
  expect_equal(residuals(fit, "cox-snell"), unname(colMeans(E)))
  dev <- sign(M) * sqrt(-2 * (M + ifelse(rep(k$status, each = nrow(E)) > 0, log(E), 0)))
  expect_equal(residuals(fit, "deviance"), unname(colMeans(dev)))
  expect_silent(with_png_file(plot_residuals(fit, "age")))
  expect_error(plot_residuals(fit, "nope"), "no variable 'nope'")
})

test_that("the leave-one-cluster-out log-likelihood integrates each cluster's frailty out", {
  k <- survival::kidney
  for (fr in c("gamma", "lognormal", "spline", "mixture")) {
    fit <- tiny_fit("weibull", fr)
    h <- orvane:::pooled_history(fit)
    ll <- orvane:::cluster_loglik(h, fit$model)
    expect_identical(dim(ll), c(40L, 38L))
    d <- draw_table(fit)
    for (i in c(1, 33)) {
      dens <- function(u) frailty_density(fit, grid = u, summary = FALSE)
      comp <- if (fr == "mixture") "mixture" else if (fr == "spline") "spline" else "parametric"
      for (c in c(1, 5, 21)) {
        rows <- which(k$id == as.numeric(fit$model$cluster_levels[c]))
        e <- exp(k$age[rows] * d$age[i] + k$sex[rows] * d$sex[i])
        hz <- d$hazard_rate[i] * d$hazard_shape[i] * k$time[rows]^(d$hazard_shape[i] - 1) * e
        H <- d$hazard_rate[i] * k$time[rows]^d$hazard_shape[i] * e
        dd <- k$status[rows]
        # Over y = log u, where a gamma density's pole at 0 is gone.
        f <- function(y) {
          u <- exp(y)
          vapply(u, function(v) prod((v * hz)^dd * exp(-v * H)), 0) * dens(u)[[comp]][, i] * u
        }
        # The spline part ends at its range, the parametric one goes on;
        # the spline's pieces are integrated one by one (a narrow density
        # bends sharply at its knots).
        kn <- unique(fit$model$lists$frailty$spline.knots)
        # (On the log-frailty scale the knots are in log u already.)
        pieces <- if (fr == "gamma" || fr == "lognormal") NULL else
          if (isTRUE(fit$model$lists$frailty$spline.logscale == 1)) kn else log(kn[kn > 0])
        breaks <- c(-40, -5, pieces, if (fr != "spline") log(60))
        val <- integrate_breaks(f, breaks)
        expect_equal(unname(ll[i, c]), log(val), tolerance = 1e-6, label = paste(fr, i, c))
      }
    }
  }
  skip_if_not_installed("loo")
  fit <- tiny_fit("weibull", "gamma")
  l <- suppressWarnings(loo::loo(fit, by = "cluster"))
  expect_s3_class(l, "psis_loo")
  expect_identical(nrow(l$pointwise), 38L)
})
