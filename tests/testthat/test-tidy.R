# Tables of a fit: tidy(), glance(), confint(), fixef(), VarCorr() and the
# priors of a fit, against the draws summarised by posterior.

test_that("tidy() gives broom's columns from the draws", {
  fit <- tiny_fit("weibull", "gamma")
  d <- posterior::as_draws_df(fit, frailties = TRUE)
  td <- tidy(fit, conf.level = 0.9)
  expect_identical(names(td), c("effect", "term", "estimate", "std.error", "conf.low",
                                "conf.high", "rhat", "ess_bulk"))
  expect_identical(td$term, c("age", "sex", "hazard_rate", "hazard_shape", "frailty_variance"))
  expect_identical(td$effect, rep(c("fixed", "ran_pars"), c(2, 3)))
  check_rows <- function(tab, f = identity) {
    for (i in seq_len(nrow(tab))) {
      x <- f(d[[tab$term[i]]])
      q <- posterior::quantile2(x, probs = c(0.05, 0.95))
      expect_equal(unname(unlist(tab[i, c("estimate", "std.error", "conf.low", "conf.high")])),
                   unname(c(mean(x), sd(x), q)), label = tab$term[i])
    }
  }
  check_rows(td)
  expect_equal(td$rhat[1], posterior::rhat(posterior::extract_variable_matrix(
    posterior::as_draws_array(fit), "age")))
  # Hazard ratios from the exponentiated draws, the frailties as ran_vals.
  hr <- tidy(fit, effects = "fixed", exponentiate = TRUE, conf.level = 0.9)
  check_rows(hr, exp)
  rv <- tidy(fit, effects = "ran_vals", conf.int = FALSE)
  expect_identical(rv$term, paste0("frailty[", fit$model$cluster_levels, "]"))
  expect_false("conf.low" %in% names(rv))
  u <- posterior::as_draws_matrix(posterior::subset_draws(d, variable = rv$term))
  expect_equal(rv$estimate, unname(colMeans(u)))
  expect_error(tidy(fit, conf.level = 2), "'conf.level' must be a probability")
  expect_error(tidy(fit, effects = "random"), "'effects' must name")
  expect_error(tidy(tiny_fit("weibull", "gamma", keep_frailties = FALSE), effects = "ran_vals"),
               "keep_frailties")
  expect_identical(generics::tidy(fit), tidy(fit))
})

test_that("confint(), fixef(), VarCorr() and glance() summarise the same draws", {
  fit <- tiny_fit("weibull", "gamma")
  d <- posterior::as_draws_df(fit)
  ci <- confint(fit, level = 0.8)
  expect_identical(dimnames(ci), list(c("age", "sex"), c("10 %", "90 %")))
  expect_equal(ci["sex", ], posterior::quantile2(d$sex, c(0.1, 0.9)), ignore_attr = TRUE)
  ci <- confint(fit, parm = "frailty_variance")
  expect_equal(ci[1, ], posterior::quantile2(d$frailty_variance, c(0.025, 0.975)),
               ignore_attr = TRUE)
  expect_error(confint(fit, parm = "nope"), "no parameter nope")
  expect_identical(fixef(fit), coef(fit))
  expect_identical(nlme::fixef(fit), coef(fit))
  vc <- VarCorr(fit)
  expect_identical(vc$group, "id")
  expect_equal(vc$estimate, mean(d$frailty_variance))
  expect_identical(nlme::VarCorr(fit), vc)
  g <- glance(fit)
  expect_identical(nrow(g), 1L)
  expect_equal(unlist(g[c("nobs", "nevents", "nclusters", "chains", "draws")], use.names = FALSE),
               c(76, 58, 38, 2, 40))
  tab <- orvane:::convergence_table(fit)
  expect_identical(g$rhat_max, max(tab$rhat))
  expect_false(g$converged)
})

test_that("prior_summary() of a fit restates the priors on the user's scale", {
  fit <- tiny_fit("exponential", "lognormal")
  rows <- expect_output(prior_summary(fit), "user's scale")
  expect_identical(rows$parameter, c("regression coefficients",
                                     "hazard exponential log-parameters",
                                     "log variance of the log frailty (lognormal)"))
  s <- fit$model$scale$time
  # log(rate / s) ~ N(-log s, 10^2): the prior median of the user's rate is 1 / s.
  med <- as.numeric(sub(".*median ([^,]+),.*", "\\1", rows$user_scale[2]))
  expect_lt(abs(log(med * s)), 0.3)
  # The lognormal's variance exp(sigma2) - 1 with log sigma2 ~ N(0, 1).
  med <- as.numeric(sub(".*median ([^,]+),.*", "\\1", rows$user_scale[3]))
  expect_equal(med, expm1(1), tolerance = 0.05)
  expect_identical(expect_output(prior_summary(fit$model), "Priors")[1:2], rows[1:2])
  # rstanarm's and brms's generic finds the same methods.
  skip_if_not_installed("rstantools")
  expect_identical(expect_output(rstantools::prior_summary(fit), "user's scale"), rows)
})
