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
#'   `"knots"` (the last only for adaptive curves).
#' @param level Probability of the credible bands.
#' @param pars Variables for the trace plots (names as in
#'   [summary.orvane()]); default the coefficients (at most six) and the
#'   frailty variance.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' plot(fit)
#' plot(fit, which = "trace")
#' @export
plot.orvane <- function(x, which = c("hazard", "frailty", "trace", "knots"),
                        level = 0.95, pars = NULL, ...) {
  check_fit(x, "x")
  level <- check_level(level)
  if (!is.character(which) || !length(which) ||
      !all(which %in% c("hazard", "frailty", "trace", "knots"))) {
    stop_arg("'which' must name panels among \"hazard\", \"frailty\", \"trace\", \"knots\"")
  }
  d <- fit_draws_array(x)
  if (is.null(pars)) {
    pars <- c(utils::head(x$model$coef_names, 6L), "frailty_variance")
  }
  bad <- setdiff(pars, posterior::variables(d))
  if (length(bad)) stop_arg("'pars': no variable %s in the fit", paste(bad, collapse = ", "))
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
  hz <- baseline_hazard(fit, level = level, centered = TRUE)
  col <- curve_palette(1L)
  graphics::plot(range(hz$time), range(hz$conf.low, hz$conf.high, finite = TRUE),
                 type = "n", xlab = "Time", ylab = "Hazard",
                 main = "Baseline hazard (mean covariates)")
  draw_band(hz$time, hz$estimate, hz$conf.low, hz$conf.high, col)
  band_legend(level)
}

frailty_panel <- function(fit, level) {
  fd <- frailty_density(fit, level = level)
  comps <- unique(fd$component)
  main <- if ("mixture" %in% comps) "mixture" else comps
  d <- fd[fd$component == main, , drop = FALSE]
  u <- fit$chains[[1L]]$history[["frailty"]]
  means <- if (!is.null(u)) ranef.orvane(fit, level)$estimate
  top <- max(d$conf.high[is.finite(d$conf.high)], 0)
  if (!is.null(means)) {
    hs <- graphics::hist(means, breaks = "FD", plot = FALSE)
    top <- max(top, hs$density)
  }
  graphics::plot(range(d$frailty, if (!is.null(means)) means), c(0, top), type = "n",
                 xlab = "Frailty", ylab = "Density", main = "Frailty density")
  if (!is.null(means)) {
    graphics::plot(hs, freq = FALSE, add = TRUE, col = "grey85", border = "grey60")
  }
  col <- curve_palette(1L)
  draw_band(d$frailty, d$estimate, d$conf.low, d$conf.high, col)
  if (main == "mixture") {
    pal <- curve_palette(3L)[2:3]
    for (i in 1:2) {
      cd <- fd[fd$component == c("spline", "parametric")[i], , drop = FALSE]
      graphics::lines(cd$frailty, cd$estimate, col = pal[i], lty = 2)
    }
    graphics::legend("topright", c("mixture", "spline", fit$model$frailty$dist),
                     col = c(col, pal), lty = c(1, 2, 2), lwd = c(2, 1, 1),
                     bty = "n", cex = 0.8)
  } else {
    band_legend(level, if (!is.null(means)) "posterior mean frailties")
  }
}

band_legend <- function(level, extra = character(0)) {
  graphics::legend("topright", c("posterior mean",
                                 sprintf("%g%% band", 100 * level), extra),
                   col = c(curve_palette(1L), grDevices::adjustcolor(curve_palette(1L), 0.25),
                           "grey85")[seq_len(2L + length(extra))],
                   lwd = c(2, 8, 8)[seq_len(2L + length(extra))], bty = "n", cex = 0.8)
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
