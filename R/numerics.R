# Checked R wrappers of the compiled B-spline numerics, smoothness penalties
# and starting-value objectives.
#
# Every wrapper checks the type, the finiteness and the lengths of what it
# hands to the compiled routine, so that no call from R can read or write
# outside an array.  The unchecked calls (spline_* and init_*_raw below) are
# for the list builder, whose arguments are built, not typed.

# Largest spline order accepted: one evaluation visits 2^(ord - 1) intervals
# and a penalty entry recurses 4^ord times.
max_spline_order <- 10L

#' B-spline numerics on a knot vector
#'
#' Knot vectors have the lower end of the range repeated `ord` times, the
#' interior knots in increasing order and the upper end repeated `ord` times
#' (2 ord + K values for K interior knots); they define nj = ord + K basis
#' functions of order `ord` (polynomial degree `ord - 1`).  Basis function j
#' lives on knots j to j + ord.  A point equal to the upper end evaluates as
#' the limit from the left; points outside the range give zero rows.
#'
#' * `bspline_knots()` builds the knot vector from the range and the
#'   interior knots.
#' * `bspline_basis()` returns the nx x nj design matrix.
#' * `bspline_integrals()` returns the integral of every basis function over
#'   the range.
#' * `bspline_cumulative()` returns the nx x nj matrix of the integrals of the
#'   basis functions from the lower end to each point.
#' * `bspline_moments()` returns the raw moments of order `order` of the
#'   basis functions normalised to densities (each divided by its integral).
#' * `bspline_penalty()` returns the nj x nj penalty matrix: `"2deriv"` the
#'   integrated products of second derivatives, exact; `"2diff"` the matrix
#'   D'D of second differences of the coefficients.
#'
#' @param x Points at which to evaluate, finite numbers.
#' @param knots A knot vector as described above.
#' @param ord Spline order, a whole number from 1 to 10.
#' @param lower,upper Ends of the range, `lower < upper`.
#' @param interior Interior knots, inside `(lower, upper)`, non-decreasing.
#' @param order Moment order, a whole number from 0 to 20.
#' @param type Penalty matrix type, `"2deriv"` or `"2diff"`.
#' @return A numeric matrix or vector as described.
#' @examples
#' t <- bspline_knots(0, 1, c(0.3, 0.5, 0.8), ord = 4)
#' B <- bspline_basis(seq(0, 1, by = 0.25), t, ord = 4)
#' rowSums(B)                      # 1 inside the range
#' bspline_integrals(t, ord = 4)
#' bspline_moments(t, ord = 4)     # means: averages of the knots of each function
#' P <- bspline_penalty(t, ord = 4)
#' @name bspline
NULL

#' @rdname bspline
#' @export
bspline_knots <- function(lower, upper, interior = numeric(0), ord = 4L) {
  ord <- check_whole(ord, "ord", 1L, max_spline_order)
  check_finite_number(lower, "lower")
  check_finite_number(upper, "upper")
  if (!(lower < upper)) stop("'lower' must be less than 'upper'", call. = FALSE)
  interior <- check_finite_vector(interior, "interior", min_length = 0L)
  if (any(interior <= lower | interior >= upper)) {
    stop("'interior' must lie strictly inside (lower, upper)", call. = FALSE)
  }
  if (is.unsorted(interior)) stop("'interior' must be non-decreasing", call. = FALSE)
  knot_vector(lower, upper, interior, ord)
}

#' @rdname bspline
#' @export
bspline_basis <- function(x, knots, ord = 4L) {
  ord <- check_whole(ord, "ord", 1L, max_spline_order)
  K <- check_knots(knots, ord)
  x <- check_finite_vector(x, "x", min_length = 0L)
  check_matrix_size(length(x), ord + K)
  spline_design(x, as.double(knots), ord, K)
}

#' @rdname bspline
#' @export
bspline_integrals <- function(knots, ord = 4L) {
  ord <- check_whole(ord, "ord", 1L, max_spline_order)
  K <- check_knots(knots, ord)
  spline_binte(as.double(knots), ord, K)
}

#' @rdname bspline
#' @export
bspline_cumulative <- function(x, knots, ord = 4L) {
  ord <- check_whole(ord, "ord", 1L, max_spline_order)
  K <- check_knots(knots, ord)
  x <- check_finite_vector(x, "x", min_length = 0L)
  check_matrix_size(length(x), ord + K)
  t <- as.double(knots)
  spline_cinte(x, t, ord, K, spline_binte(t, ord, K))
}

#' @rdname bspline
#' @export
bspline_moments <- function(knots, ord = 4L, order = 1L) {
  ord <- check_whole(ord, "ord", 1L, max_spline_order)
  K <- check_knots(knots, ord)
  order <- check_whole(order, "order", 0L, 20L)
  1 - spline_einte(as.double(knots), ord, K, order)
}

#' @rdname bspline
#' @export
bspline_penalty <- function(knots, ord = 4L, type = c("2deriv", "2diff")) {
  ord <- check_whole(ord, "ord", 1L, max_spline_order)
  K <- check_knots(knots, ord)
  type <- check_choice(type, c("2deriv", "2diff"), "type")
  penalty_matrix(type, as.double(knots), ord, K)
}

#' Smoothness penalty of spline coefficients and its gradient
#'
#' The penalty Q / (2 `priorvar`) of the coefficients `par`, with Q by
#' `type`: `"none"` the sum of squares of `par`; `"2diff"` t(par) P par;
#' `"2deriv"` t(v) P v with v = exp(par); `"log2deriv"` log(1 + t(v) P v).
#' Only the upper triangle of `P` is read.  `smoothness_penalty_gradient()`
#' returns the gradient of minus the penalty with respect to `par`.
#'
#' @param par Spline coefficients (log basis weights), finite numbers.
#' @param P Square penalty matrix with `length(par)` rows.
#' @param type `"none"`, `"2diff"`, `"2deriv"` or `"log2deriv"`.
#' @param priorvar Prior variance, a positive number.
#' @return A number, or a vector as long as `par`.
#' @examples
#' t <- bspline_knots(0, 1, c(0.3, 0.5, 0.8))
#' P <- bspline_penalty(t, type = "2diff")
#' smoothness_penalty(c(0, 0.1, 0.3, 0.2, 0, -0.1, 0), P, "2diff", 1)
#' @export
smoothness_penalty <- function(par, P, type = "2diff", priorvar = 1) {
  a <- check_penalty_args(par, P, type, priorvar)
  penalty_value(a$v, a$P, a$code, a$priorvar)
}

#' @rdname smoothness_penalty
#' @export
smoothness_penalty_gradient <- function(par, P, type = "2diff", priorvar = 1) {
  a <- check_penalty_args(par, P, type, priorvar)
  .C(C_addInitSmoothnessPenaltyGr, gr = double(length(a$v)), a$v, a$P,
     a$code, a$priorvar, length(a$v))$gr
}

penalty_codes <- c(none = 0L, "2diff" = 1L, "2deriv" = 2L, log2deriv = 3L)

check_penalty_args <- function(par, P, type, priorvar) {
  par <- check_finite_vector(par, "par", min_length = 1L)
  nj <- length(par)
  if (!is.numeric(P) || length(P) != nj * nj || any(!is.finite(P))) {
    stop(sprintf("'P' must be a %d x %d numeric matrix of finite values", nj, nj),
         call. = FALSE)
  }
  code <- penalty_code(type, "type")
  check_positive_number(priorvar, "priorvar")
  # The penalties on the curve scale take exp(par).
  if (code >= 2L && any(par > log(.Machine$double.xmax))) {
    stop(sprintf("'par' must be at most 709.78 for type \"%s\", which takes exp(par)", type),
         call. = FALSE)
  }
  list(v = if (code >= 2L) exp(par) else par, P = as.double(P), code = code,
       priorvar = as.double(priorvar))
}

penalty_code <- function(type, name) {
  if (!is.character(type) || length(type) != 1L || !type %in% names(penalty_codes)) {
    stop(sprintf("'%s' must be one of %s", name,
                 paste0('"', names(penalty_codes), '"', collapse = ", ")),
         call. = FALSE)
  }
  penalty_codes[[type]]
}

# ---- argument checks shared by the wrappers --------------------------------

check_whole <- function(x, name, lo, hi = Inf) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x == round(x) &&
    x >= lo && x <= hi
  if (!ok) {
    range <- if (is.finite(hi)) sprintf("from %d to %d", lo, hi) else
      sprintf("of at least %d", lo)
    stop(sprintf("'%s' must be a whole number %s", name, range), call. = FALSE)
  }
  as.integer(x)
}

check_finite_number <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x)) {
    stop(sprintf("'%s' must be a finite number", name), call. = FALSE)
  }
  as.double(x)
}

check_positive_number <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(sprintf("'%s' must be a positive finite number", name), call. = FALSE)
  }
  as.double(x)
}

check_finite_vector <- function(x, name, min_length = 1L) {
  if (!is.numeric(x) || any(!is.finite(x)) || length(x) < min_length) {
    what <- if (min_length > 0L) sprintf(" of at least %d value%s", min_length,
                                        if (min_length == 1L) "" else "s") else ""
    stop(sprintf("'%s' must be a numeric vector%s with finite values", name, what),
         call. = FALSE)
  }
  as.double(x)
}

# The number K of interior knots of a valid knot vector of order ord.
check_knots <- function(knots, ord) {
  knots <- check_finite_vector(knots, "knots", min_length = 0L)
  nt <- length(knots)
  if (nt < 2L * ord) {
    stop(sprintf("'knots' must hold at least 2 * ord = %d values (got %d)",
                 2L * ord, nt), call. = FALSE)
  }
  lo <- knots[1L]
  hi <- knots[nt]
  K <- nt - 2L * ord
  interior <- knots[ord + seq_len(K)]
  if (!(lo < hi) || any(knots[seq_len(ord)] != lo) ||
      any(knots[nt - seq_len(ord) + 1L] != hi) || is.unsorted(interior) ||
      any(interior <= lo | interior >= hi)) {
    stop(sprintf(paste("'knots' must repeat the lower end of the range %d times,",
                       "then hold the interior knots in increasing order strictly",
                       "inside the range, then the upper end %d times"), ord, ord),
         call. = FALSE)
  }
  K
}

check_matrix_size <- function(nx, nj) {
  if (as.double(nx) * nj > .Machine$integer.max) {
    stop("the result would have more than 2^31 - 1 entries", call. = FALSE)
  }
}

# ---- unchecked calls, for built arguments ---------------------------------

knot_vector <- function(lo, hi, interior, ord) {
  as.double(c(rep(lo, ord), interior, rep(hi, ord)))
}

# support: each basis function evaluated on its support only (for the
# curves of a fit), which gives the same values, a zero's sign aside, at a
# fraction of the cost on a wide grid.  room: columns of the result, the
# ord + K of the basis followed by columns of zeros (a padded list array
# made in the sampler's buffer, without a copy to widen it).
spline_design <- function(x, t, ord, K, support = FALSE, room = ord + K) {
  spline_columns(if (support) 1L else 0L, x, room, t, ord, K)
}

spline_binte <- function(t, ord, K) {
  .C(C_cevalBinte, out = double(ord + K), t, as.integer(ord), as.integer(K))$out
}

# One minus the n-th raw moment of each normalised basis function; with
# logscale, one minus E[exp(n V)] for V of the normalised basis function.
spline_einte <- function(t, ord, K, n, logscale = FALSE) {
  .C(if (logscale) C_cevalExpEinte else C_cevalEinte, out = double(ord + K), t,
     as.integer(ord), as.integer(K), as.integer(n))$out
}

spline_cinte <- function(x, t, ord, K, basisint, support = FALSE, room = ord + K) {
  spline_columns(if (support) 3L else 2L, x, room, t, ord, K, basisint)
}

# A length(x) x room matrix whose first ord + K columns a design routine
# fills (kind: the plain basis, the basis on each function's support, the
# cumulative integrals of either), the rest zero; allocated once by the
# compiled side, where .C would add a copy of the data's size.
spline_columns <- function(kind, x, room, t, ord, K, basisint = double(0)) {
  .Call(C_OrvaneSplineColumns, kind, as.double(x), as.integer(room), as.double(t),
        as.integer(ord), as.integer(K), as.double(basisint))
}

# Penalty matrix of a curve, the same that the knot step rebuilds after a
# knot change: D'D for "2diff", the integrated second-derivative products for
# "2deriv" and "log2deriv", zero otherwise.
penalty_matrix <- function(penalty, t, ord, K) {
  nj <- ord + K
  if (identical(penalty, "2diff")) {
    if (nj < 3L) return(matrix(0, nj, nj))
    return(crossprod(diff(diag(nj), differences = 2L)))
  }
  if (penalty %in% c("2deriv", "log2deriv")) {
    return(matrix(.C(C_cMakePenalty2diff, P = double(nj * nj), t,
                     as.integer(ord), as.integer(K))$P, nj, nj))
  }
  matrix(0, nj, nj)
}

penalty_value <- function(v, P, code, priorvar) {
  .C(C_InitSmoothnessPenalty, out = double(1), as.double(v), as.double(P),
     as.integer(code), as.double(priorvar), length(v))$out
}

# Penalised hazard log-likelihood of the spline coefficients and its
# gradient; d holds status, lp, frail, parhaz, parcumhaz, weight, basis,
# basiscum, penmat, pentype, priorvar.
init_hazard_objective <- function(par, d) {
  init_hazard_call(C_cInitLikHazSpline, double(1), par, d)
}

init_hazard_gradient <- function(par, d) {
  init_hazard_call(C_cInitGrHazSpline, double(length(par)), par, d)
}

init_hazard_call <- function(routine, out, par, d) {
  .C(routine, out = out, as.double(par), d$status, d$lp, d$frail, d$parhaz,
     d$parcumhaz, d$weight, d$basis, d$basiscum, d$penmat, d$pentype,
     d$priorvar, d$n, length(par))$out
}

# Penalised frailty log-likelihood; d holds pardens, weight, basis,
# basisexp, meanpenalty, penmat, pentype, priorvar.
init_frailty_objective <- function(par, d) {
  .C(C_cInitLikFrailSpline, out = double(1), as.double(par), d$pardens,
     d$weight, d$basis, d$basisexp, d$meanpenalty, d$penmat, d$pentype,
     d$priorvar, d$m, length(par))$out
}
