# Long chains of tiny models against their posterior computed exactly by
# quadrature.
#
# With a single cluster the frailty move makes no proposal, so the frailty u
# stays fixed and the spline curve's posterior given u can be integrated:
# the coefficient prior is normal (penalty "none") with its variance's
# inverse-gamma prior integrated out, the knots of an adaptive curve have
# the prior that the knot step's birth and death probabilities imply,
# P(K) / choose(Kc, K) for each set of K candidates, and the frailty curve's
# coefficients live on the surface {theta_fixed = 0, sum_j b_j exp(theta_j)
# = 0} (b = SplineBasisexp, mean one) with the measure that the limit of a
# mean-one penalty of growing weight gives, delta(sum_j b_j E_j) dtheta
# without the fixed coefficient.  The hazard curve, whose coefficients are
# free, is the control.  Each chain statistic is compared with its exact
# value through z = (chain mean - exact) / MCSE, the MCSE from batch means.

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
# 20; theta has one row per point.
log_guard <- function(theta, bound) {
  g <- -rowSums(pmin(theta - bound, 0)^2)
  g[apply(theta > 20, 1, any)] <- -Inf
  g
}

# Normalised B-splines of order ord at u, 1 - their means and their second
# moments (of a B-spline density on knots tau_0 .. tau_ord: the complete
# homogeneous symmetric polynomial of degree r in tau over choose(ord + r, r)).
frailty_basis <- function(t, ord, u) {
  nj <- length(t) - ord
  tau <- lapply(seq_len(nj), function(j) t[j:(j + ord)])
  width <- (t[seq_len(nj) + ord] - t[seq_len(nj)]) / ord
  list(M = drop(splines::splineDesign(t, u, ord, outer.ok = TRUE)) / width,
       b = 1 - vapply(tau, mean, 0),
       m2 = vapply(tau, function(x) (sum(x)^2 + sum(x^2)) / 2, 0) /
         choose(ord + 2, 2))
}

# The frailty posterior of one knot vector: its log mass and the posterior
# means of theta and of the variance of the density.  Coordinates on the
# surface: the coefficients other than the fixed one f split by the sign of
# b into the side of f and the other side; each side is its total T =
# sum |b_i| E_i and additive log ratios, T_other = T_same + |b_f|, and the
# measure becomes d(log T_same) d(ratios) / T_other.
frailty_config <- function(t, cs, N) {
  fb <- frailty_basis(t, cs$ord, cs$u)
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
  lp <- log(g$w) - log(Tother) + log(drop(E %*% fb$M) / rowSums(E)) +
    log_coefficient_prior(rowSums(theta^2), nj, cs$hyper[1], cs$hyper[2]) +
    log_guard(theta, cs$bound)
  top <- max(lp)
  wt <- exp(lp - top)
  list(logZ = top + log(sum(wt)), theta = colSums(theta * wt) / sum(wt),
       fvar = sum((drop(E %*% fb$m2) / rowSums(E) - 1) * wt) / sum(wt))
}

# The hazard posterior of one knot vector: theta free in R^nj.
hazard_config <- function(t, cs, N) {
  ord <- cs$ord
  nj <- length(t) - ord
  ev <- cs$status > 0
  B <- splines::splineDesign(t, cs$times[ev], ord, outer.ok = TRUE)
  # Integral of each basis function up to each time, summed over the times.
  cum <- vapply(seq_len(nj), function(j) {
    fj <- function(x) splines::splineDesign(t, x, ord, outer.ok = TRUE)[, j]
    sum(vapply(cs$times, function(x) {
      br <- unique(c(t[t < x], x))
      sum(mapply(function(lo, hi) integrate(fj, lo, hi, rel.tol = 1e-12)$value,
                 head(br, -1), tail(br, -1)))
    }, 0))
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
    return(c(setNames(r$theta[keep], paste0("theta", keep)), fvar = r$fvar))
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

# The chain of the case and the same statistics per recorded sweep.
chain_values <- function(cs, sweeps, seed) {
  spline <- list(ord = cs$ord, range = cs$range, knots = cs$knots,
                 penalty = "none", spline.hyper = cs$hyper, spline.min = cs$bound,
                 spline.candsd = 1, spline.priorvar = 1)
  if (!is.null(cs$candidates)) {
    spline <- c(spline, list(adaptive = TRUE, candidates = cs$candidates,
                             Kmax = cs$Kmax, nknots.prior = "poisson",
                             nknots.hyper = cs$lambda))
  }
  n <- length(cs$times)
  d <- list(time = cs$times, status = cs$status, cluster = rep(1, n),
            covariates = matrix(0, n, 1), beta = 0, frailty = cs$u)
  L <- if (cs$curve == "frailty") {
    make_lists(d, hazard = list(spline = FALSE, param = "exponential"),
               frailty = c(spline, fixedind = cs$fixedind), iterations = sweeps)
  } else {
    make_lists(d, hazard = spline, frailty = list(spline = FALSE, param = "gamma"),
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
  out
}

# (mean - exact) / MCSE with the MCSE from the means of B equal batches.
batch_z <- function(x, exact, B = 50) {
  n <- length(x) %/% B * B
  means <- colMeans(matrix(x[seq_len(n)], ncol = B))
  (mean(x[seq_len(n)]) - exact) / (sd(means) / sqrt(B))
}

exact_cases <- list(
  list(name = "frailty, order 2, two knots", curve = "frailty", ord = 2,
       range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1, u = 0.7, N = 60),
  list(name = "frailty, order 4, fixed coefficient in the middle",
       curve = "frailty", ord = 4, range = c(0, 2.4), knots = 1.1,
       fixedind = 3, u = 0.8, N = 40),
  # The coefficient guard's soft bound lies inside the prior's range.
  list(name = "frailty, order 3, soft bound -1", curve = "frailty", ord = 3,
       range = c(0, 2.4), knots = 0.9, fixedind = 1, u = 0.6, bound = -1,
       N = 80),
  list(name = "frailty, adaptive order 2", curve = "frailty", ord = 2,
       range = c(0, 2.4), knots = 0.9, candidates = c(0.45, 0.9, 1.4, 1.85),
       Kmax = 3, lambda = 1.5, fixedind = 1, u = 0.7, N = 30),
  list(name = "hazard, order 2", curve = "hazard", ord = 2, range = c(0, 2.2),
       knots = 1, N = 30),
  list(name = "hazard, adaptive order 2", curve = "hazard", ord = 2,
       range = c(0, 2.2), knots = 1, candidates = c(0.6, 1, 1.5), Kmax = 2,
       lambda = 1, N = 16))

test_that("chains of tiny curves match their exact posterior given one fixed frailty", {
  defaults <- list(hyper = c(3, 2), bound = -100,
                   times = c(0.3, 0.7, 1.1, 1.6, 2.0), status = c(1, 1, 0, 1, 1))
  for (cs in exact_cases) {
    cs <- modifyList(defaults, cs)
    if (cs$curve == "frailty") {
      # One event and one censored time; the hazard is parametric.
      cs$times <- c(0.5, 1.5)
      cs$status <- c(1, 0)
    } else {
      cs$u <- 1.2
    }
    exact <- exact_values(cs)
    chain <- chain_values(cs, sweeps = 3e5, seed = 1)
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = paste(cs$name, ": largest |z|"))
    if (cs$curve == "frailty") {
      # The mean-one constraint holds to rounding after every step.
      F <- chain$lists$frailty
      nj <- F$spline.ord + F$spline.nknots
      e <- exp(F$spline.par[seq_len(nj)])
      expect_lt(abs(sum(e * F$spline.basisexp[seq_len(nj)])) / sum(e), 1e-13,
                label = paste(cs$name, ": mean-one residual"))
    }
    if (cs$bound > -100) {
      expect_gt(mean(apply(chain$par < cs$bound, 1, any, na.rm = TRUE)), 0.2,
                label = paste(cs$name, ": share of sweeps below the bound"))
    }
  }
})
