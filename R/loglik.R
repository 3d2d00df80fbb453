# Pointwise log-likelihood of the observations, for model comparison by
# leave-one-out cross-validation (the loo package).

#' Pointwise log-likelihood of an orvane fit
#'
#' The log-likelihood of each observation at each kept draw, given the
#' draw's coefficients, baseline hazard and the frailty of the
#' observation's cluster: `status * log(u h0(t) exp(x beta)) - u H0(t)
#' exp(x beta)`, with the hazard in the time unit of the data.  Summed over
#' the observations it is the survival part of the log-likelihood that the
#' sampler records with each draw (`loglik`), less `log(s)` per event for
#' the time unit `s` the sampler works in.
#'
#' `loo::loo(fit)` computes the PSIS leave-one-out estimate from it, with
#' relative efficiencies by chain; that leaves out one observation at a
#' time given its cluster's frailty.  `loo::loo(fit, by = "cluster")` leaves
#' out one cluster at a time, frailty and all: its pointwise values are each
#' cluster's log-likelihood with the frailty integrated out under the
#' draw's frailty density, `sum_j d_j log(h0(t_j) exp(x_j beta)) + log
#' E[u^D exp(-u Z)]` with `D` the cluster's events and `Z = sum_j
#' exp(x_j beta) H0(t_j)` (in closed form for a gamma density, by the
#' exact piecewise sums for a spline density and by Gauss-Hermite
#' quadrature for a lognormal one).  This is the estimate to compare frailty
#' models by, since the observation-wise one conditions on the frailties
#' each model estimated.  loo's warning about large Pareto k values is
#' passed on as loo gives it.
#'
#' @param object,x An orvane fit that kept the frailties.
#' @param ... `log_lik()`: unused; `loo()`: passed to `loo::loo.array()`.
#' @param by `"observation"` or `"cluster"`: what `loo()` leaves out.
#' @return `log_lik()`: a matrix with one row per kept draw (chains one
#'   after another) and one column per observation, in the order of the
#'   data.  `loo()`: a `"psis_loo"` object of the loo package.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
#' @rawNamespace S3method(rstantools::log_lik, orvane)
log_lik.orvane <- function(object, ...) {
  check_fit(object, "object")
  h <- pooled_history(object)
  ll <- pointwise_loglik(h, object$model)
  dimnames(ll) <- list(draw = NULL, observation = NULL)
  ll
}

#' @rdname log_lik
#' @exportS3Method loo::loo
loo.orvane <- function(x, ..., by = c("observation", "cluster")) {
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("loo() of an orvane fit needs the loo package", call. = FALSE)
  }
  check_fit(x, "x")
  by <- match.arg(by)
  h <- pooled_history(x)
  ll <- if (by == "cluster") cluster_loglik(h, x$model) else pointwise_loglik(h, x$model)
  chain <- attr(h, "chain")
  # Iterations x chains x observations, chains cut to the shortest.
  a <- chain_array(lapply(unique(chain), function(k) ll[chain == k, , drop = FALSE]))
  r_eff <- loo::relative_eff(exp(a))
  loo::loo(a, r_eff = r_eff, ...)
}

# Draws x observations (data order) of the survival log-likelihood on the
# user's time unit.
pointwise_loglik <- function(h, model) {
  u <- h[["frailty"]]
  if (is.null(u)) stop_arg("the fit did not keep the frailties (keep_frailties = FALSE)")
  r <- model_data(model)
  hz <- hazard_draws(h, model$lists$hazard, r$time)
  lp <- r$covariates %*% t(h$coefficients)
  ur <- t(u[, r$cluster, drop = FALSE])
  ll <- -ur * exp(lp) * hz$ycum
  ev <- r$status > 0
  ll[ev, ] <- ll[ev, ] + log(ur[ev, ] * hz$y[ev, ] / model$scale$time) + lp[ev, ]
  t(ll)[, order(model$order), drop = FALSE]
}
