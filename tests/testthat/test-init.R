# Objectives and gradient for the search of starting spline coefficients,
# checked against the model written out in R and finite differences.

knot_vector <- function(lo, hi, interior, ord) {
  c(rep(lo, ord), interior, rep(hi, ord))
}

spline_arrays <- function(x, t, ord) {
  K <- length(t) - 2L * ord
  nj <- ord + K
  nx <- length(x)
  B <- .C(orvane:::C_csplinedesign, out = double(nx * nj), as.double(x),
          nx, as.double(t), as.integer(ord), as.integer(K))$out
  I <- .C(orvane:::C_cevalBinte, out = double(nj), as.double(t),
          as.integer(ord), as.integer(K))$out
  C <- .C(orvane:::C_cevalCinte, out = double(nx * nj), as.double(x), nx,
          as.double(t), as.integer(ord), as.integer(K), I)$out
  mean1 <- .C(orvane:::C_cevalEinte, out = double(nj), as.double(t),
              as.integer(ord), as.integer(K), 1L)$out
  P <- .C(orvane:::C_cMakePenalty2diff, P = double(nj * nj), as.double(t),
          as.integer(ord), as.integer(K))$P
  list(B = matrix(B, nx), C = matrix(C, nx), I = I, basisexp = mean1,
       P = matrix(P, nj))
}

# Penalty written out: v = exp(theta) for types 2 and 3.
penalty_value <- function(theta, P, type, s2) {
  v <- if (type >= 2) exp(theta) else theta
  q <- switch(type + 1, sum(v^2), drop(v %*% P %*% v), drop(v %*% P %*% v),
              log1p(drop(v %*% P %*% v)))
  q / (2 * s2)
}

# Hazard data: Weibull times, with the Weibull hazard as parametric part.
set.seed(11)
n_obs <- 40
times <- rweibull(n_obs, shape = 1.4, scale = 2)
haz_t <- knot_vector(0, max(times), quantile(times, c(0.25, 0.5, 0.75),
                                               names = FALSE), 4)
haz <- spline_arrays(times, haz_t, 4)
haz$status <- rbinom(n_obs, 1, 0.7)
haz$lp <- rnorm(n_obs, sd = 0.3)
haz$frail <- rgamma(n_obs, 4, 4)
haz$a <- 1.4 / 2 * (times / 2)^0.4
haz$A <- (times / 2)^1.4
haz$theta <- rnorm(ncol(haz$B), -0.5, 0.4)

haz_call <- function(routine, out, theta, w, type, d = haz, s2 = 0.5) {
  .C(routine, out = as.double(out), as.double(theta), as.double(d$status),
     as.double(d$lp), as.double(d$frail), as.double(d$a), as.double(d$A),
     as.double(w), as.double(d$B), as.double(d$C), as.double(d$P),
     as.integer(type), as.double(s2), nrow(d$B), ncol(d$B))$out
}
haz_lik <- function(theta, w, type, ...) {
  haz_call(orvane:::C_cInitLikHazSpline, 0, theta, w, type, ...)
}
haz_grad <- function(theta, w, type, ...) {
  haz_call(orvane:::C_cInitGrHazSpline, numeric(length(theta)), theta, w,
           type, ...)
}

test_that("the hazard objective is the penalised log-likelihood", {
  w <- 0.6
  E <- exp(haz$theta)
  h <- w * drop(haz$B %*% E) + (1 - w) * haz$a
  H <- w * drop(haz$C %*% E) + (1 - w) * haz$A
  loglik <- sum(haz$status * log(h)) - sum(haz$frail * exp(haz$lp) * H)
  for (type in 0:3) {
    expect_equal(haz_lik(haz$theta, w, type),
                 loglik - penalty_value(haz$theta, haz$P, type, 0.5),
                 tolerance = 1e-13, info = paste("type", type))
  }
  # An unsupported code contributes no penalty.
  expect_equal(haz_lik(haz$theta, w, 7), loglik, tolerance = 1e-13)
})

test_that("the hazard gradient is the derivative of the objective", {
  h <- 1e-6
  for (w in c(1, 0.6)) {
    for (type in 0:3) {
      f <- function(th) haz_lik(th, w, type)
      fd <- vapply(seq_along(haz$theta), function(j) {
        e <- replace(numeric(length(haz$theta)), j, h)
        (f(haz$theta + e) - f(haz$theta - e)) / (2 * h)
      }, 0)
      expect_equal(haz_grad(haz$theta, w, type), fd, tolerance = 1e-6,
                   info = paste("w", w, "type", type))
    }
  }
})

test_that("the weight decides which part of the hazard counts", {
  other <- haz
  other$a <- rev(haz$a) * 3
  other$A <- rev(haz$A) * 3
  # w = 1: the parametric hazard is not read into the result.
  expect_identical(haz_lik(haz$theta, 1, 1, d = other),
                   haz_lik(haz$theta, 1, 1))
  expect_identical(haz_grad(haz$theta, 1, 1, d = other),
                   haz_grad(haz$theta, 1, 1))
  # w = 0: theta enters only through the penalty.
  theta2 <- haz$theta + rnorm(length(haz$theta))
  expect_equal(haz_lik(haz$theta, 0, 2) +
                 penalty_value(haz$theta, haz$P, 2, 0.5),
               haz_lik(theta2, 0, 2) + penalty_value(theta2, haz$P, 2, 0.5),
               tolerance = 1e-13)
})

# Frailty density: normalised basis on [0, 4], gamma density with mean 1
# as parametric part.
frail_x <- rgamma(30, 3, 3)
frail_t <- knot_vector(0, 4, c(0.5, 1, 1.5, 2.5), 4)
frail <- spline_arrays(frail_x, frail_t, 4)
frail$M <- sweep(frail$B, 2, frail$I, "/")
frail$g <- dgamma(frail_x, shape = 2, rate = 2)

frail_lik <- function(theta, w, lambda, type, P = frail$P, s2 = 0.5) {
  .C(orvane:::C_cInitLikFrailSpline, out = 0, as.double(theta),
     as.double(frail$g), as.double(w), as.double(frail$M),
     as.double(frail$basisexp), as.double(lambda), as.double(P),
     as.integer(type), as.double(s2), nrow(frail$M), ncol(frail$M))$out
}

test_that("the frailty objective is the penalised log-likelihood", {
  theta <- rnorm(ncol(frail$M), 0, 0.5)
  E <- exp(theta)
  f <- 0.7 * drop(frail$M %*% (E / sum(E))) + 0.3 * frail$g
  meanterm <- sum(frail$basisexp * E)^2
  for (type in 0:3) {
    expect_equal(frail_lik(theta, 0.7, 2.5, type),
                 sum(log(f)) - penalty_value(theta, frail$P, type, 0.5) -
                   2.5 * meanterm, tolerance = 1e-12,
                 info = paste("type", type))
  }
  # Without penalty and mean term only the normalised weights matter.
  zero <- matrix(0, ncol(frail$M), ncol(frail$M))
  expect_equal(frail_lik(theta + 1.3, 0.7, 0, 1, P = zero),
               frail_lik(theta, 0.7, 0, 1, P = zero), tolerance = 1e-13)
})

test_that("the mean term vanishes for a spline density with mean 1", {
  cj <- frail$basisexp
  expect_true(any(cj > 0) && any(cj < 0))
  # Scale the weights on one side of 1 until sum_j c_j E_j = 0.
  E <- exp(rnorm(length(cj), 0, 0.3))
  E[cj < 0] <- E[cj < 0] * sum(cj[cj > 0] * E[cj > 0]) /
    -sum(cj[cj < 0] * E[cj < 0])
  theta <- log(E)
  expect_equal(frail_lik(theta, 0.7, 1e4, 2), frail_lik(theta, 0.7, 0, 2),
               tolerance = 1e-12)
  # Off the constraint the term is lambda (sum_j c_j E_j)^2.
  off <- theta + c(0.5, rep(0, length(theta) - 1))
  expect_equal(frail_lik(off, 0.7, 0, 2) - frail_lik(off, 0.7, 10, 2),
               10 * sum(cj * exp(off))^2, tolerance = 1e-10)
})

test_that("cInitMultAndWeight mixes A x with y", {
  set.seed(12)
  A <- matrix(rnorm(15), 5, 3)
  x <- rnorm(3)
  y <- rnorm(5)
  mix <- function(w) {
    .C(orvane:::C_cInitMultAndWeight, y = y, A, x, as.double(w), 5L, 3L)$y
  }
  expect_equal(mix(1), drop(A %*% x), tolerance = 1e-15)
  expect_identical(mix(0), y)
  expect_equal(mix(0.3), 0.3 * drop(A %*% x) + 0.7 * y, tolerance = 1e-15)
})
