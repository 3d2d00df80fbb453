# Residuals of a fit and its fitted values: the Cox-Snell residual of
# observation j at a draw is u_c exp(x_j beta) H0(t_j) (less H0 at its
# entry time with (start, stop] data), the expected number of events over
# its time at risk given the draw's frailty of its cluster; the
# martingale residual is status_j minus it, the deviance residual its
# symmetrised form.

#' Residuals and fitted values of an orvane fit
#'
#' `fitted()` gives each observation's expected number of events by its
#' time, `u exp(x beta) H0(t)`, with the draw's frailty of its cluster;
#' `residuals()` the martingale residuals `status - fitted`, the deviance
#' residuals `sign(m) sqrt(-2 (m + status log(status - m)))` or the
#' Cox-Snell residuals (the fitted values themselves, which are
#' unit-exponential, censored where the data are, when the model holds).
#' Each is computed at every kept draw and summarised by its posterior mean,
#' or returned draw by draw with `summary = FALSE`.
#'
#' `plot_residuals()` draws the posterior mean residuals against a
#' covariate (a column of the data) with a lowess smooth: for martingale
#' residuals the smooth suggests the functional form of the covariate.
#'
#' @param object,fit An orvane fit that kept the frailties.
#' @param type `"martingale"`, `"deviance"` or `"cox-snell"`.
#' @param summary `TRUE` for the posterior means, `FALSE` for a draws x
#'   observations matrix.
#' @param covariate Name of a variable of the data.
#' @param data The data of the fit, when the call's data cannot be found.
#' @param main,xlab,ylab Title and axis labels.
#' @param ... Unused (`plot_residuals()`: passed to [graphics::plot()]).
#' @return `residuals()`, `fitted()`: a vector with one value per
#'   observation in the order of the data, or the draws; `plot_residuals()`:
#'   the residuals, invisibly.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 1000, seed = 1)
#' summary(residuals(fit))
#' head(fitted(fit))
#' plot_residuals(fit, "age")
#' @export
residuals.orvane <- function(object, type = c("martingale", "deviance", "cox-snell"),
                             summary = TRUE, ...) {
  check_fit(object, "object")
  type <- match.arg(type)
  check_flag(summary, "summary")
  E <- expected_events(object)
  d <- rep(model_data(object$model)$status[order(object$model$order)], each = nrow(E))
  M <- switch(type,
    "cox-snell" = E,
    martingale = d - E,
    deviance = {
      m <- d - E
      # status log(status - m) = status log(E), 0 for a censored time.
      sign(m) * sqrt(-2 * (m + ifelse(d > 0, d * log(E), 0)))
    })
  M <- matrix(M, nrow(E))
  if (!summary) return(M)
  colMeans(M)
}

#' @rdname residuals.orvane
#' @export
fitted.orvane <- function(object, summary = TRUE, ...) {
  check_fit(object, "object")
  check_flag(summary, "summary")
  E <- expected_events(object)
  if (summary) colMeans(E) else E
}

# u exp(lp) H0(t) of every observation at every draw: draws x observations,
# data order (the cumulative hazard is the same on both time scales).
expected_events <- function(fit) {
  h <- pooled_history(fit)
  u <- h[["frailty"]]
  if (is.null(u)) stop_arg("the fit did not keep the frailties (keep_frailties = FALSE)")
  model <- fit$model
  r <- model_data(model)
  H <- row_hazard_draws(h, model, r, values = FALSE)$ycum
  E <- t(u[, r$cluster, drop = FALSE]) * exp(r$covariates %*% t(h$coefficients)) * H
  E <- t(E)[, order(model$order), drop = FALSE]
  dimnames(E) <- list(draw = NULL, observation = NULL)
  E
}

#' @rdname residuals.orvane
#' @export
plot_residuals <- function(fit, covariate, type = c("martingale", "deviance", "cox-snell"),
                           data = NULL, main = NULL, xlab = covariate,
                           ylab = NULL, ...) {
  check_fit(fit)
  type <- match.arg(type)
  if (!is.character(covariate) || length(covariate) != 1L) {
    stop_arg("'covariate' must name one variable of the data")
  }
  x <- fit_covariate(fit, covariate, data)
  res <- residuals.orvane(fit, type = type)
  if (is.null(ylab)) ylab <- sprintf("%s residual (posterior mean)", type)
  if (is.null(main)) main <- sprintf("%s residuals against %s", tools_title(type), covariate)
  col <- curve_palette(1L)
  graphics::plot(x, res, xlab = xlab, ylab = ylab, main = main, pch = 19,
                 col = grDevices::adjustcolor("grey30", 0.6), ...)
  graphics::abline(h = 0, lty = 3)
  if (is.numeric(x) && length(unique(x)) > 3L) {
    graphics::lines(stats::lowess(x, res), col = col, lwd = 2)
  }
  invisible(res)
}

tools_title <- function(s) paste0(toupper(substring(s, 1, 1)), substring(s, 2))

# A variable of the fit's data, the rows the model used, in data order.
fit_covariate <- function(fit, covariate, data) {
  if (is.null(data)) {
    data <- tryCatch(eval(fit$call$data, environment(fit$model$formula)),
                     error = function(e) NULL)
  }
  if (!is.data.frame(data) || !covariate %in% names(data)) {
    stop_arg("'covariate': no variable '%s' in the data of the fit (give it through 'data')",
             covariate)
  }
  x <- data[[covariate]]
  omit <- fit$model$na.action
  if (length(omit)) x <- x[-omit]
  if (length(x) != fit$model$n) {
    stop_arg("'data' must be the data of the fit (%d rows used, got %d)", fit$model$n, length(x))
  }
  x
}
