# Priors of the model and their summary.

#' Prior distributions of the model
#'
#' Every group of normally distributed parameters (the regression
#' coefficients, each curve's parametric log-parameters, each curve's spline
#' coefficients through the smoothness penalty) has a normal prior with mean
#' 0 and a variance that is either held fixed, `prior_normal(sd)` (variance
#' `sd^2`), or itself drawn with an inverse-gamma prior,
#' `prior_invgamma(shape, rate)`, by a Gibbs step at every sweep.  The
#' weight of a mixture curve has a beta prior, `prior_beta(a, b)`.
#'
#' The defaults are proper and weakly informative on the internal scales of
#' the model (covariates centred, times in units of their geometric mean):
#' * regression coefficients: N(0, 10^2), variance fixed;
#' * hazard parametric log-parameters (log rate, log shape): N(0, 10^2),
#'   variance fixed, held to where the hazard fits in a double (see
#'   [hazard_curve()]);
#' * frailty parametric log-parameter: N(0, 1), variance fixed.  For the
#'   gamma frailty it is log theta, the log of the frailty variance theta
#'   (the prior's median frailty variance is 1, its central 90 % 0.19 to
#'   5.2); for the lognormal it is log sigma^2, the log of the variance
#'   sigma^2 of log u (the frailty variance is then exp(sigma^2) - 1).
#'   With few clusters the data say little about it and this prior pulls
#'   the estimate towards a variance of 1 (sigma^2 = 1 for the lognormal,
#'   a frailty variance of 1.7); give a narrower or wider `prior_normal()`
#'   where that matters.  On the kidney data (38 clusters of two rows; the
#'   default spline hazard with a gamma frailty, four chains of 10000
#'   iterations, seeds 1 to 3) the posterior mean frailty variance is 0.71
#'   under N(0, 1) and 0.64 under N(0, 3^2) (medians 0.66 and 0.59).
#'   `orvane(..., prior_only = TRUE)` shows what a prior implies.
#' * smoothing variance of the hazard spline: inverse gamma with shape 1
#'   and rate 0.005 (a common weakly informative choice for P-splines),
#'   starting at 0.1;
#' * smoothing variance of the frailty spline: inverse gamma with shape 1
#'   and rate 1, starting at 0.1: loose enough that the density's shape and
#'   its spread come from the data (see [frailty_curve()] for what it
#'   favours);
#' * mixture weights: beta(1, 1), uniform on (0, 1).
#'
#' The hazard's priors are set on the internal time unit, the geometric
#' mean `s` of the data's times: the rate of an exponential hazard per unit
#' of the user's time is the internal rate divided by `s`, a Weibull's is
#' `rate * s^(-shape)`, and a spline hazard is `h(t / s) / s`.  The same
#' prior therefore means a different prior on the user's hazard for every
#' data set; [prior_summary()] of a model or a fit restates each prior on
#' the user's scale.
#'
#' With `penalty = "2diff"` the spline prior is the second-order random walk
#' of the log basis weights: the second differences are independent
#' N(0, v), and the level and the slope of the log weights are left free
#' (for the hazard the data identify them; for the frailty density the
#' first coefficient is held at 0 and the mean-one constraint sets the
#' slope; `orvane()` samples this prior exactly on the mean-one surface,
#' whichever coefficient is pinned).  The smoothing variance's Gibbs step
#' therefore counts the nj - 2 dimensions that the penalty constrains, nj
#' the number of coefficients (the sum of squares of a hazard spline: nj; a
#' penalty factor of 0: none), so that its prior is the inverse gamma set
#' here.
#'
#' @param coefficients Prior of the regression coefficients.
#' @param hazard_param,frailty_param Priors of the parametric log-parameters
#'   of the hazard and of the frailty density.
#' @param hazard_smoothing,frailty_smoothing Priors of the spline smoothing
#'   variances (the variance in the smoothness penalty Q / (2 variance)).
#' @param weight Beta prior of the weights of mixture curves.
#' @param sd Standard deviation of a normal prior (its variance, `sd^2`, is
#'   held fixed).
#' @param shape,rate Shape and rate of an inverse-gamma prior of a variance.
#' @param start Starting value of a variance drawn by the sampler.
#' @param a,b Shape parameters of a beta prior.  Every number of these
#'   priors lies between 1e-100 and 1e100.
#' @return `orvane_prior()` an object of class `"orvane_prior"`; the others
#'   objects of class `"orvane_prior_dist"`.
#' @examples
#' orvane_prior()
#' orvane_prior(coefficients = prior_normal(sd = 2.5),
#'              hazard_smoothing = prior_invgamma(shape = 2, rate = 0.1))
#' @export
orvane_prior <- function(coefficients = prior_normal(10),
                         hazard_param = prior_normal(10),
                         frailty_param = prior_normal(1),
                         hazard_smoothing = prior_invgamma(1, 0.005, start = 0.1),
                         frailty_smoothing = prior_invgamma(1, 1, start = 0.1),
                         weight = prior_beta(1, 1)) {
  p <- list(coefficients = coefficients, hazard_param = hazard_param,
            frailty_param = frailty_param, hazard_smoothing = hazard_smoothing,
            frailty_smoothing = frailty_smoothing)
  for (name in names(p)) validate_variance_prior(p[[name]], sprintf("prior: '%s'", name))
  validate_beta_prior(weight, "prior: 'weight'")
  structure(c(p, list(weight = weight)), class = "orvane_prior")
}

#' @rdname orvane_prior
#' @export
prior_normal <- function(sd = 10) {
  check_prior_number(sd, "sd")
  structure(list(family = "normal", sd = as.double(sd)), class = "orvane_prior_dist")
}

#' @rdname orvane_prior
#' @export
prior_invgamma <- function(shape = 1, rate = 0.005, start = 1) {
  check_prior_number(shape, "shape")
  check_prior_number(rate, "rate")
  check_prior_number(start, "start")
  structure(list(family = "invgamma", shape = as.double(shape),
                 rate = as.double(rate), start = as.double(start)),
            class = "orvane_prior_dist")
}

#' @rdname orvane_prior
#' @export
prior_beta <- function(a = 1, b = 1) {
  check_prior_number(a, "a")
  check_prior_number(b, "b")
  structure(list(family = "beta", a = as.double(a), b = as.double(b)),
            class = "orvane_prior_dist")
}

# The sampler's three settings of a variance prior: its starting value, the
# inverse-gamma hyperparameters and whether it is held fixed.  A fixed
# variance keeps hyperparameters that the sampler reads but never uses.
variance_setting <- function(d) {
  if (d$family == "normal") {
    list(priorvar = d$sd^2, hyper = c(1, 1), fixed = 1)
  } else {
    list(priorvar = d$start, hyper = c(d$shape, d$rate), fixed = 0)
  }
}

format_prior_dist <- function(d, what = "variance") {
  switch(d$family,
    normal = sprintf("normal(0, %s^2), %s fixed", format(d$sd), what),
    invgamma = sprintf("normal(0, v), v ~ inverse-gamma(shape %s, rate %s), start %s",
                       format(d$shape), format(d$rate), format(d$start)),
    beta = sprintf("beta(%s, %s)", format(d$a), format(d$b)))
}

#' @export
print.orvane_prior <- function(x, ...) {
  prior_summary(x, ...)
  invisible(x)
}

#' Summary of the priors of a model
#'
#' Prints the priors that the model uses: for a model from [orvane_model()]
#' only those of the components it has, with each curve's own replacements
#' and the knot-count priors of adaptive curves.
#'
#' For a model or a fit each prior is also restated on the user's scale
#' (column `user_scale`): the coefficients per unit of each covariate as
#' given, the parametric hazard's rate per unit of the data's time at the
#' covariate means and its shape, the frailty variance; for those without a
#' closed form the prior median and central 95 % interval from 20000 draws
#' of the prior.  The hazard's priors are set on the internal time unit (the
#' geometric mean of the times), so the same prior means a different prior
#' on the user's hazard for every data set.
#'
#' @param object An object from [orvane_prior()], [orvane_model()] or
#'   [orvane()].
#' @param ... Unused.
#' @return A data frame with one row per prior (columns `parameter`,
#'   `prior` and, for a model or a fit, `user_scale`), invisibly.
#' @examples
#' prior_summary(orvane_prior())
#' @export
prior_summary <- function(object, ...) UseMethod("prior_summary")

#' @rdname prior_summary
#' @export
prior_summary.orvane_prior <- function(object, ...) {
  rows <- data.frame(
    parameter = c("regression coefficients", "hazard parametric log-parameters",
                  "frailty parameter (log theta, gamma; log sigma^2, lognormal)",
                  "hazard spline smoothing", "frailty spline smoothing",
                  "mixture weights"),
    prior = c(format_prior_dist(object$coefficients),
              format_prior_dist(object$hazard_param),
              format_prior_dist(object$frailty_param),
              format_prior_dist(object$hazard_smoothing, "smoothing variance"),
              format_prior_dist(object$frailty_smoothing, "smoothing variance"),
              format_prior_dist(object$weight)),
    stringsAsFactors = FALSE)
  print_prior_rows(rows)
}

#' @rdname prior_summary
#' @export
prior_summary.orvane_model <- function(object, ...) {
  p <- object$prior
  rows <- data.frame(parameter = "regression coefficients",
                     prior = format_prior_dist(p$coefficients), stringsAsFactors = FALSE)
  # With several strata each stratum's hazard, its rows marked " [label]".
  S <- n_strata(object)
  curves <- c(lapply(seq_len(S), function(k) stratum_model(object, k)$hazard), list(object$frailty))
  marks <- c(if (S > 1L) sprintf(" [%s]", object$strata$levels) else "", "")
  for (i in seq_along(curves)) {
    curve <- curves[[i]]
    cp <- curve_priors(curve, p)
    name <- curve$which
    mark <- function(text) paste0(text, marks[i])
    if (curve$has_param) {
      rows[nrow(rows) + 1L, ] <- list(
        if (name == "hazard") mark(sprintf("hazard %s log-parameters", curve$dist))
        else if (curve$dist == "gamma") "log frailty variance (gamma)"
        else "log variance of the log frailty (lognormal)",
        format_prior_dist(cp$param))
    }
    if (curve$has_spline) {
      rows[nrow(rows) + 1L, ] <- list(mark(sprintf("%s spline smoothing", name)),
                                      format_prior_dist(cp$smoothing, "smoothing variance"))
      if (curve$adaptive) {
        rows[nrow(rows) + 1L, ] <- list(mark(sprintf("%s number of knots", name)),
                                        sprintf("%s(%s), at most %d", curve$knot_prior,
                                                paste(format(curve$knot_hyper), collapse = ", "),
                                                curve$max_knots))
      }
    }
    if (curve$has_param && curve$has_spline) {
      rows[nrow(rows) + 1L, ] <- list(mark(sprintf("%s mixture weight", name)),
                                      format_prior_dist(cp$weight))
    }
  }
  rows$user_scale <- user_scale_priors(object, rows)
  print_prior_rows(rows)
}

print_prior_rows <- function(rows) {
  cat("Priors (on the internal scales: centred covariates, times in units of their geometric mean)\n")
  w <- max(nchar(rows$parameter))
  user <- if (is.null(rows$user_scale)) "" else
    sprintf("  %-*s    user's scale: %s\n", w, "", rows$user_scale)
  cat(paste0(sprintf("  %-*s  %s\n", w, rows$parameter, rows$prior), user), sep = "")
  invisible(rows)
}

# The priors of one curve: its own replacements, else the model's.
curve_priors <- function(curve, prior) {
  which <- curve$which
  list(smoothing = if (!is.null(curve$smoothing)) curve$smoothing else
         prior[[paste0(which, "_smoothing")]],
       param = if (!is.null(curve$param_prior)) curve$param_prior else
         prior[[paste0(which, "_param")]],
       weight = if (!is.null(curve$weight_prior)) curve$weight_prior else prior$weight)
}
