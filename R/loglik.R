# Pointwise log-likelihood of the observations, for model comparison by
# leave-one-out cross-validation (the loo package).

#' Pointwise log-likelihood of an orvane fit
#'
#' The log-likelihood of each observation at each kept draw, given the
#' draw's coefficients, baseline hazard and the frailty of the
#' observation's cluster: `status * log(u h0(t) exp(x beta)) - u H0(t)
#' exp(x beta)`, with the hazard in the time unit of the data; for
#' `Surv(start, stop, status)` data, one value per row, `status * log(u
#' h0(stop) exp(x beta)) - u (H0(stop) - H0(start)) exp(x beta)`.  Summed over
#' the observations it is the survival part of the log-likelihood that the
#' sampler records with each draw (`loglik`), less `log(s)` per event for
#' the time unit `s` the sampler works in.
#'
#' `loo::loo(fit)` computes the PSIS leave-one-out estimate from it, with
#' relative efficiencies by chain; that leaves out one observation at a
#' time given its cluster's frailty.  `loo::loo(fit, by = "cluster")` leaves
#' out one cluster at a time, frailty and all: its pointwise values are each
#' cluster's log-likelihood with the frailty integrated out under the
#' draw's frailty density, `sum_j d_j log(h0(t_j) exp(x_j beta)) + log
#' E[u^D exp(-u Z)]` with `D` the cluster's events and `Z = sum_j
#' exp(x_j beta) H0(t_j)` (in closed form for a gamma density, by the
#' exact piecewise sums for a spline density and by Gauss-Hermite
#' quadrature for a lognormal one).  This is the estimate to compare frailty
#' models by, since the observation-wise one conditions on the frailties
#' each model estimated.  loo's warning about large Pareto k values is
#' passed on as loo gives it.
#'
#' @param object,x An orvane fit that kept the frailties.
#' @param ... `log_lik()`: unused; `loo()`: passed to `loo::loo.array()`.
#' @param by `"observation"` or `"cluster"`: what `loo()` leaves out.
#' @return `log_lik()`: a matrix with one row per kept draw (chains one
#'   after another) and one column per observation, in the order of the
#'   data.  `loo()`: a `"psis_loo"` object of the loo package.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
#' @rawNamespace S3method(rstantools::log_lik, orvane)
log_lik.orvane <- function(object, ...) {
  check_fit(object, "object")
  h <- pooled_history(object)
  ll <- pointwise_loglik(h, object$model)
  dimnames(ll) <- list(draw = NULL, observation = NULL)
  ll
}

#' @rdname log_lik
#' @exportS3Method loo::loo
loo.orvane <- function(x, ..., by = c("observation", "cluster")) {
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("loo() of an orvane fit needs the loo package", call. = FALSE)
  }
  check_fit(x, "x")
  by <- match.arg(by)
  loo_blocks(x, if (by == "cluster") Inf, by, ...)
}

# PSIS-LOO treats each observation alone, so the pointwise log-likelihood
# is formed, smoothed and dropped a block of `size` observations at a time
# (NULL: all of them when they make at most loglik_block_size entries with
# the fit's draws, else as many as make about loo_block_size, so that the
# block's temporaries stay small however many draws the fit keeps), and the
# blocks' results are joined (pointwise values and
# diagnostics in the data's order, the estimates summed again as loo sums
# them: the sum over the observations and sqrt(N var) for its standard
# error).
loo_blocks <- function(x, size = NULL, by = "observation", ...) {
  # The draws of each chain cut to the shortest, chains one after another;
  # each chain's history is read where it lies (a pooled copy of every
  # chain's frailty draws would be the largest object of a fit on many
  # clusters), cut (a copy) only when it is longer.
  hs <- Filter(Negate(is.null), lapply(x$chains, `[[`, "history"))
  if (!length(hs)) stop("the fit holds no draws yet", call. = FALSE)
  keep <- min(vapply(hs, function(h) nrow(h$coefficients), 0L))
  chain_id <- rep(seq_along(hs), each = keep)
  hs <- lapply(hs, function(h) {
    if (nrow(h$coefficients) > keep) history_rows(h, seq_len(keep)) else h
  })
  one_loo <- function(ll) {
    # The relative efficiencies observation by observation, so exp() of a
    # block of columns at a time.
    r_eff <- double(ncol(ll))
    for (cols in loglik_blocks(ncol(ll), nrow(ll))) {
      r_eff[cols] <- loo::relative_eff(exp(ll[, cols, drop = FALSE]), chain_id = chain_id)
    }
    loo::loo(ll, r_eff = r_eff, ...)
  }
  if (by == "cluster") {
    # The frailties integrated out: every draw but the frailties'.
    lean <- lapply(hs, function(h) h[names(h) != "frailty"])
    return(one_loo(cluster_loglik(bind_histories(lean), x$model)))
  }
  if (is.null(hs[[1L]][["frailty"]])) {
    stop_arg("the fit did not keep the frailties (keep_frailties = FALSE)")
  }
  n <- length(model_data(x$model)$status)
  if (is.null(size)) {
    D <- length(chain_id)
    size <- if (n * D <= loglik_block_size) n else max(1, loo_block_size %/% D)
  }
  # Internal observation of each data row.
  internal <- order(x$model$order)
  blocks <- split(seq_len(n), ceiling(seq_len(n) / min(n, size)))
  # Each block's pointwise values go straight into the joined matrix, and
  # only its diagnostics are kept: the blocks' own results would hold the
  # pointwise values twice while they are joined.
  out <- pw <- NULL
  diagnostics <- vector("list", length(blocks))
  for (b in seq_along(blocks)) {
    obs <- blocks[[b]]
    ll <- do.call(cbind, lapply(hs, block_loglik, x$model, internal[obs]))
    part <- one_loo(t(ll))
    rm(ll)
    if (length(blocks) == 1L) return(part)
    if (b == 1L) {
      out <- part
      pw <- matrix(0, n, ncol(part$pointwise), dimnames = list(NULL, colnames(part$pointwise)))
    }
    pw[obs, ] <- part$pointwise
    diagnostics[[b]] <- part$diagnostics
  }
  out$pointwise <- pw
  rm(pw)
  join_loo(out, diagnostics)
}

# One psis_loo object from those of blocks of observations: out, the first
# block's with every block's pointwise values, and each block's diagnostics.
join_loo <- function(out, diagnostics) {
  for (d in names(out$diagnostics)) {
    out$diagnostics[[d]] <- unlist(lapply(diagnostics, `[[`, d), use.names = FALSE)
  }
  pw <- out$pointwise
  est <- out$estimates
  N <- nrow(pw)
  for (r in rownames(est)) {
    est[r, "Estimate"] <- sum(pw[, r])
    est[r, "SE"] <- sqrt(N * stats::var(pw[, r]))
    out[[r]] <- est[r, "Estimate"]
    out[[paste0("se_", r)]] <- est[r, "SE"]
  }
  out$estimates <- est
  attr(out, "dims") <- c(attr(out, "dims")[1L], N)
  out
}

# Entries of each temporary matrix while the pointwise log-likelihood is
# formed a block of observations (or of draws) at a time: a block makes
# about ten temporaries of this size (8 MB each), whatever the data's size
# and the number of draws.
loglik_block_size <- 2^20

# Entries of a block of loo()'s when the pointwise values take more than
# one block of loglik_block_size: the loo package holds a dozen or so
# temporaries of the block's size while it smooths it, beside a fit that
# is then large, and each observation's values (and so the joined result)
# are the same whatever the blocks.
loo_block_size <- 2^18

# Index blocks of 1 .. count, each with at most `entries` entries when an
# index stands for `width` entries.
loglik_blocks <- function(count, width, entries = loglik_block_size) {
  size <- max(1L, entries %/% max(1, width))
  starts <- seq(1, count, by = size)
  lapply(starts, function(s) s:min(count, s + size - 1))
}

# Draws (rows of the history h, all by default) x observations (data order)
# of the survival log-likelihood on the user's time unit, filled into one
# matrix a block of observations at a time (of about `entries` entries):
# a block's temporaries (bases, hazards, linear predictors, frailties by
# row) are as long as its observations, whatever the number of draws, and
# each observation's values are those of a single pass over all of them.
pointwise_loglik <- function(h, model, rows = NULL, entries = loglik_block_size) {
  if (is.null(h[["frailty"]])) {
    stop_arg("the fit did not keep the frailties (keep_frailties = FALSE)")
  }
  if (!is.null(rows)) h <- history_rows(h, rows)
  n <- length(model_data(model)$status)
  out <- matrix(0, nrow(h$coefficients), n)
  for (b in loglik_blocks(n, nrow(h$coefficients), entries)) {
    out[, model$order[b]] <- t(block_loglik(h, model, b))
  }
  out
}

# The internal observations obs (all by default) x the draws of history h.
block_loglik <- function(h, model, obs = NULL) {
  u <- h[["frailty"]]
  r <- model_data(model)
  if (!is.null(obs)) {
    for (key in c("time", "status", "cluster", "entry", "strata")) {
      if (!is.null(r[[key]])) r[[key]] <- r[[key]][obs]
    }
    r$covariates <- r$covariates[obs, , drop = FALSE]
  }
  hz <- row_hazard_draws(h, model, r)
  lp <- r$covariates %*% t(h$coefficients)
  ur <- t(u[, r$cluster, drop = FALSE])
  ll <- -ur * exp(lp) * hz$ycum
  ev <- r$status > 0
  ll[ev, ] <- ll[ev, ] + log(ur[ev, , drop = FALSE] * hz$y[ev, , drop = FALSE] /
                              model$scale$time) + lp[ev, , drop = FALSE]
  ll
}
