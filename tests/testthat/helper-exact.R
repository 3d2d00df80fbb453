# Exact posteriors of tiny spline curves by quadrature, and the z statistic
# that compares a chain with them (test-exact-posterior.R, test-knots.R,
# test-sum-prior.R).
#
# A case is a list: curve ("frailty" or "hazard"), ord, range, knots (the
# interior knots; with candidates, the initial ones), candidates, Kmax and
# lambda (Poisson knot-count prior) for adaptive knots, fixedind (frailty),
# u (the frailty curve's single point, or NULL for no likelihood at all; the
# hazard's frailty), times and status (hazard data), entries (the hazard
# data's entry times, or NULL for none: each row at risk on (entry, time]),
# hyper (inverse-gamma
# shape and rate of the coefficient variance, which is integrated out),
# bound (the coefficient guard's soft bound), N (quadrature points per
# dimension) and free (frailty curve: list(d, S), the frailty integrated out
# against the likelihood u^d exp(-u S) of a frailty that the chain moves;
# its posterior mean is then one of the statistics, u) and copies (a free
# frailty: that many clusters of the same data, u the first one's).
#
# The coefficient prior is normal (penalty "none", or "2diff" with penalty
# = "2diff") with its variance's inverse-gamma prior integrated out, over
# nj dimensions or, with rank = TRUE ("spline.priorvar.rank"), over the
# frailty's nj - 2; the knots of an adaptive curve have
# the prior that the knot step's birth and death probabilities imply,
# P(K) / choose(Kc, K) for each set of K candidates; the frailty curve's
# coefficients live on the surface {theta_fixed = 0, sum_j b_j exp(theta_j)
# = 0} (b = SplineBasisexp, mean one) with the measure that the limit of a
# mean-one penalty of growing weight gives, delta(sum_j b_j E_j) dtheta
# without the fixed coefficient; with surface = TRUE ("spline.surface")
# times |sum_j j b_j E_j|, the cap at 600 and no soft bound.

# Midpoint rule on (-pi/2, pi/2) mapped to the real line by centre + scale
# tan(phi): the integrands below decay polynomially or faster, and so vanish
# smoothly at the ends.
tan_grid <- function(d, N, scale = 2, centre = rep(0, d)) {
  phi <- ((seq_len(N) - 0.5) / N - 0.5) * pi
  axes <- lapply(seq_len(d), function(i) centre[i] + scale * tan(phi))
  weights <- lapply(seq_len(d), function(i) scale / cos(phi)^2 * pi / N)
  list(x = unname(as.matrix(expand.grid(axes))),
       w = Reduce(`*`, expand.grid(weights)))
}

# Log density of nj coefficients, each N(0, v), with v ~ inverse gamma
# (shape a, rate b) integrated out; S is the sum of their squares.
log_coefficient_prior <- function(S, nj, a, b) {
  a * log(b) - lgamma(a) + lgamma(a + nj / 2) - (a + nj / 2) * log(b + S / 2) -
    nj / 2 * log(2 * pi)
}

# The spline coefficient guard: squared distance below the bound, -Inf above
# the cap; theta has one row per point.
log_guard <- function(theta, bound, cap = 20) {
  g <- -rowSums(pmin(theta - bound, 0)^2)
  g[apply(theta > cap, 1, any)] <- -Inf
  g
}

# The coefficients' quadratic form: the sum of squares, or with penalty
# "2diff" the sum of squared second differences; theta one row per point.
coefficient_form <- function(theta, penalty) {
  if (!identical(penalty, "2diff")) return(rowSums(theta^2))
  rowSums((theta %*% t(diff(diag(ncol(theta)), differences = 2)))^2)
}

# Normalised B-splines of order ord at u (none for u NULL), 1 - their means
# and their second moments (of a B-spline density on knots tau_0 .. tau_ord:
# the complete homogeneous symmetric polynomial of degree r in tau over
# choose(ord + r, r)).
frailty_basis <- function(t, ord, u, logscale = FALSE) {
  nj <- length(t) - ord
  if (logscale) return(log_frailty_basis(t, ord, u))
  tau <- lapply(seq_len(nj), function(j) t[j:(j + ord)])
  width <- (t[seq_len(nj) + ord] - t[seq_len(nj)]) / ord
  list(M = if (is.null(u)) NULL else
         drop(splines::splineDesign(t, u, ord, outer.ok = TRUE)) / width,
       b = 1 - vapply(tau, mean, 0),
       m2 = vapply(tau, function(x) (sum(x)^2 + sum(x^2)) / 2, 0) /
         choose(ord + 2, 2))
}

# The same when the knots t are in v = log u and the normalised B-splines
# densities of v: M_j(u) = B_j(log u) / (I_j u), b_j = 1 - E[e^V] and the
# second moments E[e^(2V)], by R's integrate on each knot interval.
log_frailty_basis <- function(t, ord, u) {
  nj <- length(t) - ord
  width <- (t[seq_len(nj) + ord] - t[seq_len(nj)]) / ord
  moment <- function(n) vapply(seq_len(nj), function(j) {
    f <- function(v) splines::splineDesign(t, v, ord, outer.ok = TRUE)[, j] * exp(n * v)
    integrate_pieces(f, t[j:(j + ord)]) / width[j]
  }, 0)
  list(M = if (is.null(u)) NULL else
         drop(splines::splineDesign(t, log(u), ord, outer.ok = TRUE)) / width / u,
       b = 1 - moment(1), m2 = moment(2))
}

# The frailty posterior of one knot vector: its log mass and the posterior
# means of theta and of the variance of the density.  Coordinates on the
# surface: the coefficients other than the fixed one f split by the sign of
# b into the side of f and the other side; each side is its total T =
# sum |b_i| E_i and additive log ratios, T_other = T_same + |b_f|, and the
# measure becomes d(log T_same) d(ratios) / T_other.
frailty_config <- function(t, cs, N) {
  fb <- frailty_basis(t, cs$ord, cs$u, isTRUE(cs$logscale))
  b <- fb$b
  nj <- length(b)
  f <- cs$fixedind
  others <- setdiff(seq_len(nj), f)
  same <- others[sign(b[others]) == sign(b[f])]
  other <- others[sign(b[others]) != sign(b[f])]
  if (any(b == 0)) stop("a basis function with mean 1 does not enter the constraint")
  if (length(other) == 0) return(list(logZ = -Inf, fvar = 0))
  g <- tan_grid(nj - 2, N)
  used <- 0
  take <- function(k) {
    cols <- g$x[, used + seq_len(k), drop = FALSE]
    used <<- used + k
    cols
  }
  spread <- function(total, ratios, idx) {
    y <- cbind(0, ratios)
    p <- exp(y - apply(y, 1, max))
    sweep(total * p / rowSums(p), 2, abs(b[idx]), "/")
  }
  E <- matrix(1, nrow(g$x), nj)
  Tsame <- 0
  if (length(same) > 0) {
    Tsame <- exp(take(1)[, 1])
    E[, same] <- spread(Tsame, take(length(same) - 1), same)
  }
  Tother <- Tsame + abs(b[f])
  E[, other] <- spread(Tother, take(length(other) - 1), other)
  theta <- log(E)
  if (!is.null(cs$free)) {
    # The frailty integrated out against its likelihood u^d exp(-u S).
    fb$M <- free_frailty_integrals(t, cs$ord, cs$free, 0, isTRUE(cs$logscale))
  }
  mixture <- !is.null(cs$mixture)
  lik <- if (is.null(fb$M) || mixture) 0 else log(drop(E %*% fb$M) / rowSums(E))
  # copies clusters of the same data, whose free frailties are independent
  # given the density.
  if (!is.null(cs$copies)) lik <- cs$copies * lik
  dims <- if (isTRUE(cs$rank)) nj - 2 else nj
  surface <- isTRUE(cs$surface)
  lp <- log(g$w) - log(Tother) + lik +
    log_coefficient_prior(coefficient_form(theta, cs$penalty), dims, cs$hyper[1],
                          cs$hyper[2]) +
    if (surface) log(abs(drop(E %*% (seq_len(nj) * b)))) + log_guard(theta, -Inf, 600)
    else log_guard(theta, cs$bound)
  if (mixture) return(mixture_frailty_config(t, cs, fb, E, theta, lp))
  top <- max(lp)
  wt <- exp(lp - top)
  out <- list(logZ = top + log(sum(wt)), theta = colSums(theta * wt) / sum(wt),
              fvar = sum((drop(E %*% fb$m2) / rowSums(E) - 1) * wt) / sum(wt))
  if (!is.null(cs$free)) {
    h <- free_frailty_integrals(t, cs$ord, cs$free, 1, isTRUE(cs$logscale))
    out$u <- sum(drop(E %*% h) / drop(E %*% fb$M) * wt) / sum(wt)
  }
  out
}

# The same for a mixture density w s + (1 - w) p of free frailties
# (cs$mixture: dist "gamma" or "lognormal"; par the log of p's variance
# parameter, held fixed, or NULL for its N(0, 1) prior integrated out at Np
# midpoints of (-6, 4); wh the weight's beta prior, integrated out at
# Nw midpoints): lp the log quadrature weights and prior of the spline's
# coefficients at each point, E their weights.  Adds the posterior means
# of the weight, w, and of a moving par, par.
mixture_frailty_config <- function(t, cs, fb, E, theta, lp) {
  mx <- cs$mixture
  pars <- if (is.null(mx$par)) -6 + 10 * (seq_len(mx$Np) - 0.5) / mx$Np else mx$par
  part <- function(par, power) {
    v <- exp(par)
    p <- if (mx$dist == "gamma") function(u) dgamma(u, 1 / v, scale = v) else
      function(u) dlnorm(u, -v / 2, sqrt(v))
    integrate(function(u) p(u) * u^(cs$free$d + power) * exp(-u * cs$free$S),
              0, Inf, rel.tol = 1e-12)$value
  }
  s0 <- drop(E %*% free_frailty_integrals(t, cs$ord, cs$free, 0, isTRUE(cs$logscale))) / rowSums(E)
  s1 <- drop(E %*% free_frailty_integrals(t, cs$ord, cs$free, 1, isTRUE(cs$logscale))) / rowSums(E)
  ws <- (seq_len(mx$Nw) - 0.5) / mx$Nw
  copies <- if (is.null(cs$copies)) 1 else cs$copies
  # Every (weight, par) node: its log posterior at each point and the
  # first cluster's posterior mean frailty there.
  nodes <- expand.grid(w = ws, par = pars)
  p0 <- vapply(pars, part, 0, power = 0)[match(nodes$par, pars)]
  p1 <- vapply(pars, part, 0, power = 1)[match(nodes$par, pars)]
  lpw <- vapply(seq_len(nrow(nodes)), function(k) {
    w <- nodes$w[k]
    lp + copies * log(w * s0 + (1 - w) * p0[k]) + dbeta(w, mx$wh[1], mx$wh[2], log = TRUE) +
      if (is.null(mx$par)) dnorm(nodes$par[k], log = TRUE) else 0
  }, lp)
  ubar <- vapply(seq_len(nrow(nodes)), function(k) {
    w <- nodes$w[k]
    (w * s1 + (1 - w) * p1[k]) / (w * s0 + (1 - w) * p0[k])
  }, lp)
  top <- max(lpw)
  wt <- exp(lpw - top)
  Z <- sum(wt)
  out <- list(logZ = top + log(Z), theta = colSums(theta * rowSums(wt)) / Z,
              fvar = sum((drop(E %*% fb$m2) / rowSums(E) - 1) * rowSums(wt)) / Z,
              u = sum(ubar * wt) / Z, w = sum(colSums(wt) * nodes$w) / Z)
  if (is.null(mx$par)) out$par <- sum(colSums(wt) * nodes$par) / Z
  out
}

# For each normalised B-spline M_j of the knot vector t: the integral of
# M_j(u) u^(d + power) exp(-u S) over its range, free = list(d, S): the
# likelihood of a free frailty with d events and cumulative hazard S.  With
# logscale the knots are in v = log u and the integral is over v.
free_frailty_integrals <- function(t, ord, free, power, logscale = FALSE) {
  nj <- length(t) - ord
  vapply(seq_len(nj), function(j) {
    width <- (t[j + ord] - t[j]) / ord
    f <- if (logscale) function(v) splines::splineDesign(t, v, ord, outer.ok = TRUE)[, j] / width *
      exp(v * (free$d + power) - exp(v) * free$S) else
      function(u) splines::splineDesign(t, u, ord, outer.ok = TRUE)[, j] / width *
      u^(free$d + power) * exp(-u * free$S)
    integrate_pieces(f, unique(t[j:(j + ord)]))
  }, 0)
}

# The hazard posterior of one knot vector: theta free in R^nj.
hazard_config <- function(t, cs, N) {
  ord <- cs$ord
  nj <- length(t) - ord
  ev <- cs$status > 0
  B <- splines::splineDesign(t, cs$times[ev], ord, outer.ok = TRUE)
  # Integral of each basis function from each entry (0 without) to each
  # time, summed over the rows.
  entries <- if (is.null(cs$entries)) 0 * cs$times else cs$entries
  cum <- vapply(seq_len(nj), function(j) {
    fj <- function(x) splines::splineDesign(t, x, ord, outer.ok = TRUE)[, j]
    sum(mapply(function(a, x) {
      br <- unique(c(a, t[t > a & t < x], x))
      sum(mapply(function(lo, hi) integrate(fj, lo, hi, rel.tol = 1e-12)$value,
                 head(br, -1), tail(br, -1)))
    }, entries, cs$times))
  }, 0)
  logpost <- function(theta) {
    theta <- matrix(theta, ncol = nj)
    E <- exp(theta)
    rowSums(log(E %*% t(B))) - cs$u * drop(E %*% cum) +
      log_coefficient_prior(rowSums(theta^2), nj, cs$hyper[1], cs$hyper[2]) +
      log_guard(theta, cs$bound)
  }
  mode <- optim(rep(0, nj), function(x) -logpost(x), method = "BFGS")$par
  g <- tan_grid(nj, N, scale = 1.5, centre = mode)
  lp <- logpost(g$x) + log(g$w)
  top <- max(lp)
  wt <- exp(lp - top)
  list(logZ = top + log(sum(wt)), theta = colSums(g$x * wt) / sum(wt))
}

# Exact values of the statistics that the chain records: the coefficients
# (all but the frailty's fixed one) and the frailty variance for fixed knots;
# P(K = k), each candidate's occupancy and the frailty variance for adaptive
# knots.
exact_values <- function(cs) {
  config <- if (cs$curve == "frailty") frailty_config else hazard_config
  lo <- cs$range[1]
  hi <- cs$range[2]
  knots <- function(interior) c(rep(lo, cs$ord), interior, rep(hi, cs$ord))
  if (is.null(cs$candidates)) {
    r <- config(knots(cs$knots), cs, cs$N)
    keep <- setdiff(seq_along(r$theta), cs$fixedind)
    return(c(setNames(r$theta[keep], paste0("theta", keep)), fvar = r$fvar,
             if (!is.null(r$u)) c(u = r$u), if (!is.null(r$w)) c(w = r$w),
             if (!is.null(r$par)) c(par = r$par)))
  }
  Kc <- length(cs$candidates)
  sets <- unlist(lapply(seq_len(cs$Kmax), function(K) combn(Kc, K, simplify = FALSE)),
                 recursive = FALSE)
  rs <- lapply(sets, function(s) config(knots(cs$candidates[s]), cs, cs$N))
  K <- lengths(sets)
  lw <- vapply(rs, `[[`, 0, "logZ") + dpois(K, cs$lambda, log = TRUE) - lchoose(Kc, K)
  w <- exp(lw - max(lw))
  w <- w / sum(w)
  out <- c(setNames(vapply(seq_len(cs$Kmax), function(k) sum(w[K == k]), 0),
                    paste0("P", seq_len(cs$Kmax))),
           setNames(vapply(seq_len(Kc), function(j)
             sum(w[vapply(sets, function(s) j %in% s, NA)]), 0),
             paste0("occupancy", seq_len(Kc))))
  if (cs$curve == "frailty") out["fvar"] <- sum(w * vapply(rs, `[[`, 0, "fvar"))
  out
}

# The case with the defaults filled in: inverse-gamma shape 3 and rate 2, a
# soft bound that never acts; data of one cluster, an event at 0.5 and a
# censored time at 1.5 (frailty curve), or five times, four of them events,
# and frailty 1.2 (hazard curve).
complete_case <- function(cs) {
  defaults <- list(hyper = c(3, 2), bound = -100)
  defaults <- c(defaults, if (cs$curve == "frailty") {
    list(times = c(0.5, 1.5), status = c(1, 0))
  } else {
    list(times = c(0.3, 0.7, 1.1, 1.6, 2.0), status = c(1, 1, 0, 1, 1), u = 1.2)
  })
  modifyList(defaults, cs)
}

# The hazard of data without events: a rate of exp(-690) that never moves,
# so that the cumulative hazards stay at 0 to double precision (the start
# from the event rate would be log 0, which the sampler refuses).
flat_hazard <- list(spline = FALSE, param = "exponential", param.par = -690,
                    param.tun = 0)

# The chain of the case and the same statistics per recorded sweep.  With
# clusters = 1 the data are the case's own; with more, the likelihood is
# flat (every time censored at 1e-6) and the frailties start at 1.  frailty
# adds or replaces elements of the frailty list, and the case's regression
# (when it has one) those of the regression list.
chain_values <- function(cs, sweeps, seed, clusters = 1, frailty = list(),
                         hazard = list()) {
  spline <- list(ord = cs$ord, range = cs$range, knots = cs$knots,
                 penalty = if (is.null(cs$penalty)) "none" else cs$penalty,
                 spline.hyper = cs$hyper, spline.min = cs$bound,
                 spline.candsd = 1, spline.priorvar = 1)
  if (isTRUE(cs$rank)) spline$spline.priorvar.rank <- 1
  if (isTRUE(cs$surface)) spline$spline.surface <- 1
  if (isTRUE(cs$logscale)) spline$logscale <- TRUE
  if (!is.null(cs$candidates)) {
    spline <- c(spline, list(adaptive = TRUE, candidates = cs$candidates,
                             Kmax = cs$Kmax, nknots.prior = "poisson",
                             nknots.hyper = cs$lambda))
  }
  copies <- if (is.null(cs$copies)) 1 else cs$copies
  d <- if (clusters == 1) {
    list(time = rep(cs$times, copies), status = rep(cs$status, copies),
         cluster = rep(seq_len(copies), each = length(cs$times)),
         frailty = rep(cs$u, copies), entry = if (!is.null(cs$entries)) rep(cs$entries, copies))
  } else {
    list(time = rep(1e-6, 2 * clusters), status = rep(0, 2 * clusters),
         cluster = rep(seq_len(clusters), each = 2), frailty = rep(1, clusters))
  }
  d$covariates <- matrix(0, length(d$time), 1)
  d$beta <- 0
  L <- if (cs$curve == "frailty") {
    make_lists(d, hazard = modifyList(if (clusters == 1) list(spline = FALSE, param = "exponential")
                                      else flat_hazard, hazard),
               frailty = modifyList(c(spline, fixedind = cs$fixedind), frailty),
               iterations = sweeps)
  } else {
    make_lists(d, hazard = spline,
               frailty = modifyList(list(spline = FALSE, param = "gamma"), frailty),
               regression = if (is.null(cs$regression)) list() else cs$regression,
               iterations = sweeps)
  }
  set.seed(seed)
  run_sampler(L)
  h <- L$history
  par <- h[[paste0(cs$curve, ".spline.par")]]
  out <- list(lists = L, par = par)
  if (is.null(cs$candidates)) {
    keep <- setdiff(seq_len(cs$ord + length(cs$knots)), cs$fixedind)
    out$draws <- setNames(as.data.frame(par[, keep, drop = FALSE]),
                          paste0("theta", keep))
  } else {
    kn <- h[[paste0(cs$curve, ".spline.knots")]]
    K <- rowSums(!is.na(kn)) - 2 * cs$ord
    out$draws <- data.frame(
      vapply(seq_len(cs$Kmax), function(k) as.numeric(K == k), numeric(sweeps)),
      vapply(cs$candidates, function(x) rowSums(kn == x, na.rm = TRUE), numeric(sweeps)))
    names(out$draws) <- c(paste0("P", seq_len(cs$Kmax)),
                          paste0("occupancy", seq_along(cs$candidates)))
  }
  if (cs$curve == "frailty") out$draws$fvar <- h$frailty.spline.fvar[, 1]
  if (!is.null(cs$free)) out$draws$u <- h$frailty[, 1]
  if (!is.null(cs$mixture)) out$draws$w <- h$frailty.weight[, 1]
  if (!is.null(cs$mixture) && is.null(cs$mixture$par)) out$draws$par <- h$frailty.param.par[, 1]
  out
}

# Runs each case of a list (name, cs without its curve, and optionally the
# frailty and hazard list elements of its chain) for 1e5 sweeps from seed
# seed + its position and expects every statistic within 5 MCSE of the
# frailty curve's exact posterior.
expect_exact_frailty_chains <- function(cases, seed) {
  for (k in seq_along(cases)) {
    cc <- cases[[k]]
    cs <- complete_case(c(list(curve = "frailty"), cc$cs))
    exact <- exact_values(cs)
    chain <- chain_values(cs, 1e5, seed = seed + k,
                          frailty = if (is.null(cc$frailty)) list() else cc$frailty,
                          hazard = if (is.null(cc$hazard)) list() else cc$hazard)
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = paste(cc$name, ": largest |z|"))
  }
}

# (mean - exact) / MCSE with the MCSE from the means of B equal batches.
batch_z <- function(x, exact, B = 50) {
  n <- length(x) %/% B * B
  means <- colMeans(matrix(x[seq_len(n)], ncol = B))
  (mean(x[seq_len(n)]) - exact) / (sd(means) / sqrt(B))
}


# n draws from the stated prior of a frailty spline with penalty "2diff" on
# the knot vector t, drawn directly: sigma^2 ~ inverse gamma (hyper), the
# nj - 2 second differences of theta independent N(0, sigma^2), the slope
# solved from mean one (bisection, for every draw at once: the mean under
# the weights exp(theta + c i) grows with c) and the level from theta_fixed
# = 0.  Returns theta (n x nj) and the density's variance.
surface_prior_draws <- function(t, ord, hyper, n, fixedind) {
  fb <- frailty_basis(t, ord, NULL)
  nj <- length(fb$b)
  v <- 1 / rgamma(n, hyper[1], hyper[2])
  z <- matrix(rnorm(n * (nj - 2)), n) * sqrt(v)
  theta <- cbind(0, 0, t(apply(z, 1, function(r) cumsum(cumsum(r)))))
  mean_gap <- function(c) {
    x <- theta + outer(c, seq_len(nj))
    w <- exp(x - apply(x, 1, max))
    drop(w %*% fb$b) / rowSums(w)
  }
  lo <- rep(-500, n)
  hi <- rep(500, n)
  for (it in 1:80) {
    mid <- (lo + hi) / 2
    up <- mean_gap(mid) > 0  # b = 1 - mean: the mean is still below 1
    lo[up] <- mid[up]
    hi[!up] <- mid[!up]
  }
  theta <- theta + outer((lo + hi) / 2, seq_len(nj))
  theta <- theta - theta[, fixedind]
  w <- exp(theta - apply(theta, 1, max))
  list(theta = theta, fvar = drop(w %*% fb$m2) / rowSums(w) - 1)
}

# The exact posterior of a mixture hazard w s(t) + (1 - w) exp(psi): s a
# spline of order ord on the interior knots (penalty "none", its variance's
# inverse-gamma prior integrated out, the guard with the soft bound), psi ~
# N(0, 1), w ~ Beta(wh[1], wh[2]), the data of complete_case's hazard
# (frailty u).  Quadrature over (theta, psi) around their mode at w = 1/2
# times midpoints in w; the posterior means of theta, psi and w.
mixture_hazard_exact <- function(cs, wh, N, Nw) {
  ord <- cs$ord
  t <- c(rep(cs$range[1], ord), cs$knots, rep(cs$range[2], ord))
  nj <- length(t) - ord
  ev <- cs$status > 0
  B <- splines::splineDesign(t, cs$times[ev], ord, outer.ok = TRUE)
  cum <- vapply(seq_len(nj), function(j) {
    fj <- function(x) splines::splineDesign(t, x, ord, outer.ok = TRUE)[, j]
    sum(vapply(cs$times, function(x) integrate_pieces(fj, unique(c(0, t[t > 0 & t < x], x))), 0))
  }, 0)
  logpost <- function(x, w) {
    x <- matrix(x, ncol = nj + 1)
    theta <- x[, seq_len(nj), drop = FALSE]
    rate <- exp(x[, nj + 1])
    E <- exp(theta)
    rowSums(log(cs$u * (w * E %*% t(B) + (1 - w) * rate))) -
      cs$u * (w * drop(E %*% cum) + (1 - w) * rate * sum(cs$times)) +
      log_coefficient_prior(rowSums(theta^2), nj, cs$hyper[1], cs$hyper[2]) +
      log_guard(theta, cs$bound) + dnorm(x[, nj + 1], log = TRUE) +
      dbeta(w, wh[1], wh[2], log = TRUE)
  }
  mode <- optim(rep(0, nj + 1), function(x) -logpost(x, 0.5), method = "BFGS")$par
  g <- tan_grid(nj + 1, N, scale = 1.5, centre = mode)
  ws <- (seq_len(Nw) - 0.5) / Nw
  lp <- vapply(ws, function(w) logpost(g$x, w) + log(g$w), g$w)
  wt <- exp(lp - max(lp))
  c(setNames(colSums(g$x * rowSums(wt)) / sum(wt), c(paste0("theta", seq_len(nj)), "psi")),
    w = sum(wt %*% ws) / sum(wt))
}
