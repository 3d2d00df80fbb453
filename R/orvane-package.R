#' orvane: Bayesian proportional-hazards models with shared frailties
#'
#' [orvane()] fits a model and returns a fit with methods for printing,
#' summaries, the posterior and coda packages and [update()][update.orvane].
#' The sampler and the spline numerics are compiled routines; R code calls
#' them through the registered native symbols (C_OrvaneMainLoop and the .C
#' routines, which stay callable by name as well).
#' @keywords internal
#' @name orvane-package
#' @aliases orvane-package
#' @docType package
#' @useDynLib orvane, .registration = TRUE, .fixes = "C_"
#' @importFrom posterior as_draws as_draws_array as_draws_df
#' @importFrom stats coef confint fitted formula nobs residuals update vcov
NULL

#' @export
posterior::as_draws

#' @export
posterior::as_draws_array

#' @export
posterior::as_draws_df

#' @export
generics::tidy

#' @export
generics::glance
