# The fit object, class "orvane":
#   call, model (from orvane_model(): data, curves, priors, scales, the
#   start lists), run (chains, iter, warmup, thin, seed, keep_frailties),
#   interrupted (TRUE when a chain stopped short of iter), time (elapsed
#   seconds of the orvane() and update() calls), and chains, one state per
#   chain (the fields listed in chains.R, and tuned: the tuned proposal
#   values by move, as in tuned_values()).  The draws of chain k are
#   chains[[k]]$history, its warm-up draws chains[[k]]$warmup_history: lists
#   of matrices named and laid out as the sampler's history elements, one row
#   per kept iteration, on the sampler's internal scale (times in units of
#   model$scale$time, covariates centred at model$scale$center):
#   coefficients (p columns), frailty (m columns, cluster order of
#   model$cluster_levels; left out when keep_frailties is FALSE),
#   hazard.spline.par and frailty.spline.par (ord + K coefficients, NA to the
#   right), hazard.spline.knots and frailty.spline.knots (2 ord + K knots,
#   NA to the right), hazard.spline.nknots and frailty.spline.nknots (K, one
#   column), frailty.spline.fvar, hazard.param.par, frailty.param.par,
#   hazard.weight, frailty.weight (each only when the curve has that
#   component), priorvar (7 columns), accept (8 columns) and loglik.
#   User-scale variables come from fit_variables().

new_orvane_fit <- function(model, run, call) {
  streams <- chain_streams(run$seed, run$chains)
  structure(list(call = call, model = model, run = run,
                 chains = lapply(streams, new_chain_state),
                 interrupted = FALSE, time = c(elapsed = 0)),
            class = "orvane")
}

# Binds the rows kept since the last assembly onto the chain's history and
# warm-up history, and notes the tuned proposal scales.
assemble_chain <- function(st) {
  st <- bind_pieces(st)
  if (!is.null(st$lists)) st$tuned <- tuned_values(st$lists)
  st
}

# The binding alone, which the chain's own process also does before it
# hands the state back (with no pieces left, nothing to do).
bind_pieces <- function(st) {
  for (phase in c("warmup", "sampling")) {
    pieces <- Filter(function(pc) pc$phase == phase, st$pieces)
    if (!length(pieces)) next
    rows <- lapply(pieces, `[[`, "rows")
    field <- if (phase == "warmup") "warmup_history" else "history"
    st[[field]] <- bind_histories(c(list(st[[field]]), rows))
  }
  st$pieces <- list()
  st
}

bind_histories <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  keys <- names(parts[[1L]])
  stats::setNames(lapply(keys, function(key) {
    pieces <- lapply(parts, `[[`, key)
    if (!is.list(pieces[[1L]])) return(do.call(rbind, pieces))
    # hazard.strata: each stratum's history bound alone.
    lapply(seq_along(pieces[[1L]]), function(k) bind_histories(lapply(pieces, `[[`, k)))
  }), keys)
}

# History rows as the fit keeps them: frailties dropped when not kept, and
# each row's knot count added.  Every chunk's history starts as NA and each
# of its rows is written once, so the entries to the right of a row's
# 2 ord + K knots (and ord + K coefficients) are NA.
clean_rows <- function(rows, lists, keep_frailties) {
  if (!keep_frailties) rows$frailty <- NULL
  add_nknots <- function(rows, curve, l) {
    if (!isTRUE(l$hasspline == 1)) return(rows)
    knots <- rows[[paste0(curve, ".spline.knots")]]
    rows[[paste0(curve, ".spline.nknots")]] <-
      matrix(rowSums(!is.na(knots)) - 2 * l$spline.ord, ncol = 1L)
    rows
  }
  if (is_stratified(lists)) {
    rows$hazard.strata <- Map(function(r, l) add_nknots(r, "hazard", l),
                              rows$hazard.strata, lists$hazard)
  } else {
    rows <- add_nknots(rows, "hazard", lists$hazard)
  }
  add_nknots(rows, "frailty", lists$frailty)
}

# The draws of one chain's history as a matrix of user-scale variables:
# the coefficients under the covariate names, the baseline hazard's
# parameters (hazard h0(t) = rate for the exponential, rate * shape *
# t^(shape - 1) for the Weibull, at zero covariates and in the user's time
# unit), the mixture weights of the spline components, the variance of the
# frailty density, the knot counts of adaptive curves, the log-likelihood
# and, on request, the frailties.
#
# With several strata each stratum's hazard variables are named
# hazard_rate[label] and so on, label the stratum's (as "sex=1").
fit_variables <- function(h, model, frailties = FALSE) {
  lists <- model$lists
  beta <- h$coefficients
  colnames(beta) <- model$coef_names
  out <- list(beta)
  offset <- drop(beta %*% model$scale$center)
  fr <- lists$frailty
  S <- n_strata(model)
  hazard_vars <- lapply(seq_len(S), function(k) {
    v <- hazard_variables(stratum_history(h, k), stratum_model(model, k)$lists$hazard,
                          offset, model$scale$time)
    if (S > 1L && !is.null(v)) colnames(v) <- sprintf("%s[%s]", colnames(v), model$strata$levels[k])
    v
  })
  # All strata's parameters, then their weights and knot counts, as the
  # variables of one hazard are ordered.
  for (kind in c("param", "weight")) {
    out <- c(out, lapply(hazard_vars, function(v) v[, attr(v, "kind") == kind, drop = FALSE]))
  }
  out <- c(out, list(cbind(frailty_variance = frailty_variance(h, fr))))
  if (fr$haspar == 1 && fr$hasspline == 1) {
    out <- c(out, list(cbind(frailty_weight = h$frailty.weight[, 1L])))
  }
  out <- c(out, lapply(hazard_vars, function(v) v[, attr(v, "kind") == "knots", drop = FALSE]))
  if (isTRUE(fr$spline.adaptive == 1)) {
    k <- h$frailty.spline.nknots[, 1L, drop = FALSE]
    colnames(k) <- "frailty_knots"
    out <- c(out, list(k))
  }
  out <- c(out, list(cbind(loglik = h$loglik[, 1L])))
  # [[ ]] throughout: $ would match "frailty" to "frailty.param.par".
  if (frailties && !is.null(h[["frailty"]])) {
    u <- h[["frailty"]]
    colnames(u) <- paste0("frailty[", model$cluster_levels, "]")
    out <- c(out, list(u))
  }
  do.call(cbind, lapply(out, as.matrix))
}

# The baseline hazard's variables of a history h (hz: its hazard list,
# offset: center' beta of each draw, s: the time unit) in columns whose
# attribute "kind" says which are parameters, the weight, the knot count.
hazard_variables <- function(h, hz, offset, s) {
  cols <- list()
  kind <- character(0)
  if (hz$haspar == 1) {
    par <- h$hazard.param.par
    rate <- exp(par[, 1L])
    if (identical(hz$param.dist, "weibull")) {
      shape <- exp(par[, 2L])
      cols <- list(hazard_rate = rate * s^(-shape) * exp(-offset), hazard_shape = shape)
    } else {
      cols <- list(hazard_rate = rate / s * exp(-offset))
    }
    kind <- rep("param", length(cols))
  }
  if (hz$haspar == 1 && hz$hasspline == 1) {
    cols$hazard_weight <- h$hazard.weight[, 1L]
    kind <- c(kind, "weight")
  }
  if (isTRUE(hz$spline.adaptive == 1)) {
    cols$hazard_knots <- h$hazard.spline.nknots[, 1L]
    kind <- c(kind, "knots")
  }
  v <- if (length(cols)) do.call(cbind, cols) else matrix(0, nrow(h$coefficients), 0L)
  attr(v, "kind") <- kind
  v
}

# Variance of the frailty density of each draw: both components have mean 1,
# so a mixture's variance is the weighted mean of theirs.
frailty_variance <- function(h, fr) {
  v_par <- if (fr$haspar == 1) {
    s2 <- exp(h$frailty.param.par[, 1L])
    if (identical(fr$param.dist, "lognormal")) expm1(s2) else s2
  }
  v_spline <- if (fr$hasspline == 1) h$frailty.spline.fvar[, 1L]
  if (is.null(v_par)) return(v_spline)
  if (is.null(v_spline)) return(v_par)
  w <- h$frailty.weight[, 1L]
  w * v_spline + (1 - w) * v_par
}

# Draws of the fit as an iterations x chains x variables array.  Chains that
# an interrupt left shorter than the others are cut to the shortest.
fit_draws_array <- function(fit, frailties = FALSE, warmup = FALSE) {
  field <- if (warmup) "warmup_history" else "history"
  per_chain <- lapply(fit$chains, function(st) {
    if (is.null(st[[field]])) return(NULL)
    fit_variables(st[[field]], fit$model, frailties)
  })
  per_chain <- Filter(Negate(is.null), per_chain)
  if (!length(per_chain)) stop("the fit holds no draws yet", call. = FALSE)
  posterior::as_draws_array(chain_array(per_chain))
}

# An iterations x chains x variables array from one draws matrix a chain,
# each cut to the shortest.
chain_array <- function(per_chain) {
  n <- min(vapply(per_chain, nrow, 0L))
  a <- array(NA_real_, c(n, length(per_chain), ncol(per_chain[[1L]])),
             dimnames = list(iteration = NULL, chain = NULL,
                             variable = colnames(per_chain[[1L]])))
  for (k in seq_along(per_chain)) a[, k, ] <- per_chain[[k]][seq_len(n), , drop = FALSE]
  a
}
