# Second-derivative penalty matrices and the smoothness penalty with its
# gradient.

knot_vector <- function(lo, hi, interior, ord) {
  c(rep(lo, ord), interior, rep(hi, ord))
}

penalty_matrix <- function(t, ord, fill = 0) {
  K <- length(t) - 2L * ord
  nj <- ord + K
  P <- .C(orvane:::C_cMakePenalty2diff, P = rep(fill, nj * nj),
          as.double(t), as.integer(ord), as.integer(K))$P
  matrix(P, nj, nj)
}

# integral of B_i'' B_j'' by integrate() between consecutive breakpoints,
# where the product is a polynomial; abs.tol is set from the size of the
# entries.
penalty_by_integrate <- function(t, ord, abs.tol) {
  nj <- length(t) - ord
  br <- unique(t)
  P <- matrix(0, nj, nj)
  for (i in seq_len(nj)) {
    for (j in seq_len(nj)) {
      f <- function(u) {
        D <- splines::splineDesign(t, u, ord, derivs = 2, outer.ok = TRUE)
        D[, i] * D[, j]
      }
      P[i, j] <- sum(vapply(seq_len(length(br) - 1L), function(s)
        integrate(f, br[s], br[s + 1L], rel.tol = 1e-10,
                  abs.tol = abs.tol)$value, 0))
    }
  }
  P
}

penalty_cases <- list(
  list(ord = 3, t = knot_vector(0, 1, c(0.3, 0.5, 0.8), 3)),
  list(ord = 4, t = knot_vector(0, 1, c(0.3, 0.5, 0.8), 4)),
  list(ord = 5, t = knot_vector(0, 1, c(0.3, 0.5, 0.8), 5)),
  list(ord = 4, t = knot_vector(0, 2, c(0.4, 1, 1, 1.7), 4)),
  list(ord = 4, t = knot_vector(100, 200, c(120, 150, 170), 4)),
  list(ord = 4, t = knot_vector(0, 1, numeric(0), 4)),
  list(ord = 5, t = knot_vector(-1, 3, c(0, 0, 1, 2.5), 5))
)

test_that("the second-derivative penalty matrix is exact, symmetric and banded", {
  for (case in penalty_cases) {
    t <- case$t
    ord <- case$ord
    info <- paste("ord", ord, "knots", paste(t, collapse = " "))
    P <- penalty_matrix(t, ord, fill = -7)
    scale <- max(abs(P))
    ref <- penalty_by_integrate(t, ord, abs.tol = 1e-14 * scale)
    expect_lt(max(abs(P - ref)) / scale, 1e-9, label = info)
    expect_identical(P, t(P), info = info)
    band <- abs(row(P) - col(P)) >= ord
    expect_true(all(P[band] == 0), info = info)
    expect_true(all(diag(P) > 0), info = info)
    # The second derivative of sum_j B_j = 1 is zero.
    expect_lt(max(abs(rowSums(P))) / scale, 1e-12, label = info)
  }
})

test_that("orders 1 and 2 give a zero penalty matrix", {
  for (ord in 1:2) {
    t <- knot_vector(0, 1, c(0.2, 0.5, 0.5, 0.9), ord)
    P <- penalty_matrix(t, ord, fill = -7)
    expect_identical(P, matrix(0, ord + 4, ord + 4))
  }
})

smooth_penalty <- function(v, P, type, priorvar, out = 0) {
  .C(orvane:::C_InitSmoothnessPenalty, out = as.double(out), as.double(v),
     as.double(P), as.integer(type), as.double(priorvar),
     length(v))$out
}

smooth_gradient <- function(v, P, type, priorvar, gr = rep(0, length(v))) {
  .C(orvane:::C_addInitSmoothnessPenaltyGr, gr = as.double(gr),
     as.double(v), as.double(P), as.integer(type), as.double(priorvar),
     length(v))$gr
}

# v is theta for types 0 and 1 and exp(theta) for types 2 and 3.
penalty_vector <- function(theta, type) if (type >= 2) exp(theta) else theta

t4 <- knot_vector(0, 1, c(0.3, 0.5, 0.8), 4)
P4 <- penalty_matrix(t4, 4)
theta4 <- c(0.4, -0.3, 1.1, 0.2, -0.8, 0.5, 0.9)

test_that("penalty values follow their definitions", {
  expect_identical(smooth_penalty(c(1, 2, 2), diag(3), 0, 1), 4.5)
  expect_identical(smooth_gradient(c(1, 2, 2), diag(3), 0, 1), c(-1, -2, -2))
  s2 <- 0.7
  E <- exp(theta4)
  q <- c(sum(theta4^2), drop(theta4 %*% P4 %*% theta4),
         drop(E %*% P4 %*% E), log1p(drop(E %*% P4 %*% E)))
  for (type in 0:3) {
    expect_equal(smooth_penalty(penalty_vector(theta4, type), P4, type, s2),
                 q[type + 1] / (2 * s2), tolerance = 1e-13,
                 info = paste("type", type))
  }
  # A zero matrix: no penalty and no gradient.
  zero <- matrix(0, 7, 7)
  for (type in 1:3) {
    v <- penalty_vector(theta4, type)
    expect_identical(smooth_penalty(v, zero, type, s2), 0)
    expect_identical(smooth_gradient(v, zero, type, s2), rep(0, 7))
  }
})

test_that("the gradient is the derivative of minus the penalty", {
  s2 <- 0.7
  h <- 1e-6
  for (type in 0:3) {
    f <- function(th) -smooth_penalty(penalty_vector(th, type), P4, type, s2)
    fd <- vapply(seq_along(theta4), function(j) {
      e <- replace(numeric(7), j, h)
      (f(theta4 + e) - f(theta4 - e)) / (2 * h)
    }, 0)
    start <- seq(-1, 1, length.out = 7)
    gr <- smooth_gradient(penalty_vector(theta4, type), P4, type, s2,
                          gr = start)
    expect_equal(gr - start, fd, tolerance = 1e-7,
                 info = paste("type", type))
  }
})

test_that("only the upper triangle of the penalty matrix is read", {
  set.seed(5)
  noisy <- P4
  noisy[lower.tri(noisy)] <- rnorm(sum(lower.tri(noisy)), sd = 100)
  for (type in 0:3) {
    v <- penalty_vector(theta4, type)
    expect_identical(smooth_penalty(v, noisy, type, 0.7),
                     smooth_penalty(v, P4, type, 0.7))
    expect_identical(smooth_gradient(v, noisy, type, 0.7),
                     smooth_gradient(v, P4, type, 0.7))
  }
})

test_that("an unknown penalty type leaves its outputs untouched", {
  start <- seq(-1, 1, length.out = 7)
  for (type in c(-1, 4, 5)) {
    expect_identical(smooth_penalty(theta4, P4, type, 0.7, out = 3.25), 3.25)
    expect_identical(smooth_gradient(theta4, P4, type, 0.7, gr = start),
                     start)
  }
})
