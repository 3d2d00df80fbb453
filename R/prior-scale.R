# The priors of a fit, and each prior restated on the user's scale: the
# coefficients per unit of each covariate as given, the hazard per unit of
# the user's time at the covariate means, the frailty variance (which has no
# unit).  The sampler's priors are set on the internal scale, times in
# units of their geometric mean s, so the same prior means a different
# prior on the user's hazard for every data set.

#' @rdname prior_summary
#' @export
#' @rawNamespace S3method(rstantools::prior_summary, orvane)
#' @rawNamespace S3method(rstantools::prior_summary, orvane_model)
#' @rawNamespace S3method(rstantools::prior_summary, orvane_prior)
prior_summary.orvane <- function(object, ...) {
  check_fit(object, "object")
  prior_summary.orvane_model(object$model, ...)
}

# The user-scale statement of each row of a model's prior table (rows as
# built by prior_summary.orvane_model, matched by their parameter names).
user_scale_priors <- function(model, rows) {
  s <- model$scale$time
  vapply(seq_len(nrow(rows)), function(i) {
    name <- rows$parameter[i]
    if (name == "regression coefficients") {
      return("the same, per unit of each covariate as given (centring moves no slope)")
    }
    if (grepl("^hazard (weibull|exponential) log-parameters( \\[.*\\])?$", name)) {
      # A stratum's row ends in " [label]".
      label <- sub("^[^[]*(\\[(.*)\\])?$", "\\2", name)
      k <- if (nzchar(label)) match(label, model$strata$levels) else 1L
      return(user_hazard_prior(stratum_model(model, k), s))
    }
    if (grepl("^log frailty variance|^log variance of the log frailty", name)) {
      return(user_frailty_prior(model))
    }
    if (grepl("^hazard spline smoothing( \\[.*\\])?$", name)) {
      return(sprintf("on the log weights of h(t / s) with s = %s: h0(t) = h(t / s) / s",
                     format(signif(s, 4))))
    }
    "the same (no unit)"
  }, "")
}

# Prior median and central 95 % interval of x, as text.
prior_quantiles <- function(x, what) {
  q <- stats::quantile(x, c(0.5, 0.025, 0.975), names = FALSE)
  sprintf("%s: median %s, 95%% in [%s, %s]", what, format(signif(q[1], 3)),
          format(signif(q[2], 3)), format(signif(q[3], 3)))
}

# Draws of a normal log-parameter's prior (its variance fixed or itself
# inverse-gamma), from a stream of its own so that the user's is left
# alone.
prior_normal_draws <- function(d, n, seed) {
  with_own_rng({
    set.seed(seed)
    sd <- if (d$family == "normal") d$sd else sqrt(1 / stats::rgamma(n, d$shape, d$rate))
    stats::rnorm(n, 0, sd)
  })
}

user_hazard_prior <- function(model, s) {
  d <- curve_priors(model$hazard, model$prior)$param
  n <- 20000L
  lograte <- prior_normal_draws(d, n, 1L)
  if (identical(model$hazard$dist, "weibull")) {
    shape <- exp(prior_normal_draws(d, n, 2L))
    rate <- exp(lograte - shape * log(s))
    return(paste0(prior_quantiles(rate, "hazard_rate at the covariate means"),
                  sprintf(" (rate * (t / s)^shape with s = %s)", format(signif(s, 4))), "; ",
                  prior_quantiles(shape, "hazard_shape")))
  }
  prior_quantiles(exp(lograte) / s, sprintf(
    "hazard_rate per time unit of the data at the covariate means (rate / s, s = %s)",
    format(signif(s, 4))))
}

user_frailty_prior <- function(model) {
  d <- curve_priors(model$frailty, model$prior)$param
  s2 <- exp(prior_normal_draws(d, 20000L, 3L))
  v <- if (identical(model$frailty$dist, "lognormal")) expm1(s2) else s2
  prior_quantiles(v, "frailty_variance")
}
