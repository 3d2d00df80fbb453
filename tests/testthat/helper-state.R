# check_state(L, sum0, label): expectations that the lists' stored state
# agrees with a recomputation from their parameters (splineDesign,
# integrate and the densities as oracles): the linear predictor, every curve
# component and mixture, the frailties' sum (sum0; not with "free.sum") and
# range, the frailty
# spline density's mean and fixed coefficient, the basis rows at the
# frailties and the acceptance values with their denominators.

# Mean of normalised basis function j of order ord: the average of its
# ord + 1 knots.
basis_means <- function(t, ord, nj) {
  vapply(seq_len(nj), function(j) mean(t[j:(j + ord)]), 0)
}

# a is k / denom for a whole k and one of the denominators given.
is_fraction <- function(a, denom) {
  a >= 0 && a <= 1 && any(abs(a * denom - round(a * denom)) < 1e-9)
}

check_state <- function(L, sum0, label) {
  H <- L$hazard
  F <- L$frailty
  R <- L$regression
  tol <- 1e-10
  t <- R$time
  # Regression: the linear predictor of the coefficients.
  expect_equal(R$lp, drop(R$covariates %*% R$coefficients), tolerance = tol, label = label)
  # Hazard components and their mixture at the observation times.
  sy <- syc <- py <- pyc <- 0
  if (H$hasspline == 1) {
    f <- spline_curve_fn(H, TRUE)
    sy <- f(t)
    expect_equal(H$spline.y, sy, tolerance = tol, label = label)
    breaks <- H$spline.knots[seq_len(2 * H$spline.ord + H$spline.nknots)]
    some <- order(t)[c(1, 7, 23, 41, length(t))]
    cum <- vapply(some, function(i) integrate_pieces(f, c(breaks[breaks < t[i]], t[i])), 0)
    expect_equal(H$spline.ycum[some], cum, tolerance = 1e-8, label = label)
    syc <- H$spline.ycum
  }
  if (H$haspar == 1) {
    lambda <- exp(H$param.par[1])
    alpha <- if (H$param.dist == "weibull") exp(H$param.par[2]) else 1
    py <- lambda * alpha * t^(alpha - 1)
    pyc <- lambda * t^alpha
    expect_equal(H$param.y, py, tolerance = tol, label = label)
    expect_equal(H$param.ycum, pyc, tolerance = tol, label = label)
  }
  w <- if (H$hasspline + H$haspar == 2) H$weight else H$hasspline
  expect_equal(H$y, w * sy + (1 - w) * py, tolerance = tol, label = label)
  expect_equal(H$ycum, w * syc + (1 - w) * pyc, tolerance = tol, label = label)
  # Frailties: the sum of the starting values (unless they are held on no
  # sum, "free.sum"), and the density at them.
  x <- F$x
  free <- isTRUE(F$free.sum == 1)
  if (!free) expect_equal(sum(x), sum0, tolerance = 1e-13, label = label)
  fy <- fpy <- 0
  if (F$hasspline == 1) {
    ord <- F$spline.ord
    nj <- ord + F$spline.nknots
    tk <- F$spline.knots[seq_len(2 * ord + F$spline.nknots)]
    fy <- spline_curve_fn(F, FALSE)(x)
    expect_equal(F$spline.y, fy, tolerance = tol, label = label)
    e <- exp(F$spline.par[seq_len(nj)])
    # On the log scale the knots are in log u and the means those of e^V.
    logscale <- isTRUE(F$spline.logscale == 1)
    means <- if (logscale) 1 - log_frailty_basis(tk, ord, NULL)$b else basis_means(tk, ord, nj)
    expect_lt(abs(sum(e * (1 - means)) / sum(e)), 1e-10)
    expect_identical(F$spline.par[F$spline.fixedind], 0)
    # A mixture's frailties may leave the spline's range when every target
    # is the mixture.
    ends <- if (logscale) exp(tk[c(1, length(tk))]) else tk[c(1, length(tk))]
    if (!(free && isTRUE(F$mixed.target == 1) && F$haspar == 1))
      expect_true(all(x >= ends[1] & x <= ends[2]))
    # Rows of the stored basis follow the moved frailties.
    B <- splines::splineDesign(tk, if (logscale) log(x) else x, ord, outer.ok = TRUE)
    B <- sweep(B, 2, diff(tk, lag = ord) / ord, "/")
    if (logscale) B <- B / x
    expect_equal(F$spline.basis[, seq_len(nj)], B, tolerance = tol, label = label)
  }
  if (F$haspar == 1) {
    s2 <- exp(F$param.par[1])
    fpy <- if (F$param.dist == "gamma") dgamma(x, shape = 1 / s2, scale = s2) else
      dlnorm(x, -s2 / 2, sqrt(s2))
    expect_equal(F$param.y, fpy, tolerance = tol, label = label)
  }
  w <- if (F$hasspline + F$haspar == 2) F$weight else F$hasspline
  expect_equal(F$y, w * fy + (1 - w) * fpy, tolerance = tol, label = label)
  # Acceptance values with their denominators.
  expect_true(R$accept %in% c(0, 1))
  expect_true(is_fraction(F$accept, length(x)), label = label)
  for (C in list(H, F)) {
    if (C$hasspline == 1) {
      # The knot step, after the spline move, may add or remove one knot.
      nj <- C$spline.ord + C$spline.nknots + if (C$spline.adaptive == 1) -1:1 else 0
      expect_true(is_fraction(C$spline.accept, nj), label = label)
    }
    if (C$haspar == 1) expect_true(C$param.accept %in% c(0, 1), label = label)
    # A frailty mixture's "weight.reps" proposals a sweep: a fraction of them.
    reps <- if (is.null(C$weight.reps)) 1 else C$weight.reps
    if (C$hasspline + C$haspar == 2) expect_true(is_fraction(C$weight.accept, reps), label = label)
  }
}
