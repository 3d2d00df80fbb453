# The curves of every kept draw: the baseline hazard and its integral on a
# grid of times, the frailty density on a grid of frailties, each from the
# draw's own knots, coefficients, parameters and weight, and their pointwise
# posterior summaries.
#
# Draws are evaluated together: a matrix of grid points x draws per curve.
# Spline components share one design matrix among all draws of one knot
# vector (every draw when the knots are fixed; draws between two knot steps
# that changed something when they are adaptive).

#' Posterior curves of an orvane fit
#'
#' The baseline hazard, cumulative hazard and baseline survival on a grid of
#' times, and the frailty density on a grid of frailties, computed for every
#' kept draw from its own knots, coefficients, parameters and weights, and
#' summarised pointwise: posterior mean, standard deviation, median and an
#' equal-tailed credible band.
#'
#' The baseline is the hazard of an observation with frailty 1 and all
#' covariates 0, in the time unit of the data, so that observation j of
#' cluster c has hazard `u_c * h0(t) * exp(x_j beta)` (the `hazard_rate` of
#' [summary.orvane()] is on this scale).  With `centered = TRUE` the
#' covariates are at their means in the data instead, as
#' `survival::basehaz()` does by default.  The baseline survival is
#' `exp(-H0(t))`.
#'
#' A fit with a `strata()` term has a baseline hazard a stratum: each row of
#' the tables then belongs to the stratum in its `strata` column (the
#' strata one after another, each on the same times), and with `summary =
#' FALSE` the draws are a list of matrices named by the strata.
#'
#' The frailty density of a mixture curve is reported with its two
#' components: the spline density `sum_j w_j B_j(u) / I_j` with weights
#' `w = exp(par) / sum(exp(par))`, the parametric (gamma or lognormal, mean
#' 1) density, and their mixture by the draw's weight, which is the density
#' of the model.  A curve with one component is reported as that component.
#'
#' @param fit An orvane fit.
#' @param times Times at which to evaluate, in the unit of the data, at least
#'   0 and, for a spline hazard, inside its range.  Default: 100 points from
#'   0 (from the shortest time for the hazard itself) to the longest time.
#' @param grid Frailty values, at least 0.  Default: 200 points up to the
#'   upper end of the frailty spline's range, or to the 99.5 % quantile of
#'   the parametric density at the posterior mean variance.
#' @param level Probability of the pointwise credible band.
#' @param centered `FALSE` for the baseline at covariates 0, `TRUE` at the
#'   covariate means.
#' @param summary `TRUE` for the pointwise summaries; `FALSE` for the draws
#'   themselves: a matrix with one row per grid point and one column per kept
#'   draw (chains one after another); for `frailty_density()` a list of such
#'   matrices, one per component.
#' @return A data frame with the grid column (`time` or `frailty`; after a
#'   `strata` column for a stratified fit's baseline curves), for
#'   `frailty_density()` a `component` column (`"spline"`, `"parametric"`,
#'   `"mixture"`), and `estimate` (posterior mean), `std.error` (posterior
#'   sd), `median`, `conf.low`, `conf.high`.
#' @seealso [predict.orvane()] for curves of given covariates, [ranef.orvane()]
#'   for the clusters' frailties, [plot.orvane()].
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' head(baseline_hazard(fit, centered = TRUE))
#' baseline_survival(fit, times = c(0, 30, 100, 300))
#' fd <- frailty_density(fit, grid = seq(0.05, 3, by = 0.05))
#' head(fd)
#' @name posterior_curves
NULL

#' @rdname posterior_curves
#' @export
baseline_hazard <- function(fit, times = NULL, level = 0.95, centered = FALSE,
                            summary = TRUE) {
  baseline_curve(fit, times, level, centered, summary, "hazard")
}

#' @rdname posterior_curves
#' @export
cumulative_hazard <- function(fit, times = NULL, level = 0.95,
                              centered = FALSE, summary = TRUE) {
  baseline_curve(fit, times, level, centered, summary, "cumhaz")
}

#' @rdname posterior_curves
#' @export
baseline_survival <- function(fit, times = NULL, level = 0.95,
                              centered = FALSE, summary = TRUE) {
  baseline_curve(fit, times, level, centered, summary, "survival")
}

baseline_curve <- function(fit, times, level, centered, summary, type) {
  check_fit(fit)
  level <- check_level(level)
  check_flag(centered, "centered")
  check_flag(summary, "summary")
  times <- check_times(fit, times, from_zero = type != "hazard")
  h <- pooled_history(fit)
  shift <- if (centered) 1 else exp(-drop(h$coefficients %*% fit$model$scale$center))
  shift <- rep(shift, each = length(times))
  Ms <- lapply(seq_len(n_strata(fit$model)), function(k) {
    hz <- user_hazard_draws(stratum_history(h, k), stratum_model(fit$model, k), times,
                            values = type == "hazard", cumulative = type != "hazard")
    switch(type, hazard = hz$y * shift, cumhaz = hz$ycum * shift,
           survival = exp(-hz$ycum * shift))
  })
  labels <- fit$model$strata$levels
  if (!summary) return(if (is.null(labels)) Ms[[1L]] else stats::setNames(Ms, labels))
  tab <- do.call(rbind, lapply(seq_along(Ms), function(k) {
    tab <- cbind(data.frame(time = times), summarise_draws_rows(Ms[[k]], level))
    if (is.null(labels)) tab else cbind(data.frame(strata = labels[k]), tab)
  }))
  baseline_table(tab, type, level, centered)
}

#' @rdname posterior_curves
#' @export
frailty_density <- function(fit, grid = NULL, level = 0.95, summary = TRUE) {
  check_fit(fit)
  level <- check_level(level)
  check_flag(summary, "summary")
  h <- pooled_history(fit)
  fr <- fit$model$lists$frailty
  if (is.null(grid)) grid <- default_frailty_grid(fit$model, h)
  grid <- check_finite_vector(grid, "grid")
  if (any(grid < 0)) stop_arg("'grid' must hold frailty values of at least 0")
  parts <- frailty_density_draws(h, fr, grid)
  if (!summary) return(parts)
  frailty_table(do.call(rbind, lapply(names(parts), function(comp) {
    cbind(data.frame(frailty = grid, component = comp),
          summarise_draws_rows(parts[[comp]], level))
  })), level)
}

#' Posterior of the number of knots of adaptive curves
#'
#' For each curve whose knots the sampler chose (`adaptive = TRUE` in
#' [hazard_curve()] or [frailty_curve()]), the posterior probability of each
#' number of interior knots among the kept draws.
#'
#' @param fit An orvane fit.
#' @return A data frame with columns `curve` (`"hazard"`, `"frailty"`; with
#'   several strata each stratum's hazard as `"hazard[label]"`),
#'   `knots` (number of interior knots), `draws` and `probability`; no rows
#'   when no curve has adaptive knots.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney,
#'               hazard = hazard_curve("spline", adaptive = TRUE),
#'               chains = 2, iter = 400, seed = 1)
#' posterior_knots(fit)
#' @export
posterior_knots <- function(fit) {
  check_fit(fit)
  h <- pooled_history(fit)
  out <- lapply(adaptive_curves(fit$model), function(curve) {
    k <- curve_history(h, fit$model, curve)[[paste0(sub("\\[.*", "", curve), ".spline.nknots")]][, 1L]
    tab <- table(factor(k, levels = seq(min(k), max(k))))
    data.frame(curve = curve, knots = as.integer(names(tab)),
               draws = as.integer(tab), probability = as.numeric(tab) / length(k))
  })
  if (!length(out)) {
    return(data.frame(curve = character(0), knots = integer(0),
                      draws = integer(0), probability = numeric(0)))
  }
  do.call(rbind, out)
}

# The curves with adaptive knots: "hazard" (with several strata
# "hazard[label]", one a stratum) and "frailty".
adaptive_curves <- function(model) {
  S <- n_strata(model)
  hazards <- Filter(function(k) isTRUE(stratum_model(model, k)$lists$hazard$spline.adaptive == 1),
                    seq_len(S))
  c(if (S == 1L) rep("hazard", length(hazards)) else
      sprintf("hazard[%s]", model$strata$levels[hazards]),
    if (isTRUE(model$lists$frailty$spline.adaptive == 1)) "frailty")
}

# The history of a curve named as by adaptive_curves().
curve_history <- function(h, model, curve) {
  if (!startsWith(curve, "hazard[")) return(h)
  stratum_history(h, match(substring(curve, 8L, nchar(curve) - 1L), model$strata$levels))
}

# ---- draws ---------------------------------------------------------------------

# The kept draws of every chain, rows bound in chain order; attribute
# "chain" gives the chain of each row.
pooled_history <- function(fit) {
  hs <- lapply(fit$chains, `[[`, "history")
  has <- !vapply(hs, is.null, NA)
  if (!any(has)) stop("the fit holds no draws yet", call. = FALSE)
  h <- bind_histories(hs[has])
  rows <- vapply(hs[has], function(x) nrow(x$coefficients), 0L)
  attr(h, "chain") <- rep(which(has), rows)
  h
}

# Rows of the draws that share a knot vector: one group of all draws when
# the knots are fixed.
knot_groups <- function(knots, adaptive) {
  if (!adaptive || nrow(knots) < 2L) return(list(seq_len(nrow(knots))))
  key <- do.call(paste, c(lapply(seq_len(ncol(knots)), function(j) knots[, j]),
                          sep = " "))
  unname(split(seq_len(nrow(knots)), factor(key, levels = unique(key))))
}

# The knot vector (without the NA room to its right) and basis size of a
# history knot row.
knot_row <- function(row, ord) {
  t <- row[!is.na(row)]
  K <- length(t) - 2L * ord
  list(t = t, K = K, nj = ord + K)
}

# ---- the hazard ------------------------------------------------------------------

# Hazard (y) and cumulative hazard (ycum) of every draw at the internal
# times x, on the internal scale: length(x) x draws matrices (NULL when not
# asked for).  l: the hazard list of the model.
hazard_draws <- function(h, l, x, values = TRUE, cumulative = TRUE) {
  D <- nrow(h$coefficients)
  nx <- length(x)
  sp <- pa <- NULL
  if (l$hasspline == 1) {
    ord <- as.integer(l$spline.ord)
    knots <- h$hazard.spline.knots
    par <- h$hazard.spline.par
    sp <- list(y = if (values) matrix(0, nx, D), ycum = if (cumulative) matrix(0, nx, D))
    for (g in knot_groups(knots, l$spline.adaptive == 1)) {
      k <- knot_row(knots[g[1L], ], ord)
      E <- t(exp(par[g, seq_len(k$nj), drop = FALSE]))
      if (values) sp$y[, g] <- spline_design(x, k$t, ord, k$K, support = TRUE) %*% E
      if (cumulative) {
        Bc <- spline_cinte(x, k$t, ord, k$K, spline_binte(k$t, ord, k$K), support = TRUE)
        sp$ycum[, g] <- Bc %*% E
      }
    }
  }
  if (l$haspar == 1) {
    pa <- hazard_param_draws(h$hazard.param.par, l$param.dist, x, values, cumulative)
  }
  mix_components(sp, pa, if (!is.null(sp) && !is.null(pa)) h$hazard.weight[, 1L])
}

# Exponential and Weibull hazards of every draw (rows of par: log rate and
# log shape).
hazard_param_draws <- function(par, dist, x, values = TRUE, cumulative = TRUE) {
  lambda <- exp(par[, 1L])
  nx <- length(x)
  if (identical(dist, "weibull")) {
    # x^alpha as exp(alpha log x), and x^(alpha - 1) as x^alpha / x where x
    # is positive: two exponentials' worth instead of two powers a point.
    alpha <- exp(par[, 2L])
    P <- exp(outer(log(x), alpha))
    y <- NULL
    if (values) {
      y <- P / x
      zero <- which(x == 0)
      if (length(zero)) y[zero, ] <- outer(x[zero], alpha - 1, `^`)
      y <- y * rep(lambda * alpha, each = nx)
    }
    list(y = y, ycum = if (cumulative) P * rep(lambda, each = nx))
  } else {
    list(y = if (values) matrix(lambda, nx, length(lambda), byrow = TRUE),
         ycum = if (cumulative) outer(x, lambda))
  }
}

# w * spline + (1 - w) * parametric, element by element of the two lists,
# w one weight per draw (column); either list alone when the other is NULL.
mix_components <- function(sp, pa, w) {
  if (is.null(pa)) return(sp)
  if (is.null(sp)) return(pa)
  out <- list()
  for (key in union(names(sp), names(pa))) {
    if (is.null(sp[[key]])) next
    W <- rep(w, each = nrow(sp[[key]]))
    out[[key]] <- W * sp[[key]] + (1 - W) * pa[[key]]
  }
  out
}

# The same on the user's scales at user times: h0(t) = h(t / s) / s and
# H0(t) = H(t / s), at the centre of the covariates (the caller multiplies
# by exp(-center' beta) or exp((x - center)' beta)).
user_hazard_draws <- function(h, model, times, values = TRUE, cumulative = TRUE) {
  s <- model$scale$time
  x <- internal_times(times, model)
  hz <- hazard_draws(h, model$lists$hazard, x, values, cumulative)
  if (values) hz$y <- hz$y / s
  hz
}

# User times on the internal scale; a time that rounding puts just past the
# upper end of a spline's range is put on it.
internal_times <- function(times, model) {
  x <- times / model$scale$time
  l <- model$lists$hazard
  if (l$hasspline == 1) {
    hi <- model$hazard$range[2L]
    x[x > hi & x <= hi * (1 + 1e-10)] <- hi
  }
  x
}

# ---- the frailty density --------------------------------------------------------

# Frailty density of every draw at the frailties u: a list of length(u) x
# draws matrices, "spline" and "parametric" for the components the curve
# has and "mixture" when it has both.  l: the frailty list of the model.
frailty_density_draws <- function(h, l, u) {
  out <- list()
  if (l$hasspline == 1) out$spline <- frailty_spline_draws(h, l, u)
  if (l$haspar == 1) {
    out$parametric <- frailty_param_draws(h$frailty.param.par[, 1L], l$param.dist, u)
  }
  if (length(out) == 2L) {
    out$mixture <- mix_components(list(y = out$spline), list(y = out$parametric),
                                  h$frailty.weight[, 1L])$y
  }
  out
}

# The spline density sum_j w_j B_j(u) / I_j, w = exp(par) / sum(exp(par)).
frailty_spline_draws <- function(h, l, u) {
  ord <- as.integer(l$spline.ord)
  knots <- h$frailty.spline.knots
  par <- h$frailty.spline.par
  f <- matrix(0, length(u), nrow(knots))
  for (g in knot_groups(knots, l$spline.adaptive == 1)) {
    k <- knot_row(knots[g[1L], ], ord)
    f[, g] <- frailty_basis(u, k, ord, isTRUE(l$spline.logscale == 1)) %*%
      spline_weights(par[g, seq_len(k$nj), drop = FALSE])
  }
  f
}

# Normalised basis functions B_j / I_j at u: length(u) x nj; with logscale
# (knots in log u) the densities of u, B_j(log u) / (I_j u), 0 at u <= 0.
frailty_basis <- function(u, k, ord, logscale = FALSE) {
  if (!logscale) {
    B <- spline_design(u, k$t, ord, k$K, support = TRUE)
    return(B / rep(spline_binte(k$t, ord, k$K), each = length(u)))
  }
  pos <- u > 0
  B <- matrix(0, length(u), k$nj)
  B[pos, ] <- spline_design(log(u[pos]), k$t, ord, k$K, support = TRUE) /
    rep(spline_binte(k$t, ord, k$K), each = sum(pos)) / u[pos]
  B
}

# The frailty spline's range in frailties (the model's resolved curve keeps
# it on the spline's abscissa).
frailty_range <- function(model) {
  curve_to_data(model$frailty, model$frailty$range)
}

# Weights of the normalised basis functions, nj x draws.
spline_weights <- function(par) {
  E <- exp(par - apply(par, 1L, max))
  t(E / rowSums(E))
}

# Gamma and lognormal densities with mean 1 and variance parameter exp(par)
# (lognormal: log u ~ N(-s2 / 2, s2)), one column per draw.
frailty_param_draws <- function(par, dist, u) {
  if (identical(dist, "lognormal")) {
    s2 <- rep(exp(par), each = length(u))
    return(matrix(stats::dlnorm(rep(u, length(par)), -s2 / 2, sqrt(s2)),
                  length(u), length(par)))
  }
  # The gamma density with shape and rate k = 1 / s2 by its logarithm,
  # k log k - lgamma(k) + (k - 1) log u - k u: one lgamma a draw instead of
  # a dgamma call a point (the costliest part of the curve); dgamma itself
  # at u = 0, where the logarithm's terms may meet as 0 times infinity.
  k <- exp(-par)
  d <- exp(outer(log(u), k - 1) - outer(u, k) +
             rep(k * log(k) - lgamma(k), each = length(u)))
  zero <- which(u == 0)
  if (length(zero)) {
    d[zero, ] <- stats::dgamma(0, shape = rep(k, each = length(zero)),
                               rate = rep(k, each = length(zero)))
  }
  d
}

default_frailty_grid <- function(model, h) {
  fr <- model$lists$frailty
  upper <- if (fr$hasspline == 1) frailty_range(model)[2L] else {
    s2 <- mean(exp(h$frailty.param.par[, 1L]))
    if (identical(fr$param.dist, "lognormal")) {
      stats::qlnorm(0.995, -s2 / 2, sqrt(s2))
    } else {
      stats::qgamma(0.995, shape = 1 / s2, scale = s2)
    }
  }
  seq(0, upper, length.out = 201L)[-1L]
}

# ---- summaries ------------------------------------------------------------------

# Pointwise summaries of the rows of a points x draws matrix.
summarise_draws_rows <- function(M, level) {
  a <- (1 - level) / 2
  q <- row_quantiles(M, c(0.5, a, 1 - a))
  est <- rowMeans(M)
  D <- ncol(M)
  sdev <- if (D > 1L) sqrt(rowSums((M - est)^2) / (D - 1L)) else rep(NA_real_, nrow(M))
  # Draws at +-Inf (a density at a pole, a hazard at 0 with shape < 1):
  # the spread is infinite, not NaN.
  sdev[rowSums(is.infinite(M)) > 0 & !is.nan(est)] <- Inf
  data.frame(estimate = est, std.error = sdev, median = q[, 1L],
             conf.low = q[, 2L], conf.high = q[, 3L])
}

# Quantiles of each row (type 7, as stats::quantile's default), from a
# partial sort of each row; NA for a row holding NA or NaN.
row_quantiles <- function(M, probs) {
  D <- ncol(M)
  h <- (D - 1) * probs + 1
  lo <- floor(h)
  hi <- pmin(lo + 1, D)
  frac <- h - lo
  need <- sort(unique(c(lo, hi)))
  out <- matrix(NA_real_, nrow(M), length(probs))
  for (i in seq_len(nrow(M))) {
    v <- M[i, ]
    if (anyNA(v)) next
    s <- sort.int(v, partial = need)
    a <- s[lo]
    b <- s[hi]
    out[i, ] <- ifelse(frac == 0 | a == b, a, a + frac * (b - a))
  }
  out
}

# ---- argument checks ---------------------------------------------------------------

check_fit <- function(fit, name = "fit") {
  if (!inherits(fit, "orvane")) {
    stop_arg(sprintf("'%s' must be a fit from orvane()", name))
  }
}

# Entry times of predictions: NULL, or finite times >= 0, one or one per
# row; returned one per row.
check_entry <- function(fit, entry, n) {
  if (is.null(entry)) return(NULL)
  entry <- check_finite_vector(entry, "entry")
  if (!length(entry) %in% c(1L, n)) {
    stop_arg("'entry' must give one entry time, or one for each row of 'newdata' (%d)", n)
  }
  if (any(entry < 0)) stop_arg("'entry' must be at least 0")
  rep_len(entry, n)
}

check_level <- function(level, name = "level") {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1) {
    stop_arg("'%s' must be a probability between 0 and 1 (got %s)", name, deparse_short(level))
  }
  as.double(level)
}

# User times: a finite vector at least 0 and inside a spline hazard's
# range; the default grid when NULL (from 'from' when given).
check_times <- function(fit, times, from_zero = TRUE, from = NULL) {
  model <- fit$model
  s <- model$scale$time
  if (is.null(times)) {
    observed <- model_data(model)$time * s
    if (is.null(from)) from <- if (from_zero) 0 else min(observed)
    return(seq(from, max(observed), length.out = 100L))
  }
  times <- check_finite_vector(times, "times")
  if (any(times < 0)) stop_arg("'times' must be at least 0")
  for (k in seq_len(n_strata(model))) check_spline_times(stratum_model(model, k), times)
  times
}

# Times inside the range of the model's hazard spline (of one stratum's).
check_spline_times <- function(model, times) {
  s <- model$scale$time
  if (model$lists$hazard$hasspline == 1) {
    range <- model$hazard$range * s
    x <- internal_times(times, model)
    if (any(x < model$hazard$range[1L] | x > model$hazard$range[2L])) {
      # The spline has no value beyond its range; a wider range at fit time
      # is the way there.
      stop_arg(sprintf(paste("'times' must lie inside the range of the hazard",
                             "spline, from %s to %s; for later times fit with a wider range,",
                             "e.g. hazard = hazard_curve(\"spline\", range = c(%s, %s))"),
                       format(range[1L]), format(range[2L]), format(range[1L]),
                       format(max(times))))
    }
  }
  times
}
