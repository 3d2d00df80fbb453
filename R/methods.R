# Methods of the fit: printing, summaries, draws for posterior and coda,
# and update().

#' Summaries of an orvane fit
#'
#' `summary()` gives, for every parameter, the posterior mean, standard
#' deviation and 2.5, 50 and 97.5 % quantiles with the rank-normalised
#' R-hat and the bulk and tail effective sample sizes of [posterior::rhat()],
#' [posterior::ess_bulk()] and [posterior::ess_tail()]; the hazard ratios
#' exp(beta); and the acceptance rate of each move by chain.  Its print
#' warns when any R-hat exceeds 1.01 or any effective sample size is below
#' 400.  Warm-up draws are left out of every summary.
#'
#' The parameters: the regression coefficients (named after the columns of
#' the model matrix), the baseline hazard's parametric parameters
#' (`hazard_rate` and, for the Weibull, `hazard_shape`, for the hazard
#' `hazard_rate * hazard_shape * t^(hazard_shape - 1)` at zero covariates
#' and in the time unit of the data), the mixture weights of spline
#' components (`hazard_weight`, `frailty_weight`), the variance of the
#' frailty density (`frailty_variance`) and the knot counts of curves with
#' adaptive knots.  With several strata (a `strata()` term) each stratum's
#' hazard parameters, weight and knot count are named with its label, e.g.
#' `hazard_rate[sex=1]`, and so are its moves in the acceptance table.
#' `coef()` gives the posterior means of the coefficients,
#' `vcov()` their posterior covariance.
#'
#' @param object,x An orvane fit, or its summary.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `summary()`: an object of class "summary.orvane" with elements
#'   `table` (a data frame, one row per parameter), `hazard_ratios`,
#'   `acceptance` (moves by chains) and `not_converged` (the names of the
#'   parameters that fail the R-hat or ESS limits).
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 400, seed = 1)
#' summary(fit)
#' coef(fit)
#' vcov(fit)
#' @export
summary.orvane <- function(object, ...) {
  d <- fit_draws_array(object)
  pars <- setdiff(posterior::variables(d), "loglik")
  table <- draws_table(posterior::subset_draws(d, variable = pars))
  beta <- posterior::subset_draws(d, variable = object$model$coef_names)
  hr <- draws_table(posterior::as_draws_array(exp(unclass(beta))))
  hr <- hr[, c("mean", "2.5%", "50%", "97.5%"), drop = FALSE]
  structure(list(header = fit_header(object), table = table,
                 hazard_ratios = hr, acceptance = acceptance_rates(object),
                 not_converged = unconverged_rows(table),
                 interrupted = object$interrupted),
            class = "summary.orvane")
}

#' @rdname summary.orvane
#' @export
print.summary.orvane <- function(x, digits = 3, ...) {
  cat(x$header, sep = "\n")
  cat("\nParameters:\n")
  print(format_table(x$table, digits), quote = FALSE, right = TRUE)
  cat("\nHazard ratios exp(beta):\n")
  print(signif(as.matrix(x$hazard_ratios), digits))
  cat("\nAcceptance rates (moves by chain):\n")
  print(round(x$acceptance, 2))
  if (x$interrupted) {
    cat("\nThe fit was interrupted; update() completes it.\n")
  }
  warn_unconverged(x$not_converged)
  invisible(x)
}

#' @rdname summary.orvane
#' @export
print.orvane <- function(x, digits = 3, ...) {
  cat(fit_header(x), sep = "\n")
  if (x$interrupted) cat("\nThe fit was interrupted; update() completes it.\n")
  if (!any(vapply(x$chains, function(st) !is.null(st$history), NA))) {
    cat("\nNo draws kept yet.\n")
    return(invisible(x))
  }
  d <- fit_draws_array(x)
  vars <- intersect(c(x$model$coef_names, "frailty_variance"),
                    posterior::variables(d))
  tab <- convergence_table(x)
  bad <- unconverged_rows(tab)
  out <- format_table(tab[vars, c("mean", "sd", "2.5%", "97.5%", "rhat",
                                  "ess_bulk", "ess_tail")], digits)
  if (length(bad)) out <- cbind(out, " " = ifelse(vars %in% bad, "*", ""))
  cat("\n")
  print(out, quote = FALSE, right = TRUE)
  if (length(bad)) {
    cat(sprintf("\n* not converged (R-hat above %s or ESS below %s): %s\n",
                rhat_limit, ess_limit, paste(bad, collapse = ", ")))
  }
  invisible(x)
}

#' @rdname summary.orvane
#' @export
coef.orvane <- function(object, ...) {
  beta <- coefficient_draws(object)
  colMeans(beta)
}

#' @rdname summary.orvane
#' @export
vcov.orvane <- function(object, ...) {
  stats::cov(coefficient_draws(object))
}

#' @rdname summary.orvane
#' @export
nobs.orvane <- function(object, ...) object$model$n

#' @rdname summary.orvane
#' @export
formula.orvane <- function(x, ...) x$model$formula

coefficient_draws <- function(object) {
  beta <- do.call(rbind, lapply(object$chains, function(st) {
    st$history$coefficients
  }))
  colnames(beta) <- object$model$coef_names
  beta
}

# The sd of draws, Inf when some are infinite (not NaN).
draws_sd <- function(x) {
  if (any(is.infinite(x)) && !anyNA(x)) Inf else stats::sd(x)
}

# Mean, sd, quantiles and convergence diagnostics of every variable.
draws_table <- function(d) {
  s <- posterior::summarise_draws(
    d, mean = mean, sd = draws_sd,
    ~posterior::quantile2(.x, probs = c(0.025, 0.5, 0.975)),
    rhat = posterior::rhat, ess_bulk = posterior::ess_bulk,
    ess_tail = posterior::ess_tail)
  tab <- as.data.frame(lapply(s[-1L], as.numeric))
  names(tab) <- c("mean", "sd", "2.5%", "50%", "97.5%", "rhat", "ess_bulk",
                  "ess_tail")
  rownames(tab) <- s$variable
  tab
}

# The table as text: estimates to `digits` significant digits, R-hat to
# three decimals, effective sample sizes as whole numbers.
format_table <- function(tab, digits) {
  out <- vapply(names(tab), function(v) {
    switch(v, rhat = sprintf("%.3f", tab[[v]]),
           ess_bulk = , ess_tail = sprintf("%.0f", tab[[v]]),
           vapply(tab[[v]], function(z) format(signif(z, digits)), ""))
  }, character(nrow(tab)))
  out <- matrix(out, nrow(tab), dimnames = list(rownames(tab), names(tab)))
  out
}

fit_header <- function(fit) {
  m <- fit$model
  run <- fit$run
  kept <- vapply(fit$chains, function(st) {
    if (is.null(st$history)) 0L else nrow(st$history$coefficients)
  }, 0L)
  c(paste(if (isTRUE(m$prior_only)) "orvane fit of the prior (prior_only = TRUE):" else
            "orvane fit:", paste(deparse(m$formula), collapse = " ")),
    paste("  hazard: ", hazard_label(m)),
    paste("  frailty:", curve_label(m$frailty)),
    sprintf("  %d observations, %d events, %d clusters", as.integer(m$n),
            as.integer(m$events), as.integer(m$m)),
    sprintf("  %d chain%s of %s iterations (%s warm-up, thin %s): %s draws kept",
            length(fit$chains), if (length(fit$chains) == 1L) "" else "s",
            whole(run$iter), whole(run$warmup), whole(run$thin),
            whole(sum(kept))))
}

# A count as digits, never in scientific notation (100000, not 1e+05).
whole <- function(x) formatC(x, format = "d", big.mark = "")

# Mean acceptance rate of each move over the kept draws, by chain.
# With several strata each stratum's hazard moves are named with its label.
acceptance_rates <- function(fit) {
  units <- tuning_units(fit$model$lists)
  labels <- fit$model$strata$levels
  moves <- unlist(lapply(units, function(u) {
    vapply(u$entries, function(e) {
      if (is.null(u$stratum)) e$name else sprintf("%s [%s]", e$name, labels[u$stratum])
    }, "")
  }))
  rates <- vapply(fit$chains, function(st) {
    if (is.null(st$history$accept)) return(rep(NA_real_, length(moves)))
    unlist(lapply(units, function(u) {
      h <- if (is.null(u$stratum)) st$history else stratum_history(st$history, u$stratum)
      vapply(u$entries, function(e) mean(accept_values(e, h)), 0)
    }))
  }, numeric(length(moves)))
  rates <- matrix(rates, nrow = length(moves))
  dimnames(rates) <- list(move = moves, chain = seq_along(fit$chains))
  rates
}

#' Draws of an orvane fit for posterior and coda
#'
#' Methods for the posterior package's generics and for coda's
#' `as.mcmc.list()`: the variables are those of [summary.orvane()] plus
#' `loglik` (the full log-likelihood of each draw) and, with
#' `frailties = TRUE`, the cluster frailties `frailty[label]` (when the fit
#' kept them).  The chains of an interrupted fit are cut to the length of
#' the shortest, and chains that kept no draw yet are left out.
#'
#' @param x An orvane fit.
#' @param frailties Include the cluster frailties.
#' @param inc_warmup Put each chain's warm-up draws before its kept draws.
#' @param ... Unused.
#' @return A `draws_array`, `draws_df` or `mcmc.list`.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 400, seed = 1)
#' draws <- as_draws_df(fit)
#' head(draws)
#' @export
as_draws_array.orvane <- function(x, frailties = FALSE, inc_warmup = FALSE,
                                  ...) {
  check_flag(frailties, "frailties")
  check_flag(inc_warmup, "inc_warmup")
  if (!inc_warmup) return(fit_draws_array(x, frailties))
  w <- fit_draws_array(x, frailties, warmup = TRUE)
  posterior::bind_draws(w, fit_draws_array(x, frailties), along = "iteration")
}

#' @rdname as_draws_array.orvane
#' @export
as_draws_df.orvane <- function(x, frailties = FALSE, inc_warmup = FALSE,
                               ...) {
  posterior::as_draws_df(as_draws_array.orvane(x, frailties, inc_warmup))
}

#' @rdname as_draws_array.orvane
#' @export
as_draws.orvane <- function(x, frailties = FALSE, inc_warmup = FALSE, ...) {
  as_draws_array.orvane(x, frailties, inc_warmup)
}

#' @rdname as_draws_array.orvane
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.orvane <- function(x, frailties = FALSE, ...) {
  check_flag(frailties, "frailties")
  a <- fit_draws_array(x, frailties)
  run <- x$run
  coda::mcmc.list(lapply(seq_len(posterior::nchains(a)), function(k) {
    coda::mcmc(unclass(a)[, k, ], start = run$warmup + run$thin,
               thin = run$thin)
  }))
}

#' Continue the chains of an orvane fit
#'
#' `update(fit, iter = N)` runs every chain on from where it stopped until
#' it has N iterations (warm-up included, as `iter` of [orvane()]); the
#' warm-up is not repeated and nothing is tuned again, so the result is the
#' fit that `orvane()` with `iter = N` and the same seed and warm-up would
#' have given, number for number, whatever future plan ran either.  Without
#' `iter`, an interrupted fit is completed to the iterations it was started
#' with.  When `thin` was left to its default, the thinning step grows with
#' `iter` (by whole multiples of the step in use, thinning the draws already
#' kept the same way) so that about 1000 to 2000 draws a chain are kept: the
#' result is then the fit of `orvane()` with that `thin`.  A `thin` the user
#' gave is kept (with a message when a chain would then keep more than 2000
#' draws).  Any other argument refits the model from scratch through
#' [stats::update()]'s usual rewriting of the call.
#'
#' @param object An orvane fit.
#' @param iter The new number of iterations per chain, more than the fit
#'   has.
#' @param ... Arguments of [orvane()] to change; they start a new fit.
#' @return An orvane fit.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 400, warmup = 200, seed = 1)
#' longer <- update(fit, iter = 600)
#' @export
update.orvane <- function(object, iter, ...) {
  if (...length() > 0L) {
    if (!missing(iter)) return(stats::update.default(object, ..., iter = iter))
    return(stats::update.default(object, ...))
  }
  if (missing(iter)) {
    if (!isTRUE(object$interrupted)) {
      stop("'iter' must give the new number of iterations per chain",
           call. = FALSE)
    }
    iter <- object$run$iter
  }
  iter <- check_count(iter, "iter", 1)
  have <- object$run$iter
  if (iter < have || (iter == have && !isTRUE(object$interrupted))) {
    stop("'iter' must exceed the ", format(have),
         " iterations per chain of the fit (got ", format(iter), ")",
         call. = FALSE)
  }
  # A default thinning step grows with the run so that about 1000 draws a
  # chain are kept, as orvane() would have chosen for iter; a step the user
  # chose is kept.
  if (isTRUE(object$run$auto_thin)) {
    object <- rethin_fit(object, wider_thin(object$run, iter))
  } else {
    kept <- floor((iter - object$run$warmup) / object$run$thin)
    if (kept > 2000) {
      message(sprintf(paste("each chain will keep %s draws: thin = %s was given, and update()",
                            "widens only a default thin"), whole(kept), whole(object$run$thin)))
    }
  }
  run_fit(object, iter)
}
