# Tables of a fit in the ecosystem's shapes: tidy() and glance() for broom
# and broom.mixed (generics' generics), confint() from posterior quantiles,
# fixef() and VarCorr() as in nlme, and the priors of a fit.

#' Tidy tables of an orvane fit
#'
#' `tidy()` gives one row per parameter in broom's and broom.mixed's
#' columns: `effect` (`"fixed"` for the regression coefficients,
#' `"ran_pars"` for the frailty variance and the curves' parameters,
#' `"ran_vals"` for the cluster frailties), `term`, `estimate` (the
#' posterior mean), `std.error` (the posterior sd), `conf.low` and
#' `conf.high` (the equal-tailed posterior interval of probability
#' `conf.level`, from [posterior::quantile2()]), `rhat` and `ess_bulk`
#' ([posterior::rhat()], [posterior::ess_bulk()]).  With `exponentiate =
#' TRUE` the coefficients are summarised as hazard ratios exp(beta): each
#' column is computed from the exponentiated draws.
#'
#' `glance()` gives one row: the numbers of observations, events and
#' clusters, of chains and kept draws, the run's iterations, warm-up and
#' thinning, the largest R-hat and smallest bulk and tail effective sample
#' sizes over the parameters, whether they all pass R-hat 1.01 and ESS 400,
#' and the elapsed seconds.
#'
#' `confint()` gives equal-tailed posterior intervals of the coefficients
#' (or of the parameters named in `parm`), not Wald intervals.  `fixef()`
#' gives the posterior means of the coefficients and `VarCorr()` the
#' frailty variance, with the generics of nlme as well (lme4's
#' generics are not served).
#'
#' @param x,object An orvane fit.
#' @param effects Which rows: any of `"fixed"`, `"ran_pars"`, `"ran_vals"`
#'   (the last needs the kept frailties).
#' @param conf.int Include `conf.low` and `conf.high`.
#' @param conf.level,level Probability of the intervals.
#' @param exponentiate Hazard ratios exp(beta) instead of the coefficients.
#' @param parm Names of parameters (as in [summary.orvane()]); the
#'   coefficients by default.
#' @param ... Unused.
#' @return `tidy()`, `glance()`, `VarCorr()`: data frames; `confint()`: a
#'   matrix with one row per parameter and columns named after the
#'   quantiles, as [stats::confint()]; `fixef()`: a named vector.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 1000, seed = 1)
#' tidy(fit)
#' tidy(fit, exponentiate = TRUE, conf.level = 0.9)
#' glance(fit)
#' confint(fit)
#' VarCorr(fit)
#' @importFrom generics tidy glance
#' @method tidy orvane
#' @export
tidy.orvane <- function(x, effects = c("fixed", "ran_pars"), conf.int = TRUE,
                        conf.level = 0.95, exponentiate = FALSE, ...) {
  check_fit(x, "x")
  conf.level <- check_level(conf.level, "conf.level")
  check_flag(conf.int, "conf.int")
  check_flag(exponentiate, "exponentiate")
  kinds <- c("fixed", "ran_pars", "ran_vals")
  if (!is.character(effects) || !length(effects) || !all(effects %in% kinds)) {
    stop_arg("'effects' must name rows among \"fixed\", \"ran_pars\", \"ran_vals\"")
  }
  frailties <- "ran_vals" %in% effects
  if (frailties && is.null(x$chains[[1L]]$history[["frailty"]])) {
    stop_arg("'effects': \"ran_vals\" needs the frailties, which the fit did not keep (keep_frailties = FALSE)")
  }
  d <- fit_draws_array(x, frailties = frailties)
  vars <- posterior::variables(d)
  beta <- x$model$coef_names
  u <- grep("^frailty\\[", vars, value = TRUE)
  groups <- list(fixed = beta, ran_pars = setdiff(vars, c(beta, u, "loglik")),
                 ran_vals = u)
  rows <- lapply(effects, function(e) {
    if (!length(groups[[e]])) return(NULL)
    a <- posterior::subset_draws(d, variable = groups[[e]])
    if (e == "fixed" && exponentiate) a <- posterior::as_draws_array(exp(unclass(a)))
    tab <- interval_table(a, conf.level)
    data.frame(effect = e, term = rownames(tab), tab, row.names = NULL,
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  if (!conf.int) out$conf.low <- out$conf.high <- NULL
  out
}

# Mean, sd, equal-tailed interval and two diagnostics of each variable of a
# draws object, one row a variable.
interval_table <- function(a, level) {
  p <- (1 - level) / 2
  s <- suppressWarnings(posterior::summarise_draws(
    a, mean = mean, sd = stats::sd,
    ~posterior::quantile2(.x, probs = c(p, 1 - p)),
    rhat = posterior::rhat, ess_bulk = posterior::ess_bulk))
  num <- function(x) as.numeric(unclass(x))
  data.frame(estimate = num(s$mean), std.error = num(s$sd), conf.low = num(s[[4L]]),
             conf.high = num(s[[5L]]), rhat = num(s$rhat), ess_bulk = num(s$ess_bulk),
             row.names = s$variable)
}

#' @rdname tidy.orvane
#' @method glance orvane
#' @export
glance.orvane <- function(x, ...) {
  check_fit(x, "x")
  tab <- convergence_table(x)
  kept <- posterior::ndraws(fit_draws_array(x))
  m <- x$model
  data.frame(nobs = m$n, nevents = m$events, nclusters = m$m,
             chains = length(x$chains), draws = kept, iter = x$run$iter,
             warmup = x$run$warmup, thin = x$run$thin,
             rhat_max = max(tab$rhat, na.rm = TRUE),
             ess_bulk_min = min(tab$ess_bulk, na.rm = TRUE),
             ess_tail_min = min(tab$ess_tail, na.rm = TRUE),
             converged = !length(unconverged_rows(tab)),
             prior_only = isTRUE(m$prior_only),
             elapsed = unname(x$time[["elapsed"]]))
}

#' @rdname tidy.orvane
#' @export
confint.orvane <- function(object, parm, level = 0.95, ...) {
  check_fit(object, "object")
  level <- check_level(level)
  d <- fit_draws_array(object, frailties = !is.null(object$chains[[1L]]$history[["frailty"]]))
  if (missing(parm)) parm <- object$model$coef_names
  bad <- setdiff(parm, posterior::variables(d))
  if (!is.character(parm) || length(bad)) {
    stop_arg("'parm': no parameter %s in the fit", paste(bad, collapse = ", "))
  }
  p <- (1 - level) / 2
  q <- t(vapply(parm, function(v) {
    posterior::quantile2(posterior::extract_variable(d, v), probs = c(p, 1 - p))
  }, numeric(2)))
  dimnames(q) <- list(parm, paste(format(100 * c(p, 1 - p), trim = TRUE, digits = 3), "%"))
  q
}

#' @rdname tidy.orvane
#' @export
fixef <- function(object, ...) UseMethod("fixef")

#' @rdname tidy.orvane
#' @export
#' @rawNamespace S3method(nlme::fixef, orvane)
fixef.orvane <- function(object, ...) coef.orvane(object)

#' @rdname tidy.orvane
#' @export
VarCorr <- function(x, ...) UseMethod("VarCorr")

#' @rdname tidy.orvane
#' @export
#' @rawNamespace S3method(nlme::VarCorr, orvane)
VarCorr.orvane <- function(x, level = 0.95, ...) {
  check_fit(x, "x")
  level <- check_level(level)
  a <- posterior::subset_draws(fit_draws_array(x), variable = "frailty_variance")
  tab <- interval_table(a, level)
  data.frame(group = x$model$cluster_name, term = "frailty_variance",
             tab[, c("estimate", "std.error", "conf.low", "conf.high")],
             row.names = NULL, stringsAsFactors = FALSE)
}
