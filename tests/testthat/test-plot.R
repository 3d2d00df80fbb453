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
