# Tiny fits of the kidney data shared by the tests of curves, predictions
# and plots: two chains of a few draws each, cached by their arguments so
# that each fit runs once per test run.
#
# tiny_fit(hazard, frailty, ...): a fit with two chains of iter = 30
#   (warm-up 10), seed 1, formula time ~ age + sex + cluster(id); any other
#   argument goes to orvane().  Its convergence warning is muffled.
# draw_table(fit): the draws of fit_variables() of every chain bound in
#   chain order, the order of the curves' draw columns.

tiny_fit_cache <- new.env()

# Evaluates expr without the warning of unconverged chains, which short
# runs of the tests give on purpose.
quietly_unconverged <- function(expr) {
  withCallingHandlers(expr, orvane_convergence_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

tiny_fit <- function(hazard = "weibull", frailty = "gamma", ...,
                     formula = survival::Surv(time, status) ~ age + sex + cluster(id),
                     iter = 30, warmup = 10) {
  args <- list(formula = formula, data = survival::kidney, hazard = hazard,
               frailty = frailty, chains = 2, iter = iter, warmup = warmup,
               seed = 1, ...)
  key <- paste(deparse(args), collapse = "")
  if (is.null(tiny_fit_cache[[key]])) {
    tiny_fit_cache[[key]] <- quietly_unconverged(do.call(orvane, args))
  }
  tiny_fit_cache[[key]]
}

draw_table <- function(fit) {
  as.data.frame(do.call(rbind, lapply(fit$chains, function(st) {
    orvane:::fit_variables(st$history, fit$model, frailties = TRUE)
  })), check.names = FALSE)
}

# Evaluates expr with a temporary PNG device open; returns its value.
with_png_file <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 700)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  expr
}

# Integral of f over [lo, hi] in pieces between the breaks (where a spline
# or a mixture may have a kink or a jump).
integrate_breaks <- function(f, breaks) {
  sum(vapply(seq_len(length(breaks) - 1L), function(i) {
    stats::integrate(f, breaks[i], breaks[i + 1L], rel.tol = 1e-10,
                     subdivisions = 500L)$value
  }, 0))
}
