# B-spline evaluation, design matrices, integrals and moments, checked
# against base R's splines::splineDesign and integrate().

knot_vector <- function(lo, hi, interior, ord) {
  c(rep(lo, ord), interior, rep(hi, ord))
}

design <- function(x, t, ord) {
  K <- length(t) - 2L * ord
  nj <- ord + K
  out <- .C(orvane:::C_csplinedesign, out = double(length(x) * nj),
            as.double(x), length(x), as.double(t), as.integer(ord),
            as.integer(K))$out
  matrix(out, length(x), nj)
}

basis_int <- function(t, ord) {
  K <- length(t) - 2L * ord
  .C(orvane:::C_cevalBinte, out = double(ord + K), as.double(t),
     as.integer(ord), as.integer(K))$out
}

cumulative <- function(routine, x, t, ord) {
  K <- length(t) - 2L * ord
  nj <- ord + K
  out <- .C(routine, out = double(length(x) * nj), as.double(x), length(x),
            as.double(t), as.integer(ord), as.integer(K),
            basis_int(t, ord))$out
  matrix(out, length(x), nj)
}

one_minus_moment <- function(t, ord, n) {
  K <- length(t) - 2L * ord
  .C(orvane:::C_cevalEinte, out = double(ord + K), as.double(t),
     as.integer(ord), as.integer(K), as.integer(n))$out
}

# Integral of f over [a, b], split at the breakpoints in between so that
# every piece is a polynomial (or the integrand's jumps fall on the ends).
piecewise_integral <- function(f, a, b, breaks) {
  cuts <- sort(unique(c(a, b, breaks[breaks > a & breaks < b])))
  if (length(cuts) < 2L) return(0)
  sum(vapply(seq_len(length(cuts) - 1L), function(s)
    integrate(f, cuts[s], cuts[s + 1L], rel.tol = 1e-12,
              abs.tol = 1e-14)$value, numeric(1)))
}

# Random knot vectors of orders 1 to 5 on random ranges; interior knots are
# drawn from a coarse grid with replacement, so that repeated interior
# knots (multiplicity at most ord) are common.
random_knots <- function(ord) {
  lo <- round(runif(1, -1, 1), 1)
  hi <- lo + round(runif(1, 0.5, 3), 1)
  grid <- seq(lo, hi, by = 0.1)
  grid <- grid[grid > lo & grid < hi]
  K <- sample(0:6, 1)
  interior <- sort(sample(grid, K, replace = TRUE))
  while (any(table(interior) > ord)) {
    interior <- sort(sample(grid, K, replace = TRUE))
  }
  knot_vector(lo, hi, interior, ord)
}

# The ends, every knot, points outside the range and random points inside.
test_points <- function(t) {
  lo <- min(t)
  hi <- max(t)
  c(lo, hi, unique(t), lo - c(0.5, 1e-9), hi + c(1e-9, 0.5),
    runif(20, lo, hi))
}

test_that("the design matrix equals splines::splineDesign", {
  set.seed(1)
  for (rep in 1:300) {
    ord <- 1 + (rep %% 5)
    t <- random_knots(ord)
    x <- test_points(t)
    ours <- design(x, t, ord)
    ref <- splines::splineDesign(t, x, ord, outer.ok = TRUE)
    expect_equal(ours, ref, tolerance = 1e-12,
                 info = paste("ord", ord, "knots", paste(t, collapse = " ")))
  }
})

test_that("the basis sums to 1 on the closed range and is 0 outside it", {
  set.seed(2)
  for (ord in 1:5) {
    t <- knot_vector(0, 2, c(0.5, 0.5, 1.2), ord)
    inside <- c(0, 0.5, 1.2, 2, runif(30, 0, 2))
    expect_equal(rowSums(design(inside, t, ord)), rep(1, length(inside)),
                 tolerance = 1e-14)
    expect_true(all(design(inside, t, ord) >= 0))
    expect_true(all(design(c(-1e-12, 2 + 1e-12, -3, 5), t, ord) == 0))
  }
})

test_that("ord 1 gives interval indicators, the last one closed", {
  t <- c(0, 0.2, 0.7, 1)
  x <- c(0, 0.1, 0.2, 0.7, 0.99, 1)
  expect_identical(design(x, t, 1),
                   rbind(c(1, 0, 0), c(1, 0, 0), c(0, 1, 0), c(0, 0, 1),
                         c(0, 0, 1), c(0, 0, 1)))
})

test_that("full integrals with equally spaced breakpoints", {
  h <- 0.25
  t <- knot_vector(0, 1.5, seq(h, 1.5 - h, by = h), 4)
  nj <- length(t) - 4
  expect_equal(basis_int(t, 4),
               c(h / 4, h / 2, 3 * h / 4, rep(h, nj - 6), 3 * h / 4, h / 2,
                 h / 4), tolerance = 1e-15)
})

cumulative_cases <- list(
  list(ord = 1, t = knot_vector(0, 1, c(0.3, 0.3, 0.6), 1)),
  list(ord = 2, t = knot_vector(-1, 1, c(-0.2, 0.4), 2)),
  list(ord = 3, t = knot_vector(0, 2, c(0.5, 0.5, 1.5), 3)),
  list(ord = 4, t = knot_vector(0, 1, c(0.3, 0.5, 0.8), 4)),
  list(ord = 4, t = knot_vector(0, 1, numeric(0), 4)),
  list(ord = 5, t = knot_vector(1, 4, c(2, 2, 2, 3.5), 5))
)

test_that("cumulative integrals agree with integrate() of the basis", {
  set.seed(3)
  for (case in cumulative_cases) {
    t <- case$t
    ord <- case$ord
    lo <- min(t)
    hi <- max(t)
    x <- c(lo, hi, unique(t), lo - 0.3, hi + 0.3, runif(4, lo, hi))
    C <- cumulative(orvane:::C_cevalCinte, x, t, ord)
    I <- basis_int(t, ord)
    ref <- matrix(0, length(x), ncol(C))
    for (j in seq_len(ncol(C))) {
      Bj <- function(u) splines::splineDesign(t, u, ord, outer.ok = TRUE)[, j]
      for (i in seq_along(x)) {
        ref[i, j] <- piecewise_integral(Bj, lo, min(x[i], hi), t)
      }
    }
    info <- paste("ord", ord, "knots", paste(t, collapse = " "))
    expect_equal(C, ref, tolerance = 1e-10, info = info)
    expect_identical(C[1, ], rep(0, ncol(C)), info = info)
    expect_identical(C[2, ], I, info = info)
    expect_true(all(sweep(C, 2, I, "<=")), info = info)
  }
})

test_that("the R-callable cumulative variants and the curves' support-only matrices are identical", {
  set.seed(4)
  for (rep in 1:100) {
    ord <- 1 + (rep %% 5)
    t <- random_knots(ord)
    x <- test_points(t)
    expect_identical(cumulative(orvane:::C_cevalCinte, x, t, ord),
                     cumulative(orvane:::C_cevalCinteOld, x, t, ord))
    expect_identical(cumulative(orvane:::C_cCurveCinte, x, t, ord),
                     cumulative(orvane:::C_cevalCinteOld, x, t, ord))
    # The design matrix to the bit, up to the sign of its zeros.
    K <- length(t) - 2L * ord
    expect_identical(orvane:::spline_design(x, as.double(t), ord, K, support = TRUE),
                     design(x, t, ord) + 0)
    # The matrices the fit builds, padded to their room: the .C routines'
    # values, zeros to the right.
    pad2 <- function(M) cbind(M, matrix(0, nrow(M), 2L))
    room <- ord + K + 2L
    int <- basis_int(t, ord)
    expect_identical(orvane:::spline_design(x, t, ord, K, room = room), pad2(design(x, t, ord)))
    expect_identical(orvane:::spline_cinte(x, t, ord, K, int, room = room),
                     pad2(cumulative(orvane:::C_cevalCinte, x, t, ord)))
    expect_identical(orvane:::spline_cinte(x, t, ord, K, int, support = TRUE, room = room),
                     pad2(cumulative(orvane:::C_cCurveCinte, x, t, ord)))
  }
  expect_error(orvane:::spline_design(x, t, ord, K, room = ord + K - 1),
               "'room' at least ord \\+ K")
  expect_error(orvane:::spline_cinte(x, t, ord, K, double(0)),
               "'basisint' must be a double vector of at least")
})

test_that("moments of the normalised basis functions", {
  t4 <- knot_vector(0, 1, c(0.3, 0.5, 0.8), 4)
  # Mean of each normalised function is the average of its ord + 1 knots.
  expect_equal(1 - one_minus_moment(t4, 4, 1),
               c(0.06, 0.16, 0.32, 0.52, 0.72, 0.86, 0.96),
               tolerance = 1e-14)

  # n = 0: every normalised function has total mass 1.
  for (ord in 1:5) {
    t <- knot_vector(-1, 2, c(0, 0, 1.5), ord)
    expect_equal(one_minus_moment(t, ord, 0), rep(0, ord + 3),
                 tolerance = 1e-13)
  }

  # ord 1, n = 1: the midpoint of each interval.
  t1 <- c(0, 0.2, 0.7, 1.5)
  expect_equal(1 - one_minus_moment(t1, 1, 1), c(0.1, 0.45, 1.1),
               tolerance = 1e-15)

  # Second moments against integrate() of x^2 B_j / I_j.
  for (case in cumulative_cases) {
    t <- case$t
    ord <- case$ord
    I <- basis_int(t, ord)
    # A function on coinciding knots is a point mass there.
    m2 <- vapply(seq_along(I), function(j) {
      if (I[j] == 0) return(t[j]^2)
      piecewise_integral(function(u) u^2 *
        splines::splineDesign(t, u, ord, outer.ok = TRUE)[, j] / I[j],
        min(t), max(t), t)
    }, 0)
    expect_equal(1 - one_minus_moment(t, ord, 2), m2, tolerance = 1e-10,
                 info = paste("ord", ord))
  }
})

test_that("a basis function on coinciding knots is a point mass", {
  # ord 2 with 0.5 three times: function 2 lives on 0.5, 0.5, 0.5.
  t <- knot_vector(0, 1, c(0.5, 0.5, 0.5), 2)
  expect_identical(basis_int(t, 2)[3], 0)
  for (n in 0:3) {
    expect_equal(1 - one_minus_moment(t, 2, n)[3], 0.5^n)
  }
})

test_that("the .C routines stop with an error on an order, a count or knots they cannot use", {
  # An order below 1 or a NaN knot would recurse until the stack overflows;
  # the routines check what they can without the vectors' lengths.  NAOK
  # lets the special values past .C's own check, as a caller may.
  t <- knot_vector(0, 1, c(0.3, 0.5, 0.8), 4)
  design_call <- function(t, ord, K, nx = 2L) {
    .C(orvane:::C_csplinedesign, double(100), c(0.2, 0.6), as.integer(nx),
       as.double(t), as.integer(ord), as.integer(K), NAOK = TRUE)
  }
  cinte_call <- function(routine) function(t, ord, K, nx = 2L) {
    .C(routine, double(100), c(0.2, 0.6), as.integer(nx), as.double(t),
       as.integer(ord), as.integer(K), rep(0.25, 10), NAOK = TRUE)
  }
  binte_call <- function(t, ord, K) {
    .C(orvane:::C_cevalBinte, double(20), as.double(t), as.integer(ord),
       as.integer(K), NAOK = TRUE)
  }
  einte_call <- function(t, ord, K, n = 1L) {
    .C(orvane:::C_cevalEinte, double(20), as.double(t), as.integer(ord),
       as.integer(K), as.integer(n), NAOK = TRUE)
  }
  penalty_call <- function(t, ord, K) {
    .C(orvane:::C_cMakePenalty2diff, double(400), as.double(t), as.integer(ord),
       as.integer(K), NAOK = TRUE)
  }
  with_knot <- function(i, v) replace(t, i, v)
  cases <- list(
    list(design_call, list(t, -1, 3), "csplinedesign: 'ord' must be at least 1 (got -1)"),
    list(design_call, list(t, 4, 3, -2), "csplinedesign: 'nx' must be at least 0 (got -2)"),
    list(design_call, list(with_knot(6, NaN), 4, 3),
         "csplinedesign: the 2 * ord + K = 11 knots in 't' must be finite and non-decreasing (got NaN at position 6)"),
    list(binte_call, list(t, 4, -1), "cevalBinte: 'K' must be at least 0 (got -1)"),
    list(binte_call, list(with_knot(11, Inf), 4, 3),
         "cevalBinte: the 2 * ord + K = 11 knots in 't' must be finite and non-decreasing (got Inf at position 11)"),
    list(einte_call, list(with_knot(6, NA), 4, 3),
         "cevalEinte: the 2 * ord + K = 11 knots in 't' must be finite and non-decreasing (got NA at position 6)"),
    list(einte_call, list(with_knot(7, 0.4), 4, 3),
         "cevalEinte: the 2 * ord + K = 11 knots in 't' must be finite and non-decreasing (got 0.4 at position 7 after 0.5)"),
    list(einte_call, list(t, 4, 3, -1), "cevalEinte: 'n' must be at least 0 (got -1)"),
    list(cinte_call(orvane:::C_cevalCinte), list(t, 0, 3), "cevalCinte: 'ord' must be at least 1 (got 0)"),
    list(cinte_call(orvane:::C_cevalCinteOld), list(t, 4, 3, -1),
         "cevalCinteOld: 'nx' must be at least 0 (got -1)"),
    list(penalty_call, list(t, -1, 3), "cMakePenalty2diff: 'ord' must be at least 1 (got -1)"),
    list(penalty_call, list(with_knot(2, -Inf), 4, 3),
         "cMakePenalty2diff: the 2 * ord + K = 11 knots in 't' must be finite and non-decreasing (got -Inf at position 2)")
  )
  for (case in cases) {
    expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
  # What the checks allow still runs: repeated knots, K = 0, nx = 0.
  expect_length(design_call(knot_vector(0, 1, c(0.5, 0.5), 2), 2, 2, 0L)[[1]], 100)
  expect_equal(binte_call(knot_vector(0, 1, numeric(0), 3), 3, 0)[[1]][1:3],
               rep(1 / 3, 3))
})
