# From a formula and a data set to the model: data on the internal scales,
# resolved curves and priors, and the sampler's start state.

#' Set up a shared-frailty proportional-hazards model
#'
#' Reads the formula and the data as `survival::coxph()` does, resolves the
#' curves and priors against the data and builds the sampler's starting
#' state.  `orvane()` fits the model; `orvane_model()` is the step before
#' sampling, useful on its own to inspect what will be used.
#'
#' The formula has a right-censored `Surv(time, status)` response or a
#' counting-process `Surv(start, stop, status)` one (status 0/1 or logical),
#' covariates (factors, interactions and transformations as
#' in `model.matrix()`; treatment contrasts unless set otherwise, no
#' intercept) and exactly one grouping term, `cluster(id)` or `frailty(id)`,
#' naming the clusters whose observations share a frailty.  Both spellings
#' mean the same here; note that in `survival::coxph()` a `cluster()` term
#' asks for a robust variance instead, and a frailty term is written
#' `frailty(id)`.  A `strata()` term gives each stratum its own baseline
#' hazard (see [orvane()]); `tt()` and `offset()` terms and case weights
#' are not supported.
#' Covariates that are constant, collinear (aliased:
#' `survival::coxph()` would give them NA) or more than 1e100 from their
#' mean are refused with their names, as are stop times outside 1e-100 to
#' 1e100 or whose largest is more than 1e12 times the smallest.
#'
#' `Surv(start, stop, status)` rows are at risk on `(start, stop]` and
#' contribute `status * log(u h0(stop) exp(x beta)) - u exp(x beta) (H0(stop)
#' - H0(start))`, as in `survival::coxph()`: delayed entry (left truncation),
#' time-varying covariates (a subject's time split into rows) and recurrent
#' events (several rows per subject, in calendar time, sharing the subject's
#' frailty through `cluster(id)`; gap times are `Surv(gap, status)`).  Start
#' times must be at least 0 and below their stop times.  Data whose start
#' times are all 0 are fitted as `Surv(stop, status)`, with the same chains.
#' The hazard spline's default range runs from 0 to the largest stop time, its
#' knots lie at quantiles of the event (stop) times, and the time unit `s` is
#' the geometric mean of the stop times.
#'
#' Internally the observations are grouped by cluster, the covariates are
#' centred at their means and the times are expressed in units of their
#' geometric mean `s`; the regression coefficients are the same on both
#' scales, and the baseline hazard on the user's scale is
#' `h0(t) = h(t / s) / s * exp(-sum(center * beta))`, with `h` the hazard on
#' the internal scale.
#'
#' The sampler holds the frailties on no sum: each cluster's frailty is
#' updated alone, for a gamma frailty density by an exact draw from its
#' full conditional (gamma with shape `1/theta + d` and rate
#' `1/theta + S`, d the cluster's events and S its cumulative hazard), for
#' the other frailty densities by a random walk on the log frailty, with no
#' floor: the frailties follow the frailty density itself.  The level of
#' the baseline hazard is then identified only through the frailty
#' density's mean one: multiplying every frailty by c and dividing the
#' hazard by c leaves the likelihood unchanged, so a joint move along that
#' ridge (the "level" move) proposes exactly this and is accepted on the
#' frailty density, the hazard's prior and the Jacobian.  The frailty
#' density's parameters therefore keep the prior the user set, with no
#' correction or approximation.  For a mixture frailty density every move
#' (the spline's coefficients and knots, the parametric parameters, the
#' weight) targets the mixture at the frailties.  The coefficients of a
#' spline frailty density are also moved as a block, ten proposals a
#' sweep, whose mean one is restored by tilting every weight along the
#' basis functions' means and whose covariance is learned in warm-up (with
#' adaptive knots one for each number of knots, from the warm-up's draws
#' at that number), and scaled together with their smoothing variance.
#' For a spline density, alone or in a mixture (with adaptive knots: a
#' spline density alone), three of the block's ten proposals
#' move every frailty with the proposed density, on a step size of their
#' own, so that each keeps its quantile under the density's distribution
#' function interpolated on 16 points a knot span (a mixture's: the
#' spline's interpolated distribution function mixed with the gamma or
#' lognormal part's, with an exponential tail above the spline's range;
#' the map's exact Jacobian is in the acceptance ratio): the spread of the
#' density and the spread of the frailties move together, which they
#' cannot when the frailties are held.  A knot
#' birth of an adaptive
#' frailty spline inserts the knot into the density's own B-spline
#' coefficients, so that the proposed density equals the current one
#' but for a small normal change of the new coefficient (its sd half the
#' smoothing sd), and a death is its inverse; the knot step runs once a
#' sweep, and the block's step shrinks as the number of knots
#' grows; a mixture's weight takes ten
#' proposals a sweep, each a normal step of its logit (the step tuned in
#' warm-up), which a beta proposal about the weight held too short.
#' The joint block move of the coefficients with the
#' hazard's and the frailty density's parameters takes five proposals a
#' sweep; from 50,000 observations, with a spline hazard alone, one, where
#' each of its proposals is a pass over every observation and more of them
#' cost more time than they gain in effective samples, and with a spline
#' hazard alone and a gamma frailty alone none: there the regression, spread
#' and level moves mix what it would (at 10^5 observations the smallest
#' effective sample size hardly changed without it, at about two thirds of
#' the time a sweep).  The earlier
#' sampler, with
#' frailties moved in pairs that keep their sum at m, a floor at 1e-5 and
#' a division by the density of their sum (exact for the gamma,
#' approximate otherwise), remains available through the lists (without
#' the frailty list's `free.sum`).
#'
#' Starting values: coefficients and frailties from `survival::coxph()` with
#' a frailty term (gamma, or gaussian for a lognormal frailty curve), the
#' frailties `exp(frail)` rescaled to sum to the number of clusters; when
#' the number of observations times the number of clusters exceeds 10^6,
#' where coxph's frailty fit grows slow, the same gamma frailty model fitted
#' by EM (Breslow hazard, Cox steps with the log frailties as offset; beyond
#' 50,000 observations on every k-th cluster, about 50,000 observations,
#' the frailties of all clusters then following from E-steps on the whole
#' data); spline hazard coefficients beyond 25,000 observations from the
#' objective of every k-th observation (about 25,000) with the penalty
#' weighted to match;
#' parametric hazard parameters by maximum likelihood given them; the
#' frailty variance from the coxph fit (kept within 0.05 to 5); spline
#' coefficients by maximising the penalised starting-value objectives; the
#' proposal covariances and spline proposal standard deviations from the
#' curvature of the targets at the start.
#'
#' @param formula A formula, e.g. `Surv(time, status) ~ age + sex + cluster(id)`.
#' @param data A data frame in which to find the variables.
#' @param hazard,frailty The baseline hazard and the frailty density: a short
#'   name (see [hazard_curve()]) or a curve object.
#' @param prior Priors: an object from [orvane_prior()] or a list of its
#'   arguments.
#' @param subset,na.action As in `survival::coxph()`.
#' @param weights Not supported; refused when given.
#' @param ... Refused: named here only to report unknown arguments clearly.
#' @return An object of class `"orvane_model"`, a list with:
#'   * `call`, `formula`, `terms` (without the grouping term), `xlevels`,
#'     `contrasts`, `na.action`;
#'   * `n`, `m`, `events`, `p`: observations (rows), clusters, events,
#'     coefficients;
#'   * `coef_names`; `cluster_name` (the grouping variable as written),
#'     `cluster_levels` (user labels of the clusters in internal order);
#'   * `order`: internal observation i is row `order[i]` of the model frame;
#'   * `scale = list(time = s, center = <named column means>)`;
#'   * `hazard`, `frailty`: the resolved curves (with several strata the
#'     first stratum's hazard); `prior`: the priors;
#'   * `strata`: `NULL` without a `strata()` term, else a list with the
#'     strata's `levels`, the term as written (`call`, `name`) and the
#'     resolved hazard curve of each stratum (`curves`);
#'   * `start`: where the starting values came from;
#'   * `lists = list(hazard, frailty, regression)`: the start state on the
#'     internal scale (copy it with [orvane_chain_lists()] before sampling);
#'     with several strata `hazard` is an unnamed list of curve lists, one a
#'     stratum holding its own rows, and the regression list's `strata`
#'     gives each row's stratum;
#'   * `settings`: the opt-in sampler settings turned on (`priorvar_fixed`:
#'     the prior variances held fixed; `priorvar_rank`: each spline's
#'     smoothing variance drawn with the rank of its penalty, see
#'     [orvane_prior()]; `free_sum`: the frailties held on
#'     no sum, see Details; `mixed_target`: every move of a mixture
#'     hazard or frailty density targets the mixture; `param_finite`: the
#'     prior of a parametric hazard's parameters held to where its values
#'     fit in doubles, see [hazard_curve()]; `spline_surface`: the frailty
#'     spline's coefficients have their stated prior on the mean-one
#'     surface, see [frailty_curve()]; `log_scale`: the frailty spline is
#'     a density of log u (`frailty_curve(scale = "log")`); `sum_prior`: the earlier
#'     sampler's correction for a fixed sum; `log_kernel`: a gamma or lognormal frailty
#'     density alone summed by its log kernel; `kernel_values`: a mixture
#'     frailty's gamma or lognormal part evaluated at the frailties from its
#'     log kernel rather than R's density function (the same density, other
#'     rounding); `spline_deboor`: a proposed frailty's spline density by de
#'     Boor's algorithm on the coefficients (the same density, other
#'     rounding); `moves`: the joint moves run
#'     after each sweep's one-coordinate moves; `fast_sums`: the targets'
#'     sums over the events alone and by per-coefficient totals, and an
#'     exponential or Weibull hazard's survival term from the data's totals,
#'     the same targets with other rounding).
#' @examples
#' m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id),
#'                   data = survival::kidney)
#' m
#' m$hazard
#' prior_summary(m)
#' @export
orvane_model <- function(formula, data, hazard = "spline", frailty = "gamma",
                         prior = orvane_prior(), subset, na.action, weights, ...) {
  Call <- match.call()
  # A caller may forward its own call with the function itself in place of
  # the name.
  Call[[1L]] <- as.name("orvane_model")
  validate_unsupported(!missing(weights), as.list(substitute(list(...)))[-1L])
  # A list of curves, one a stratum, is resolved once the strata are known.
  if (!is_curve_set(hazard)) hazard <- as_curve(hazard, "hazard")
  frailty <- as_curve(frailty, "frailty")
  prior <- validate_prior(prior)

  Terms <- orvane_terms(formula, if (missing(data)) NULL else data)
  mcall <- Call[c(1L, match(c("data", "subset", "na.action"), names(Call), 0L))]
  mcall[[1L]] <- quote(stats::model.frame)
  mcall$formula <- Terms
  mcall$drop.unused.levels <- TRUE
  mf <- eval(mcall, parent.frame())
  validate_rows(mf, mcall, parent.frame())
  fr <- build_frame(mf, Terms)

  # Rows grouped by cluster, in the order of the cluster levels; the order
  # within a cluster is the frame's.
  cl <- as.integer(fr$cluster)
  ord <- order(cl)
  m <- nlevels(fr$cluster)
  Ji <- tabulate(cl, m)
  X <- fr$X[ord, , drop = FALSE]
  center <- colMeans(X)
  X <- X - rep(center, each = nrow(X))
  dimnames(X) <- NULL
  storage.mode(X) <- "double"
  # The time unit from the exit times, with or without entry times.
  s <- exp(mean(log(fr$time)))
  d <- list(time = fr$time[ord] / s, status = fr$status[ord], X = X, Ji = Ji)
  if (!is.null(fr$entry)) d$entry <- fr$entry[ord] / s
  check_frailty_identified(Ji, d$status)
  hazards <- stratum_curves(hazard, if (!is.null(fr$strata)) levels(fr$strata))
  # Each row's stratum, 1 .. S in the internal row order; NULL with one
  # stratum, which is fitted exactly as a model without strata.
  g <- if (length(hazards) > 1L) as.integer(fr$strata)[ord]
  if (!is.null(g)) d$strata <- g
  # The frame's rows are in d now: the frame's columns and the model frame
  # go before the starting values and the lists are made, so that the data
  # are not held twice meanwhile (about 100 MB at 10^6 rows).
  coef_names <- colnames(fr$X)
  cluster_levels <- levels(fr$cluster)
  strata_levels <- levels(fr$strata)
  fr[c("X", "time", "status", "entry", "cluster", "strata")] <- NULL
  rm(mf, cl)

  start <- frailty_start(d$time, d$status, X, rep(seq_len(m), Ji), m,
                       identical(curve_dist(frailty), "lognormal"), entry = d$entry,
                       strata = g)
  # Every stratum's spline spans the range of all the times (one grid of
  # times serves every stratum), its knots at its own events.
  Hs <- lapply(seq_along(hazards), function(k) {
    ev <- d$status > 0 & (if (is.null(g)) TRUE else g == k)
    resolve_curve(hazards[[k]], c(d$time, d$entry), events = d$time[ev], unit = 1 / s)
  })
  H <- Hs[[1L]]
  F <- resolve_curve(frailty, start$u, unit = 1, upper_max = m,
                     spread = if (identical(curve_dist(frailty), "lognormal")) expm1(start$theta) else start$theta)
  lists <- build_lists(d, start, Hs, F, prior)
  h1 <- first_hazard_list(lists)

  structure(list(
    call = Call, formula = formula, terms = fr$terms, xlevels = fr$xlevels,
    contrasts = fr$contrasts, na.action = fr$na.action,
    n = length(d$time), m = m, events = as.integer(sum(d$status)),
    p = ncol(X), coef_names = coef_names, cluster_name = fr$cluster_name,
    cluster_levels = cluster_levels, order = ord,
    scale = list(time = s, center = stats::setNames(center, coef_names)),
    hazard = H, frailty = F, prior = prior,
    strata = if (!is.null(strata_levels)) {
      list(levels = strata_levels, call = fr$strata_call, curves = Hs,
           name = paste(deparse(fr$strata_call), collapse = ""))
    },
    start = list(source = start$source, coefficients = stats::setNames(start$beta, coef_names),
                 frailty_variance = start$theta),
    lists = lists,
    settings = list(priorvar_fixed = c(
      regression = lists$regression$priorvar.fixed == 1,
      hazard_spline = H$has_spline && h1$spline.priorvar.fixed == 1,
      hazard_param = H$has_param && h1$param.priorvar.fixed == 1,
      frailty_spline = F$has_spline && lists$frailty$spline.priorvar.fixed == 1,
      frailty_param = F$has_param && lists$frailty$param.priorvar.fixed == 1),
      priorvar_rank = c(hazard = isTRUE(h1$spline.priorvar.rank == 1),
                        frailty = isTRUE(lists$frailty$spline.priorvar.rank == 1)),
      free_sum = isTRUE(lists$frailty$free.sum == 1),
      mixed_target = c(hazard = any_hazard_list(lists, "mixed.target"),
                       frailty = isTRUE(lists$frailty$mixed.target == 1)),
      param_finite = any_hazard_list(lists, "param.finite"),
      spline_surface = isTRUE(lists$frailty$spline.surface == 1),
      log_scale = isTRUE(lists$frailty$spline.logscale == 1),
      sum_prior = isTRUE(lists$frailty$sum.prior == 1),
      log_kernel = isTRUE(lists$frailty$param.kernel == 1),
      kernel_values = isTRUE(lists$frailty$kernel.values == 1),
      spline_deboor = isTRUE(lists$frailty$spline.deboor == 1),
      moves = as.character(lists$regression$moves),
      fast_sums = isTRUE(lists$regression$fast.sums == 1))),
    class = "orvane_model")
}

#' @export
print.orvane_model <- function(x, ...) {
  cat("orvane model (not fitted)\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations, %d events, %d clusters (%s), %d coefficient%s: %s\n",
              x$n, x$events, x$m, x$cluster_name, x$p, if (x$p == 1) "" else "s",
              paste(x$coef_names, collapse = ", ")))
  cat(sprintf("Hazard: %s; frailty: %s\n", hazard_label(x), curve_label(x$frailty)))
  cat(sprintf("Start: %s\n", x$start$source))
  invisible(x)
}

curve_label <- function(r) {
  on_log <- if (identical(r$scale, "log")) " on the log-frailty scale" else ""
  if (r$type == "mixture") return(sprintf("mixture of spline%s and %s", on_log, r$dist))
  if (r$type == "spline") {
    return(sprintf("spline (%d %sknots)%s", r$nknots, if (r$adaptive) "adaptive " else "", on_log))
  }
  r$type
}

# The hazard of a model: its curve, or each stratum's.
hazard_label <- function(model) {
  st <- model$strata
  if (is.null(st)) return(curve_label(model$hazard))
  labels <- vapply(st$curves, curve_label, "")
  if (length(unique(labels)) == 1L) {
    return(sprintf("%s in each stratum of %s (%s)", labels[1L], st$name,
                   paste(st$levels, collapse = "; ")))
  }
  paste(sprintf("%s: %s", st$levels, labels), collapse = "; ")
}

# ---- strata ---------------------------------------------------------------------

# Whether a hazard argument is a list of curves, one a stratum.
is_curve_set <- function(x) is.list(x) && !inherits(x, "orvane_curve")

# The curve of each stratum (levels: the strata's labels, NULL without a
# strata() term): one curve for every stratum, or a list named by the
# levels that sets each stratum's.
stratum_curves <- function(hazard, levels) {
  S <- max(1L, length(levels))
  if (!is_curve_set(hazard)) return(rep(list(hazard), S))
  if (is.null(levels)) {
    stop_arg("'hazard': a list of curves sets one a stratum and needs a strata() term in 'formula'")
  }
  nm <- names(hazard)
  shown <- paste0('"', levels, '"', collapse = ", ")
  if (is.null(nm) || any(is.na(nm) | nm == "")) {
    stop_arg("'hazard': a list of curves must be named by the strata (%s)", shown)
  }
  # Names match the levels with or without survival's padding of values.
  key <- stratum_key(nm)
  if (anyDuplicated(key)) {
    stop_arg("'hazard': the stratum \"%s\" is named twice", nm[anyDuplicated(key)])
  }
  unknown <- nm[!key %in% stratum_key(levels)]
  if (length(unknown)) {
    stop_arg("'hazard': no stratum is named %s (the strata are %s)",
             paste0('"', unknown, '"', collapse = ", "), shown)
  }
  at <- match(stratum_key(levels), key)
  if (anyNA(at)) {
    stop_arg("'hazard': no curve for the stratum %s (a list needs one for each of %s)",
             paste0('"', levels[is.na(at)], '"', collapse = ", "), shown)
  }
  lapply(at, function(i) as_curve(hazard[[i]], "hazard"))
}

# Whether a model's lists hold one hazard curve list a stratum.
is_stratified <- function(lists) is.null(names(lists$hazard))

first_hazard_list <- function(lists) {
  if (is_stratified(lists)) lists$hazard[[1L]] else lists$hazard
}

# Whether the setting key is on in any stratum's hazard list.
any_hazard_list <- function(lists, key) {
  hs <- if (is_stratified(lists)) lists$hazard else list(lists$hazard)
  any(vapply(hs, function(h) isTRUE(h[[key]] == 1), TRUE))
}

n_strata <- function(model) {
  if (is_stratified(model$lists)) length(model$lists$hazard) else 1L
}

# The model seen as that of stratum k alone: its hazard curve and lists
# (the model itself when it has one stratum).
stratum_model <- function(model, k) {
  if (!is_stratified(model$lists)) return(model)
  model$lists$hazard <- model$lists$hazard[[k]]
  model$hazard <- model$strata$curves[[k]]
  model
}

# A history (or a chunk's) seen as that of stratum k: its hazard arrays in
# the places of the unstratified ones, and its priorvar and accept columns
# (spline, parametric, weight) in the hazard's columns 2, 4 and 6.
stratum_history <- function(h, k) {
  hs <- h[["hazard.strata"]]
  if (is.null(hs)) return(h)
  hs <- hs[[k]]
  h[["hazard.strata"]] <- NULL
  for (key in grep("^hazard\\.", names(hs), value = TRUE)) h[[key]] <- hs[[key]]
  if (!is.null(h$accept)) h$accept[, c(2L, 4L, 6L)] <- hs$accept
  if (!is.null(h$priorvar)) h$priorvar[, c(2L, 4L, 6L)] <- hs$priorvar
  h
}
