# Starting values of the sampler: coefficients and frailties (coxph with a
# frailty term, or EM on large data), the curves' parameters and spline
# coefficients given them, and the proposal scales from the curvature of
# the targets at the start.

# Starting coefficients and frailties, frailties rescaled to sum to m.
# With n m up to coxph_frailty_limit, from survival::coxph with a frailty
# term (gaussian frailties for a lognormal frailty curve, gamma otherwise;
# the frailties are exp(frail)); coxph's frailty fit costs about n m per
# iteration, so larger data get the same gamma frailty model fitted by EM.
# Falls back to a fit without frailties, then to zero coefficients.  With
# entry times (NULL: none) every fit is of the counting-process data
# Surv(entry, time, status).  With strata (each row's stratum; NULL: one)
# the coxph fits are stratified as the model is; the EM of large data
# fits one baseline hazard, its start being good enough for the sampler.
coxph_frailty_limit <- 1e6

frailty_start <- function(time, status, X, cl, m, lognormal,
                          limit = coxph_frailty_limit, entry = NULL, strata = NULL) {
  st <- if (as.double(length(time)) * m <= limit) {
    coxph_start(time, status, X, cl, m, lognormal, entry, strata)
  } else {
    em_start(time, status, X, cl, m, lognormal, entry = entry)
  }
  st$u <- st$u * (m / sum(st$u))
  st
}

# The response of the starting fits.
start_response <- function(time, status, entry) {
  if (is.null(entry)) survival::Surv(time, status) else survival::Surv(entry, time, status)
}

coxph_start <- function(time, status, X, cl, m, lognormal, entry = NULL, strata = NULL) {
  dist <- if (lognormal) "gaussian" else "gamma"
  y <- start_response(time, status, entry)
  fit <- coxph_or_null(if (is.null(strata)) {
    survival::coxph(y ~ X + survival::frailty(cl, distribution = dist))
  } else {
    survival::coxph(y ~ X + survival::strata(strata) + survival::frailty(cl, distribution = dist))
  })
  if (!is.null(fit) && length(fit$frail) == m && all(is.finite(fit$frail))) {
    return(list(beta = finite_or_zero(fit$coefficients[seq_len(ncol(X))]),
                u = exp(fit$frail), theta = fit$history[[1]]$theta,
                source = "coxph with a frailty term"))
  }
  no_frailty_start(time, status, X, m, entry, strata)
}

# Evaluates a coxph fit for the starting values: its value, or NULL when it
# fails.  Its warnings are passed on, with the note that they come from the
# starting values' fit (whose design columns are named X1, X2, ...), once
# it has returned, so that a warning turned into an error (options(warn =
# 2)) stops the call instead of changing the start.  The penalised fit's
# message that its inner loop has not converged speaks of coxph's own
# iterations only, which the sampler does not need converged.
coxph_or_null <- function(expr) {
  said <- character(0)
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) NULL)
  for (msg in unique(said[!grepl("^Inner loop failed to co", said)])) {
    warning("starting values: survival::coxph() warned: ", msg, call. = FALSE)
  }
  value
}

no_frailty_start <- function(time, status, X, m, entry = NULL, strata = NULL) {
  y <- start_response(time, status, entry)
  fit <- coxph_or_null(if (is.null(strata)) survival::coxph(y ~ X) else
    survival::coxph(y ~ X + survival::strata(strata)))
  if (is.null(fit)) {
    return(list(beta = rep(0, ncol(X)), u = rep(1, m), theta = NA_real_, source = "none"))
  }
  list(beta = finite_or_zero(fit$coefficients), u = rep(1, m), theta = NA_real_,
       source = "coxph without a frailty term")
}

# Time at risk of each row.
at_risk_time <- function(time, entry) if (is.null(entry)) time else time - entry

finite_or_zero <- function(b) {
  b <- unname(b)
  ifelse(is.finite(b), b, 0)
}

# Breslow's cumulative baseline hazard at each time, risk weights w; idx
# from breslow_index(), the orderings that do not change with w.  With
# entry times, each row's H0(time) - H0(entry), a row being at risk at the
# event times in (entry, time].
breslow_cumhaz <- function(status, w, idx) {
  if (!is.null(idx$counting)) return(breslow_cumhaz_counting(w, idx$counting))
  risk <- rev(cumsum(rev(w[idx$order])))
  risk <- risk[idx$first]
  cumsum(status[idx$order] / risk)[idx$at]
}

# status is read only with entry times, whose index holds the event times.
breslow_index <- function(time, entry = NULL, status = NULL) {
  if (!is.null(entry)) return(list(counting = breslow_index_counting(time, entry, status)))
  o <- order(time)
  ts <- time[o]
  list(order = o, first = match(ts, ts), at = findInterval(time, ts))
}

# The distinct event times ev and their counts d; for the weight at risk at
# each event time s, the rows with time >= s less those with entry >= s, as
# sums over the tails of each ordering; each row's place among ev at its
# time and at its entry.
breslow_index_counting <- function(time, entry, status) {
  ev <- sort(unique(time[status > 0]))
  ot <- order(time)
  oe <- order(entry)
  list(d = tabulate(match(time[status > 0], ev), length(ev)),
       ot = ot, oe = oe,
       tail_t = findInterval(ev, time[ot], left.open = TRUE) + 1L,
       tail_e = findInterval(ev, entry[oe], left.open = TRUE) + 1L,
       at_t = findInterval(time, ev) + 1L, at_e = findInterval(entry, ev) + 1L)
}

breslow_cumhaz_counting <- function(w, k) {
  tail_sum <- function(o, at) c(rev(cumsum(rev(w[o]))), 0)[at]
  risk <- tail_sum(k$ot, k$tail_t) - tail_sum(k$oe, k$tail_e)
  H <- c(0, cumsum(k$d / risk))
  H[k$at_t] - H[k$at_e]
}

# The gamma frailty model by EM (Klein 1992): the E-step gives the
# frailties' posterior means and log means under the current coefficients,
# Breslow hazard and variance theta; the M-step updates theta (maximising
# the expected gamma log-density) and the coefficients (a Cox fit with the
# log frailties as offset, a few Newton steps from the current ones).  For a
# lognormal frailty curve theta is turned into the log-scale variance with
# the same frailty variance, log(1 + theta).
#
# Above `rows` observations the EM runs on every k-th cluster (about `rows`
# observations; no random numbers), and the frailties of all clusters come
# from E-steps on the whole data with its coefficients and theta: each EM
# iteration costs a Cox fit, the E-steps a Breslow hazard.  With entry
# times (NULL: none) the data are Surv(entry, time, status).
em_start <- function(time, status, X, cl, m, lognormal, maxit = 100L, tol = 1e-4,
                     rows = em_rows, entry = NULL) {
  n <- length(time)
  if (n <= rows) return(em_fit(time, status, X, cl, m, lognormal, maxit, tol, entry))
  keep <- seq(1L, m, by = ceiling(n / rows))
  sub <- which(cl %in% keep)
  fit <- em_fit(time[sub], status[sub], X[sub, , drop = FALSE],
                match(cl[sub], keep), length(keep), FALSE, maxit, tol, entry[sub])
  if (is.na(fit$theta)) return(no_frailty_start(time, status, X, m, entry))
  theta <- fit$theta
  lp <- drop(X %*% fit$beta)
  idx <- breslow_index(time, entry, status)
  d <- tabulate(cl[status > 0], m)
  lu <- rep(0, m)
  for (it in seq_len(em_full_steps)) {
    # Held at mean 1: the frailties' scale trades off against the hazard's
    # and would otherwise drift slowly from step to step.
    u <- em_frailty_means(status, lp, lu, cl, d, theta, idx)
    lu <- log(u / mean(u))
  }
  list(beta = fit$beta, u = exp(lu), theta = if (lognormal) log1p(theta) else theta,
       source = "the gamma frailty model fitted by EM")
}

# Observations of the EM's subsample, and the E-steps on the whole data.
em_rows <- 5e4
em_full_steps <- 10L

# The E-step's posterior means of the frailties, shape 1/theta + d_c over
# rate 1/theta + S_c, S_c from the Breslow hazard at the current log
# frailties lu.
em_frailty_means <- function(status, lp, lu, cl, d, theta, idx) {
  H0 <- breslow_cumhaz(status, exp(lp + lu[cl]), idx)
  S <- cluster_sums(exp(lp) * H0, cl, length(d))
  (1 / theta + d) / (1 / theta + S)
}

# Totals of x by cluster (cl in 1 .. m, rows in any order): the doubles of
# rowsum(x, cl)[, 1] over the clusters 1 .. m, without its hashing.
cluster_sums <- function(x, cl, m) {
  .C(C_cClusterSums, out = double(m), as.double(x), as.integer(cl),
     length(x), as.integer(m))$out
}

em_fit <- function(time, status, X, cl, m, lognormal, maxit, tol, entry = NULL) {
  y <- start_response(time, status, entry)
  # Cox steps of counting-process data by agreg.fit, of right-censored data
  # by coxph.fit (the same arguments).
  cox_fit <- if (is.null(entry)) survival::coxph.fit else survival::agreg.fit
  fit <- tryCatch(cox_fit(X, y, NULL, NULL, NULL, survival::coxph.control(),
                          NULL, "breslow", NULL), error = function(e) NULL)
  if (is.null(fit)) return(no_frailty_start(time, status, X, m, entry))
  beta <- finite_or_zero(fit$coefficients)
  idx <- breslow_index(time, entry, status)
  d <- tabulate(cl[status > 0], m)
  theta <- 0.5
  lu <- rep(0, m)
  steps <- survival::coxph.control(iter.max = 3L)
  for (it in seq_len(maxit)) {
    lp <- drop(X %*% beta)
    H0 <- breslow_cumhaz(status, exp(lp + lu[cl]), idx)
    S <- cluster_sums(exp(lp) * H0, cl, m)
    a <- 1 / theta + d
    b <- 1 / theta + S
    u <- a / b
    sum_elog <- sum(digamma(a) - log(b))
    Q <- function(lnu) {
      nu <- exp(lnu)
      m * (nu * lnu - lgamma(nu)) + (nu - 1) * sum_elog - nu * sum(u)
    }
    theta_new <- exp(-stats::optimize(Q, c(-7, 10), maximum = TRUE)$maximum)
    # Three Newton steps a round by design: the fit's warning that they did
    # not converge says nothing.
    fit <- tryCatch(suppressWarnings(cox_fit(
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
# cumulative hazard (from entry, when given) times e = frailty * exp(lp).
param_hazard_loglik <- function(par, dist, time, status, e, entry = NULL) {
  v <- param_values(dist, par, time, entry)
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

start_hazard_param <- function(l, dist, time, status, e, priorvar, entry = NULL) {
  rate <- sum(status) / sum(e * at_risk_time(time, entry))
  par <- if (dist == "exponential") log(rate) else {
    f <- function(p) param_hazard_loglik(p, dist, time, status, e, entry)
    o <- tryCatch(stats::optim(c(log(rate), 0), f, method = "BFGS",
                               control = list(fnscale = -1, maxit = 500, reltol = 1e-12)),
                  error = function(err) NULL)
    if (!is.null(o) && all(is.finite(o$par)) && is.finite(o$value)) o$par else c(log(rate), 0)
  }
  target <- function(p) param_hazard_loglik(p, dist, time, status, e, entry) - sum(p^2) / (2 * priorvar)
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

# Above spline_start_rows observations the objective is that of every k-th
# observation (about spline_start_rows of them) with the penalty's prior
# variance multiplied by k, which keeps the likelihood's weight against the
# penalty; its curvature is multiplied by k for the proposal scales.  Each
# evaluation of the objective costs O(rows x coefficients).  The objectives
# take the rows' contributions to the cumulative hazard (the list's
# cumulative basis, and the parametric one from the entry times).
start_hazard_spline <- function(l, status, lp, frail, time, rows = spline_start_rows) {
  s <- spline_state(l)
  pen <- objective_penalty(l)
  n <- length(status)
  step <- max(1, floor(n / rows))
  sub <- if (step > 1) seq(1L, n, by = step) else seq_len(n)
  ns <- length(sub)
  mix <- l$hasspline + l$haspar == 2
  pv <- if (mix) param_values(l$param.dist, l$param.par, time[sub], l$entry[sub]) else NULL
  # The subsample's rows of the bases in use (the arrays themselves when
  # every row and column is: .C copies its arguments once more anyway).
  rows_used <- function(B) {
    if (step > 1) B[sub, seq_len(s$nj), drop = FALSE] else used_columns(B, s$nj)
  }
  basis <- rows_used(l$spline.basis)
  basiscum <- rows_used(l$spline.basiscum)
  d <- list(status = as.double(status[sub]), lp = as.double(lp[sub]),
            frail = as.double(frail[sub]),
            parhaz = if (mix) pv$y else double(ns), parcumhaz = if (mix) pv$ycum else double(ns),
            weight = as.double(l$weight), basis = basis, basiscum = basiscum,
            penmat = l$spline.penaltymatrix[seq_len(s$nj^2)], pentype = as.integer(pen$code),
            priorvar = as.double(pen$priorvar * step), n = as.integer(ns))
  rate <- sum(status) / sum(frail * exp(lp) * at_risk_time(time, l$entry))
  par0 <- rep(log(rate), s$nj)
  fn <- function(p) init_hazard_objective(p, d)
  gr <- function(p) init_hazard_gradient(p, d)
  o <- tryCatch(stats::optim(par0, fn, gr, method = "BFGS",
                             control = list(fnscale = -1, maxit = 500)),
                error = function(err) NULL)
  par <- if (!is.null(o) && all(is.finite(o$par)) && is.finite(o$value)) o$par else par0
  par <- pmin(par, 15)
  sd <- curvature_sd(step * safe_hessian(par, fn, gr))
  room <- length(l$spline.par)
  l$spline.par <- pad(par, room)
  l$spline.candsd <- pad(sd, room, stats::median(sd))
  l
}

# orvane_model() on 10^5 rows of bench/large.R's data took 1.9 s with the
# full objective and 0.8 s with every fourth row; the start only has to
# bring the chains near enough for their warm-up.
spline_start_rows <- 2.5e4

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
  # close to sum_j g(mean_j) I_j M_j.  On the log scale g is the density of
  # log u, dgamma(e^v) e^v, at the mean of v under each basis function.
  g <- if (isTRUE(l$spline.logscale == 1)) {
    v <- 1 - spline_einte(s$t, s$ord, s$K, 1L)
    stats::dgamma(exp(v), shape = 1 / s2, scale = s2) * exp(v) * basisint
  } else {
    stats::dgamma(1 - basisexp, shape = 1 / s2, scale = s2) * basisint
  }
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
    ends <- l$spline.knots[c(1L, 2L * s$ord + s$K)]
    if (isTRUE(l$spline.logscale == 1)) ends <- exp(ends)
    stop_arg("'frailty': the frailty spline cannot have mean 1 on the range [%s, %s] with %s: the means of its basis functions must lie on both sides of 1; narrow 'range' or place knots below 1",
             format(ends[1L]), format(ends[2L]),
             if (s$K) sprintf("its %d interior knots", s$K) else "no interior knots")
  }
  d$meanpenalty <- 0
  sd <- curvature_sd(safe_hessian(solved, function(p) init_frailty_objective(p, d)))
  room <- length(l$spline.par)
  l$spline.par <- pad(solved, room)
  l$spline.candsd <- pad(sd, room, stats::median(sd))
  l$spline.fixedind <- as.double(fixed)
  l
}
