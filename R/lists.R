# The sampler's lists (hazard curve, frailty curve, regression) built from
# the prepared data, the resolved curves, the priors and the starting
# values.  A chain's copies of them and its history lists are in
# chain-lists.R.
#
# Invariants of the built lists: every curve value stored (spline.y,
# spline.ycum, param.y, param.ycum, y, ycum) is the curve of the stored
# parameters at the stored points; the frailty spline density has mean 1 and
# its coefficient spline.fixedind is 0; the frailties start with sum m and
# inside the frailty spline's range; lp is covariates %*% coefficients.  Spline
# arrays have room for ord + Kmax coefficients and 2 ord + Kmax knots, the
# penalty matrix for (ord + Kmax)^2 entries.  (The sampler holds the
# frailties on no sum; they start at mean 1.)  Texts are character vectors,
# Ji an integer vector, everything else double.

pad <- function(v, room, fill = 0) c(v, rep(fill, room - length(v)))

# A matrix widened to room columns of zeros on its right, in one allocation.
pad_columns <- function(B, room) {
  out <- matrix(0, nrow(B), room)
  out[, seq_len(ncol(B))] <- B
  out
}

# Proposal scale of a random walk of dimension d whose covariance is the
# target's: the usual 2.38^2 / d.
rw_scale <- function(d) 2.38^2 / d

# ---- curves -----------------------------------------------------------------

# The elements of a curve list that do not depend on the data: flags,
# priors, tuning and acceptance slots.
curve_list_base <- function(r, x, hazard, priors) {
  sp <- variance_setting(priors$smoothing)
  pp <- variance_setting(priors$param)
  l <- list(haspar = as.double(r$has_param), hasspline = as.double(r$has_spline),
            spline.adaptive = as.double(r$has_spline && r$adaptive),
            x = as.double(x),
            spline.min = as.double(r$spline_min),
            spline.priorvar = as.double(sp$priorvar),
            spline.hyper = as.double(sp$hyper),
            spline.priorvar.fixed = as.double(sp$fixed),
            spline.tun = 2.38, spline.accept = 0,
            param.priorvar = as.double(pp$priorvar),
            param.hyper = as.double(pp$hyper),
            param.priorvar.fixed = as.double(pp$fixed),
            param.tun = 1, param.accept = 0,
            weight = as.double(if (r$has_spline && r$has_param) r$weight else 1),
            weight.priorvar = 1,
            weight.hyper = c(priors$weight$a, priors$weight$b),
            weight.tun = 0.005, weight.accept = 0)
  if (!hazard) {
    l$accept <- 0
    l$tun <- 0.1
  }
  l
}

# The spline arrays of a knot configuration at the points x (the basis of
# the frailty curve normalised to densities), padded to the room of Kmax;
# with entry times the hazard's cumulative basis holds each row's
# contribution, the integral to x less the integral to the entry time.
# logscale: the frailty's knots are in log u, and its basis rows and basis
# means are those of the density of u, B_j(log u) / (I_j u) and E[exp V].
spline_list_arrays <- function(x, t, ord, K, Kmax, hazard, entry = NULL, logscale = FALSE) {
  nx <- length(x)
  room <- ord + Kmax
  int <- spline_binte(t, ord, K)
  out <- list(spline.basisint = pad(int, room))
  if (hazard) {
    # Every row's bases made padded in place.  The cumulative basis on each
    # basis function's support gives the same doubles at half the cost; the
    # basis so made would differ in the sign of some zeros, so it is not.
    out$spline.basis <- spline_design(x, t, ord, K, room = room)
    Bc <- spline_cinte(x, t, ord, K, int, support = TRUE, room = room)
    if (!is.null(entry)) Bc <- Bc - spline_cinte(entry, t, ord, K, int, support = TRUE, room = room)
    out$spline.basiscum <- Bc
  } else {
    if (logscale) {
      B <- spline_design(log(x), t, ord, K)
      B <- B / rep(int, each = nx) / x
    } else {
      B <- spline_design(x, t, ord, K)
      B <- B / rep(int, each = nx)
    }
    out$spline.basis <- pad_columns(B, room)
    out$spline.basisexp <- pad(spline_einte(t, ord, K, 1L, logscale), room)
  }
  out
}

curve_list_spline <- function(r, x, hazard, entry = NULL) {
  ord <- r$ord
  K <- r$nknots
  Kmax <- r$max_knots
  room <- ord + Kmax
  t <- knot_vector(r$range[1], r$range[2], r$knots, ord)
  cand <- knot_vector(r$range[1], r$range[2], r$candidates, ord)
  Kc <- length(r$candidates)
  inside <- seq_along(cand) > ord & seq_along(cand) <= ord + Kc
  P <- penalty_matrix(r$penalty, t, ord, K)
  c(list(spline.ord = as.double(ord), spline.nknots = as.double(K),
         spline.maxoccknots = as.double(Kmax),
         spline.nknots.hyper = as.double(r$knot_hyper),
         spline.ncandknots = as.double(Kc),
         spline.candknots = cand,
         spline.candocc = as.double(inside & cand %in% r$knots),
         spline.bdmconst = as.double(r$bdmconst),
         spline.nknots.prior = r$knot_prior,
         spline.penalty = r$penalty,
         spline.penaltymatrix = pad(as.vector(P), room^2),
         spline.penaltyfactor = as.double(r$penalty_factor),
         spline.knots = pad(t, 2L * ord + Kmax),
         spline.par = double(room),
         spline.candsd = rep(0.1, room)),
    if (identical(r$scale, "log")) list(spline.logscale = 1),
    spline_list_arrays(x, t, ord, K, Kmax, hazard, entry, identical(r$scale, "log")))
}

# Spline coefficients, knots and basis of a curve list in use.
spline_state <- function(l) {
  ord <- as.integer(l$spline.ord)
  K <- as.integer(l$spline.nknots)
  nj <- ord + K
  list(ord = ord, K = K, nj = nj, t = l$spline.knots[seq_len(2L * ord + K)],
       par = l$spline.par[seq_len(nj)], B = used_columns(l$spline.basis, nj))
}

# The first nj columns of a padded basis array: the array itself, not a
# copy, when they fill it (fixed knots), which at a million rows saves a
# copy of the data's size each time a curve's values are set.
used_columns <- function(B, nj) {
  if (ncol(B) == nj) B else B[, seq_len(nj), drop = FALSE]
}

# The parametric component at x; for the hazard its cumulative value from 0,
# or from the entry times when given.
param_values <- function(dist, par, x, entry = NULL) {
  cum <- function(H) if (is.null(entry)) H(x) else H(x) - H(entry)
  switch(dist,
    exponential = {
      lambda <- exp(par[1])
      list(y = rep(lambda, length(x)), ycum = cum(function(t) lambda * t))
    },
    weibull = {
      lambda <- exp(par[1])
      alpha <- exp(par[2])
      list(y = lambda * alpha * x^(alpha - 1), ycum = cum(function(t) lambda * t^alpha))
    },
    gamma = {
      s2 <- exp(par[1])
      list(y = stats::dgamma(x, shape = 1 / s2, scale = s2))
    },
    lognormal = {
      s2 <- exp(par[1])
      list(y = stats::dlnorm(x, -s2 / 2, sqrt(s2)))
    })
}

# Recomputes every stored curve value of a curve list from its parameters
# (and, for the frailty curve, the basis rows at its points).
set_curve_values <- function(l, hazard) {
  sy <- syc <- py <- pyc <- 0
  if (l$hasspline == 1) {
    s <- spline_state(l)
    e <- exp(s$par)
    if (!hazard) {
      a <- spline_list_arrays(l$x, s$t, s$ord, s$K, as.integer(l$spline.maxoccknots), FALSE,
                              logscale = isTRUE(l$spline.logscale == 1))
      l$spline.basis <- a$spline.basis
      s$B <- used_columns(l$spline.basis, s$nj)
    }
    sy <- drop(s$B %*% e)
    if (hazard) {
      syc <- drop(used_columns(l$spline.basiscum, s$nj) %*% e)
      l$spline.ycum <- syc
    } else {
      sy <- sy / sum(e)
    }
    l$spline.y <- sy
  }
  if (l$haspar == 1) {
    v <- param_values(l$param.dist, l$param.par, l$x, if (hazard) l$entry)
    py <- v$y
    l$param.y <- py
    if (hazard) {
      pyc <- v$ycum
      l$param.ycum <- pyc
    }
  }
  w <- if (l$hasspline + l$haspar == 2) l$weight else l$hasspline
  l$y <- w * sy + (1 - w) * py
  if (hazard) l$ycum <- w * syc + (1 - w) * pyc
  l
}

# Which coefficient of the frailty spline is held at 0: always the first,
# the weight of the basis function at the lower end of the range.  The
# choice is part of the prior (the coefficients' normal prior is centred on
# the pinned one), and the first is the only coefficient that no knot
# proposal moves, mixes or re-solves, so with adaptive knots it keeps the
# same meaning in every knot configuration and no proposal has to shift the
# others; it is valid for every order and for fixed knots alike.
frailty_fixed_index <- function() {
  1L
}

# Coefficients with the frailty spline density at mean 1: one coefficient
# carries what the others lack (the one with the largest lever of the sign
# needed), then all are shifted so that coefficient fixedind is 0.  NULL
# when no coefficient can do it.
solve_frailty_mean <- function(par, basisexp, fixedind) {
  e <- exp(par)
  total <- sum(e * basisexp)
  index <- if (total > 0) which.min(basisexp) else which.max(basisexp)
  rest <- sum(e[-index] * basisexp[-index])
  v <- -rest / basisexp[index]
  if (!is.finite(v) || v <= 0) return(NULL)
  par[index] <- log(v)
  par - par[fixedind]
}

# ---- the three lists ------------------------------------------------------------

# d: the internal data (time, status, X, Ji, cluster index; entry, the
# entry times, or absent; strata, each row's stratum 1 .. S, or absent with
# one stratum); start: the coxph start (beta, u, theta); Hs: the resolved
# hazard curve of each stratum, F: the frailty's; prior: resolved.  Entry
# times go into the hazard list's "entry", and every cumulative value of
# the hazard list is then each row's contribution H0(time) - H0(entry).
# With several strata the hazard is an unnamed list of curve lists, each
# built from its stratum's rows alone (in the row order of the data), and
# the regression list names each row's stratum.
build_lists <- function(d, start, Hs, F, prior) {
  n <- length(d$time)
  m <- length(d$Ji)
  fp <- curve_priors(F, prior)
  beta <- start$beta
  lp <- drop(d$X %*% beta)
  u <- start$u
  frail <- rep(u, d$Ji)
  e <- frail * exp(lp)
  # Starting frailty variance: coxph's, kept inside [0.05, 5].
  s2 <- if (is.finite(start$theta)) min(max(start$theta, 0.05), 5) else 0.5

  if (length(Hs) == 1L) {
    h <- hazard_curve_list(Hs[[1L]], curve_priors(Hs[[1L]], prior), d$time,
                           d$status, d$entry, lp, frail)
    ycum <- h$ycum
  } else {
    ycum <- double(n)
    hs <- lapply(seq_along(Hs), function(k) {
      rows <- which(d$strata == k)
      hk <- hazard_curve_list(Hs[[k]], curve_priors(Hs[[k]], prior), d$time[rows],
                              d$status[rows], d$entry[rows], lp[rows], frail[rows])
      ycum[rows] <<- hk$ycum
      hk
    })
    h <- hs[[1L]]
  }

  f <- curve_list_base(F, u, FALSE, fp)
  if (F$has_param) f <- start_frailty_param(f, F$dist, u, s2, f$param.priorvar)
  if (F$has_spline) {
    f <- c(f, curve_list_spline(F, u, FALSE))
    f <- start_frailty_spline(f, s2)
  }
  f <- set_curve_values(f, FALSE)
  # The smoothing variance's full conditional counts the dimensions that the
  # penalty constrains (for 2diff its rank), so that its prior is the one set.
  if (F$has_spline) f$spline.priorvar.rank <- 1
  # The stated prior of the spline's coefficients is the prior in force on
  # the mean-one surface, whichever coefficient is pinned (for "2diff": the
  # second differences independent N(0, sigma^2)), and the coefficient
  # guard does not cut it.
  if (F$has_spline) f$spline.surface <- 1
  # The frailties are held on no sum: each cluster's frailty is updated
  # alone (a fixed sum would carry the density of that sum as an extra
  # prior factor on the frailty density's parameters, and the move's floor
  # would cut the frailty law), and the level move trades their scale
  # against the hazard's.  Every target of a mixture is the mixture.
  f$tun <- frailty_log_proposal_variance(d, e, ycum, s2)
  f$free.sum <- 1
  if (F$has_param && F$has_spline) f$mixed.target <- 1
  # A mixture's weight: several proposals a sweep (each re-mixes the stored
  # components, O(m)), its proposal's variance being capped.
  if (F$has_param && F$has_spline) f$weight.reps <- frailty_weight_reps
  # Its held proposals step logit(w): the beta proposal's variance, capped
  # by the clamp of its centre to [0.01, 0.99], sat at the cap with half its
  # proposals accepted (retinopathy), the weight's posterior sd being 0.28;
  # the step also spares a beta draw and two beta densities a proposal.
  # bench/mixture-moves.R, retinopathy, diabetic and rats, seeds 1-4, the
  # smallest bulk ESS of the coefficients, the frailty variance and the
  # log-likelihood (worst / median), its ratio a CPU second (worst /
  # median), CPU seconds over the gamma fit's (median): beta 217 / 304,
  # 10.2 / 15.8, 3.50x; logit 164 / 366, 8.0 / 19.4, 3.29x (7 of the 12
  # fits gain; the weight's own ESS on retinopathy seed 1: 359 -> 395).
  # With the shorter upper end of the log-scale range: beta 64 / 175,
  # 3.4 / 10.3, 3.16x; logit 32 / 222, 1.5 / 11.2, 3.23x (7 of 12 gain):
  # the median gains, the worst fit loses, in both.
  if (F$has_param && F$has_spline && frailty_weight_logit)
    f$weight.logit.sd <- frailty_weight_logit_sd
  # A mixture's gamma or lognormal part at the frailties by its log kernel
  # and a constant made once a pass, not R's density function at each point
  # (the joint moves evaluate it at every frailty for each proposal: R's
  # gamma density was 40 % of a mixture fit's sampling time on retinopathy).
  if (F$has_param && F$has_spline) f$kernel.values <- 1
  # A proposed frailty's spline density by de Boor's algorithm on the
  # coefficients: about a fifth of the divisions of its basis row, which
  # only an accepted frailty needs (the joint moves evaluate the density at
  # every frailty for each proposal of a mixture's block and spread).
  if (F$has_spline) f$spline.deboor <- 1
  if (F$has_spline) f <- frailty_spline_block(f)
  if (F$has_param && F$has_spline && !is.null(f$spline.block.grid)) {
    if (frailty_weight_mapped > 0) f$weight.mapped <- frailty_weight_mapped
    if (frailty_param_mapped > 0) {
      f$param.mapped <- frailty_param_mapped
      f$param.mapped.sd <- frailty_param_mapped_sd
    }
  }
  if (F$has_spline && F$adaptive) f <- frailty_knot_step(f)
  # A gamma or lognormal density alone is summed over the clusters by its
  # log kernel: fewer density evaluations a sweep, the same target.
  if (F$has_param && !F$has_spline) f$param.kernel <- 1

  rp <- variance_setting(prior$coefficients)
  W <- e * ycum
  p <- length(beta)
  prec <- crossprod(d$X, W * d$X) + diag(1 / rp$priorvar, p)
  cov <- tryCatch(solve(prec), error = function(err) diag(0.01, p))
  U <- tryCatch(chol(cov), error = function(err) diag(0.1, p))
  r <- list(m = as.double(m), Ji = as.integer(d$Ji),
            cluster = as.double(rep(seq_len(m), d$Ji)),
            coefficients = as.double(beta), covariates = d$X, lp = lp,
            status = as.double(d$status), cholcandcov = as.vector(U),
            priorvar = as.double(rp$priorvar), hyper = as.double(rp$hyper),
            priorvar.fixed = as.double(rp$fixed),
            accept = 0, tun = rw_scale(p), time = as.double(d$time),
            candcov = as.vector(cov))
  if (length(Hs) > 1L) r$strata <- as.double(d$strata)
  r <- joint_moves(r, if (length(Hs) == 1L) list(h) else hs, f, cov)
  # The targets' event terms over the events alone, the hazard spline's
  # cumulative term by per-coefficient totals, the block's current target
  # carried along: the same targets, other rounding, less time a sweep.
  r$fast.sums <- 1
  list(hazard = if (length(Hs) == 1L) order_curve_list(h, TRUE) else
         lapply(hs, order_curve_list, TRUE),
       frailty = order_curve_list(f, FALSE), regression = r)
}

# The hazard curve list of the rows with exit times time, event indicators
# status, entry times entry (or NULL), linear predictors lp and frailties
# frail, for the resolved curve H and its priors hp; with a spline, the
# smoothing variance's prior counts the dimensions its penalty constrains.
hazard_curve_list <- function(H, hp, time, status, entry, lp, frail) {
  h <- curve_list_base(H, time, TRUE, hp)
  if (!is.null(entry)) h$entry <- as.double(entry)
  e <- frail * exp(lp)
  if (H$has_param) {
    h <- start_hazard_param(h, H$dist, time, status, e, h$param.priorvar, entry)
  }
  if (H$has_spline) {
    h <- c(h, curve_list_spline(H, time, TRUE, entry))
    h <- start_hazard_spline(h, status, lp, frail, time)
  }
  h <- set_curve_values(h, TRUE)
  if (H$has_spline) h$spline.priorvar.rank <- 1
  # Every move of a mixture hazard targets the mixture.  Its Weibull part,
  # once its weight is small, may wander to a shape near 280 (kidney, seed
  # 1, three chains), whose hazard at the largest time, an event, exceeds
  # the doubles (log h 711.6 against 709.8, the rate 6.4, the shape 281): the
  # prior of the parametric parameters is held to where the component's
  # values fit ("param.finite"), else that candidate's target is +Inf and
  # the chain stands there.
  if (H$has_param && H$has_spline) h$mixed.target <- 1
  if (H$has_param) h$param.finite <- 1
  h
}

# The block move of the frailty spline's coefficients: a proposal whose
# covariance follows the smoothness penalty's correlation, along which the
# coordinate-wise move crawls.  Mean one is restored by a tilt along the
# basis means ("spline.block.tilt"), not by solving one coefficient: the
# solved coefficient was the upper tail's, whose weight is tiny when the
# data hold no frailty there, so that nearly every step either had no
# solution or threw it far (the block's scale tuned itself to 6e-7 on
# kidney and the move stood still).  The scale move ("spline.scale.sd")
# joins the coefficients' spread to the smoothing variance, whose chain
# otherwise stuck (kidney, seed 1: ESS of log sigma^2 2-88 a chain).
# Kidney, 15 knots, seed 1, frailty variance's bulk ESS over 4 chains:
# 16 before; tilt 17; tilt and scale 74; with 10 blocks a sweep 343 (25:
# 391, 50: 394) for about the same time as 3 blocks without the tilt.
frailty_spline_block_reps <- 10
frailty_weight_reps <- 10
frailty_weight_logit <- TRUE
frailty_weight_logit_sd <- 1
frailty_weight_mapped <- 0
frailty_param_mapped <- 0
frailty_param_mapped_sd <- 0.2

frailty_spline_block <- function(f) {
  nj <- f$spline.ord + f$spline.nknots
  f$spline.block.reps <- frailty_spline_block_reps
  f$spline.block.tun <- rw_scale(max(1, nj - 2))
  f$spline.block.accept <- 0
  f$spline.block.tilt <- 1
  # With fixed knots the block's covariance is learned in warm-up, starting
  # from the coordinates' candidate sds.  With adaptive knots its step
  # follows the number of coefficients it moves (nj - 1 under the tilt),
  # the tuned scale being the one at the start's number: with one scale
  # for all, the block's acceptance fell from 0.38 at 1 knot to 0.07 at 10
  # (kidney, seed 1).
  if (!isTRUE(f$spline.adaptive == 1)) {
    sd <- f$spline.candsd[seq_len(nj)][-f$spline.fixedind]
    f$spline.block.cholcov <- as.vector(diag(sd, length(sd)))
  } else {
    f$spline.block.dimscale <- as.double(nj - 1)
    if (frailty_block_countcov) f$spline.block.countcov <- count_cholcov_start(f)
  }
  if (!isTRUE(f$spline.priorvar.fixed == 1)) {
    f$spline.scale.sd <- 0.3
    f$spline.scale.accept <- 0
  }
  if (isTRUE(f$free.sum == 1) && f$haspar != 1 &&
      (!isTRUE(f$spline.adaptive == 1) || frailty_adaptive_mapped)) {
    f <- frailty_spline_mapped(f, frailty_spline_mapped_share)
  } else if (isTRUE(f$free.sum == 1) && !isTRUE(f$spline.adaptive == 1) &&
             isTRUE(f$mixed.target == 1) && f$param.dist %in% c("gamma", "lognormal") &&
             frailty_mixture_mapped_share > 0) {
    f <- frailty_spline_mapped(f, frailty_mixture_mapped_share)
  }
  f
}

# With adaptive knots the block learns a covariance for each knot count
# ("spline.block.countcov"), each starting from the coordinates' candidate
# sds as with fixed knots and learned from the warm-up's draws at that
# count; its step keeps following the number of coordinates
# ("spline.block.dimscale").  The grid quantile map moves the frailties in
# three of the ten proposals as with fixed knots.  Kidney, rats and
# retinopathy, seeds 1-4, 4 chains, default iterations (12 fits; the
# smallest bulk ESS of the coefficients, the frailty variance and the
# log-likelihood, worst / median; CPU seconds over the gamma fit's,
# median; that ESS a CPU second, worst / median):
#   neither                    119 / 237, 2.2x, 10.8 / 23.6
#   covariance a count alone    80 / 237, 2.6x,  8.6 / 22.1
#   map alone                   68 / 403, 3.2x,  6.1 / 27.1
#   both                        74 / 414, 3.4x,  5.9 / 26.9
#   both, three scale moves    243 / 376, 3.5x, 16.9 / 29.0
frailty_block_countcov <- TRUE
frailty_adaptive_mapped <- TRUE

# The factors of "spline.block.countcov" before any learning: for K = 0 to
# Kmax knots the diagonal of the candidate sds of every coefficient but
# the fixed one, concatenated.
count_cholcov_start <- function(f) {
  unlist(lapply(seq(0, f$spline.maxoccknots), function(K) {
    sd <- f$spline.candsd[seq_len(f$spline.ord + K)][-f$spline.fixedind]
    as.vector(diag(sd, length(sd)))
  }))
}

# Three of the block's ten proposals move the frailties with the density, each
# keeping its quantile under the CDF interpolated on a grid of 16 points a
# knot span ("spline.block.grid"), on a scale of their own: with the
# frailties held the coefficients of the density's spread cannot move
# without leaving the frailties behind (retinopathy: the frailty variance's
# correlation with the frailties' variance 0.93).  The exact quantiles
# ("spline.block.quantile" alone) mix as well but cost a root a frailty.
# Retinopathy and diabetic, seeds 1-2, the frailty variance's bulk ESS:
# grid 4: 230-404, 8: 317-514, 16: 448-612 (a proposal's grid CDF is 16 (K +
# 1) x nj products; each frailty's span is found by bisection).  Three of
# ten against five (kidney, rats, retinopathy, diabetic, seeds 1-10, the
# smallest bulk ESS of the coefficients, the frailty variance and the
# log-likelihood a CPU second, the worst fit): 14 against 4; time over the
# gamma fit's 1.8-3.6 against 2.3-4.7; R-hat <= 1.01 and ESS >= 400 as
# often.
frailty_spline_mapped_share <- 0.3
# A mixture's block maps as many, its frailties keeping their place under
# the mixture's CDF (the spline's interpolant mixed with the gamma or
# lognormal CDF, an exponential tail above the spline's range).  On the
# linear scale the map helped retinopathy and diabetic and hurt rats
# (bench/mixture-moves.R, seeds 1-6, the smallest bulk ESS's median with 0
# / 1 / 2 / 3 of ten mapped: rats 353 / 278 / 228 / 221, retinopathy 220 /
# 231 / 312 / 286); on the log scale, now the mixture's, three of ten
# helped both (seeds 1-3: rats 156-288 -> 458-600, retinopathy 90-299 ->
# 286-317).  Mapped moves of the weight and of the parametric part's
# parameter ("weight.mapped", "param.mapped") cost an evaluation of the
# mixture at every frailty each and gained nothing over the block's alone
# (linear scale, seeds 1-6, rats, retinopathy, diabetic: the smallest
# ESS's median on the worst of them 185 with one of each beside one block
# proposal, against 221 with three block proposals, at 3.5 against 3.0
# times the gamma fit's time): off.
frailty_mixture_mapped_share <- 0.3
frailty_spline_grid <- 16

frailty_spline_mapped <- function(f, share) {
  nj <- f$spline.ord + f$spline.nknots
  f$spline.block.quantile <- 1
  f$spline.block.grid <- frailty_spline_grid
  f$spline.block.mapped <- round(share * f$spline.block.reps)
  f$spline.block.mapped.tun <- rw_scale(max(1, nj - 1))
  f$spline.block.mapped.accept <- 0
  f
}

# The knot step of adaptive frailty knots.  A birth inserts the knot into
# the density's own B-spline coefficients, which keeps the density, and
# moves the new coefficient by a normal of sd "spline.knot.sd" times the
# smoothing sd; a death is its inverse.  The birth that inserted into the
# basis weights instead (with a uniform fraction) changed the density near
# the knot by the ratio of the basis functions' integrals: on kidney, rats,
# retinopathy and diabetic (seeds 1-2, 4 chains) births and deaths went
# from 0.006-0.009 a sweep each to 0.014-0.016 (sd 0.2, 0.5 and 1 about
# alike).  The knot count sets the narrowest density the spline can take,
# so the frailty variance follows it (kidney: mean 0.90 at 1 knot, 0.61 at
# 10).  One knot step a sweep ("spline.knot.reps"), not three: on the log
# scale three cost far more than one (on the linear scale about 8 % more),
# and on kidney, rats, retinopathy and diabetic (seeds 1-3, 4 chains, CPU
# seconds) one gave the smallest bulk ESS a second 8.6 / 13.5 (worst /
# median fit) against 5.1 / 8.6 with three, at 1.9-3.7 times the gamma
# fit's time against 3.5-5.1; neither meets R-hat <= 1.01 with ESS >= 400
# on most.  Measured again once a knot step's rebuilds (moments, columns,
# grid) took a third of their former time, with orvane()'s other settings
# (bench/frailty-adaptive.R, kidney, rats, retinopathy, seeds 1-4, 12
# fits; the smallest bulk ESS of the coefficients, the frailty variance and
# the log-likelihood, worst / median; time over the gamma fit's, median;
# that ESS over the time ratio, worst / median, which must reach 400 / 3 =
# 133 in every fit for the targets):
#   one knot step, ten block proposals   243 / 376, 2.3x, 102 / 161
#   three knot steps                      218 / 453, 3.2x,  65 / 149
#   five knot steps                       293 / 429, 3.8x,  80 / 112
#   six block proposals, three steps      118 / 436, 2.7x,  41 / 170
#   six block proposals, five steps       181 / 440, 3.5x,  71 / 128
#   one scale move, three steps           293 / 494, 3.3x,  87 / 155
# With the log scale's upper end at 4.88 (a default range tried and given
# up for its slower mixing), the same 12 fits:
#   one knot step, ten block proposals   242 / 443, 2.5x,  79 / 169
#   three knot steps                       77 / 404, 2.9x,  21 / 142
#   six block proposals, three steps      232 / 325, 3.0x,  72 / 109
#   one scale move, three steps            99 / 416, 2.9x,  46 / 127
# (three knot steps left a rats chain apart: R-hat 1.05).  More knot steps
# raise the ESS where the data inform the law but cost more than they gain
# in the worst fit (rats, whose frailty law the data barely inform): one
# stays.
frailty_knot_sd <- 0.5
frailty_knot_reps <- 1

# With adaptive knots three scale moves a sweep ("spline.scale.reps"), not
# one: where the data say little about the frailty law (rats) the smoothing
# variance wandered over its prior (bulk ESS of its log 22 over 4 chains,
# chains' medians 0.002 to 2.1), and the recorded log posterior, whose
# coefficients' normaliser moves with the knot count times the log
# smoothing variance, with it.  Kidney, rats and retinopathy, seeds 1-4,
# bench/frailty-adaptive.R: see frailty_adaptive_mapped.
frailty_adaptive_scale_reps <- 3

frailty_knot_step <- function(f) {
  f$spline.knot.sd <- frailty_knot_sd
  f$spline.knot.reps <- frailty_knot_reps
  if (!is.null(f$spline.scale.sd)) f$spline.scale.reps <- frailty_adaptive_scale_reps
  f
}

# Element order of a curve list: the order of the loader's table, then the
# settings it does not read.
curve_keys <- c("haspar", "hasspline", "spline.adaptive", "x", "spline.min",
                "spline.priorvar", "spline.hyper", "spline.tun", "spline.accept",
                "param.priorvar", "param.tun", "param.hyper", "param.accept",
                "weight", "weight.priorvar", "weight.hyper", "weight.tun",
                "weight.accept", "y", "ycum", "entry", "accept", "tun", "spline.ord",
                "spline.nknots", "spline.maxoccknots", "spline.nknots.hyper",
                "spline.ncandknots", "spline.candknots", "spline.candocc",
                "spline.bdmconst", "spline.nknots.prior", "spline.penalty",
                "spline.penaltymatrix", "spline.penaltyfactor", "spline.knots",
                "spline.basis", "spline.basisint", "spline.par", "spline.candsd",
                "spline.y", "spline.basiscum", "spline.ycum", "spline.basisexp",
                "spline.fixedind", "param.par", "param.y", "param.ycum",
                "param.dist", "param.cholcandcov", "spline.priorvar.fixed",
                "param.priorvar.fixed", "sum.prior", "param.kernel", "free.sum",
                "mixed.target", "param.finite", "spline.priorvar.rank", "spline.block.reps",
                "spline.block.tun", "spline.block.accept", "spline.block.quantile",
                "spline.block.tilt", "spline.scale.sd", "weight.reps",
                "spline.block.cholcov",
                "spline.scale.accept", "spline.surface", "spline.logscale",
                "spline.knot.sd", "spline.knot.reps", "spline.block.dimscale",
                "kernel.values", "spline.block.grid",
                "spline.block.mapped", "spline.block.mapped.tun",
                "spline.block.mapped.accept", "spline.deboor", "weight.mapped",
                "param.mapped", "param.mapped.sd", "spline.block.countcov",
                "spline.scale.reps", "weight.logit.sd")

order_curve_list <- function(l, hazard) {
  if (hazard) l$accept <- l$tun <- NULL
  keys <- intersect(curve_keys, names(l))
  l[c(keys, setdiff(names(l), keys))]
}
