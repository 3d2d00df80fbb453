# The overview plot of a fit: curves with their bands, the convergence of
# the chains and the knot counts of adaptive curves, in base graphics.

#' Plot an orvane fit
#'
#' Panels on one page: the baseline hazard (covariates at their means,
#' frailty 1) with its pointwise credible band; the frailty density with
#' its band over a histogram of the clusters' posterior mean frailties (and,
#' for a mixture, its two components); trace plots of the regression
#' coefficients and the frailty variance, one colour per chain, with their
#' R-hat; and the posterior distribution of the number of knots of each
#' curve with adaptive knots.
#'
#' @param x An orvane fit.
#' @param which Panels to draw: any of `"hazard"`, `"frailty"`, `"trace"`,
#'   `"knots"` (only for adaptive curves; asked for on a fit with fixed
#'   knots, a message says where its knots are) and `"ratios"` (the hazard
#'   ratios exp(beta) with their intervals of probability `level`, a forest
#'   plot; not drawn by default).
#' @param level Probability of the credible bands.
#' @param pars Variables for the trace plots (names as in
#'   [summary.orvane()], and the cluster frailties `frailty[label]` of a fit
#'   that kept them); default the coefficients (at most six), a parametric
#'   hazard's `hazard_rate` and `hazard_shape`, and the frailty variance.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' plot(fit)
#' plot(fit, which = "trace")
#' plot(fit, which = "trace", pars = c("frailty[1]", "frailty[2]"))
#' plot(fit, which = "ratios")
#' @export
plot.orvane <- function(x, which = c("hazard", "frailty", "trace", "knots"),
                        level = 0.95, pars = NULL, ...) {
  check_fit(x, "x")
  level <- check_level(level)
  panel_names <- c("hazard", "frailty", "trace", "knots", "ratios")
  if (!is.character(which) || !length(which) || !all(which %in% panel_names)) {
    stop_arg("'which' must name panels among \"hazard\", \"frailty\", \"trace\", \"knots\", \"ratios\"")
  }
  if (!is.null(pars) && (!is.character(pars) || !length(pars))) {
    stop_arg("'pars' must name variables of the fit")
  }
  frailties <- any(grepl("^frailty\\[", pars))
  if (frailties && is.null(x$chains[[1L]]$history[["frailty"]])) {
    stop_arg("'pars': the fit did not keep the frailties (keep_frailties = FALSE)")
  }
  d <- fit_draws_array(x, frailties = frailties)
  if (is.null(pars)) pars <- default_trace_pars(x$model, posterior::variables(d))
  bad <- setdiff(pars, posterior::variables(d))
  if (length(bad)) stop_arg("'pars': no variable %s in the fit", paste(bad, collapse = ", "))
  if ("knots" %in% which && !missing(which) && !length(adaptive_curves(x$model))) {
    message(fixed_knots_note(x$model))
  }
  panels <- list()
  if ("hazard" %in% which) panels <- c(panels, list(function() hazard_panel(x, level)))
  if ("frailty" %in% which) panels <- c(panels, list(function() frailty_panel(x, level)))
  if ("trace" %in% which) {
    panels <- c(panels, lapply(pars, function(v) function() trace_panel(d, v)))
  }
  if ("knots" %in% which) {
    k <- posterior_knots(x)
    panels <- c(panels, lapply(unique(k$curve), function(curve) {
      function() knots_panel(k[k$curve == curve, , drop = FALSE], curve)
    }))
  }
  if ("ratios" %in% which) panels <- c(panels, list(function() ratios_panel(x, level)))
  if (!length(panels)) return(invisible(x))
  n <- length(panels)
  cols <- min(n, 3L)
  old <- graphics::par(mfrow = c(ceiling(n / cols), cols),
                       mar = c(4, 4, 2.5, 1), mgp = c(2.2, 0.7, 0), las = 1)
  on.exit(graphics::par(old))
  for (p in panels) p()
  invisible(x)
}

hazard_panel <- function(fit, level) {
  plot.orvane_baseline(baseline_hazard(fit, level = level, centered = TRUE))
}

frailty_panel <- function(fit, level) {
  u <- fit$chains[[1L]]$history[["frailty"]]
  means <- if (!is.null(u)) ranef.orvane(fit, level)$estimate
  plot.orvane_frailty_density(frailty_density(fit, level = level), means = means,
                              dist = fit$model$frailty$dist)
}

trace_panel <- function(d, v) {
  a <- unclass(posterior::subset_draws(d, variable = v))[, , 1L, drop = FALSE]
  a <- matrix(a, dim(a)[1L])
  rhat <- posterior::rhat(a)
  col <- curve_palette(max(ncol(a), 2L))
  graphics::matplot(a, type = "l", lty = 1, col = col, xlab = "Draw", ylab = v,
                    main = sprintf("%s (R-hat %.3f)", v, rhat))
}

knots_panel <- function(k, curve) {
  graphics::barplot(stats::setNames(k$probability, k$knots), col = "grey70",
                    border = NA, xlab = "Interior knots", ylab = "Posterior probability",
                    main = sprintf("Knots of the %s spline", curve))
}

# Where the knots of a fit's spline curves are, when none is adaptive.
fixed_knots_note <- function(model) {
  # Each stratum's hazard, named "hazard [label]" with several strata.
  S <- n_strata(model)
  curves <- c(lapply(seq_len(S), function(k) stratum_model(model, k)$hazard), list(model$frailty))
  names(curves) <- c(if (S > 1L) sprintf("hazard [%s]", model$strata$levels) else "hazard", "frailty")
  spline <- vapply(curves, function(cv) isTRUE(cv$has_spline), NA)
  parts <- vapply(names(curves)[spline], function(name) {
    cv <- curves[[name]]
    knots <- if (cv$which == "hazard") cv$knots * model$scale$time else curve_to_data(cv, cv$knots)
    sprintf("the %s spline has %d fixed knots (%s)", name, length(cv$knots),
            paste(format(signif(knots, 3), trim = TRUE), collapse = ", "))
  }, "", USE.NAMES = FALSE)
  if (!length(parts)) return("no curve of the fit is a spline: there are no knots to show")
  paste0("no curve of the fit has adaptive knots, so there is no posterior of the number of knots to show: ",
         paste(parts, collapse = "; "),
         "; hazard_curve(\"spline\", adaptive = TRUE) or frailty_curve(..., adaptive = TRUE) samples them")
}

# The variables traced by default: the coefficients (at most six), a
# parametric hazard's parameters and the frailty variance.
default_trace_pars <- function(model, vars) {
  # Each stratum's as hazard_rate[label].
  hazard <- grep("^hazard_(rate|shape)(\\[.*\\])?$", vars, value = TRUE)
  intersect(c(utils::head(model$coef_names, 6L), hazard, "frailty_variance"), vars)
}
