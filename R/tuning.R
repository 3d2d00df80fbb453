# Warm-up tuning.  Between warm-up chunks each proposal scale of the table
# below moves towards its target acceptance rate; at the end of each
# covariance window the proposal covariance of a block move is replaced by
# the (shrunken) covariance of the window's draws.  The windows follow the
# usual layout of adaptive samplers: a first stretch (15 % of the warm-up)
# that tunes scales only, windows of doubling length, and a last stretch
# (10 %) that tunes scales only again under the final covariance.  Nothing
# here draws random numbers, so tuning changes the chain only through the
# values it hands to the sampler, at points fixed by the warm-up length.

# Whether the regression list turns the joint move on.
joint_move <- function(move) {
  function(lists) move %in% lists$regression$moves
}

# The entry of the frailty spline block whose covariance is learned into
# the element cov from the history's draws(h, l), by learn(l, e, draws)
# (learn_covariance() when NULL).
learned_block_scale <- function(cov, draws, learn = NULL) {
  list(name = "frailty spline block", list = "frailty", tun = "spline.block.tun",
       accept = 1L, from = "frailty.spline.block.accept", variance = TRUE,
       when = function(lists) isTRUE(lists$frailty$spline.block.reps > 0) &&
         !is.null(lists$frailty[[cov]]),
       dim = function(l) max(1L, as.integer(l$spline.ord + l$spline.nknots) - 1L),
       cov = cov, also = "spline.block.mapped.tun", draws = draws, learn = learn)
}

# One entry per tuned proposal scale:
#   list     the sampler list holding it
#   tun      its element: a variance ("variance" TRUE: the frailty move's
#            gamma proposal, the weight move's beta proposal, the scale of
#            a Cholesky block) or a standard-deviation multiplier
#   accept   column of the history's accept matrix (or, with from, of the
#            history element from)
#   when     the curve components under which the move runs ("always",
#            "spline", "param", "mixture"), or a function of the lists that
#            says whether it runs (for a move that a setting turns on)
#   dim      dimension of one proposal (sets the target rate)
#   cov      element holding the Cholesky factor of a learned proposal
#            covariance, and draws, the history element it is learned from
#            (or a function of the history and the entry's list giving the
#            draws' matrix)
#   also     other scales of that covariance, rescaled with the entry's own
#            when the covariance is learned
#   most     upper bound of the value
tuned_scales <- list(
  list(name = "coefficients", list = "regression", tun = "tun", accept = 1L,
       variance = TRUE, when = "always",
       dim = function(l) length(l$coefficients),
       cov = "cholcandcov", draws = "coefficients"),
  list(name = "hazard spline", list = "hazard", tun = "spline.tun",
       accept = 2L, variance = FALSE, when = "spline"),
  list(name = "frailty spline", list = "frailty", tun = "spline.tun",
       accept = 3L, variance = FALSE, when = "spline"),
  list(name = "hazard parameters", list = "hazard", tun = "param.tun",
       accept = 4L, variance = TRUE, when = "param",
       dim = function(l) length(l$param.par),
       cov = "param.cholcandcov", draws = "hazard.param.par"),
  list(name = "frailty parameters", list = "frailty", tun = "param.tun",
       accept = 5L, variance = TRUE, when = "param",
       dim = function(l) length(l$param.par),
       cov = "param.cholcandcov", draws = "frailty.param.par"),
  list(name = "hazard weight", list = "hazard", tun = "weight.tun",
       accept = 6L, variance = TRUE, when = "mixture", most = 0.009),
  list(name = "frailty weight", list = "frailty", tun = "weight.tun",
       accept = 7L, variance = TRUE, most = 0.009,
       when = function(lists) is_mixture(lists$frailty) && is.null(lists$frailty$weight.logit.sd)),
  list(name = "frailty weight on the logit scale", list = "frailty", tun = "weight.logit.sd",
       accept = 7L, variance = FALSE,
       when = function(lists) is_mixture(lists$frailty) && !is.null(lists$frailty$weight.logit.sd)),
  list(name = "frailty spline block", list = "frailty", tun = "spline.block.tun",
       accept = 1L, from = "frailty.spline.block.accept", variance = TRUE,
       when = function(lists) isTRUE(lists$frailty$spline.block.reps > 0) &&
         is.null(lists$frailty$spline.block.cholcov) &&
         is.null(lists$frailty$spline.block.countcov),
       dim = function(l) max(1L, as.integer(l$spline.ord + l$spline.nknots) - 2L)),
  # The same move with a learned covariance of every coefficient but the
  # fixed one (mean one restored by the tilt): one covariance with fixed
  # knots, one for each knot count with adaptive knots
  # (learn_count_covariance(), from every row's coefficients in use).
  learned_block_scale("spline.block.cholcov", function(h, l) {
    nj <- as.integer(l$spline.ord + l$spline.nknots)
    h$frailty.spline.par[, seq_len(nj)[-l$spline.fixedind], drop = FALSE]
  }),
  learned_block_scale("spline.block.countcov", function(h, l) h$frailty.spline.par,
                      learn = function(l, e, draws) learn_count_covariance(l, e, draws)),
  # The block's proposals that map the frailties, on a scale of their own
  # (the covariance learned for the block serves both).
  list(name = "frailty spline mapped block", list = "frailty",
       tun = "spline.block.mapped.tun", accept = 1L,
       from = "frailty.spline.block.mapped.accept", variance = TRUE,
       when = function(lists) isTRUE(lists$frailty$spline.block.reps > 0) &&
         !is.null(lists$frailty$spline.block.mapped.tun),
       dim = function(l) max(1L, as.integer(l$spline.ord + l$spline.nknots) - 1L)),
  list(name = "frailty spline scale", list = "frailty", tun = "spline.scale.sd",
       accept = 1L, from = "frailty.spline.scale.accept", variance = FALSE,
       when = function(lists) !is.null(lists$frailty$spline.scale.sd)),
  list(name = "frailties", list = "frailty", tun = "tun", accept = 8L,
       variance = TRUE, when = function(lists) !frailty_gibbs(lists$frailty)),
  list(name = "shift", list = "regression", tun = "shift.sd", accept = 1L,
       from = "moves.accept", variance = FALSE, when = joint_move("shift")),
  list(name = "spread", list = "regression", tun = "spread.sd", accept = 2L,
       from = "moves.accept", variance = FALSE, when = joint_move("spread")),
  list(name = "level", list = "regression", tun = "level.sd", accept = 4L,
       from = "moves.accept", variance = FALSE, when = joint_move("level")),
  list(name = "block", list = "regression", tun = "block.tun", accept = 3L,
       from = "moves.accept", variance = TRUE, when = joint_move("block"),
       dim = function(l) as.integer(round(sqrt(length(l$block.cholcandcov)))),
       cov = "block.cholcandcov",
       draws = function(h, l) {
         hazards <- lapply(stratum_histories(h), block_hazard_draws, l = l)
         do.call(cbind, c(list(h$coefficients), hazards, list(h[["frailty.param.par"]])))
       })
)

is_mixture <- function(l) isTRUE(l$hasspline == 1 && l$haspar == 1)

# Whether the frailty move draws each frailty from its full conditional (a
# gamma density alone, held on no sum), which has no proposal to tune.
frailty_gibbs <- function(f) {
  isTRUE(f$free.sum == 1) && f$haspar == 1 && f$hasspline != 1 &&
    f$param.dist == "gamma"
}

# The block's hazard coordinates in a history (l: the regression list): the
# parametric parameters, or for a hazard with a spline alone its level and,
# with "block.tilt", its tilt, from each row's coefficients in use (the
# entries beyond them are NA).  The level is their mean and the tilt their
# least-squares slope on the tilt's weights j / (nj - 1) - 1/2 (centred),
# so that a step of the block moves each by the step.
block_hazard_draws <- function(h, l) {
  if (!is.null(h$hazard.param.par)) return(h$hazard.param.par)
  P <- h$hazard.spline.par
  level <- rowMeans(P, na.rm = TRUE)
  if (!isTRUE(l$block.tilt == 1)) return(level)
  tilt <- apply(P, 1, function(theta) {
    theta <- theta[!is.na(theta)]
    nj <- length(theta)
    if (nj < 2) return(0)
    w <- seq(0, nj - 1) / (nj - 1) - 0.5
    sum(w * theta) / sum(w^2)
  })
  cbind(level, tilt)
}

# Each stratum's view of a history (stratum_history()), or the history
# alone without strata.
stratum_histories <- function(h) {
  hs <- h[["hazard.strata"]]
  if (is.null(hs)) return(list(h))
  lapply(seq_along(hs), function(k) stratum_history(h, k))
}

# The acceptance values of an entry's move in a history, one per row.
accept_values <- function(e, hist) {
  hist[[if (is.null(e$from)) "accept" else e$from]][, e$accept]
}

# The draws an entry's covariance is learned from (l: the list holding the
# entry).
learning_draws <- function(e, hist, l, d) {
  x <- if (is.function(e$draws)) e$draws(hist, l) else hist[[e$draws]]
  if (!is.null(e$learn)) return(x)
  x[, seq_len(d), drop = FALSE]
}

# The entries whose move runs for these lists.
active_scales <- function(lists) {
  Filter(function(e) {
    l <- lists[[e$list]]
    if (scale_dim(e, lists) < 1) return(FALSE)
    if (is.function(e$when)) return(isTRUE(e$when(lists)))
    switch(e$when,
           always = TRUE,
           spline = isTRUE(l$hasspline == 1),
           param = isTRUE(l$haspar == 1),
           mixture = is_mixture(l))
  }, tuned_scales)
}

# Acceptance rate that is optimal for a random-walk proposal of dimension d
# (0.44 in one dimension, falling to 0.234 for large blocks).
target_acceptance <- function(d) {
  if (d <= 4) c(0.44, 0.35, 0.32, 0.28)[d] else 0.234
}

scale_dim <- function(e, lists) {
  if (is.null(e$dim)) 1L else e$dim(lists[[e$list]])
}

# The tuning state for a warm-up of `warmup` sweeps: the sweeps after which
# tuning happens (points), the ends of the covariance windows, and the
# draws collected in the current window.  NULL when there is no warm-up.
new_tuner <- function(lists, warmup) {
  if (warmup < 1) return(NULL)
  width <- max(5, min(25, floor(warmup / 20)))
  windows <- covariance_windows(warmup)
  points <- sort(unique(c(width * seq_len(warmup %/% width), windows, warmup)))
  list(points = points, windows = windows,
       window_start = if (length(windows)) round(0.15 * warmup) else Inf,
       window_draws = list(), steps = 0)
}

# Ends of the covariance windows of a warm-up: none below 100 sweeps.
covariance_windows <- function(warmup) {
  if (warmup < 100) return(numeric(0))
  start <- round(0.15 * warmup)
  last <- warmup - round(0.1 * warmup)
  width <- round(0.05 * warmup)
  ends <- numeric(0)
  while (start + width < last) {
    end <- if (start + 3 * width > last) last else start + width
    ends <- c(ends, end)
    start <- end
    width <- 2 * width
  }
  ends
}

next_tuning_point <- function(tuner, done) {
  min(tuner$points[tuner$points > done])
}

# Tuning after the warm-up chunk whose history is `hist` and whose last
# sweep is `end`; returns list(lists, tuner), the tuner NULL once warm-up
# is over.
tune_after_chunk <- function(lists, tuner, hist, end) {
  tuner$steps <- tuner$steps + 1
  gain <- 1.5 * max(0.2, 1 / sqrt(tuner$steps))
  in_window <- end > tuner$window_start && end <= max(tuner$windows)
  window_end <- end %in% tuner$windows
  for (unit in tuning_units(lists)) {
    view <- unit_view(lists, unit$stratum)
    h <- if (is.null(unit$stratum)) hist else stratum_history(hist, unit$stratum)
    for (e in unit$entries) {
      key <- unit_name(e, unit$stratum)
      if (!is.null(e$cov) && in_window) {
        tuner$window_draws[[key]] <-
          rbind(tuner$window_draws[[key]],
                learning_draws(e, h, view[[e$list]], scale_dim(e, view)))
      }
      view[[e$list]] <- if (!is.null(e$cov) && window_end) {
        (if (is.null(e$learn)) learn_covariance else e$learn)(view[[e$list]], e,
                                                              tuner$window_draws[[key]])
      } else {
        adapt_scale(view[[e$list]], e, mean(accept_values(e, h)),
                    scale_dim(e, view), gain)
      }
    }
    lists <- unit_put(lists, view, unit$stratum)
  }
  if (window_end) {
    tuner$window_draws <- list()
    tuner$window_start <- end
  }
  if (end >= max(tuner$points)) tuner <- NULL
  list(lists, tuner)
}

# One Robbins-Monro step of the log standard deviation of the proposal
# towards the target acceptance rate; a variance moves twice as far on the
# log scale.  The gain falls with the square root of the number of steps
# (down to a fifth of its first value), so that early steps travel far and
# the noise of short chunks' acceptance rates averages out later on.
adapt_scale <- function(l, e, rate, d, gain) {
  step <- gain * (rate - target_acceptance(d))
  if (isTRUE(e$variance)) step <- 2 * step
  most <- if (is.null(e$most)) 1e4 else e$most
  l[[e$tun]] <- pmin(most, pmax(1e-8, l[[e$tun]] * exp(step)))
  l
}

# Replaces the Cholesky factor of a block proposal by that of the window's
# draws, shrunk towards their diagonal, and rescales the tuning value so that
# the proposal keeps its volume: the acceptance rate the scale was tuned to
# carries over.  A window whose draws never moved, or whose covariance is not
# positive definite, leaves everything as it was.
learn_covariance <- function(l, e, draws) {
  if (is.null(draws)) return(l)
  d <- ncol(draws)
  U <- shrunk_cholesky(draws)
  if (is.null(U)) return(l)
  old <- matrix(l[[e$cov]], d, d)
  keep_volume(l, e, exp(2 * (sum(log(abs(diag(old)))) - sum(log(diag(U)))) / d), as.vector(U))
}

# The upper Cholesky factor of the draws' covariance shrunk towards its
# diagonal, or NULL with fewer than 2 d + 2 draws, or when it is not
# positive definite (the draws never moved).
shrunk_cholesky <- function(draws) {
  d <- ncol(draws)
  k <- nrow(draws)
  if (k < 2 * d + 2) return(NULL)
  S <- stats::cov(draws)
  S <- (k * S + 5 * diag(diag(S), d)) / (k + 5)
  U <- tryCatch(chol(S), error = function(err) NULL)
  if (is.null(U) || any(!is.finite(U)) || any(diag(U) <= 0)) return(NULL)
  U
}

# The learned factors in e$cov, every scale that multiplies them times
# ratio so that the proposal keeps its volume.
keep_volume <- function(l, e, ratio, cov) {
  l[[e$cov]] <- cov
  for (key in intersect(c(e$tun, e$also), names(l))) {
    l[[key]] <- min(1e4, max(1e-8, l[[key]][1] * ratio))
  }
  l
}

# The factors of "spline.block.countcov" learned from the window's rows of
# coefficients (NA beyond a row's nj = ord + K), each knot count K from
# the rows at K without the fixed coefficient; a count with too few rows
# keeps its factor.  One scale serves every count, so it moves by the
# geometric mean of the learned counts' volume ratios, weighted by their
# rows: the counts the chain visits most keep their proposal's volume.
learn_count_covariance <- function(l, e, draws) {
  if (is.null(draws)) return(l)
  ord <- as.integer(l$spline.ord)
  nj <- rowSums(!is.na(draws))
  cov <- l[[e$cov]]
  at <- 0
  logratio <- 0
  rows <- 0
  for (K in seq(0, l$spline.maxoccknots)) {
    d <- ord + K - 1L
    here <- nj == ord + K
    U <- if (any(here)) {
      shrunk_cholesky(draws[here, seq_len(ord + K), drop = FALSE][, -l$spline.fixedind, drop = FALSE])
    }
    if (!is.null(U)) {
      old <- matrix(cov[at + seq_len(d * d)], d, d)
      logratio <- logratio + sum(here) * 2 * (sum(log(abs(diag(old)))) - sum(log(diag(U)))) / d
      rows <- rows + sum(here)
      cov[at + seq_len(d * d)] <- as.vector(U)
    }
    at <- at + d * d
  }
  if (rows == 0) return(l)
  keep_volume(l, e, exp(logratio / rows), cov)
}

# The tuned moves in groups: the moves of lists with one hazard, or with
# one hazard list a stratum, those that do not read the hazard's own
# settings (stratum NULL) and each stratum's hazard moves (stratum k),
# tuned on the view of stratum k as one model.
tuning_units <- function(lists) {
  if (!is_stratified(lists)) return(list(list(stratum = NULL, entries = active_scales(lists))))
  # The hazard's entries find no hazard list in the stratified lists.
  shared <- list(stratum = NULL, entries = active_scales(lists))
  c(list(shared), lapply(seq_along(lists$hazard), function(k) {
    list(stratum = k, entries = Filter(function(e) e$list == "hazard",
                                       active_scales(unit_view(lists, k))))
  }))
}

unit_view <- function(lists, k) {
  if (is.null(k)) return(lists)
  lists$hazard <- lists$hazard[[k]]
  lists
}

unit_put <- function(lists, view, k) {
  if (is.null(k)) return(view)
  lists$hazard[[k]] <- view$hazard
  lists
}

# A move's name, with its stratum's number for a stratum's hazard move.
unit_name <- function(e, k) if (is.null(k)) e$name else sprintf("%s [%d]", e$name, k)

# The tuned values of a chain's lists, by move.
tuned_values <- function(lists) {
  out <- list()
  for (unit in tuning_units(lists)) {
    view <- unit_view(lists, unit$stratum)
    for (e in unit$entries) {
      l <- view[[e$list]]
      v <- list(tun = l[[e$tun]])
      if (!is.null(e$learn)) {
        v$countcov <- l[[e$cov]]
      } else if (!is.null(e$cov)) {
        d <- scale_dim(e, view)
        v$cholcov <- matrix(l[[e$cov]], d, d)
      }
      out[[unit_name(e, unit$stratum)]] <- v
    }
  }
  out
}
