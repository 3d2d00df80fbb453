# Plots of fits and predictions, drawn into a temporary PNG device.

with_png <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 700)
  on.exit(grDevices::dev.off())
  force(expr)
  file
}

test_that("plot() draws a fit of every combination of curve types", {
  # Spline components with adaptive knots in every combination, and one fit
  # with fixed knots on both curves.
  hazards <- list(spline = hazard_curve("spline", adaptive = TRUE, max_knots = 6),
                  weibull = "weibull", exponential = "exponential",
                  mixture = hazard_curve("mixture", adaptive = TRUE, max_knots = 6))
  frailties <- list(spline = frailty_curve("spline", adaptive = TRUE, max_knots = 6),
                    gamma = "gamma", lognormal = "lognormal",
                    mixture = frailty_curve("mixture", adaptive = TRUE, max_knots = 6))
  combos <- c(
    lapply(names(hazards), function(hz) lapply(names(frailties), function(fr) {
      list(label = paste(hz, fr), hazard = hazards[[hz]], frailty = frailties[[fr]])
    })),
    list(list(list(label = "fixed knots", hazard = "mixture", frailty = "mixture"))))
  for (cs in unlist(combos, recursive = FALSE)) {
    fit <- tiny_fit(cs$hazard, cs$frailty)
    file <- with_png(expect_invisible(plot(fit)))
    expect_gt(file.size(file), 0, label = cs$label)
  }
  # A fit without its frailties has no histogram, and panels can be chosen.
  lean <- tiny_fit("weibull", "gamma", keep_frailties = FALSE)
  expect_silent(with_png(plot(lean, which = c("frailty", "trace"), pars = "sex")))
})

test_that("predictions plot one curve per row", {
  fit <- tiny_fit("weibull", "gamma")
  nd <- data.frame(age = c(30, 50, 70), sex = c(1, 2, 2))
  for (type in c("survival", "hazard", "risk")) {
    p <- predict(fit, nd, times = c(1, 50, 200), type = type)
    expect_silent(with_png(plot(p)))
  }
  expect_identical(attr(p, "labels"), c("age = 30, sex = 1", "age = 50, sex = 2",
                                        "age = 70, sex = 2"))
})

test_that("bayesplot draws the fit's draws array", {
  skip_if_not_installed("bayesplot")
  fit <- tiny_fit("weibull", "gamma")
  g <- bayesplot::mcmc_trace(as_draws_array(fit), pars = c("age", "sex", "frailty_variance"))
  expect_s3_class(g, "ggplot")
  expect_silent(with_png(print(g)))
})

test_that("curve tables plot through their own methods", {
  fit <- tiny_fit("mixture", "mixture")
  tabs <- list(baseline_hazard(fit), cumulative_hazard(fit, centered = TRUE),
               baseline_survival(fit), frailty_density(fit))
  classes <- c("orvane_baseline", "orvane_baseline", "orvane_baseline",
               "orvane_frailty_density")
  for (i in seq_along(tabs)) {
    expect_s3_class(tabs[[i]], classes[i])
    expect_s3_class(tabs[[i]], "data.frame")
    # A pairs plot of the columns would call pairs(); the method draws one panel.
    expect_silent(with_png_file(expect_invisible(plot(tabs[[i]]))))
  }
  expect_identical(attr(tabs[[2]], "type"), "cumhaz")
})

test_that("plot() of a fit shows frailty traces, hazard parameters, ratios and says where fixed knots are", {
  fit <- tiny_fit("weibull", "gamma")
  vars <- posterior::variables(as_draws_array(fit))
  expect_identical(orvane:::default_trace_pars(fit$model, vars),
                   c("age", "sex", "hazard_rate", "hazard_shape", "frailty_variance"))
  expect_silent(with_png_file(plot(fit, which = "trace", pars = c("frailty[1]", "sex"))))
  expect_error(plot(fit, pars = "frailty[999]"), "no variable frailty\\[999\\]")
  expect_error(plot(tiny_fit("weibull", "gamma", keep_frailties = FALSE), pars = "frailty[1]"),
               "keep_frailties")
  expect_silent(with_png_file(plot(fit, which = "ratios")))
  spline <- tiny_fit("spline", "gamma")
  # The knots listed as numbers, not padded to a common width.
  expect_message(with_png_file(plot(spline, which = "knots")),
                 "the hazard spline has 5 fixed knots \\([0-9.]+(, [0-9.]+){4}\\)")
  expect_silent(with_png_file(plot(spline)))
  # lp and risk involve no frailty, and their titles say none.
  expect_identical(orvane:::prediction_title("Relative risk", "risk", "marginal"), "Relative risk")
  expect_match(orvane:::prediction_title("Survival", "survival", "marginal"), "averaged over the frailty")
  p <- predict(fit, data.frame(age = c(20, 70), sex = 1:2), type = "risk")
  expect_silent(with_png_file(plot(p)))
  # Beyond the spline's range, the error says how to get there.
  expect_error(predict(spline, data.frame(age = 50, sex = 1), times = 900),
               "fit with a wider range, e.g. hazard = hazard_curve\\(\"spline\", range = c\\(0, 900\\)\\)")
})
