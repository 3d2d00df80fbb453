# Settings of the sampler's joint moves (shift, spread, block) and the
# frailty proposal's variance, chosen from the data and the start state.

# The sampler's joint moves, each on where it applies: "shift" for the
# covariates constant within every cluster (it moves such a coefficient
# together with those clusters' frailties and the hazard's scale, which
# leaves the likelihood unchanged) and for those nearly so (a share of at
# least shift_share of their variation between the clusters' means, as age
# in the kidney data, where the coefficient trades off against the
# frailties just as much; "shift.any", whose proposals then cost O(n)),
# "spread" when the frailty density has a gamma or lognormal component (its
# variance together with the spread of the frailties), "block" for every
# hazard (the coefficients, the frailty's parametric parameters with the
# spread of the frailties, and the hazard's parametric parameters or, for a
# hazard with a spline alone, the spline's level and tilt, all at once: the
# frailty variance trades off against the hazard's level and shape, and the
# smoothness penalty leaves the spline's level and slope to the data).  The
# starting scales come from the curvature at the start (cov: the
# coefficients' covariance there); warm-up tunes them.  The level and the
# tilt multiply the hazard at an event time by exp(level + tilt w), w from
# -1/2 to 1/2 over the coefficients, which lie about evenly among the event
# times: the log-likelihood's curvature at its maximum is minus the number
# of events in the level and about a twelfth of it in the tilt.
shift_share <- 0.9

# Block proposals a sweep: five, and one from block_rows observations
# when every hazard is a spline alone (in the block by its level and tilt),
# where each proposal's pass over the rows (an exponential a row) costs
# more than it gains in effective samples.  On the kidney data five give
# about 1.4 times the smallest bulk ESS of two for 8 % more time.  On the
# data of bench/large.R (10 rows a cluster, 4 chains, one run each) the
# smallest bulk ESS a second of the sampler with 1, 2 and 5 proposals was,
# for spline+gamma, 263, 242, 189 at n = 10^4; 65, 73, 63 at 3 10^4; and
# 25.9, 19.7, 14.2 at 10^5, where the slowest variables are the
# coefficients, which the regression move mixes as well.  For Weibull+gamma
# at 10^5 it was 23.2 with 1 and 30.6 with 5: the Weibull's shape, the
# slowest variable, moves mostly with the block.
#
# A mixture frailty density takes at most block_reps_mixture: its block
# proposal moves every frailty with the gamma or lognormal part's variance,
# and the mixture's density at all of them is evaluated anew (a proposal
# cost 2.5 % of a fit's time on retinopathy, against about 1 % with a
# frailty density by sums).  Smallest bulk ESS a second of the sampler, 4
# chains, seeds 1-4, with 5 / 3 / 2 proposals: kidney 102 / 147 / 120,
# retinopathy 10.5 / 10.5 / 13.8 (the smallest bulk ESS itself 538-1155 /
# 818-1017 / 368-832 and 26-259 / 70-240 / 142-301: no loss).
block_reps_small <- 5
block_reps_mixture <- 2
block_rows <- 5e4
block_reps <- function(n, spline_alone, mixture = FALSE) {
  reps <- if (spline_alone && n >= block_rows) 1 else block_reps_small
  if (mixture) min(reps, block_reps_mixture) else reps
}

# No block move at all from block_off_rows observations when every hazard
# is a spline alone and the frailty density a gamma alone: there the
# regression move, the spread and the level move mix every direction the
# block would, and its one proposal (an exponential a row and the spline's
# values anew) was a quarter to a third of a sweep.  On the data of
# bench/large.R (4 chains of 10,000 iterations, 4 workers) the smallest
# bulk ESS of the coefficients, the frailty variance and the
# log-likelihood without the block was 2457, 2300 and 2187 at 10^5 rows
# (seeds 1-3, R-hat at most 1.002; 2551 with one proposal) and 2611 at
# 5 10^4 against 2156 with one proposal (seed 1), in 28.1 s against
# 36.7 s for the slowest chain.
block_off_rows <- 5e4
block_move <- function(n, spline_alone, gamma_alone) {
  !(spline_alone && gamma_alone && n >= block_off_rows)
}

# hs: the hazard curve list of each stratum (one without strata), whose
# rows are those of r$strata.  With several strata the shift divides every
# stratum's hazard alike, the block's hazard coordinates are each stratum's
# in stratum order and the tilt is that of every stratum with a spline
# alone, its scale from the stratum's events.
joint_moves <- function(r, hs, f, cov) {
  X <- r$covariates
  Ji <- r$Ji
  p <- ncol(X)
  cl <- rep(seq_along(Ji), Ji)
  first <- cumsum(c(1L, Ji[-length(Ji)]))
  constant <- vapply(seq_len(p), function(k) all(X[, k] == X[first, k][cl]), NA)
  shifted <- which(constant | between_cluster_share(X, cl) >= shift_share)
  moves <- character(0)
  if (length(shifted)) {
    moves <- "shift"
    r$shift.covariates <- as.double(shifted)
    r$shift.sd <- as.double(sqrt(diag(cov))[shifted])
    if (!all(constant[shifted])) r$shift.any <- 1
  }
  if (f$haspar == 1 && f$param.dist %in% c("gamma", "lognormal")) {
    moves <- c(moves, "spread")
    r$spread.sd <- 0.1
  }
  moves <- c(moves, "block")
  hazard_blocks <- lapply(seq_along(hs), function(k) {
    h <- hs[[k]]
    if (h$haspar == 1) return(crossprod(matrix(h$param.cholcandcov, length(h$param.par))))
    r$block.tilt <<- 1
    events <- if (length(hs) == 1L) sum(r$status) else sum(r$status[r$strata == k])
    diag(c(1, 12) / max(1, events))
  })
  blocks <- c(list(cov), hazard_blocks)
  if (f$haspar == 1) {
    blocks <- c(blocks, list(crossprod(matrix(f$param.cholcandcov, length(f$param.par)))))
  }
  # The frailties' scale against the hazard's: the frailty density's mean
  # one holds the mean of the m frailties to about sqrt(s2 / m).
  if (isTRUE(f$free.sum == 1)) {
    moves <- c(moves, "level")
    s2 <- frailty_start_variance(f)
    r$level.sd <- 2.38 * sqrt(s2 / length(f$x))
  }
  k <- sum(vapply(blocks, nrow, 0L))
  S <- matrix(0, k, k)
  at <- 0L
  for (b in blocks) {
    i <- at + seq_len(nrow(b))
    S[i, i] <- b
    at <- at + nrow(b)
  }
  U <- tryCatch(chol(S), error = function(err) diag(sqrt(pmax(diag(S), 1e-8)), k))
  r$block.tun <- rw_scale(k)
  r$block.cholcandcov <- as.vector(U)
  spline_alone <- all(vapply(hs, function(h) h$haspar != 1, NA))
  r$block.reps <- block_reps(length(r$status), spline_alone, f$haspar == 1 && f$hasspline == 1)
  gamma_alone <- f$haspar == 1 && f$hasspline != 1 && f$param.dist == "gamma"
  if (!block_move(length(r$status), spline_alone, gamma_alone)) {
    moves <- moves[moves != "block"]
    r[c("block.tilt", "block.tun", "block.cholcandcov", "block.reps")] <- NULL
  }
  r$moves <- moves
  r$moves.accept <- double(if ("level" %in% moves) 4 else 3)
  r
}

# The frailty density's variance at the start (1 when it cannot be read).
frailty_start_variance <- function(f) {
  v <- if (f$haspar == 1 && f$hasspline != 1) {
    s2 <- exp(f$param.par[1])
    if (f$param.dist == "lognormal") expm1(s2) else s2
  } else {
    stats::var(f$x)
  }
  if (is.finite(v) && v > 0) v else 1
}

# The share of each covariate's sum of squares (about its mean) that lies
# between the clusters' means, 0 for a constant column.
between_cluster_share <- function(X, cl) {
  size <- tabulate(cl)
  vapply(seq_len(ncol(X)), function(k) {
    x <- X[, k] - mean(X[, k])
    total <- sum(x^2)
    if (total > 0) sum(rowsum(x, cl)[, 1]^2 / size[size > 0]) / total else 0
  }, 0)
}

# Variance of the random walk on each log frailty (frailties held on no
# sum): 2.38^2 times the median over clusters of the conditional variance
# of log u under a gamma frailty of variance s2, about 1 / (d_c + 1/s2).
# A gamma frailty density alone is drawn from its full conditional and
# does not use it.
frailty_log_proposal_variance <- function(d, e, ycum, s2) {
  cl <- rep(seq_along(d$Ji), d$Ji)
  dc <- rowsum(d$status, cl, reorder = FALSE)[, 1]
  rw_scale(1) * stats::median(1 / (dc + 1 / s2))
}
