# Warnings when the numbers of a fit cannot be trusted: chains that have not
# converged (at the end of orvane() and update(), in summary() and marked in
# print()), and frailties that the data cannot identify.

# R-hat and effective sample size limits of the warnings, as rstan and brms
# use them.
rhat_limit <- 1.01
ess_limit <- 400

# Names of the rows of a draws_table() that fail the limits; NA diagnostics
# (a variable constant over the draws) are not counted as failures.
unconverged_rows <- function(table) {
  bad <- with(table, rhat > rhat_limit | ess_bulk < ess_limit | ess_tail < ess_limit)
  rownames(table)[!is.na(bad) & bad]
}

# The convergence table of the parameters that summary() reports.
convergence_table <- function(fit) {
  d <- fit_draws_array(fit)
  pars <- setdiff(posterior::variables(d), "loglik")
  # posterior warns that it caps the ESS of very few draws; the warning of
  # the caller says more.
  suppressWarnings(draws_table(posterior::subset_draws(d, variable = pars)))
}

# A warning of class "orvane_convergence_warning", so that callers can
# muffle it alone.
warn_unconverged <- function(pars) {
  if (!length(pars)) return(invisible(pars))
  msg <- paste0("the chains have not converged for ", paste(pars, collapse = ", "),
                " (R-hat above ", rhat_limit, " or bulk or tail effective sample size below ",
                ess_limit, "): run longer chains, e.g. with update(fit, iter = ...)")
  warning(structure(class = c("orvane_convergence_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))
  invisible(pars)
}

# Called at the end of orvane() and update(): warns when any parameter of a
# fit that holds draws fails the limits.
check_convergence <- function(fit) {
  if (!any(vapply(fit$chains, function(st) !is.null(st$history), NA))) return(invisible(NULL))
  warn_unconverged(unconverged_rows(convergence_table(fit)))
}

# Clusters that carry information on the frailties: at least two
# observations and at least one event.  With one observation a cluster, a
# frailty is confounded with the baseline hazard's shape and the frailty
# variance is identified only by the prior and the frailty law's form (it
# came out near 1 on one-row-per-cluster data where semi-parametric fits
# give 0).
informative_clusters <- function(Ji, status) {
  cl <- rep(seq_along(Ji), Ji)
  events <- tabulate(cl[status > 0], length(Ji))
  Ji >= 2 & events >= 1
}

# Warns when fewer than half the clusters are informative.
check_frailty_identified <- function(Ji, status) {
  ok <- informative_clusters(Ji, status)
  if (mean(ok) >= 0.5) return(invisible(TRUE))
  warning(sprintf(paste(
    "%d of %d clusters hold a single observation or no event: the data say little",
    "about the frailties, so the frailty variance comes mostly from its prior and the",
    "shape of the frailty density (see ?orvane_prior)"), sum(!ok), length(ok)),
    call. = FALSE)
  invisible(FALSE)
}
