# The lists of the test builder against independent oracles (the other tests
# lean on them), then the loaders and the checks made before loading.

spline_curve_fn <- function(curve, hazard) {
  ord <- curve$spline.ord
  K <- curve$spline.nknots
  t <- curve$spline.knots[seq_len(2 * ord + K)]
  e <- exp(curve$spline.par[seq_len(ord + K)])
  int <- diff(t, lag = ord) / ord
  function(x) {
    B <- splines::splineDesign(t, x, ord, outer.ok = TRUE)
    if (hazard) drop(B %*% e) else drop(B %*% (e / int)) / sum(e)
  }
}

# Integral of a piecewise polynomial, interval by interval.
integrate_pieces <- function(f, breaks) {
  breaks <- unique(breaks)
  sum(mapply(function(a, b) integrate(f, a, b, rel.tol = 1e-12)$value,
             head(breaks, -1), tail(breaks, -1)))
}

test_that("builder lists hold curves that agree with splineDesign, integrate and the densities", {
  d <- simulate_frailty_data(12, 3, c(0.4, -0.2), lambda = 0.3, alpha = 1.3,
                             censoring = 0.1, seed = 3)
  L <- make_lists(d, hazard = list(param = "weibull", weight = 0.3),
                  frailty = list(param = "gamma", weight = 0.6))
  H <- L$hazard
  F <- L$frailty
  s <- spline_curve_fn(H, TRUE)
  w <- H$weight
  lambda <- exp(H$param.par[1])
  alpha <- exp(H$param.par[2])
  h <- function(x) w * s(x) + (1 - w) * lambda * alpha * x^(alpha - 1)
  expect_equal(H$y, h(H$x), tolerance = 1e-12)
  for (i in c(1, 7, 20)) {
    expect_equal(H$ycum[i], integrate(h, 0, H$x[i], rel.tol = 1e-10)$value,
                 tolerance = 1e-7)
  }
  f <- spline_curve_fn(F, FALSE)
  breaks <- F$spline.knots[seq_len(2 * F$spline.ord + F$spline.nknots)]
  expect_equal(integrate_pieces(f, breaks), 1, tolerance = 1e-10)
  expect_equal(integrate_pieces(function(u) u * f(u), breaks), 1, tolerance = 1e-10)
  expect_identical(F$spline.par[F$spline.fixedind], 0)
  s2 <- exp(F$param.par)
  expect_equal(F$y, 0.6 * f(F$x) + 0.4 * dgamma(F$x, 1 / s2, scale = s2),
               tolerance = 1e-12)
  expect_equal(L$regression$lp, drop(d$covariates %*% d$beta))
  expect_type(L$regression$Ji, "integer")
  expect_identical(nrow(L$history$frailty), 10L)
})

test_that("builder lists of adaptive curves flag exactly their knots among the candidates", {
  d <- simulate_frailty_data(8, 4, 0.5, seed = 5)
  L <- make_lists(d, hazard = list(adaptive = TRUE, ncandidates = 9, Kmax = 6),
                  frailty = list(adaptive = TRUE, param = "lognormal"))
  for (C in L[c("hazard", "frailty")]) {
    ord <- C$spline.ord
    K <- C$spline.nknots
    occ <- C$spline.candocc == 1
    expect_equal(sum(occ), K)
    expect_equal(C$spline.candknots[occ], C$spline.knots[ord + seq_len(K)])
    expect_length(C$spline.par, ord + C$spline.maxoccknots)
    expect_length(C$spline.basis, length(C$x) * (ord + C$spline.maxoccknots))
  }
  s2 <- exp(L$frailty$param.par)
  f <- spline_curve_fn(L$frailty, FALSE)
  expect_equal(L$frailty$y, 0.5 * f(L$frailty$x) +
                 0.5 * dlnorm(L$frailty$x, -s2 / 2, sqrt(s2)), tolerance = 1e-12)
})
