# Predictions for covariate rows (survival, cumulative hazard and hazard
# over time, linear predictor and relative risk), conditional on a frailty
# or averaged over the frailty density of each draw; the clusters' frailty
# estimates.

#' Predictions from an orvane fit
#'
#' Survival, cumulative hazard or hazard curves over `times` for each row of
#' `newdata`, or its linear predictor `x beta` and relative risk
#' `exp(x beta)`, from every kept draw, summarised by the posterior mean,
#' sd, median and a credible interval.
#'
#' The curves start at time 0.  With `entry`, survival and cumulative hazard
#' are those of an observation known to be event-free at its entry time a:
#' `S(t | a) = S(t) / S(a)` for t >= a (conditional on the frailty, `exp(-u
#' (H0(t) - H0(a)) exp(x beta))`; marginally, the ratio of the averaged
#' survivals, which accounts for the frailties of those still event-free at
#' a); the hazard at t >= a does not depend on a.
#'
#' `frailty = "conditional"` gives the curves of an observation with
#' frailty 1, or with the frailty draws of the cluster named by `cluster`:
#' `S(t) = exp(-u H0(t) exp(x beta))`.  `frailty = "marginal"` gives the
#' population-averaged curves of an observation of a new cluster: for each
#' draw the survival is integrated over that draw's frailty density,
#' `S(t) = E[exp(-u H0(t) exp(x beta))]`, and the cumulative hazard and the
#' hazard are those of this survival (`-log S(t)` and `-d log S(t) / dt`).
#' The integral is exact for gamma and spline densities (the spline is a
#' polynomial between knots) and by Gauss-Hermite quadrature centred on the
#' integrand (24 nodes) for a lognormal one.
#'
#' `lp` is `x beta` with the covariates as given (not centred, unlike the
#' default of `survival::predict.coxph()`), so that the hazard is
#' `u * h0(t) * exp(lp)` with the baseline of [baseline_hazard()]; `lp` and
#' `risk` do not involve the frailty.
#'
#' `newdata` is processed with the terms, factor levels and contrasts of the
#' fit; with a `strata()` term each row's stratum comes from its values of
#' the strata variables, which `newdata` must give (a stratum the fit does
#' not have is an error).  A missing `newdata` means the observations of
#' the fit, in the order of the data.
#'
#' @param object An orvane fit.
#' @param newdata A data frame with the covariates of the model.
#' @param times Times for the curve types, at least 0 (default as in
#'   [baseline_survival()]; with `entry`, from the largest entry time).
#' @param entry `NULL` (curves from time 0), or entry times for survival and
#'   cumulative hazard conditional on being event-free at entry: one, or one
#'   per row of `newdata`, at least 0 and at most every time of `times`.
#' @param type `"survival"`, `"cumhaz"`, `"hazard"`, `"lp"` or `"risk"`.
#' @param frailty `"marginal"` or `"conditional"` (the default when
#'   `cluster` is given).
#' @param cluster Cluster labels whose frailty draws to condition on: one, or
#'   one per row of `newdata`; the fit must have kept the frailties.
#' @param interval `"credible"` for equal-tailed credible intervals of
#'   probability `level`, `"none"` for none.
#' @param level Probability of the intervals.
#' @param summary `FALSE` to return the draws: an array of draws x times x
#'   rows (draws x rows for `lp` and `risk`).
#' @param ... Unused.
#' @return A data frame of class `"orvane_prediction"` with columns `row`
#'   (the row of `newdata`), `time` (curve types), `estimate` (posterior
#'   mean), `std.error` (posterior sd), `median` and, for credible intervals,
#'   `conf.low` and `conf.high`; it has a [plot()][plot.orvane_prediction]
#'   method that draws one curve per row.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' nd <- data.frame(age = c(40, 60), sex = 2)
#' p <- predict(fit, nd, times = seq(0, 300, by = 10))
#' head(p)
#' plot(p)
#' predict(fit, nd, type = "risk")
#' predict(fit, nd[1, ], times = 100, cluster = "21")
#' # Survival to 300 of someone event-free at 100.
#' predict(fit, nd, times = c(100, 200, 300), entry = 100)
#' @export
predict.orvane <- function(object, newdata, times = NULL,
                           type = c("survival", "cumhaz", "hazard", "lp", "risk"),
                           frailty = c("marginal", "conditional"), cluster = NULL,
                           interval = c("credible", "none"), level = 0.95,
                           summary = TRUE, entry = NULL, ...) {
  check_fit(object, "object")
  type <- check_choice(type, c("survival", "cumhaz", "hazard", "lp", "risk"), "type")
  if (!is.null(cluster) && missing(frailty)) frailty <- "conditional"
  frailty <- check_choice(frailty, c("marginal", "conditional"), "frailty")
  interval <- check_choice(interval, c("credible", "none"), "interval")
  level <- check_level(level)
  check_flag(summary, "summary")
  model <- object$model
  X <- if (missing(newdata)) fitted_design(model) else newdata_design(model, newdata)
  h <- pooled_history(object)
  # Linear predictors on the internal scale, (x - center)' beta: rows x draws.
  lp <- (X - rep(model$scale$center, each = nrow(X))) %*% t(h$coefficients)
  curve_type <- type %in% c("survival", "cumhaz", "hazard")
  u <- NULL
  if (!is.null(cluster)) {
    if (frailty == "marginal") {
      stop_arg("'cluster' gives conditional predictions: drop it or use frailty = \"conditional\"")
    }
    if (!curve_type) stop_arg("'cluster' applies to the curve types only, not to '%s'", type)
    u <- cluster_frailty_draws(object, h, cluster, nrow(X))
  }
  if (!is.null(entry) && !curve_type) {
    stop_arg("'entry' applies to the curve types only, not to '%s'", type)
  }
  if (curve_type) {
    entry <- check_entry(object, entry, nrow(X))
    times <- check_times(object, times, from_zero = type != "hazard",
                         from = if (!is.null(entry)) max(entry))
    if (!is.null(entry) && any(times < max(entry))) {
      stop_arg("'times' must be at least the entry times (the largest is %s)",
               format(max(entry)))
    }
    A <- stratified_curves(h, model, lp, times, type, frailty, u, entry,
                           prediction_strata(model, if (!missing(newdata)) newdata))
  } else {
    offset <- drop(h$coefficients %*% model$scale$center)
    A <- t(lp + rep(offset, each = nrow(lp)))
    if (type == "risk") A <- exp(A)
  }
  if (!summary) return(A)
  prediction_table(A, times, type, frailty, interval, level, curve_type,
                   prediction_labels(model, if (missing(newdata)) NULL else newdata, nrow(X)))
}

# Draws x times x rows of the curve of each row.  lp: rows x draws (internal
# scale); u: NULL (frailty 1) or draws x rows of cluster frailties; entry:
# NULL or one entry time per row, for survival and cumulative hazard
# conditional on being event-free then.  The marginal curves are computed
# from log H0(t) + x beta and the log of the Laplace transform, so that a
# survival that underflows still gives a finite cumulative hazard and
# hazard.
predict_curves <- function(h, model, lp, times, type, frailty, u, entry = NULL) {
  hz <- user_hazard_draws(h, model, times, values = type == "hazard")
  # The cumulative hazard at each distinct entry time (entries x draws).
  ea <- if (!is.null(entry) && type != "hazard") unique(entry)
  ha <- if (!is.null(ea)) user_hazard_draws(h, model, ea, values = FALSE)
  nt <- length(times)
  D <- ncol(lp)
  A <- array(NA_real_, c(D, nt, nrow(lp)),
             dimnames = list(draw = NULL, time = NULL, row = NULL))
  if (frailty == "marginal") {
    lg <- log_hazard_draws(h, model, times, hz)
    if (!is.null(ea)) lga <- log_hazard_draws(h, model, ea, ha)$ycum
  }
  for (r in seq_len(nrow(lp))) {
    lpr <- rep(lp[r, ], each = nt)
    k <- if (!is.null(ea)) match(entry[r], ea)
    if (frailty == "marginal") {
      m <- frailty_log_laplace(h, model$lists$frailty, lg$ycum + lpr, derivative = type == "hazard")
      logS <- m$logL
      if (!is.null(k)) {
        la <- frailty_log_laplace(h, model$lists$frailty, matrix(lga[k, ] + lp[r, ], 1L),
                                  derivative = FALSE)$logL
        logS <- logS - rep(la, each = nt)
      }
      v <- switch(type, survival = exp(logS), cumhaz = -logS,
                  hazard = exp(lg$y + lpr + m$logR))
    } else {
      e <- exp(lpr)
      z <- hz$ycum * e
      if (!is.null(k)) z <- z - rep(ha$ycum[k, ] * exp(lp[r, ]), each = nt)
      ur <- if (is.null(u)) 1 else rep(u[, r], each = nt)
      v <- switch(type, survival = exp(-ur * z), cumhaz = ur * z,
                  hazard = ur * hz$y * e)
    }
    A[, , r] <- t(v)
  }
  A
}

# predict_curves() of the rows of each stratum (g: each row's stratum, NULL
# with one) by its hazard.
stratified_curves <- function(h, model, lp, times, type, frailty, u, entry, g) {
  if (!is_stratified(model$lists)) return(predict_curves(h, model, lp, times, type, frailty, u, entry))
  A <- array(NA_real_, c(ncol(lp), length(times), nrow(lp)),
             dimnames = list(draw = NULL, time = NULL, row = NULL))
  for (k in unique(g)) {
    rows <- which(g == k)
    A[, , rows] <- predict_curves(stratum_history(h, k), stratum_model(model, k),
                                  lp[rows, , drop = FALSE], times, type, frailty,
                                  if (!is.null(u)) u[, rows, drop = FALSE], entry[rows])
  }
  A
}

# The stratum (1 .. S) of each row of newdata, or of each observation of
# the fit (data order) without it; NULL for a model with one stratum.
prediction_strata <- function(model, newdata = NULL) {
  if (!is_stratified(model$lists)) return(NULL)
  st <- model$strata
  if (is.null(newdata)) return(model_data(model)$strata[order(model$order)])
  vars <- all.vars(st$call)
  gone <- setdiff(vars, names(newdata))
  if (length(gone)) {
    stop_arg("'newdata' must give the variables of %s, whose stratum sets the baseline hazard (missing: %s)",
             st$name, paste(gone, collapse = ", "))
  }
  env <- formula_functions(environment(model$formula))
  labels <- tryCatch(as.character(eval(st$call, newdata, env)),
                     error = function(e) stop_arg("'newdata': %s", conditionMessage(e)))
  k <- match(stratum_key(labels), stratum_key(st$levels))
  if (anyNA(k)) {
    bad <- unique(labels[is.na(k)])
    stop_arg("'newdata': the stratum %s is not one of the fit's (%s)",
             paste0('"', bad, '"', collapse = ", "),
             paste0('"', st$levels, '"', collapse = ", "))
  }
  k
}

# A stratum's label without survival's padding of each variable's values
# to a common width (which depends on the values present).
stratum_key <- function(x) gsub(" +(,|$)", "\\1", x)

# log h0 and log H0 (times x draws, user scale, at the centre of the
# covariates): a parametric hazard alone on the log scale throughout, where
# t^shape may overflow; otherwise the logs of hz's values.
log_hazard_draws <- function(h, model, times, hz) {
  l <- model$lists$hazard
  if (l$hasspline == 1) return(list(y = if (!is.null(hz$y)) log(hz$y), ycum = log(hz$ycum)))
  par <- h$hazard.param.par
  lx <- log(internal_times(times, model))
  nt <- length(times)
  D <- nrow(par)
  loglambda <- matrix(par[, 1L], nt, D, byrow = TRUE)
  if (identical(l$param.dist, "weibull")) {
    alpha <- matrix(exp(par[, 2L]), nt, D, byrow = TRUE)
    # (alpha - 1) log t with 0 log 0 = 0: a Weibull of shape 1 at t = 0.
    power <- ifelse(alpha == 1, 0, (alpha - 1) * lx)
    ycum <- loglambda + alpha * lx
    y <- loglambda + log(alpha) + power - log(model$scale$time)
  } else {
    ycum <- loglambda + lx
    y <- loglambda - log(model$scale$time)
  }
  list(y = y, ycum = ycum)
}

# log(1 + exp(a)) without overflow.
log1pexp <- function(a) ifelse(a > 0, a + log1p(exp(-a)), log1p(exp(a)))

log_sum_exp <- function(a, b) {
  top <- pmax(a, b)
  out <- top + log(exp(a - top) + exp(b - top))
  out[top == -Inf] <- -Inf
  out
}

# log E[exp(-u z)] (logL) and, when derivative is TRUE, the log of the ratio
# E[u exp(-u z)] / E[exp(-u z)] (logR) under the frailty density of each draw,
# for logz = log z a points x draws matrix: the log of the Laplace transform
# of the density and minus its logarithmic derivative.
frailty_log_laplace <- function(h, l, logz, derivative = TRUE) {
  sp <- pa <- NULL
  if (l$hasspline == 1) {
    sp <- if (isTRUE(l$spline.logscale == 1)) {
      logL <- log_spline_log_moments(h, l, logz, 0)
      logR <- NULL
      if (derivative) {
        logR <- log_spline_log_moments(h, l, logz, 1) - logL
        # z beyond the doubles: both moments are 0 and their ratio is the
        # lower end of the range, where all the mass that z leaves lies.
        gone <- is.nan(logR)
        logR[gone] <- matrix(h$frailty.spline.knots[, 1L], nrow(logz), ncol(logz), byrow = TRUE)[gone]
      }
      list(logL = logL, logR = logR)
    } else spline_log_laplace(h, l, logz, derivative)
  }
  if (l$haspar == 1) {
    pa <- param_log_laplace(h$frailty.param.par[, 1L], l$param.dist, logz, derivative)
  }
  if (is.null(sp)) return(pa)
  if (is.null(pa)) return(sp)
  lw <- rep(log(h$frailty.weight[, 1L]), each = nrow(logz))
  l1w <- rep(log1p(-h$frailty.weight[, 1L]), each = nrow(logz))
  a <- lw + sp$logL
  b <- l1w + pa$logL
  logL <- log_sum_exp(a, b)
  list(logL = logL, logR = if (derivative) log_sum_exp(a - logL + sp$logR, b - logL + pa$logR))
}

# The spline density's: its exact sums while z is a double far from
# overflow; beyond, their limit, L = f(a) e^(-a z) / z and R = a + 1 / z
# with a the lower end of the range and f(a) > 0 the density there (the
# relative error is of order 1 / (z w), w the first piece's width).
spline_log_laplace <- function(h, l, logz, derivative = TRUE) {
  big <- logz > spline_laplace_log_limit
  m <- spline_laplace(h, l, exp(pmin(logz, spline_laplace_log_limit)), derivative)
  out <- list(logL = log(m$L), logR = if (derivative) log(m$N) - log(m$L))
  if (any(big)) {
    pc <- spline_pieces(h, l)
    a <- rep(pc$a[1L, ], each = nrow(logz))
    az <- ifelse(a > 0, a * exp(logz), 0)
    logL <- log(rep(pc$cf[1L, 1L, ], each = nrow(logz))) - logz - az
    out$logL[big] <- logL[big]
    if (derivative) out$logR[big] <- log_sum_exp(log(a), -logz)[big]
  }
  out
}

spline_laplace_log_limit <- 690

param_log_laplace <- function(par, dist, logz, derivative = TRUE) {
  s2 <- rep(exp(par), each = nrow(logz))
  if (identical(dist, "lognormal")) {
    logL <- lognormal_log_moment(s2, logz, 0)
    return(list(logL = logL, logR = if (derivative) lognormal_log_moment(s2, logz, 1) - logL))
  }
  # Gamma: L = (1 + s2 z)^(-1 / s2) and R = 1 / (1 + s2 z).
  a <- log1pexp(log(s2) + logz)
  list(logL = -a / s2, logR = if (derivative) -a)
}

# Lognormal frailty, log u ~ N(mu, s2) with mu = -s2 / 2: L and N are
# integrals over y = log u of exp(k y - z e^y - (y - mu)^2 / (2 s2)) (k = 0,
# 1), each by Gauss-Hermite quadrature centred at the mode of its integrand
# and scaled by the curvature there, so that the nodes follow the integrand
# to the small u that a large z leaves (a rule centred at mu would miss
# them).
lognormal_laplace <- function(s2, z, derivative = TRUE) {
  lz <- log(z)
  list(L = exp(lognormal_log_moment(s2, lz, 0)),
       N = if (derivative) exp(lognormal_log_moment(s2, lz, 1)))
}

# The log of that integral, from log z, summed over the nodes by their
# largest term so that nothing underflows.
lognormal_log_moment <- function(s2, logz, k) {
  mu <- -s2 / 2
  # The mode solves z e^y + (y - mu) / s2 = k; Newton from a start near it.
  y <- mu + k * s2 - log1pexp(log(s2) + logz + mu + k * s2)
  for (i in 1:8) {
    ez <- exp(logz + y)
    y <- y - (ez + (y - mu) / s2 - k) / (ez + 1 / s2)
  }
  sc <- sqrt(2 / (exp(logz + y) + 1 / s2))
  gh <- gauss_hermite(24L)
  terms <- lapply(seq_along(gh$x), function(i) {
    yi <- y + sc * gh$x[i]
    gh$x[i]^2 + k * yi - exp(logz + yi) - (yi - mu)^2 / (2 * s2) + log(gh$w[i])
  })
  top <- do.call(pmax, terms)
  total <- 0 * top
  for (a in terms) total <- total + exp(a - top)
  top + log(total) + log(sc) - 0.5 * log(2 * pi * s2)
}

# The spline density is a polynomial between consecutive knots, so its
# Laplace transform is an exact sum over the pieces (see the compiled
# routine).  z: points x draws.
spline_laplace <- function(h, l, z, derivative = TRUE) {
  pc <- spline_pieces(h, l)
  ord <- dim(pc$cf)[1L]
  P <- dim(pc$cf)[2L]
  nt <- nrow(z)
  D <- ncol(z)
  stopifnot(identical(dim(pc$a), c(P, D)), identical(dim(pc$w), c(P, D)))
  res <- .C(C_cFrailtySplineLaplace, L = double(nt * D),
            N = double(if (derivative) nt * D else 0L),
            as.double(z), as.integer(nt), as.integer(D), as.double(pc$a),
            as.double(pc$w), as.double(pc$cf), as.integer(P),
            as.integer(ord), as.integer(derivative))
  list(L = matrix(res$L, nt, D),
       N = if (derivative) matrix(res$N, nt, D))
}

# The pieces of the spline density of every draw: their lower ends a and
# widths w (pieces x draws; a draw with fewer knots has pieces of width 0
# at the end) and the polynomial coefficients cf (ord x pieces x draws),
# from the density at ord points inside each piece, one basis evaluation
# per knot vector.
spline_pieces <- function(h, l) {
  ord <- as.integer(l$spline.ord)
  knots <- h$frailty.spline.knots
  par <- h$frailty.spline.par
  D <- nrow(knots)
  P <- ncol(knots) - 2L * ord + 1L
  v <- (seq_len(ord) - 0.5) / ord
  Vinv <- solve(outer(v, 0:(ord - 1L), `^`))
  a <- w <- matrix(0, P, D)
  cf <- array(0, c(ord, P, D))
  for (g in knot_groups(knots, l$spline.adaptive == 1)) {
    k <- knot_row(knots[g[1L], ], ord)
    br <- unique(k$t)
    np <- length(br) - 1L
    lo <- br[-length(br)]
    wd <- diff(br)
    W <- spline_weights(par[g, seq_len(k$nj), drop = FALSE])
    dens <- frailty_basis(as.vector(outer(v, wd) + rep(lo, each = ord)), k, ord) %*% W
    a[seq_len(np), g] <- lo
    w[seq_len(np), g] <- wd
    for (p in seq_len(np)) {
      cf[, p, g] <- Vinv %*% dens[(p - 1L) * ord + seq_len(ord), , drop = FALSE]
    }
  }
  list(a = a, w = w, cf = cf)
}

# The frailty spline on the log scale: log E[u^k exp(-u z)] = log of the
# integral of g(v) exp(k v - z e^v) over v, g the density of v = log u, for
# every draw; logz: points x draws, k: a power a point (recycled).  In v the
# integrand bends on a scale of order 1 whatever z is, except that a large z
# leaves its mass in a layer of width 1 / (z e^a) at the lower end a: the
# nodes are graded towards a, and beyond their reach (z e^a above 1e6) the
# leading term of that layer, g(a) e^(k a) exp(-z e^a) / (z e^a - k), is
# taken (relative error of order k / (z e^a)).
log_spline_log_moments <- function(h, l, logz, k) {
  ord <- as.integer(l$spline.ord)
  knots <- h$frailty.spline.knots
  par <- h$frailty.spline.par
  k <- rep_len(as.double(k), nrow(logz))
  out <- matrix(NA_real_, nrow(logz), ncol(logz))
  for (g in knot_groups(knots, l$spline.adaptive == 1)) {
    kr <- knot_row(knots[g[1L], ], ord)
    nd <- log_spline_nodes(kr$t)
    W <- spline_weights(par[g, seq_len(kr$nj), drop = FALSE])
    Bn <- spline_design(c(kr$t[1L], nd$v), kr$t, ord, kr$K, support = TRUE) /
      rep(spline_binte(kr$t, ord, kr$K), each = length(nd$v) + 1L)
    G <- Bn %*% W
    lz <- logz[, g, drop = FALSE]
    # z beyond the doubles (the limit below takes it) is held at the largest.
    res <- .C(C_cFrailtyLogSplineMoments, out = double(length(lz)),
              as.double(pmin(exp(lz), .Machine$double.xmax)), as.integer(nrow(lz)), as.integer(length(g)),
              as.double(nd$v), as.double(log(nd$w) + log(G[-1L, , drop = FALSE])),
              as.integer(length(nd$v)), k)
    M <- matrix(res$out, nrow(lz), length(g))
    a <- kr$t[1L]
    za <- exp(lz + a)
    big <- za > 1e6
    if (any(big)) {
      ga <- matrix(log(G[1L, ]), nrow(lz), length(g), byrow = TRUE)[big]
      kb <- matrix(k, nrow(lz), length(g))[big]
      M[big] <- ga + kb * a - za[big] - log(za[big] - kb)
    }
    out[, g] <- M
  }
  out
}

# Nodes v and weights w over the knot vector t (in v): the 16-point
# Gauss-Legendre rule on pieces of every knot interval at most 0.25 wide,
# the first interval's first piece cut into pieces that halve towards the
# lower end (25 of them, the last reaching it).
log_spline_nodes <- function(t) {
  gl <- gauss_legendre(16L)
  br <- unique(t)
  pieces <- unlist(lapply(seq_len(length(br) - 1L), function(i) {
    n <- max(1L, ceiling((br[i + 1L] - br[i]) / 0.25))
    utils::head(seq(br[i], br[i + 1L], length.out = n + 1L), -1L)
  }))
  ends <- c(pieces, br[length(br)])
  first <- ends[2L] - ends[1L]
  graded <- ends[1L] + first * 2^-(25:1)
  ends <- sort(unique(c(ends, graded)))
  lo <- ends[-length(ends)]
  wd <- diff(ends)
  list(v = as.vector(outer((gl$x + 1) / 2, wd) + rep(lo, each = 16L)),
       w = as.vector(outer(gl$w / 2, wd)))
}

# The Gauss-Legendre rule on [-1, 1] (Golub and Welsch).
gauss_legendre <- function(n) {
  k <- seq_len(n - 1L)
  golub_welsch(k / sqrt(4 * k^2 - 1), 2)
}

# Nodes and weights of the Gauss-Hermite rule for the weight exp(-x^2),
# from the eigenvectors of its Jacobi matrix (Golub and Welsch).
gauss_hermite <- function(n) {
  golub_welsch(sqrt(seq_len(n - 1L) / 2), sqrt(pi))
}

golub_welsch <- function(offdiag, mass) {
  n <- length(offdiag) + 1L
  J <- matrix(0, n, n)
  J[cbind(seq_len(n - 1L), seq_len(n - 1L) + 1L)] <- offdiag
  J[cbind(seq_len(n - 1L) + 1L, seq_len(n - 1L))] <- offdiag
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = mass * e$vectors[1L, o]^2)
}

# ---- covariates ---------------------------------------------------------------

# Design of new data with the fit's terms, factor levels and contrasts.
newdata_design <- function(model, newdata) {
  if (!is.data.frame(newdata)) stop_arg("'newdata' must be a data frame")
  if (!nrow(newdata)) stop_arg("'newdata' has no rows")
  Terms <- model$terms
  validate_newdata_columns(newdata, Terms, model$xlevels)
  rephrase <- function(e) stop_arg("'newdata': %s", conditionMessage(e))
  mf <- tryCatch(
    stats::model.frame(Terms, newdata, na.action = stats::na.pass,
                       xlev = model$xlevels),
    error = rephrase)
  X <- tryCatch(stats::model.matrix(Terms, mf, contrasts.arg = model$contrasts),
                error = rephrase)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  missing_cols <- setdiff(model$coef_names, colnames(X))
  if (length(missing_cols)) {
    stop_arg("'newdata' does not give the covariates %s",
             paste(missing_cols, collapse = ", "))
  }
  X <- X[, model$coef_names, drop = FALSE]
  if (any(!is.finite(X))) {
    stop_arg("'newdata' must give finite values of every covariate (rows %s)",
             paste(utils::head(which(rowSums(!is.finite(X)) > 0)), collapse = ", "))
  }
  unname(X)
}

# Design of the fitted observations, in the order of the data.
fitted_design <- function(model) {
  Xc <- model_data(model)$covariates
  X <- Xc + rep(model$scale$center, each = nrow(Xc))
  X[order(model$order), , drop = FALSE]
}

# Row labels for the legend: the values of the model's variables.
prediction_labels <- function(model, newdata, n) {
  vars <- all.vars(stats::delete.response(model$terms))
  if (is.null(newdata) || !length(vars) || !all(vars %in% names(newdata))) {
    return(paste("row", seq_len(n)))
  }
  parts <- lapply(vars, function(v) paste0(v, " = ", format(newdata[[v]])))
  do.call(paste, c(parts, sep = ", "))
}

# Frailty draws (draws x rows) of the clusters named for each row.
cluster_frailty_draws <- function(fit, h, cluster, n) {
  if (is.null(h[["frailty"]])) {
    stop_arg("'cluster': the fit did not keep the frailties (keep_frailties = FALSE)")
  }
  labels <- fit$model$cluster_levels
  cluster <- as.character(cluster)
  if (!length(cluster) %in% c(1L, n) || anyNA(cluster)) {
    stop_arg("'cluster' must give one cluster label, or one for each row of 'newdata'")
  }
  idx <- match(cluster, labels)
  if (anyNA(idx)) {
    stop_arg("'cluster': no cluster %s in the fit",
             paste0('"', unique(cluster[is.na(idx)]), '"', collapse = ", "))
  }
  h[["frailty"]][, rep_len(idx, n), drop = FALSE]
}

# ---- the result -----------------------------------------------------------------

prediction_table <- function(A, times, type, frailty, interval, level,
                             curve_type, labels) {
  if (curve_type) {
    nt <- dim(A)[2L]
    nr <- dim(A)[3L]
    M <- t(matrix(A, dim(A)[1L]))
    out <- data.frame(row = rep(seq_len(nr), each = nt), time = rep(times, nr))
  } else {
    M <- t(A)
    out <- data.frame(row = seq_len(nrow(M)))
  }
  s <- summarise_draws_rows(M, level)
  if (interval == "none") s$conf.low <- s$conf.high <- NULL
  out <- cbind(out, s)
  structure(out, class = c("orvane_prediction", "data.frame"),
            type = type, frailty = frailty, level = level, labels = labels)
}

#' Plot predictions of an orvane fit
#'
#' One curve per row of the new data, the posterior mean with its credible
#' band; for `lp` and `risk`, the estimates with their intervals.
#'
#' @param x Predictions from [predict.orvane()].
#' @param col Colours, one per row.
#' @param legend Where to put the legend (a keyword of
#'   [graphics::legend()]), or `NA` for none.
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' plot(predict(fit, data.frame(age = 50, sex = 1:2), times = 0:300))
#' @export
plot.orvane_prediction <- function(x, col = NULL, legend = "topright",
                                   xlab = NULL, ylab = NULL, main = NULL, ...) {
  type <- attr(x, "type")
  labels <- attr(x, "labels")
  rows <- sort(unique(x$row))
  if (is.null(col)) col <- curve_palette(length(rows))
  col <- rep_len(col, length(rows))
  what <- c(survival = "Survival", cumhaz = "Cumulative hazard",
            hazard = "Hazard", lp = "Linear predictor", risk = "Relative risk")[[type]]
  if (is.null(main)) main <- prediction_title(what, type, attr(x, "frailty"))
  band <- !is.null(x$conf.low)
  if (!"time" %in% names(x)) {
    hi <- if (band) x$conf.high else x$estimate
    lo <- if (band) x$conf.low else x$estimate
    with_label_margin(labels[rows], {
      graphics::plot(x$estimate, seq_along(rows), xlim = range(lo, hi, finite = TRUE),
                     yaxt = "n", pch = 19, col = col, ylab = "",
                     xlab = if (is.null(xlab)) what else xlab, main = main, ...)
      graphics::axis(2, at = seq_along(rows), labels = labels[rows], las = 1,
                     cex.axis = 0.8)
      if (band) graphics::segments(lo, seq_along(rows), hi, seq_along(rows), col = col)
    })
    return(invisible(x))
  }
  yr <- range(if (band) c(x$conf.low, x$conf.high) else x$estimate, finite = TRUE)
  graphics::plot(range(x$time), yr, type = "n", xlab = if (is.null(xlab)) "Time" else xlab,
                 ylab = if (is.null(ylab)) what else ylab, main = main, ...)
  for (i in seq_along(rows)) {
    d <- x[x$row == rows[i], , drop = FALSE]
    draw_band(d$time, d$estimate, if (band) d$conf.low, if (band) d$conf.high, col[i])
  }
  if (!is.na(legend) && length(rows) > 1L) {
    graphics::legend(legend, legend = labels[rows], col = col, lwd = 2, bty = "n",
                     cex = 0.8)
  }
  invisible(x)
}

# lp and risk do not involve the frailty, so their title says nothing of it.
prediction_title <- function(what, type, frailty) {
  if (type %in% c("lp", "risk")) return(what)
  sprintf("%s (%s)", what, if (frailty == "marginal") "averaged over the frailty" else
    "given the frailty")
}

# A curve with its band: a translucent polygon under the line.
draw_band <- function(x, y, lo, hi, col, lwd = 2) {
  ok <- is.finite(y)
  if (!is.null(lo)) {
    ok <- ok & is.finite(lo) & is.finite(hi)
    graphics::polygon(c(x[ok], rev(x[ok])), c(lo[ok], rev(hi[ok])),
                      col = grDevices::adjustcolor(col, alpha.f = 0.25), border = NA)
  }
  graphics::lines(x[ok], y[ok], col = col, lwd = lwd)
}

curve_palette <- function(n) {
  if (n <= 8L) {
    return(unname(grDevices::palette.colors(8L, "Okabe-Ito")[c(6L, 7L, 2L, 4L, 3L, 8L, 5L, 1L)][seq_len(n)]))
  }
  grDevices::hcl.colors(n, "Dark 3")
}

# ---- cluster frailties -------------------------------------------------------------

#' Frailty estimates of the clusters
#'
#' The posterior mean, sd, median and credible interval of each cluster's
#' frailty, by cluster label, in the manner of `ranef()` of nlme and lme4
#' (whose generic this method also serves when either is loaded).
#'
#' @param object An orvane fit that kept the frailties.
#' @param level Probability of the credible intervals.
#' @param ... Unused.
#' @return A data frame with columns `cluster`, `estimate`, `std.error`,
#'   `median`, `conf.low`, `conf.high`, one row per cluster.
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, chains = 2, iter = 400, seed = 1)
#' head(ranef(fit))
#' @export
ranef <- function(object, ...) UseMethod("ranef")

#' @rdname ranef
#' @export
#' @rawNamespace S3method(nlme::ranef, orvane)
ranef.orvane <- function(object, level = 0.95, ...) {
  check_fit(object, "object")
  level <- check_level(level)
  h <- pooled_history(object)
  u <- h[["frailty"]]
  if (is.null(u)) stop_arg("the fit did not keep the frailties (keep_frailties = FALSE)")
  cbind(data.frame(cluster = object$model$cluster_levels),
        summarise_draws_rows(t(u), level))
}
