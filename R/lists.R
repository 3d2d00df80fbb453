# The sampler's lists (hazard curve, frailty curve, regression) built from
# the prepared data, the resolved curves, the priors and the starting
# values; the history list of a run; fresh and jittered copies for a chain.
#
# Invariants of the built lists: every curve value stored (spline.y,
# spline.ycum, param.y, param.ycum, y, ycum) is the curve of the stored
# parameters at the stored points; the frailty spline density has mean 1 and
# its coefficient spline.fixedind is 0; the frailties sum to m and lie inside
# the frailty spline's range; lp is covariates %*% coefficients.  Spline
# arrays have room for ord + Kmax coefficients and 2 ord + Kmax knots, the
# penalty matrix for (ord + Kmax)^2 entries.  Texts are character vectors,
# Ji an integer vector, everything else double.

pad <- function(v, room, fill = 0) c(v, rep(fill, room - length(v)))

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
# the frailty curve normalised to densities), padded to the room of Kmax.
spline_list_arrays <- function(x, t, ord, K, Kmax, hazard) {
  nx <- length(x)
  room <- ord + Kmax
  B <- spline_design(x, t, ord, K)
  int <- spline_binte(t, ord, K)
  out <- list(spline.basisint = pad(int, room))
  if (hazard) {
    out$spline.basis <- matrix(pad(as.vector(B), nx * room), nx, room)
    Bc <- spline_cinte(x, t, ord, K, int)
    out$spline.basiscum <- matrix(pad(as.vector(Bc), nx * room), nx, room)
  } else {
    B <- B / rep(int, each = nx)
    out$spline.basis <- matrix(pad(as.vector(B), nx * room), nx, room)
    out$spline.basisexp <- pad(spline_einte(t, ord, K, 1L), room)
  }
  out
}

curve_list_spline <- function(r, x, hazard) {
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
    spline_list_arrays(x, t, ord, K, Kmax, hazard))
}

# Spline coefficients, knots and basis of a curve list in use.
spline_state <- function(l) {
  ord <- as.integer(l$spline.ord)
  K <- as.integer(l$spline.nknots)
  nj <- ord + K
  list(ord = ord, K = K, nj = nj, t = l$spline.knots[seq_len(2L * ord + K)],
       par = l$spline.par[seq_len(nj)],
       B = l$spline.basis[, seq_len(nj), drop = FALSE])
}

param_values <- function(dist, par, x) {
  switch(dist,
    exponential = {
      lambda <- exp(par[1])
      list(y = rep(lambda, length(x)), ycum = lambda * x)
    },
    weibull = {
      lambda <- exp(par[1])
      alpha <- exp(par[2])
      list(y = lambda * alpha * x^(alpha - 1), ycum = lambda * x^alpha)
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
      a <- spline_list_arrays(l$x, s$t, s$ord, s$K, as.integer(l$spline.maxoccknots), FALSE)
      l$spline.basis <- a$spline.basis
      s$B <- l$spline.basis[, seq_len(s$nj), drop = FALSE]
    }
    sy <- drop(s$B %*% e)
    if (hazard) {
      syc <- drop(l$spline.basiscum[, seq_len(s$nj), drop = FALSE] %*% e)
      l$spline.ycum <- syc
    } else {
      sy <- sy / sum(e)
    }
    l$spline.y <- sy
  }
  if (l$haspar == 1) {
    v <- param_values(l$param.dist, l$param.par, l$x)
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

# ---- starting values ----------------------------------------------------------

# Starting coefficients and frailties, frailties rescaled to sum to m.
# With n m up to coxph_frailty_limit, from survival::coxph with a frailty
# term (gaussian frailties for a lognormal frailty curve, gamma otherwise;
# the frailties are exp(frail)); coxph's frailty fit costs about n m per
# iteration, so larger data get the same gamma frailty model fitted by EM.
# Falls back to a fit without frailties, then to zero coefficients.
coxph_frailty_limit <- 1e6

frailty_start <- function(time, status, X, cl, m, lognormal,
                          limit = coxph_frailty_limit) {
  st <- if (as.double(length(time)) * m <= limit) {
    coxph_start(time, status, X, cl, m, lognormal)
  } else {
    em_start(time, status, X, cl, m, lognormal)
  }
  st$u <- st$u * (m / sum(st$u))
  st
}

coxph_start <- function(time, status, X, cl, m, lognormal) {
  dist <- if (lognormal) "gaussian" else "gamma"
  fit <- tryCatch(suppressWarnings(survival::coxph(
    survival::Surv(time, status) ~ X + survival::frailty(cl, distribution = dist))),
    error = function(e) NULL)
  if (!is.null(fit) && length(fit$frail) == m && all(is.finite(fit$frail))) {
    return(list(beta = finite_or_zero(fit$coefficients[seq_len(ncol(X))]),
                u = exp(fit$frail), theta = fit$history[[1]]$theta,
                source = "coxph with a frailty term"))
  }
  no_frailty_start(time, status, X, m)
}

no_frailty_start <- function(time, status, X, m) {
  fit <- tryCatch(suppressWarnings(survival::coxph(survival::Surv(time, status) ~ X)),
                  error = function(e) NULL)
  if (is.null(fit)) {
    return(list(beta = rep(0, ncol(X)), u = rep(1, m), theta = NA_real_, source = "none"))
  }
  list(beta = finite_or_zero(fit$coefficients), u = rep(1, m), theta = NA_real_,
       source = "coxph without a frailty term")
}

finite_or_zero <- function(b) {
  b <- unname(b)
  ifelse(is.finite(b), b, 0)
}

# Breslow's cumulative baseline hazard at each time, risk weights w.
breslow_cumhaz <- function(time, status, w) {
  o <- order(time)
  ts <- time[o]
  risk <- rev(cumsum(rev(w[o])))
  risk <- risk[match(ts, ts)]
  cumsum(status[o] / risk)[findInterval(time, ts)]
}

# The gamma frailty model by EM (Klein 1992): the E-step gives the
# frailties' posterior means and log means under the current coefficients,
# Breslow hazard and variance theta; the M-step updates theta (maximising
# the expected gamma log-density) and the coefficients (a Cox fit with the
# log frailties as offset, a few Newton steps from the current ones).  For a
# lognormal frailty curve theta is turned into the log-scale variance with
# the same frailty variance, log(1 + theta).
em_start <- function(time, status, X, cl, m, lognormal, maxit = 100L, tol = 1e-4) {
  y <- survival::Surv(time, status)
  fit <- tryCatch(survival::coxph.fit(X, y, NULL, NULL, NULL, survival::coxph.control(),
                                      NULL, "breslow", NULL), error = function(e) NULL)
  if (is.null(fit)) return(no_frailty_start(time, status, X, m))
  beta <- finite_or_zero(fit$coefficients)
  d <- tabulate(cl[status > 0], m)
  theta <- 0.5
  lu <- rep(0, m)
  steps <- survival::coxph.control(iter.max = 3L)
  for (it in seq_len(maxit)) {
    lp <- drop(X %*% beta)
    H0 <- breslow_cumhaz(time, status, exp(lp + lu[cl]))
    S <- rowsum(exp(lp) * H0, cl, reorder = FALSE)[, 1]
    a <- 1 / theta + d
    b <- 1 / theta + S
    u <- a / b
    sum_elog <- sum(digamma(a) - log(b))
    Q <- function(lnu) {
      nu <- exp(lnu)
      m * (nu * lnu - lgamma(nu)) + (nu - 1) * sum_elog - nu * sum(u)
    }
    theta_new <- exp(-stats::optimize(Q, c(-7, 10), maximum = TRUE)$maximum)
    fit <- tryCatch(suppressWarnings(survival::coxph.fit(
      X, y, NULL, log(u)[cl], beta, steps, NULL, "breslow", NULL)), error = function(e) NULL)
    if (is.null(fit)) break
    beta_new <- finite_or_zero(fit$coefficients)
    change <- max(abs(beta_new - beta), abs(log(u) - lu), abs(log(theta_new / theta)))
    beta <- beta_new
    lu <- log(u)
    theta <- theta_new
    if (change < tol) break
  }
  list(beta = beta, u = exp(lu), theta = if (lognormal) log1p(theta) else theta,
       source = "the gamma frailty model fitted by EM")
}

# Log-likelihood of the hazard's parametric component, the target of its
# move without the prior: events at log h, all observations through the
# cumulative hazard times e = frailty * exp(lp).
param_hazard_loglik <- function(par, dist, time, status, e) {
  v <- param_values(dist, par, time)
  sum(log(v$y[status > 0])) - sum(e * v$ycum)
}

param_frailty_loglik <- function(par, dist, u) {
  sum(log(param_values(dist, par, u)$y))
}

# Hessian of a log target by finite differences; NA where it cannot be had.
safe_hessian <- function(par, fn, gr = NULL) {
  k <- length(par)
  tryCatch(stats::optimHess(par, fn, gr), error = function(err) matrix(NA_real_, k, k))
}

# Upper Cholesky factor of the inverse of minus a Hessian; NULL unless it is
# positive definite.
chol_inverse <- function(H) {
  if (!all(is.finite(H))) return(NULL)
  tryCatch(chol(solve(-H)), error = function(e) NULL)
}

# Standard deviations from the diagonal of a Hessian of a log target, for
# one-coordinate proposals; where the curvature is not negative, fallback.
curvature_sd <- function(H, fallback = 0.5) {
  d <- -diag(as.matrix(H))
  ok <- is.finite(d) & d > 0
  sd <- rep(fallback, length(d))
  sd[ok] <- 1 / sqrt(d[ok])
  pmin(pmax(sd, 0.01), 3)
}

start_hazard_param <- function(l, dist, time, status, e, priorvar) {
  rate <- sum(status) / sum(e * time)
  par <- if (dist == "exponential") log(rate) else {
    f <- function(p) param_hazard_loglik(p, dist, time, status, e)
    o <- tryCatch(stats::optim(c(log(rate), 0), f, method = "BFGS",
                               control = list(fnscale = -1, maxit = 500, reltol = 1e-12)),
                  error = function(err) NULL)
    if (!is.null(o) && all(is.finite(o$par)) && is.finite(o$value)) o$par else c(log(rate), 0)
  }
  target <- function(p) param_hazard_loglik(p, dist, time, status, e) - sum(p^2) / (2 * priorvar)
  np <- length(par)
  U <- chol_inverse(safe_hessian(par, target))
  l$param.par <- as.double(par)
  l$param.dist <- dist
  l$param.cholcandcov <- as.vector(if (is.null(U)) diag(0.1, np) else U)
  l$param.tun <- rw_scale(np)
  l
}

start_frailty_param <- function(l, dist, u, s2, priorvar) {
  par <- log(s2)
  target <- function(p) param_frailty_loglik(p, dist, u) - p^2 / (2 * priorvar)
  U <- chol_inverse(safe_hessian(par, target))
  l$param.par <- as.double(par)
  l$param.dist <- dist
  l$param.cholcandcov <- as.double(if (is.null(U)) 0.3 else U)
  l$param.tun <- rw_scale(1)
  l
}

# Prior variance of the spline coefficients in the starting-value
# objectives, which have no penalty factor: the factor divides the variance.
# A factor of 0 turns the penalty off (code 9 is not a penalty).
objective_penalty <- function(l) {
  f <- l$spline.penaltyfactor
  list(code = if (f > 0) penalty_codes[[l$spline.penalty]] else 9L,
       priorvar = if (f > 0) l$spline.priorvar / f else 1)
}

start_hazard_spline <- function(l, status, lp, frail, time) {
  s <- spline_state(l)
  pen <- objective_penalty(l)
  n <- length(status)
  mix <- l$hasspline + l$haspar == 2
  pv <- if (mix) param_values(l$param.dist, l$param.par, time) else NULL
  d <- list(status = as.double(status), lp = as.double(lp), frail = as.double(frail),
            parhaz = if (mix) pv$y else double(n), parcumhaz = if (mix) pv$ycum else double(n),
            weight = as.double(l$weight), basis = as.double(s$B),
            basiscum = as.double(l$spline.basiscum[, seq_len(s$nj)]),
            penmat = l$spline.penaltymatrix[seq_len(s$nj^2)], pentype = as.integer(pen$code),
            priorvar = as.double(pen$priorvar), n = as.integer(n))
  rate <- sum(status) / sum(frail * exp(lp) * time)
  par0 <- rep(log(rate), s$nj)
  fn <- function(p) init_hazard_objective(p, d)
  gr <- function(p) init_hazard_gradient(p, d)
  o <- tryCatch(stats::optim(par0, fn, gr, method = "BFGS",
                             control = list(fnscale = -1, maxit = 500)),
                error = function(err) NULL)
  par <- if (!is.null(o) && all(is.finite(o$par)) && is.finite(o$value)) o$par else par0
  par <- pmin(par, 15)
  sd <- curvature_sd(safe_hessian(par, fn, gr))
  room <- length(l$spline.par)
  l$spline.par <- pad(par, room)
  l$spline.candsd <- pad(sd, room, stats::median(sd))
  l
}

# Penalty weight of the frailty density's mean in the starting-value
# objective, per cluster; the exact mean is solved for afterwards.
frailty_mean_penalty <- 100

start_frailty_spline <- function(l, s2) {
  s <- spline_state(l)
  basisexp <- l$spline.basisexp[seq_len(s$nj)]
  basisint <- l$spline.basisint[seq_len(s$nj)]
  fixed <- frailty_fixed_index()
  pen <- objective_penalty(l)
  m <- length(l$x)
  mix <- l$hasspline + l$haspar == 2
  d <- list(pardens = if (mix) param_values(l$param.dist, l$param.par, l$x)$y else double(m),
            weight = as.double(l$weight), basis = as.double(s$B),
            basisexp = as.double(basisexp), meanpenalty = frailty_mean_penalty * m,
            penmat = l$spline.penaltymatrix[seq_len(s$nj^2)], pentype = as.integer(pen$code),
            priorvar = as.double(pen$priorvar), m = as.integer(m))
  # Weights near a gamma density of the starting variance: the density is
  # close to sum_j g(mean_j) I_j M_j.
  g <- stats::dgamma(1 - basisexp, shape = 1 / s2, scale = s2) * basisint
  par0 <- log(pmax(g, 1e-10))
  par0 <- par0 - par0[fixed]
  free <- setdiff(seq_len(s$nj), fixed)
  full <- function(q) {
    p <- double(s$nj)
    p[free] <- q
    p
  }
  fn <- function(q) init_frailty_objective(full(q), d)
  o <- tryCatch(stats::optim(par0[free], fn, method = "BFGS",
                             control = list(fnscale = -1, maxit = 500)),
                error = function(err) NULL)
  par <- if (!is.null(o) && all(is.finite(o$par)) && is.finite(o$value)) full(o$par) else par0
  par <- pmin(pmax(par, -15), 15)
  solved <- solve_frailty_mean(par, basisexp, fixed)
  if (is.null(solved)) solved <- solve_frailty_mean(par0, basisexp, fixed)
  if (is.null(solved)) {
    stop_arg("'frailty': the frailty spline cannot have mean 1 on this range; widen 'range'")
  }
  d$meanpenalty <- 0
  sd <- curvature_sd(safe_hessian(solved, function(p) init_frailty_objective(p, d)))
  room <- length(l$spline.par)
  l$spline.par <- pad(solved, room)
  l$spline.candsd <- pad(sd, room, stats::median(sd))
  l$spline.fixedind <- as.double(fixed)
  l
}

# ---- the three lists ------------------------------------------------------------

# d: the internal data (time, status, X, Ji, cluster index); start: the
# coxph start (beta, u, theta); H, F: resolved curves; prior: resolved.
build_lists <- function(d, start, H, F, prior) {
  n <- length(d$time)
  m <- length(d$Ji)
  hp <- curve_priors(H, prior)
  fp <- curve_priors(F, prior)
  beta <- start$beta
  lp <- drop(d$X %*% beta)
  u <- start$u
  frail <- rep(u, d$Ji)
  e <- frail * exp(lp)
  # Starting frailty variance: coxph's, kept inside [0.05, 5].
  s2 <- if (is.finite(start$theta)) min(max(start$theta, 0.05), 5) else 0.5

  h <- curve_list_base(H, d$time, TRUE, hp)
  if (H$has_param) h <- start_hazard_param(h, H$dist, d$time, d$status, e, h$param.priorvar)
  if (H$has_spline) {
    h <- c(h, curve_list_spline(H, d$time, TRUE))
    h <- start_hazard_spline(h, d$status, lp, frail, d$time)
  }
  h <- set_curve_values(h, TRUE)

  f <- curve_list_base(F, u, FALSE, fp)
  if (F$has_param) f <- start_frailty_param(f, F$dist, u, s2, f$param.priorvar)
  if (F$has_spline) {
    f <- c(f, curve_list_spline(F, u, FALSE))
    f <- start_frailty_spline(f, s2)
  }
  f <- set_curve_values(f, FALSE)
  f$tun <- frailty_proposal_variance(d, e, h$ycum, s2)
  # The frailty move keeps the frailties' sum, so without this correction
  # the sampler's target carries the density of that sum as an extra prior
  # factor on the frailty density's parameters (one that grows without
  # bound as the frailty variance goes to 0).
  f$sum.prior <- 1
  # A gamma or lognormal density alone is summed over the clusters by its
  # log kernel: fewer density evaluations a sweep, the same target.
  if (F$has_param && !F$has_spline) f$param.kernel <- 1

  rp <- variance_setting(prior$coefficients)
  W <- e * h$ycum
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
  r <- joint_moves(r, h, f, cov)
  list(hazard = order_curve_list(h, TRUE), frailty = order_curve_list(f, FALSE),
       regression = r)
}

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

# Block proposals a sweep.  On the kidney data five give about 1.4 times
# the smallest bulk ESS of two for 8 % more time; at n = 10,000 about 1.4
# times for 1.5 times the time.
block_reps <- 5

joint_moves <- function(r, h, f, cov) {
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
  hazard_block <- if (h$haspar == 1) {
    crossprod(matrix(h$param.cholcandcov, length(h$param.par)))
  } else {
    r$block.tilt <- 1
    diag(c(1, 12) / max(1, sum(r$status)))
  }
  blocks <- list(cov, hazard_block)
  if (f$haspar == 1) {
    blocks <- c(blocks, list(crossprod(matrix(f$param.cholcandcov, length(f$param.par)))))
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
  r$block.reps <- block_reps
  r$moves <- moves
  r$moves.accept <- c(0, 0, 0)
  r
}

# The share of each covariate's sum of squares (about its mean) that lies
# between the clusters' means, 0 for a constant column.
between_cluster_share <- function(X, cl) {
  vapply(seq_len(ncol(X)), function(k) {
    x <- X[, k] - mean(X[, k])
    total <- sum(x^2)
    if (total > 0) sum(stats::ave(x, cl)^2) / total else 0
  }, 0)
}

# Variance of the gamma proposal of each frailty: the median over clusters
# of the conditional variance under a gamma frailty of variance s2,
# (d_c + 1/s2) / (S_c + 1/s2)^2, doubled (the partner cluster absorbs the
# change).
frailty_proposal_variance <- function(d, e, ycum, s2) {
  cl <- rep(seq_along(d$Ji), d$Ji)
  dc <- rowsum(d$status, cl, reorder = FALSE)[, 1]
  Sc <- rowsum(e * ycum, cl, reorder = FALSE)[, 1]
  v <- (dc + 1 / s2) / (Sc + 1 / s2)^2
  2 * stats::median(v)
}

# Element order of a curve list: the order of the loader's table, then the
# settings it does not read.
curve_keys <- c("haspar", "hasspline", "spline.adaptive", "x", "spline.min",
                "spline.priorvar", "spline.hyper", "spline.tun", "spline.accept",
                "param.priorvar", "param.tun", "param.hyper", "param.accept",
                "weight", "weight.priorvar", "weight.hyper", "weight.tun",
                "weight.accept", "y", "ycum", "accept", "tun", "spline.ord",
                "spline.nknots", "spline.maxoccknots", "spline.nknots.hyper",
                "spline.ncandknots", "spline.candknots", "spline.candocc",
                "spline.bdmconst", "spline.nknots.prior", "spline.penalty",
                "spline.penaltymatrix", "spline.penaltyfactor", "spline.knots",
                "spline.basis", "spline.basisint", "spline.par", "spline.candsd",
                "spline.y", "spline.basiscum", "spline.ycum", "spline.basisexp",
                "spline.fixedind", "param.par", "param.y", "param.ycum",
                "param.dist", "param.cholcandcov", "spline.priorvar.fixed",
                "param.priorvar.fixed", "sum.prior", "param.kernel")

order_curve_list <- function(l, hazard) {
  if (hazard) l$accept <- l$tun <- NULL
  keys <- intersect(curve_keys, names(l))
  l[c(keys, setdiff(names(l), keys))]
}

# ---- copies for a chain ---------------------------------------------------------

# A deep copy: every vector is newly allocated, so that the sampler's writes
# in place reach no other object.
fresh_copy <- function(x) unserialize(serialize(x, NULL))

#' Lists of the sampler for one chain, and its history list
#'
#' `orvane_chain_lists()` returns fresh copies of the model's hazard,
#' frailty and regression lists (no vector shared with any other object:
#' the sampler changes them in place), with the starting state jittered with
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
  if (!is_flag(jitter)) stop_arg("'jitter' must be TRUE or FALSE")
  L <- fresh_copy(model$lists)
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
  upper <- if (F$hasspline == 1) F$spline.knots[2 * F$spline.ord + F$spline.nknots] else Inf
  for (shrink in c(1, 0.5, 0.25, 0)) {
    u <- F$x * exp(z * shrink)
    u <- u * (m / sum(u))
    if (all(u > 1e-5 & u <= upper)) break
  }
  if (shrink == 0) u <- F$x
  F$x <- u

  if (H$hasspline == 1) {
    s <- spline_state(H)
    H$spline.par[seq_len(s$nj)] <- s$par + stats::rnorm(s$nj) * 0.5 * H$spline.candsd[seq_len(s$nj)]
  }
  if (F$hasspline == 1) {
    s <- spline_state(F)
    new <- s$par + stats::rnorm(s$nj) * 0.5 * F$spline.candsd[seq_len(s$nj)]
    solved <- solve_frailty_mean(new, F$spline.basisexp[seq_len(s$nj)],
                                 as.integer(F$spline.fixedind))
    if (!is.null(solved)) F$spline.par[seq_len(s$nj)] <- solved
  }
  for (which in c("hazard", "frailty")) {
    C <- if (which == "hazard") H else F
    if (C$haspar == 1) {
      np <- length(C$param.par)
      Uc <- matrix(C$param.cholcandcov, np)
      C$param.par <- C$param.par + stats::rnorm(np) * 0.5 * sqrt(colSums(Uc^2))
    }
    if (C$haspar + C$hasspline == 2) {
      C$weight <- min(max(C$weight + stats::rnorm(1, 0, 0.05), 0.05), 0.95)
    }
    if (which == "hazard") H <- C else F <- C
  }
  list(hazard = set_curve_values(H, TRUE), frailty = set_curve_values(F, FALSE),
       regression = R)
}

#' @rdname orvane_chain_lists
#' @export
orvane_history_list <- function(lists, rows) {
  if (!is.list(lists) || !all(c("hazard", "frailty", "regression") %in% names(lists))) {
    stop_arg("'lists' must be the lists of a chain, as from orvane_chain_lists()")
  }
  rows <- check_whole(rows, "rows", 0L)
  H <- lists$hazard
  F <- lists$frailty
  m <- length(F$x)
  p <- length(lists$regression$coefficients)
  mat <- function(cols) matrix(NA_real_, rows, cols)
  room <- function(C) C$spline.ord + C$spline.maxoccknots
  h <- list(frailty = mat(m), coefficients = mat(p))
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
  if (length(lists$regression$moves)) h$moves.accept <- mat(3)
  h
}
