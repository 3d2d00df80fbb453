# Warnings when a fit cannot be trusted (unconverged chains, frailties the
# data do not identify), the thinning of update() and the fit's header.

kidney_f <- survival::Surv(time, status) ~ age + sex + cluster(id)

test_that("an unconverged fit warns at the end of orvane() and update(), and print() marks it", {
  expect_warning(
    short <- orvane(kidney_f, data = survival::kidney, hazard = "weibull",
                    chains = 2, iter = 40, warmup = 10, seed = 3),
    class = "orvane_convergence_warning")
  msg <- tryCatch(orvane:::check_convergence(short), warning = conditionMessage)
  expect_match(msg, "not converged for age, sex, hazard_rate, hazard_shape, frailty_variance")
  expect_warning(update(short, iter = 60), class = "orvane_convergence_warning")
  out <- capture.output(print(short))
  expect_true(any(grepl("^sex .*\\*$", out)))
  expect_true(any(grepl("^\\* not converged", out)))
  # summary()'s print warns with the same condition.
  s <- suppressWarnings(summary(short))
  expect_warning(capture.output(print(s)), class = "orvane_convergence_warning")

  # A fit long enough passes silently, and its print has no marks.
  good <- tiny_fit("weibull", "gamma", iter = 5000, warmup = 1000)
  expect_no_warning(orvane:::check_convergence(good))
  expect_false(any(grepl("\\*", capture.output(print(good)))))
})

test_that("frailties that the data cannot identify are warned about", {
  k <- survival::kidney
  expect_no_warning(orvane_model(kidney_f, data = k))
  # One row a cluster: the frailty is confounded with the hazard's shape.
  k$row <- seq_len(nrow(k))
  expect_warning(orvane_model(survival::Surv(time, status) ~ age + sex + cluster(row), data = k),
                 "76 of 76 clusters hold a single observation or no event")
  # Pairs without any event carry no information on the frailty either.
  k$status[k$id > 10] <- 0
  expect_warning(orvane_model(kidney_f, data = k), "clusters hold a single observation or no event")
})

test_that("update() widens a default thinning step to keep about 1000 draws a chain", {
  f <- function(...) suppressWarnings(orvane(kidney_f, data = survival::kidney,
                                             hazard = "weibull", chains = 2, seed = 4, ...))
  fit <- f(iter = 2200)
  expect_identical(fit$run$thin, 1)
  longer <- suppressWarnings(update(fit, iter = 4440))
  expect_identical(longer$run$thin, 4)
  expect_identical(nrow(longer$chains[[1]]$history$coefficients), 1000L)
  # The same draws as a run with that step from the start.
  once <- f(iter = 4440, warmup = 440, thin = 4)
  for (k in 1:2) {
    for (field in c("history", "warmup_history", "lists", "rng")) {
      expect_identical(longer$chains[[k]][[field]], once$chains[[k]][[field]], label = field)
    }
  }
  # A step the user chose is kept.
  expect_message(given <- suppressWarnings(update(f(iter = 2200, thin = 1), iter = 4440)),
                 "each chain will keep 4000 draws: thin = 1 was given")
  expect_identical(given$run$thin, 1)
  expect_identical(nrow(given$chains[[1]]$history$coefficients), 4000L)
  # Counts print as digits.
  longer$run$iter <- 1e5
  expect_output(print(longer), "of 100000 iterations \\(440 warm-up, thin 4\\)")
})
