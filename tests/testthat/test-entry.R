# (start, stop] rows in the sampler: the hazard list's "entry".  Rows split
# at interior times give the same target, entry times of 0 the same chain
# as none, the stored cumulative values stay each row's contribution
# H0(stop) - H0(start) through every move, and bad entry times are refused.

# Hazard curves with the knots, candidates and range given, so that the
# split data (more exit times) get the same curve as the unsplit.
entry_hazards <- list(
  spline = list(range = c(0, 3), knots = c(0.4, 0.9, 1.5), penalty = "2diff"),
  spline_adaptive = list(range = c(0, 3), adaptive = TRUE, knots = c(0.5, 1.25),
                         candidates = seq(0.25, 2.75, by = 0.25), Kmax = 6,
                         spline.bdmconst = 0.5),
  weibull = list(spline = FALSE, param = "weibull"),
  exponential = list(spline = FALSE, param = "exponential"),
  mixture = list(range = c(0, 3), knots = c(0.5, 1.2), param = "weibull"))
entry_frailties <- list(list(spline = FALSE, param = "gamma", free.sum = 1),
                        list(adaptive = TRUE, ncandidates = 6),
                        list(param = "lognormal"))

entry_data <- function(seed = 71) {
  d <- simulate_frailty_data(12, 3, c(0.5, -0.3), lambda = 0.8, alpha = 1.3,
                             censoring = 0.2, seed = seed)
  d$time <- pmin(d$time, 2.9)
  d
}

# Each row cut at the cuts inside (0, time): covariates repeated, the status
# on the last piece.
split_rows <- function(d, cuts) {
  rows <- lapply(seq_along(d$time), function(i) {
    c <- cuts[cuts < d$time[i]]
    list(entry = c(0, c), time = c(c, d$time[i]),
         status = c(rep(0, length(c)), d$status[i]), row = rep(i, length(c) + 1))
  })
  row <- unlist(lapply(rows, `[[`, "row"))
  list(time = unlist(lapply(rows, `[[`, "time")),
       entry = unlist(lapply(rows, `[[`, "entry")),
       status = unlist(lapply(rows, `[[`, "status")),
       cluster = d$cluster[row], covariates = d$covariates[row, , drop = FALSE],
       frailty = d$frailty, beta = d$beta)
}

test_that("rows split into (start, stop] pieces give every state the same log-likelihood and the same chain", {
  d <- entry_data()
  s <- split_rows(d, c(0.3, 0.8, 1.7))
  expect_gt(length(s$time), length(d$time) + 20)
  for (hn in names(entry_hazards)) {
    fr <- entry_frailties[[match(hn, names(entry_hazards)) %% 3 + 1]]
    # The sums over events and the spline's per-coefficient totals too.
    rg <- if (hn %in% c("spline", "mixture")) list(fast.sums = 1) else list()
    L1 <- make_lists(d, hazard = entry_hazards[[hn]], frailty = fr, regression = rg,
                     iterations = 150)
    L2 <- make_lists(s, hazard = entry_hazards[[hn]], frailty = fr, regression = rg,
                     iterations = 150)
    set.seed(5)
    run_sampler(L1)
    set.seed(5)
    run_sampler(L2)
    h1 <- L1$history
    h2 <- L2$history
    # The targets agree to rounding, so every accept decision is the same:
    # one chain, whose log-likelihood agrees at every recorded state.
    expect_equal(h2$loglik, h1$loglik, tolerance = 1e-9, label = hn)
    expect_equal(h2$coefficients, h1$coefficients, tolerance = 1e-9, label = hn)
    expect_equal(h2$frailty, h1$frailty, tolerance = 1e-9, label = hn)
    expect_equal(h2$accept, h1$accept, tolerance = 1e-9, label = hn)
    for (key in c("hazard.spline.knots", "hazard.spline.par", "hazard.param.par")) {
      if (!is.null(h1[[key]])) expect_equal(h2[[key]], h1[[key]], tolerance = 1e-9, label = hn)
    }
    # The chain moved, and the knot step changed the knots.
    expect_gt(length(unique(h1$loglik)), 50)
    if (hn == "spline_adaptive") {
      expect_gt(length(unique(rowSums(!is.na(h1$hazard.spline.knots)))), 1)
    }
  }
})

test_that("entry times of 0 give the chain without entry times, bit for bit", {
  d <- entry_data(72)
  for (hn in c("spline_adaptive", "mixture", "weibull")) {
    L1 <- make_lists(d, hazard = entry_hazards[[hn]], iterations = 20)
    d0 <- d
    d0$entry <- rep(0, length(d$time))
    L2 <- make_lists(d0, hazard = entry_hazards[[hn]], iterations = 20)
    expect_identical(L2$hazard$spline.basiscum, L1$hazard$spline.basiscum)
    set.seed(6)
    run_sampler(L1)
    set.seed(6)
    run_sampler(L2)
    L2$hazard$entry <- NULL
    expect_identical(L2, L1, label = hn)
  }
})

# Expectations that the hazard list's cumulative values are each row's
# contribution from entry to x for the current knots and parameters.
expect_contributions <- function(H, label) {
  x <- H$x
  a <- H$entry
  syc <- pyc <- 0
  if (H$hasspline == 1) {
    ord <- H$spline.ord
    K <- H$spline.nknots
    nj <- ord + K
    t <- H$spline.knots[seq_len(2 * ord + K)]
    Bc <- spline_arrays(x, t, ord, K, TRUE)$basiscum -
      spline_arrays(a, t, ord, K, TRUE)$basiscum
    expect_equal(H$spline.basiscum[, seq_len(nj)], Bc, tolerance = 1e-12, label = label)
    syc <- drop(Bc %*% exp(H$spline.par[seq_len(nj)]))
    expect_equal(H$spline.ycum, syc, tolerance = 1e-12, label = label)
    # An independent oracle at a few rows: the integral of the spline.
    f <- spline_curve_fn(H, TRUE)
    for (i in c(1, 17, length(x))) {
      br <- c(a[i], t[t > a[i] & t < x[i]], x[i])
      expect_equal(H$spline.ycum[i], integrate_pieces(f, br), tolerance = 1e-8, label = label)
    }
  }
  if (H$haspar == 1) {
    lambda <- exp(H$param.par[1])
    alpha <- if (H$param.dist == "weibull") exp(H$param.par[2]) else 1
    pyc <- lambda * (x^alpha - a^alpha)
    expect_equal(H$param.ycum, pyc, tolerance = 1e-12, label = label)
  }
  w <- if (H$hasspline + H$haspar == 2) H$weight else H$hasspline
  expect_equal(H$ycum, w * syc + (1 - w) * pyc, tolerance = 1e-12, label = label)
}

test_that("the stored cumulative values stay each row's contribution after every sweep, knot moves and joint moves included", {
  s <- split_rows(entry_data(73), c(0.6, 1.4))
  # Delayed entry: no row enters where another exits.
  delayed <- entry_data(75)
  delayed$entry <- delayed$time * seq(0.1, 0.7, length.out = length(delayed$time))
  block <- list(moves = c("shift", "spread", "block"), moves.accept = c(0, 0, 0),
                shift.covariates = 1, shift.sd = 0.3, shift.any = 1,
                spread.sd = 0.2, block.tun = 0.3, block.reps = 2,
                block.cholcandcov = as.vector(diag(0.1, 5)), fast.sums = 1)
  cases <- list(
    list(hazard = entry_hazards$spline_adaptive, frailty = list(param = "gamma"),
         regression = list(fast.sums = 1)),
    list(hazard = modifyList(entry_hazards$mixture, list(adaptive = TRUE,
                             candidates = (1:9) * 0.3, knots = c(2, 4) * 0.3,
                             Kmax = 5, spline.bdmconst = 0.5)),
         frailty = list(adaptive = TRUE, ncandidates = 6)),
    list(hazard = entry_hazards$weibull, frailty = list(spline = FALSE, param = "gamma"),
         regression = block),
    # Free frailties with the level move, and the block by the spline's level.
    list(hazard = entry_hazards$spline, frailty = list(spline = FALSE, param = "gamma",
                                                       free.sum = 1),
         regression = list(moves = c("block", "level"), moves.accept = double(4),
                           block.tun = 0.3, block.cholcandcov = as.vector(diag(0.1, 4)),
                           level.sd = 0.2, fast.sums = 1)))
  cases <- c(cases, list(list(data = delayed, hazard = cases[[2]]$hazard,
                               frailty = list(param = "gamma"))))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    L <- make_lists(if (is.null(cs$data)) s else cs$data, hazard = cs$hazard,
                    frailty = cs$frailty,
                    regression = if (is.null(cs$regression)) list() else cs$regression,
                    iterations = 40)
    set.seed(8)
    for (it in seq_len(40)) {
      run_sampler(L, it - 1, it)
      expect_contributions(L$hazard, paste("case", k, "sweep", it))
    }
    acc <- colMeans(L$history$accept)
    expect_gt(max(acc), 0)
    if (L$hazard$spline.adaptive == 1) {
      expect_gt(length(unique(rowSums(!is.na(L$history$hazard.spline.knots)))), 1)
    }
  }
})

test_that("the sampler refuses entry times it cannot use, naming the element", {
  d <- entry_data(74)
  d$entry <- d$time / 2
  base <- make_lists(d, hazard = entry_hazards$mixture, iterations = 2)
  n <- length(d$time)
  cases <- list(
    list(entry = replace(d$entry, 3, NA), msg = "'entry' must hold values that are finite.*position 3"),
    list(entry = replace(d$entry, 4, Inf), msg = "'entry' must hold values that are finite.*position 4"),
    list(entry = replace(d$entry, 5, -0.1), msg = "'entry' must hold entry times of at least 0, the lower end of the hazard's range.*position 5"),
    list(entry = replace(d$entry, 6, d$time[6]), msg = "'entry' must hold entry times strictly below the exit times 'x'.*position 6"),
    list(entry = d$entry[-1], msg = sprintf("'entry' must be a double vector of at least %d values", n)),
    list(entry = as.integer(d$entry), msg = "'entry' must be a double vector"))
  for (cs in cases) {
    L <- copy_lists(base)
    L$hazard$entry <- cs$entry
    before <- copy_lists(L)
    expect_error(run_sampler(L), paste0("hazard list: element ", cs$msg), label = cs$msg)
    expect_identical(L, before)
  }
  # The lower end of a spline's range that starts above 0.
  L <- make_lists(d, hazard = list(range = c(0.01, 3), knots = c(0.5, 1.2)), iterations = 2)
  L$hazard$entry[2] <- 0.005
  expect_error(run_sampler(L), "at least 0.01, the lower end of the hazard's range \\('spline.knots'\\).*position 2")
  # An entry vector that the sampler writes into elsewhere.
  L <- copy_lists(base)
  L$hazard$entry <- L$hazard$ycum
  expect_error(run_sampler(L), "'ycum' and the hazard list's element 'entry' are the same R vector")
})
