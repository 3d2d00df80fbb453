# A chain's lists: fresh and jittered copies of the model's lists, what a
# chain's state between sampler calls keeps of them (the data shared with
# the model, the rows it can rebuild bit for bit), and the history lists
# that a call writes.

# ---- copies for a chain ---------------------------------------------------------

# A deep copy: every vector is newly allocated, so that the sampler's writes
# in place reach no other object.  A plain list (no attribute but names) is
# copied element by element, so that a copy of lists of the data's size
# takes one element's serialization at a time, not the whole lists'.
fresh_copy <- function(x) {
  if (is.list(x) && all(names(attributes(x)) == "names")) return(lapply(x, fresh_copy))
  unserialize(serialize(x, NULL))
}

# The elements of the lists, as long as the data, that the sampler reads and
# never writes: the regression's data (covariates, status, times, clusters,
# cluster sizes), the hazard's times and entry times and, with fixed knots,
# its basis arrays
# (the knot step rebuilds them in place).  A chain's lists share these
# vectors with the model's instead of copying them, and a chain's state
# between calls holds its lists without them (chain_state_lists), so that the
# data exist once in each process however many chains run.
# With strata, each stratum's hazard list shares its own.
chain_shared_keys <- function(lists) {
  hazard_keys <- function(H) {
    h <- c("x", "entry",
           if (!isTRUE(H$spline.adaptive == 1)) c("spline.basis", "spline.basiscum"))
    intersect(h, names(H))
  }
  list(hazard = if (is_stratified(lists)) lapply(lists$hazard, hazard_keys) else
         hazard_keys(lists$hazard),
       regression = intersect(c("covariates", "status", "time", "cluster", "Ji", "candcov",
                                "strata"), names(lists$regression)))
}

# The lists without their shared elements and without the derived rows
# named in `derived` (see derivable_rows()).
chain_state_lists <- function(lists, derived = character(0)) {
  keys <- chain_shared_keys(lists)
  drop <- function(l, k) {
    l[k] <- NULL
    l
  }
  for (nm in names(keys)) {
    lists[[nm]] <- if (is.list(keys[[nm]])) Map(drop, lists[[nm]], keys[[nm]]) else
      drop(lists[[nm]], keys[[nm]])
  }
  for (d in derived) {
    for (nm in names(derived_row_keys(lists, d))) {
      lists[[nm]] <- drop(lists[[nm]], derived_row_keys(lists, d)[[nm]])
    }
  }
  lists
}

# Lists of a chain's state (as from chain_state_lists) with the shared
# elements of the model's lists `source` put back in their places: the
# model's vectors themselves, not copies; and the derived rows named in
# `derived` rebuilt by the sampler's own arithmetic into fresh vectors.
chain_full_lists <- function(lists, source, derived = character(0)) {
  put <- function(l, full) {
    full[names(l)] <- l
    full
  }
  for (nm in names(chain_shared_keys(source))) {
    lists[[nm]] <- if (nm == "hazard" && is_stratified(source)) {
      Map(put, lists[[nm]], source[[nm]])
    } else {
      put(lists[[nm]], source[[nm]])
    }
  }
  if (length(derived)) {
    lists <- derived_placeholders(lists, derived)
    rebuild_rows(lists, derived)
  }
  lists
}

# ---- rows a chain's state need not keep ------------------------------------------

# Row vectors of a chain's lists that are functions of the rest of its
# state: "lp", the linear predictors (from the coefficients and the
# covariates), and "hazard", the hazard's values at every row (from its
# parameters).  The sampler keeps them up to date by its own arithmetic,
# which does not always give what evaluating them afresh gives (a
# coordinate's step adds one basis column, the scale moves divide the
# stored values), so a chain may leave them out of its state only where
# they are, bit for bit, what the sampler rebuilds (derivable_rows()).
derived_row_keys <- function(lists, what) {
  if (what == "lp") return(list(regression = "lp"))
  list(hazard = intersect(c("y", "ycum", "spline.y", "spline.ycum", "param.y", "param.ycum"),
                          names(lists$hazard)))
}

# The lists with a fresh zero vector (as long as the data) in place of each
# derived row named: the sampler writes them in place, and where a chain's
# state left them out, chain_full_lists() has put the model's own vectors.
derived_placeholders <- function(lists, derived) {
  n <- length(lists$regression$status)
  for (d in derived) {
    keys <- derived_row_keys(lists, d)
    for (nm in names(keys)) {
      for (k in keys[[nm]]) lists[[nm]][[k]] <- double(n)
    }
  }
  lists
}

# The derived rows named, written into the lists' vectors in place by the
# sampler's arithmetic (which depends on the lists alone, not on the
# threads); the lists' other vectors are read, never written.
rebuild_rows <- function(lists, derived) {
  .Call(C_OrvaneChainRows, lists$hazard, lists$frailty, lists$regression,
        orvane_history_list(lists, 0), c("lp", "hazard") %in% derived)
  invisible(lists)
}

# Which of the derived rows of a chain's full lists are exactly what
# rebuild_rows() gives (identical doubles, signs of zeros included), so
# that the chain's state can leave them out and a later call continue the
# chain as if they had been kept.  Only under "fast.sums", whose rows the
# sampler forms by its own loops (not R's BLAS, whose threads could round
# otherwise), and without strata.
derivable_rows <- function(lists) {
  if (!isTRUE(lists$regression$fast.sums == 1) || is_stratified(lists)) {
    return(character(0))
  }
  what <- c("lp", "hazard")
  trial <- rebuild_rows(derived_placeholders(lists, what), what)
  same <- vapply(what, function(d) {
    keys <- derived_row_keys(lists, d)
    all(unlist(lapply(names(keys), function(nm) {
      vapply(keys[[nm]], function(k) identical(trial[[nm]][[k]], lists[[nm]][[k]], num.eq = FALSE), NA)
    })))
  }, NA)
  what[same]
}

#' Lists of the sampler for one chain, and its history list
#'
#' `orvane_chain_lists()` returns the model's hazard, frailty and regression
#' lists for a chain: fresh copies of every vector that the sampler changes
#' in place (none shared with any other object), the data that it only reads
#' (covariates, status, times and, with fixed knots, the hazard's basis)
#' shared with the model, with the starting state jittered with
#' R's random numbers when `jitter = TRUE`: the regression coefficients, the
#' frailties (multiplied by log-normal factors, rescaled to keep their sum
#' and kept inside the frailty spline's range), the spline coefficients
#' (the frailty density solved again for mean 1), the parametric
#' parameters and the mixture weights.  Every stored curve value is
#' recomputed for the jittered state.  Call it inside the chain's own random
#' stream.
#'
#' `orvane_history_list()` returns a history list with `rows` rows for the
#' configuration of `lists`: room for ord + Kmax spline coefficients and
#' 2 ord + Kmax knots of each spline curve; entries start as `NA`.
#'
#' @param model An object from [orvane_model()].
#' @param jitter `TRUE` to jitter the start.
#' @param lists The lists of a chain, as from `orvane_chain_lists()`.
#' @param rows Number of history rows, a whole number of at least 0.
#' @return A list with elements `hazard`, `frailty`, `regression`, or the
#'   history list.
#' @examples
#' m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id),
#'                   data = survival::kidney, hazard = "weibull")
#' set.seed(1)
#' L <- orvane_chain_lists(m)
#' h <- orvane_history_list(L, 10)
#' @export
orvane_chain_lists <- function(model, jitter = TRUE) {
  if (!inherits(model, "orvane_model")) stop_arg("'model' must be an object from orvane_model()")
  check_flag(jitter, "jitter")
  L <- chain_full_lists(fresh_copy(chain_state_lists(model$lists)), model$lists)
  if (jitter) L <- jitter_lists(L)
  L
}

jitter_lists <- function(L) {
  R <- L$regression
  H <- L$hazard
  F <- L$frailty
  U <- matrix(R$cholcandcov, length(R$coefficients))
  sd <- sqrt(colSums(U^2))
  R$coefficients <- R$coefficients + stats::rnorm(length(sd)) * sd
  R$lp <- drop(R$covariates %*% R$coefficients)

  m <- length(F$x)
  z <- stats::rnorm(m, 0, 0.1)
  lower <- 1e-5
  upper <- Inf
  if (F$hasspline == 1) {
    lh <- F$spline.knots[c(1L, 2 * F$spline.ord + F$spline.nknots)]
    if (isTRUE(F$spline.logscale == 1)) lh <- exp(lh)
    lower <- max(lower, lh[1L])
    upper <- lh[2L]
  }
  for (shrink in c(1, 0.5, 0.25, 0)) {
    u <- F$x * exp(z * shrink)
    u <- u * (m / sum(u))
    if (all(u > lower & u <= upper)) break
  }
  if (shrink == 0) u <- F$x
  F$x <- u

  # Each stratum's hazard in turn, with the draws one hazard takes.
  strata <- is_stratified(L)
  Hs <- if (strata) H else list(H)
  Hs <- lapply(Hs, function(H) {
    if (H$hasspline == 1) {
      s <- spline_state(H)
      H$spline.par[seq_len(s$nj)] <- s$par + stats::rnorm(s$nj) * 0.5 * H$spline.candsd[seq_len(s$nj)]
    }
    H
  })
  if (F$hasspline == 1) {
    s <- spline_state(F)
    new <- s$par + stats::rnorm(s$nj) * 0.5 * F$spline.candsd[seq_len(s$nj)]
    solved <- solve_frailty_mean(new, F$spline.basisexp[seq_len(s$nj)],
                                 as.integer(F$spline.fixedind))
    if (!is.null(solved)) F$spline.par[seq_len(s$nj)] <- solved
  }
  jitter_param <- function(C) {
    if (C$haspar == 1) {
      np <- length(C$param.par)
      Uc <- matrix(C$param.cholcandcov, np)
      C$param.par <- C$param.par + stats::rnorm(np) * 0.5 * sqrt(colSums(Uc^2))
    }
    if (C$haspar + C$hasspline == 2) {
      C$weight <- min(max(C$weight + stats::rnorm(1, 0, 0.05), 0.05), 0.95)
    }
    C
  }
  Hs <- lapply(Hs, function(H) set_curve_values(jitter_param(H), TRUE))
  F <- jitter_param(F)
  list(hazard = if (strata) Hs else Hs[[1L]], frailty = set_curve_values(F, FALSE),
       regression = R)
}

#' @rdname orvane_chain_lists
#' @export
orvane_history_list <- function(lists, rows) {
  if (!is.list(lists) || !all(c("hazard", "frailty", "regression") %in% names(lists))) {
    stop_arg("'lists' must be the lists of a chain, as from orvane_chain_lists()")
  }
  rows <- check_whole(rows, "rows", 0L)
  new_history_list(lists, rows)
}

# The history list of orvane_history_list() with a frailty matrix of
# frailty_rows rows (for a history with "frailty.rows").
new_history_list <- function(lists, rows, frailty_rows = rows) {
  if (is_stratified(lists)) return(stratified_history_list(lists, rows, frailty_rows))
  H <- lists$hazard
  F <- lists$frailty
  m <- length(F$x)
  p <- length(lists$regression$coefficients)
  mat <- function(cols) matrix(NA_real_, rows, cols)
  room <- function(C) C$spline.ord + C$spline.maxoccknots
  h <- list(frailty = matrix(NA_real_, frailty_rows, m), coefficients = mat(p))
  if (H$hasspline == 1) {
    h$hazard.spline.par <- mat(room(H))
    h$hazard.spline.knots <- mat(room(H) + H$spline.ord)
  }
  if (H$haspar == 1) h$hazard.param.par <- mat(length(H$param.par))
  if (H$haspar + H$hasspline == 2) h$hazard.weight <- mat(1)
  if (F$hasspline == 1) {
    h$frailty.spline.par <- mat(room(F))
    h$frailty.spline.knots <- mat(room(F) + F$spline.ord)
    h$frailty.spline.fvar <- mat(1)
  }
  if (F$haspar == 1) h$frailty.param.par <- mat(length(F$param.par))
  if (F$haspar + F$hasspline == 2) h$frailty.weight <- mat(1)
  h$priorvar <- mat(7)
  h$accept <- mat(8)
  h$loglik <- mat(1)
  if (F$hasspline == 1 && isTRUE(F$spline.block.reps > 0)) h$frailty.spline.block.accept <- mat(1)
  if (F$hasspline == 1 && !is.null(F$spline.scale.sd)) h$frailty.spline.scale.accept <- mat(1)
  if (F$hasspline == 1 && !is.null(F$spline.block.mapped.tun)) {
    h$frailty.spline.block.mapped.accept <- mat(1)
  }
  if (length(lists$regression$moves)) {
    h$moves.accept <- mat(if ("level" %in% lists$regression$moves) 4 else 3)
  }
  h
}

# The history of lists with one hazard list a stratum: the arrays of the
# frailty and the regression as for one, and in "hazard.strata" each
# stratum's hazard arrays with its priorvar and accept columns (spline,
# parametric, weight).
stratified_history_list <- function(lists, rows, frailty_rows = rows) {
  one <- function(H) {
    new_history_list(c(list(hazard = H), lists[c("frailty", "regression")]), rows, frailty_rows)
  }
  h <- one(lists$hazard[[1L]])
  h <- h[!grepl("^hazard\\.", names(h))]
  h$hazard.strata <- lapply(lists$hazard, function(H) {
    hs <- one(H)
    hs <- hs[grepl("^hazard\\.", names(hs))]
    hs$priorvar <- matrix(NA_real_, rows, 3L)
    hs$accept <- matrix(NA_real_, rows, 3L)
    hs
  })
  h
}
