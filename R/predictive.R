# Model checks by simulation: the prior predictive (a fit that samples the
# prior through the same model) and the posterior predictive (event times
# drawn from each draw, censored as the data were, and a Kaplan-Meier check
# of the data against them).

# ---- the prior, sampled through the model ----------------------------------------

# The model without its observations: every cluster keeps its frailty but
# holds no row, so the survival part of the target, a sum over the rows,
# is exactly 0 for every curve type and the sampler's target is the prior
# alone, with everything else (knots, scales, the frailties' sum, the
# moves and their tuning) as in the fit to the data.  (Rows censored at the
# lower end of the hazard's range would do the same where the cumulative
# hazard is 0 there, but a Weibull hazard takes no time 0.)  The data stay
# in the model's data element for the predictive checks.
prior_only_model <- function(model) {
  L <- model$lists
  # Every stratum's hazard needs a row in the sampler.
  if (is_stratified(L)) {
    stop_arg("'prior_only': the prior of a model with several strata cannot be sampled through the model yet")
  }
  model$data <- model_data(model)
  r <- L$regression
  p <- length(r$coefficients)
  r$Ji <- integer(length(r$Ji))
  r$cluster <- double(0)
  r$covariates <- matrix(0, 0L, p)
  r$lp <- r$status <- r$time <- double(0)
  h <- L$hazard
  h$x <- double(0)
  if (!is.null(h$entry)) h$entry <- double(0)
  for (key in c("spline.basis", "spline.basiscum")) {
    if (!is.null(h[[key]])) h[[key]] <- h[[key]][0L, , drop = FALSE]
  }
  if (h$hasspline == 1 && !identical(model$hazard$penalty, "none")) {
    warning("prior_only = TRUE: the smoothness prior of the hazard spline (penalty \"",
            model$hazard$penalty, "\") leaves the level of its log weights free, so ",
            "the prior of the hazard spline is improper and its draws wander; ",
            "the other parameters' priors are sampled as usual", call. = FALSE)
  }
  L$hazard <- set_curve_values(h, TRUE)
  L$regression <- r
  model$lists <- L
  model$prior_only <- TRUE
  model
}

# The regression list of the data (time, status, cluster, covariates in
# the model's internal order) with the hazard list's entry times (NULL
# without), also for a prior-only model, whose lists hold no observation.
# With several strata, "strata" holds each row's stratum and "entry" the
# entry times gathered from the strata's hazard lists.
model_data <- function(model) {
  if (!is.null(model$data)) return(model$data)
  r <- model$lists$regression
  if (is_stratified(model$lists)) {
    if (!is.null(model$lists$hazard[[1L]]$entry)) {
      r$entry <- double(length(r$time))
      for (k in seq_along(model$lists$hazard)) {
        r$entry[stratum_rows(r, k)] <- model$lists$hazard[[k]]$entry
      }
    }
  } else {
    r$entry <- model$lists$hazard$entry
  }
  r
}

# The rows of r (as from model_data()) in stratum k: all without strata.
stratum_rows <- function(r, k) {
  if (is.null(r$strata)) seq_along(r$time) else which(r$strata == k)
}

# The hazard (y) and each row's cumulative hazard over its time at risk
# (ycum: H0(time), less H0(entry) with entry times) at every draw: rows x
# draws on the internal scale, for r = model_data(model) (or some of its
# rows); each row's from its stratum's hazard.
row_hazard_draws <- function(h, model, r, values = TRUE) {
  one <- function(h, l, time, entry) {
    hz <- hazard_draws(h, l, time, values = values)
    if (!is.null(entry)) hz$ycum <- hz$ycum - hazard_draws(h, l, entry, values = FALSE)$ycum
    hz
  }
  if (!is_stratified(model$lists)) return(one(h, model$lists$hazard, r$time, r$entry))
  D <- nrow(h$coefficients)
  n <- length(r$time)
  hz <- list(y = if (values) matrix(0, n, D), ycum = matrix(0, n, D))
  for (k in seq_len(n_strata(model))) {
    rows <- stratum_rows(r, k)
    if (!length(rows)) next
    part <- one(stratum_history(h, k), model$lists$hazard[[k]], r$time[rows], r$entry[rows])
    if (values) hz$y[rows, ] <- part$y
    hz$ycum[rows, ] <- part$ycum
  }
  hz
}

# ---- posterior predictive draws ------------------------------------------------------

#' Draws of the posterior predictive distribution
#'
#' `posterior_predict()` draws, for each kept draw of the fit (or of a prior
#' fit, `prior_only = TRUE` in [orvane()], for the prior predictive), an
#' event time for every observation of the data from that draw's hazard,
#' coefficients and frailties: `T` with `S(t) = exp(-u H0(t) exp(x beta))`.
#'
#' With `censoring = "observed"` the replicated data are censored as the
#' data were: an observation censored at time `c` keeps `c` as its
#' censoring time, and an observation with an event, whose censoring time is
#' not seen, gets one drawn from the reverse Kaplan-Meier estimate of the
#' censoring distribution beyond its event time (none when no censoring is
#' seen beyond it).  A replicated time is then `min(T, C)` with status
#' `T <= C`.  With `censoring = "none"` every time is an event time.  A
#' spline hazard is defined only up to the upper end of its range (by
#' default the largest time): a time beyond it is returned as that end,
#' censored.
#'
#' `frailty = "cluster"` uses each draw's frailties of the data's clusters
#' (the fit must have kept them); `"new"` draws new frailties from each
#' draw's frailty density, as for new clusters of the same sizes.
#'
#' @param object An orvane fit.
#' @param draws Number of draws to use, spread evenly over the kept draws;
#'   all by default.
#' @param censoring `"observed"` or `"none"`.
#' @param frailty `"cluster"` (default when the fit kept the frailties) or
#'   `"new"`.
#' @param seed A whole number for the draws (drawn from the user's stream
#'   when missing; the user's stream is left as it was otherwise).
#' @param ... Unused.
#' @return A matrix of times, draws x observations (in the order of the
#'   data, in the time unit of the data), with attribute `"status"`, a
#'   matrix of the same shape holding 1 for an event and 0 for a censored
#'   time.
#' @seealso [pp_check_km()] for the Kaplan-Meier check.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 1000, seed = 1)
#' yrep <- posterior_predict(fit, draws = 20, seed = 2)
#' dim(yrep)
#' mean(attr(yrep, "status"))
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")

#' @rdname posterior_predict
#' @export
#' @rawNamespace S3method(rstantools::posterior_predict, orvane)
posterior_predict.orvane <- function(object, draws = NULL, censoring = c("observed", "none"),
                                     frailty = NULL, seed = NULL, ...) {
  check_fit(object, "object")
  censoring <- match.arg(censoring)
  h <- pooled_history(object)
  kept <- !is.null(h[["frailty"]])
  if (is.null(frailty)) frailty <- if (kept) "cluster" else "new"
  frailty <- match.arg(frailty, c("cluster", "new"))
  if (frailty == "cluster" && !kept) {
    stop_arg("'frailty' = \"cluster\" needs the frailties, which the fit did not keep (keep_frailties = FALSE)")
  }
  D <- nrow(h$coefficients)
  if (!is.null(draws)) {
    draws <- check_count(draws, "draws", 1)
    h <- history_rows(h, unique(round(seq(1, D, length.out = min(draws, D)))))
  }
  if (!is.null(seed)) {
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != round(seed)) {
      stop_arg("'seed' must be one whole number (got %s)", deparse_short(seed))
    }
    out <- with_own_rng({
      set.seed(seed)
      predictive_draws(h, object$model, censoring, frailty)
    })
  } else {
    out <- predictive_draws(h, object$model, censoring, frailty)
  }
  out
}

# Times and status of the replicated data, draws x observations in data
# order, user time unit.
predictive_draws <- function(h, model, censoring, frailty) {
  r <- model_data(model)
  n <- length(r$time)
  D <- nrow(h$coefficients)
  u <- if (frailty == "cluster") h[["frailty"]] else new_frailty_draws(h, model)
  # Cumulative hazard each observation must reach: E / (u exp(lp)), E ~ Exp(1);
  # draws x observations, internal scale.
  elp <- exp(h$coefficients %*% t(r$covariates))
  target <- matrix(stats::rexp(D * n), D, n) / (u[, r$cluster, drop = FALSE] * elp)
  # A row at risk from its entry time has its event after it: the
  # cumulative hazard to reach starts from H0(entry).
  T <- target
  upper <- double(n)
  # Each stratum's rows from its own hazard.
  for (k in seq_len(n_strata(model))) {
    rows <- stratum_rows(r, k)
    hk <- stratum_history(h, k)
    mk <- stratum_model(model, k)
    tk <- target[, rows, drop = FALSE]
    if (!is.null(r$entry)) {
      tk <- tk + t(hazard_draws(hk, mk$lists$hazard, r$entry[rows], values = FALSE)$ycum)
    }
    T[, rows] <- invert_cumhaz(hk, mk, tk)
    upper[rows] <- if (mk$lists$hazard$hasspline == 1) mk$hazard$range[2L] else Inf
  }
  status <- matrix(1, D, n)
  upper <- matrix(upper, D, n, byrow = TRUE)
  beyond <- T > upper
  T[beyond] <- upper[beyond]
  status[beyond] <- 0
  if (censoring == "observed") {
    C <- matrix(censoring_times(r$time, r$status, D), D, n)
    cut <- T > C
    T[cut] <- C[cut]
    status[cut] <- 0
  }
  o <- order(model$order)
  T <- T[, o, drop = FALSE] * model$scale$time
  dimnames(T) <- list(draw = NULL, observation = NULL)
  structure(T, status = unname(status[, o, drop = FALSE]))
}

# Internal times at which each draw's cumulative hazard reaches target
# (draws x observations): closed form for a parametric hazard, else by
# linear interpolation of the cumulative hazard on a fine grid of the
# spline's range (Inf beyond it).
invert_cumhaz <- function(h, model, target) {
  l <- model$lists$hazard
  if (l$hasspline == 0) {
    lambda <- exp(h$hazard.param.par[, 1L])
    alpha <- if (identical(l$param.dist, "weibull")) exp(h$hazard.param.par[, 2L]) else 1
    return((target / lambda)^(1 / alpha))
  }
  grid <- seq(model$hazard$range[1L], model$hazard$range[2L], length.out = 2001L)
  H <- hazard_draws(h, l, grid, values = FALSE)$ycum
  out <- matrix(Inf, nrow(target), ncol(target))
  for (d in seq_len(nrow(target))) {
    Hd <- cummax(H[, d])
    y <- target[d, ]
    ok <- y <= Hd[length(Hd)]
    if (any(ok)) {
      out[d, ok] <- stats::approx(Hd, grid, xout = y[ok], ties = "ordered")$y
    }
  }
  out
}

# One censoring time a draw for each observation: a censored observation's
# own time; for an event at t, a time drawn from the reverse Kaplan-Meier
# estimate of the censoring law given C > t (Inf with the mass the estimate
# leaves beyond its last censoring time).  D x n.
censoring_times <- function(time, status, D) {
  n <- length(time)
  C <- matrix(rep(time, each = D), D, n)
  ev <- which(status > 0)
  if (!length(ev) || all(status > 0)) {
    C[, ev] <- Inf
    return(C)
  }
  km <- survival::survfit(survival::Surv(time, 1 - status) ~ 1)
  jumps <- -diff(c(1, km$surv))
  at <- km$time[jumps > 0]
  mass <- jumps[jumps > 0]
  for (j in ev) {
    later <- at > time[j]
    # Given C > t the mass at or before t drops out; what the estimate
    # leaves beyond its last censoring time stays, as Inf.
    p <- c(mass[later], max(0, 1 - sum(mass)))
    if (sum(p) <= 0) {
      C[, j] <- Inf
      next
    }
    pick <- sample.int(length(p), D, replace = TRUE, prob = p)
    C[, j] <- c(at[later], Inf)[pick]
  }
  C
}

# New frailties for the data's clusters from each draw's frailty density:
# draws x clusters.  Gamma and lognormal exactly; a spline (or a mixture's
# spline component) by inverting its distribution function on a fine grid
# of its range.
new_frailty_draws <- function(h, model) {
  l <- model$lists$frailty
  m <- model$m
  D <- nrow(h$coefficients)
  par_draws <- function() {
    s2 <- exp(h$frailty.param.par[, 1L])
    if (identical(l$param.dist, "lognormal")) {
      matrix(stats::rlnorm(D * m, -s2 / 2, sqrt(s2)), D, m)
    } else {
      matrix(stats::rgamma(D * m, shape = 1 / s2, scale = s2), D, m)
    }
  }
  spline_draws <- function() {
    # Equally spaced on the spline's abscissa (log u on the log scale).
    grid <- curve_to_data(model$frailty, seq(model$frailty$range[1L], model$frailty$range[2L],
                                             length.out = 2001L))
    f <- frailty_spline_draws(h, l, grid)
    out <- matrix(0, D, m)
    for (d in seq_len(D)) {
      cdf <- cumsum(c(0, (f[-1L, d] + f[-length(grid), d]) / 2 * diff(grid)))
      cdf <- cummax(cdf / cdf[length(cdf)])
      out[d, ] <- stats::approx(cdf, grid, xout = stats::runif(m), ties = "ordered")$y
    }
    out
  }
  if (l$haspar == 1 && l$hasspline == 0) return(par_draws())
  if (l$haspar == 0) return(spline_draws())
  w <- h$frailty.weight[, 1L]
  pick <- matrix(stats::runif(D * m) < w, D, m)
  ifelse(pick, spline_draws(), par_draws())
}

#' Kaplan-Meier check of a fit against its replicated data
#'
#' Draws the Kaplan-Meier curve of the data over the pointwise band of the
#' Kaplan-Meier curves of data sets replicated by [posterior_predict()]
#' (censored as the data were, by default), and the median of those
#' curves: a fit whose model describes the data keeps the data's curve
#' inside the band.  On a fit with `prior_only = TRUE` it is the prior
#' predictive check.
#'
#' @param fit An orvane fit.
#' @param draws Number of replicated data sets.
#' @param level Probability of the pointwise band.
#' @param censoring,frailty As in [posterior_predict()].
#' @param seed A whole number for the replicated data.
#' @param main,xlab,ylab Title and axis labels.
#' @param ... Passed to [graphics::plot()].
#' @return Invisibly, a data frame with the grid `time`, the replicated
#'   curves' `median`, `conf.low`, `conf.high`, and the data's Kaplan-Meier
#'   estimate `observed`.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 1000, seed = 1)
#' pp_check_km(fit, draws = 50, seed = 1)
#' @export
pp_check_km <- function(fit, draws = 100, level = 0.9, censoring = c("observed", "none"),
                        frailty = NULL, seed = NULL, main = NULL,
                        xlab = "Time", ylab = "Survival", ...) {
  check_fit(fit)
  level <- check_level(level)
  censoring <- match.arg(censoring)
  yrep <- posterior_predict.orvane(fit, draws = draws, censoring = censoring,
                                   frailty = frailty, seed = seed)
  st <- attr(yrep, "status")
  r <- model_data(fit$model)
  o <- order(fit$model$order)
  time <- (r$time * fit$model$scale$time)[o]
  status <- r$status[o]
  grid <- seq(0, max(time), length.out = 200L)
  km_at <- function(t, d) {
    s <- survival::survfit(survival::Surv(t, d) ~ 1)
    stats::stepfun(s$time, c(1, s$surv))(grid)
  }
  K <- vapply(seq_len(nrow(yrep)), function(i) km_at(yrep[i, ], st[i, ]), numeric(length(grid)))
  a <- (1 - level) / 2
  q <- row_quantiles(matrix(K, length(grid)), c(0.5, a, 1 - a))
  out <- data.frame(time = grid, median = q[, 1L], conf.low = q[, 2L], conf.high = q[, 3L],
                    observed = km_at(time, status))
  if (is.null(main)) {
    main <- if (isTRUE(fit$model$prior_only)) "Prior predictive check" else
      "Posterior predictive check"
  }
  col <- curve_palette(2L)
  graphics::plot(range(grid), c(0, 1), type = "n", xlab = xlab, ylab = ylab, main = main, ...)
  draw_band(grid, out$median, out$conf.low, out$conf.high, col[2L], lwd = 1)
  graphics::lines(grid, out$observed, type = "s", col = col[1L], lwd = 2)
  graphics::legend("topright", c("data (Kaplan-Meier)", "replicated data: median",
                                 sprintf("%g%% band", 100 * level)),
                   col = c(col[1L], col[2L], grDevices::adjustcolor(col[2L], 0.25)),
                   lwd = c(2, 1, 8), bty = "n", cex = 0.8)
  invisible(out)
}
