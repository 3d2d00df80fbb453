#' orvane: Bayesian proportional-hazards models with shared frailties
#'
#' The sampler and the spline numerics are compiled routines; R code calls
#' them through the registered native symbols (C_OrvaneMainLoop and the .C
#' routines, which stay callable by name as well).
#' @keywords internal
#' @useDynLib orvane, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
