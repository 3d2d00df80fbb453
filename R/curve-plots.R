# Plot methods of the curve tables (baseline_hazard(), cumulative_hazard(),
# baseline_survival(), frailty_density()) and the hazard-ratio (forest)
# plot of a fit's coefficients.

# The table of a baseline curve with the class its plot() method needs.
baseline_table <- function(tab, type, level, centered) {
  structure(tab, class = c("orvane_baseline", "data.frame"), type = type,
            level = level, centered = centered)
}

frailty_table <- function(tab, level) {
  structure(tab, class = c("orvane_frailty_density", "data.frame"), level = level)
}

#' Plot posterior curves
#'
#' The tables of [baseline_hazard()], [cumulative_hazard()],
#' [baseline_survival()] and [frailty_density()] plot as their posterior
#' mean with its pointwise credible band; a mixture frailty density also
#' shows its spline and parametric components.
#'
#' @param x A table from one of those functions.
#' @param col Colour of the curve and its band.
#' @param xlab,ylab,main Axis labels and title.
#' @param legend Where to put the legend (a keyword of
#'   [graphics::legend()]), or `NA` for none.
#' @param add `TRUE` to draw into the current plot.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 400, seed = 1)
#' plot(baseline_survival(fit, centered = TRUE))
#' plot(frailty_density(fit))
#' @export
plot.orvane_baseline <- function(x, col = curve_palette(1L), xlab = "Time", ylab = NULL,
                                 main = NULL, legend = "topright", add = FALSE, ...) {
  type <- attr(x, "type")
  what <- c(hazard = "Baseline hazard", cumhaz = "Baseline cumulative hazard",
            survival = "Baseline survival")[[type]]
  if (is.null(ylab)) ylab <- sub("^Baseline c", "C", sub("^Baseline ", "", what))
  if (is.null(main)) {
    main <- paste(what, if (isTRUE(attr(x, "centered"))) "(mean covariates)" else "(covariates 0)")
  }
  if (!add) {
    graphics::plot(range(x$time), range(x$conf.low, x$conf.high, finite = TRUE), type = "n",
                   xlab = xlab, ylab = tools_title(ylab), main = main, ...)
  }
  if (is.null(x$strata)) {
    draw_band(x$time, x$estimate, x$conf.low, x$conf.high, col)
    if (!is.na(legend)) band_legend(attr(x, "level"), position = legend, col = col)
    return(invisible(x))
  }
  # One line with its band a stratum.
  strata <- unique(x$strata)
  if (missing(col)) col <- curve_palette(length(strata))
  col <- rep_len(col, length(strata))
  for (k in seq_along(strata)) {
    d <- x[x$strata == strata[k], , drop = FALSE]
    draw_band(d$time, d$estimate, d$conf.low, d$conf.high, col[k])
  }
  if (!is.na(legend)) {
    graphics::legend(legend, c(strata, sprintf("%g%% bands", 100 * attr(x, "level"))),
                     col = c(col, "grey70"), lwd = c(rep(2, length(strata)), 8),
                     bty = "n", cex = 0.8)
  }
  invisible(x)
}

#' @rdname plot.orvane_baseline
#' @param means Cluster frailty estimates to draw as a histogram beneath, or
#'   `NULL`.
#' @param dist Label of the parametric component of a mixture.
#' @export
plot.orvane_frailty_density <- function(x, col = curve_palette(1L), xlab = "Frailty",
                                        ylab = "Density", main = "Frailty density",
                                        legend = "topright", means = NULL,
                                        dist = "parametric", ...) {
  comps <- unique(x$component)
  top_comp <- if ("mixture" %in% comps) "mixture" else comps[1L]
  d <- x[x$component == top_comp, , drop = FALSE]
  top <- max(d$conf.high[is.finite(d$conf.high)], 0)
  if (!is.null(means)) {
    hs <- graphics::hist(means, breaks = "FD", plot = FALSE)
    top <- max(top, hs$density)
  }
  graphics::plot(range(d$frailty, means), c(0, top), type = "n", xlab = xlab, ylab = ylab,
                 main = main, ...)
  if (!is.null(means)) {
    graphics::plot(hs, freq = FALSE, add = TRUE, col = "grey85", border = "grey60")
  }
  draw_band(d$frailty, d$estimate, d$conf.low, d$conf.high, col)
  if (top_comp == "mixture") {
    pal <- curve_palette(3L)[2:3]
    for (i in 1:2) {
      cd <- x[x$component == c("spline", "parametric")[i], , drop = FALSE]
      graphics::lines(cd$frailty, cd$estimate, col = pal[i], lty = 2)
    }
    if (!is.na(legend)) {
      graphics::legend(legend, c("mixture", "spline", dist), col = c(col, pal),
                       lty = c(1, 2, 2), lwd = c(2, 1, 1), bty = "n", cex = 0.8)
    }
  } else if (!is.na(legend)) {
    band_legend(attr(x, "level"), if (!is.null(means)) "posterior mean frailties",
                position = legend, col = col)
  }
  invisible(x)
}

# The legend of a curve with its band (and a histogram).
band_legend <- function(level, extra = character(0), position = "topright",
                        col = curve_palette(1L)) {
  k <- seq_len(2L + length(extra))
  graphics::legend(position, c("posterior mean", sprintf("%g%% band", 100 * level), extra),
                   col = c(col, grDevices::adjustcolor(col, 0.25), "grey85")[k],
                   lwd = c(2, 8, 8)[k], bty = "n", cex = 0.8)
}

# Hazard ratios exp(beta) of the coefficients with their equal-tailed
# intervals on a log axis, one row a coefficient: the forest panel of
# plot(fit, which = "ratios").
ratios_panel <- function(fit, level) {
  tab <- tidy.orvane(fit, effects = "fixed", exponentiate = TRUE, conf.level = level)
  n <- nrow(tab)
  y <- rev(seq_len(n))
  with_label_margin(tab$term, {
    graphics::plot(range(tab$conf.low, tab$conf.high, 1), c(0.5, n + 0.5), log = "x",
                   type = "n", yaxt = "n", ylab = "", xlab = "Hazard ratio exp(beta)",
                   main = sprintf("Hazard ratios (%g%% intervals)", 100 * level))
    graphics::abline(v = 1, lty = 3)
    graphics::segments(tab$conf.low, y, tab$conf.high, y, col = curve_palette(1L), lwd = 2)
    graphics::points(tab$estimate, y, pch = 19, col = curve_palette(1L))
    graphics::axis(2, at = y, labels = tab$term, las = 1, cex.axis = 0.8)
  })
}

# Evaluates the drawing code with a left margin wide enough for the axis
# labels (in lines of text at cex.axis 0.8), the margin restored after.
with_label_margin <- function(labels, expr) {
  mar <- graphics::par("mar")
  width <- max(graphics::strwidth(labels, units = "inches", cex = 0.8)) /
    graphics::par("csi")
  graphics::par(mar = c(mar[1L], max(mar[2L], width + 1.5), mar[3:4]))
  on.exit(graphics::par(mar = mar))
  expr
  invisible(NULL)
}
