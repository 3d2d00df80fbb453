# Surv(start, stop, status) data in the front end: the path of rows that all
# start at 0, the refusals in the user's words, the defaults and starting
# values from counting-process data, the pointwise log-likelihood and the
# conditional predictions.

Surv <- survival::Surv

# The kidney data with delayed entry: each row enters at a third of its
# time, rounded down (0 for the shortest).
kidney_entry <- function() {
  k <- survival::kidney
  k$entry <- floor(k$time / 3)
  k
}

test_that("rows that all start at 0 are fitted as right-censored data, chain for chain", {
  k <- survival::kidney
  k$zero <- 0
  args <- list(data = k, hazard = hazard_curve("mixture", adaptive = TRUE, max_knots = 4),
               chains = 2, iter = 30, warmup = 10, seed = 2)
  f1 <- quietly_unconverged(do.call(orvane, c(list(Surv(time, status) ~ age + sex + cluster(id)), args)))
  f2 <- quietly_unconverged(do.call(orvane, c(list(Surv(zero, time, status) ~ age + sex + cluster(id)), args)))
  expect_null(f2$model$lists$hazard$entry)
  drop_time <- function(chains) lapply(chains, function(st) st[names(st) != "time"])
  expect_identical(drop_time(f2$chains), drop_time(f1$chains))
})

test_that("bad (start, stop] times are refused in the user's words", {
  k <- kidney_entry()
  f <- Surv(entry, time, status) ~ age + cluster(id)
  cases <- list(
    list(change = function(d) { d$entry[4] <- d$time[4]; d },
         msg = "every start time must be below its stop time \\(got start 13 and stop 13 at row 4\\)"),
    list(change = function(d) { d$entry[c(2, 9)] <- d$time[c(2, 9)] + 1; d },
         msg = "below its stop time .* at rows 2, 9"),
    list(change = function(d) { d$entry[3] <- -1; d },
         msg = "'formula': the start times in Surv\\(start, stop, status\\) must be finite and at least 0 \\(got -1 at row 3\\)"),
    list(change = function(d) { d$entry <- as.character(d$entry); d },
         msg = "start and stop times in Surv\\(start, stop, status\\) must be numbers \\(got character"))
  for (cs in cases) {
    expect_error(orvane_model(f, data = cs$change(k), hazard = "weibull"), cs$msg)
  }
  # A user range must hold the entry times too.
  k$entry <- k$entry + 1
  expect_error(orvane_model(f, data = k, hazard = hazard_curve(range = c(1.5, 600))),
               "'hazard': the range must contain every time \\(from 1 to 562\\)")
  # A missing start time goes to the na.action, as a missing stop time does.
  k$entry[5] <- NA
  expect_identical(orvane_model(f, data = k, hazard = "weibull")$n, nrow(k) - 1L)
  expect_error(orvane_model(f, data = k, hazard = "weibull", na.action = na.fail),
               "missing values")
})

test_that("curve defaults and starting values come from the counting-process data", {
  k <- kidney_entry()
  m <- orvane_model(Surv(entry, time, status) ~ age + sex + cluster(id), data = k,
                    hazard = "mixture")
  s <- exp(mean(log(k$time)))
  expect_equal(m$scale$time, s)
  H <- m$lists$hazard
  expect_equal(H$entry, k$entry[m$order] / s)
  expect_equal(H$x, k$time[m$order] / s)
  # The range from 0 to the largest stop time, knots at quantiles of the
  # event times.
  expect_equal(m$hazard$range, c(0, max(k$time) / s))
  ev <- k$time[k$status == 1] / s
  expect_equal(m$hazard$knots, unname(quantile(ev, (1:5) / 6)))
  # The start: coxph's gamma frailty fit of the same counting-process data.
  ref <- survival::coxph(Surv(entry, time, status) ~ age + sex + survival::frailty(id),
                         data = k)
  expect_equal(unname(m$start$coefficients), unname(coef(ref)), tolerance = 1e-6)
  expect_identical(m$start$source, "coxph with a frailty term")
  # The stored cumulative values are the rows' contributions.
  w <- H$weight
  lambda <- exp(H$param.par[1])
  alpha <- exp(H$param.par[2])
  expect_equal(H$param.ycum, lambda * (H$x^alpha - H$entry^alpha))
  expect_equal(H$ycum, w * H$spline.ycum + (1 - w) * H$param.ycum)
  # The EM start of large data on the same data: Breslow's hazard of the
  # counting process, and coefficients close to coxph's.
  l <- m$lists$regression
  em <- orvane:::frailty_start(l$time, l$status, l$covariates, rep(seq_len(m$m), l$Ji),
                               m$m, FALSE, limit = 0, entry = H$entry)
  expect_identical(em$source, "the gamma frailty model fitted by EM")
  expect_equal(em$beta, unname(coef(ref)), tolerance = 0.05)
})

test_that("Breslow's hazard of (start, stop] rows adds up over the pieces of a split row", {
  d <- simulate_frailty_data(20, 3, 0.5, censoring = 0.3, seed = 91)
  w <- exp(rnorm(length(d$time)))
  breslow <- function(time, status, w, entry = NULL) {
    orvane:::breslow_cumhaz(status, w, orvane:::breslow_index(time, entry, status))
  }
  whole <- breslow(d$time, d$status, w)
  # Pieces (0, c] and (c, time] of every row longer than c.
  c <- median(d$time)
  long <- d$time > c
  time <- c(ifelse(long, c, d$time), d$time[long])
  entry <- c(rep(0, length(d$time)), rep(c, sum(long)))
  status <- c(ifelse(long, 0, d$status), d$status[long])
  pieces <- breslow(time, status, c(w, w[long]), entry)
  row <- c(seq_along(d$time), which(long))
  expect_equal(as.vector(tapply(pieces, row, sum)), whole, tolerance = 1e-12)
  # Entry times of 0 give the right-censored values.
  expect_equal(breslow(d$time, d$status, w, 0 * d$time), whole,
               tolerance = 1e-12)
})

test_that("the pointwise log-likelihood of (start, stop] rows runs from each row's entry", {
  k <- kidney_entry()
  fit <- quietly_unconverged(orvane(Surv(entry, time, status) ~ age + sex + cluster(id), data = k,
                                   hazard = "weibull", chains = 2, iter = 30, warmup = 10, seed = 4))
  ll <- log_lik(fit)
  d <- draw_table(fit)
  u <- as.matrix(d[paste0("frailty[", k$id, "]")])
  lp <- outer(d$age, k$age) + outer(d$sex, k$sex)
  H0 <- function(t) outer(d$hazard_rate, t^0) * outer(d$hazard_shape, t, function(a, t) t^a)
  h0 <- outer(d$hazard_rate * d$hazard_shape, k$time^0) *
    outer(d$hazard_shape, k$time, function(a, t) t^(a - 1))
  direct <- rep(k$status, each = nrow(d)) * log(u * h0 * exp(lp)) -
    u * (H0(k$time) - H0(k$entry)) * exp(lp)
  expect_equal(unname(ll), unname(direct))
})

test_that("predictions from an entry time are conditional on being event-free then", {
  fit <- tiny_fit("weibull", "gamma")
  nd <- data.frame(age = c(40, 60), sex = 1:2)
  times <- c(50, 120, 300)
  a <- c(50, 20)
  for (cl in list(NULL, "3")) {
    S <- predict(fit, nd, times = times, cluster = cl, summary = FALSE)
    Sa <- predict(fit, nd, times = a, cluster = cl, summary = FALSE)
    S_entry <- predict(fit, nd, times = times, cluster = cl, entry = a, summary = FALSE)
    for (r in 1:2) {
      expect_equal(S_entry[, , r], S[, , r] / Sa[, r, r])
    }
    H_entry <- predict(fit, nd, times = times, type = "cumhaz", cluster = cl, entry = 50,
                       summary = FALSE)
    for (r in 1:2) expect_equal(H_entry[, , r], -log(S[, , r] / Sa[, 1, r]))
    expect_identical(predict(fit, nd, times = times, type = "hazard", cluster = cl,
                             entry = 50, summary = FALSE),
                     predict(fit, nd, times = times, type = "hazard", cluster = cl,
                             summary = FALSE))
  }
  # The default times run from the largest entry time.
  p <- predict(fit, nd, entry = 30)
  expect_equal(min(p$time), 30)
  expect_equal(p$estimate[p$time == 30], c(1, 1))
  expect_error(predict(fit, nd, times = times, entry = 60),
               "'times' must be at least the entry times \\(the largest is 60\\)")
  expect_error(predict(fit, nd, times = times, entry = c(1, 2, 3)),
               "'entry' must give one entry time, or one for each row of 'newdata' \\(2\\)")
  expect_error(predict(fit, nd, times = times, entry = -1), "'entry' must be at least 0")
  expect_error(predict(fit, nd, type = "lp", entry = 1), "'entry' applies to the curve types only")
})
