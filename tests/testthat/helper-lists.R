# Builders of the four lists that C_OrvaneMainLoop takes (hazard, frailty,
# regression, history), for the tests.
#
# simulate_frailty_data(m, cluster_size, beta, lambda, alpha, frailty_var,
#                       frailty_dist = "gamma", censoring = 0, seed = 1)
#   m clusters of cluster_size observations each (one number, or m numbers),
#   grouped by cluster in cluster order.  Covariates: standard normal, an
#   n x length(beta) matrix.  Frailties u (m values, mean 1): gamma with
#   shape 1 / frailty_var and scale frailty_var, or lognormal with meanlog
#   -frailty_var / 2 and sdlog sqrt(frailty_var).  Event times: Weibull
#   baseline hazard lambda * alpha * t^(alpha - 1), scaled by
#   u * exp(x beta); censored by exponential times of rate `censoring`
#   (0: no censoring).  The caller's random stream is restored afterwards.
#   Returns list(time, status, cluster, Ji, covariates, frailty, beta).
#
# make_lists(data, hazard = list(), frailty = list(), regression = list(),
#            iterations = 10, history = list())
#   data: a list like the one above (time, status, cluster, covariates; beta
#   and frailty are used as starting values when present; entry, the entry
#   times, makes the hazard list's "entry" and its cumulative values each
#   row's contribution from entry to time).  Observations must
#   be grouped by cluster, clusters numbered 1 .. m in order.
#   iterations: ny, the number of history rows.
#   Returns list(hazard, frailty, regression, history), mutually consistent:
#   basis arrays from the package's own .C routines, every curve value
#   computed in R from the curve formulas, every array sized for its room
#   (ord + Kmax coefficients, 2 ord + Kmax knots, nx (ord + Kmax) basis
#   entries, (ord + Kmax)^2 penalty entries), Ji integer, texts character,
#   everything else double.  A list carries exactly the elements that the
#   sampler reads for the curve's configuration.
#
#   Curve options (hazard = list(...), frailty = list(...)):
#     spline      TRUE (default) or FALSE: B-spline component
#     param       NULL (default: none) or "exponential" / "weibull" (hazard),
#                 "gamma" / "lognormal" (frailty); with spline: a mixture
#     weight      weight of the spline component in a mixture (0.5)
#     ord         spline order (4)
#     range       c(lower, upper) of the spline (hazard: c(0, max(time));
#                 frailty: c(0, max(3, 1.5 max(x))))
#     knots       interior knots; or nknots, their number (hazard 4,
#                 frailty 3): hazard at quantiles of the times, frailty
#                 equally spaced; adaptive curves take nknots (default
#                 ncandidates / 2) candidates spread evenly
#     adaptive    FALSE (default) or TRUE: the knot step runs on the curve
#     candidates  candidate interior knots of an adaptive curve; or
#                 ncandidates (default 10), placed like the knots
#     Kmax        most interior knots (fixed knots: K; adaptive: ncandidates)
#     penalty     "none" (default), "2diff" (D'D, D the second differences),
#                 "2deriv" / "log2deriv" (cMakePenalty2diff), or any text
#     nknots.prior, nknots.hyper  knot-count prior ("poisson"; hyper K, or
#                 c(K, 2K) for "poissonmix", c(2, 0.5) for "negbin", 0.5 for
#                 "geometric", -0.5 for "power")
#     par         spline coefficients (nj values).  Hazard default: all
#                 log(events / total time).  Frailty default: weights that
#                 follow a gamma density of mean 1 and variance 0.5.  For the
#                 frailty one coefficient (mean_index, one-based; default the
#                 one that can always be solved) is re-solved so that the
#                 density has mean 1 (solve_mean = TRUE), then all are shifted
#                 so that coefficient fixedind (one-based, default 1) is 0.
#     param.par   hazard: log(rate) (exponential), c(log(rate), 0) (weibull);
#                 frailty: log(variance) with variance 0.5
#     x           frailty only: the cluster frailties (data$frailty, else 1)
#     Any other option replaces (or adds) the list element of its name
#     after the build (a single number is recycled to the element's length),
#     e.g. spline.tun = 0.5, spline.candsd = 0.2, tun = 0.05.
#   Regression options: coefficients (data$beta, else 0), and any element
#   (cholcandcov, priorvar, hyper, tun, ...) as above.
#   History options: fill (NA), the initial content of every history matrix.
#
# copy_lists(lists): a deep copy.  The sampler writes into the R vectors in
#   place and `b <- a` shares them, so take a copy before every reuse.
#
# run_sampler(lists, iterStart = 0, iterEnd = ny, thin = 1, verbose = 0):
#   one call of the sampler on the lists (changed in place); returns them.
#
# spline_curve_fn(curve, hazard): the curve list's spline component as an R
#   function of x, from splines::splineDesign (an independent oracle): the
#   hazard spline, or the normalised frailty spline density.
# integrate_pieces(f, breaks): the integral of a piecewise polynomial, one
#   integrate() per interval between consecutive distinct breaks.

simulate_frailty_data <- function(m, cluster_size, beta, lambda = 1,
                                  alpha = 1, frailty_var = 0.5,
                                  frailty_dist = c("gamma", "lognormal"),
                                  censoring = 0, seed = 1) {
  frailty_dist <- match.arg(frailty_dist)
  if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
    old <- get(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old, globalenv()))
  } else {
    on.exit(rm(".Random.seed", envir = globalenv()))
  }
  set.seed(seed)
  Ji <- as.integer(rep_len(cluster_size, m))
  n <- sum(Ji)
  p <- length(beta)
  cluster <- rep(seq_len(m), Ji)
  covariates <- matrix(rnorm(n * p), n, p)
  u <- if (frailty_dist == "gamma") {
    rgamma(m, shape = 1 / frailty_var, scale = frailty_var)
  } else {
    rlnorm(m, -frailty_var / 2, sqrt(frailty_var))
  }
  rate <- u[cluster] * exp(drop(covariates %*% beta)) * lambda
  event <- (-log(runif(n)) / rate)^(1 / alpha)
  cens <- if (censoring > 0) rexp(n, censoring) else rep(Inf, n)
  list(time = pmin(event, cens), status = as.numeric(event <= cens),
       cluster = cluster, Ji = Ji, covariates = covariates, frailty = u,
       beta = beta)
}

copy_lists <- function(lists) unserialize(serialize(lists, NULL))

run_sampler <- function(lists, iterStart = 0L, iterEnd = NULL, thin = 1L,
                        verbose = 0L) {
  if (is.null(iterEnd)) iterEnd <- nrow(lists$history$frailty)
  .Call(orvane:::C_OrvaneMainLoop, lists$hazard, lists$frailty,
        lists$regression, lists$history, as.integer(iterStart),
        as.integer(iterEnd), as.integer(thin), as.integer(verbose))
  invisible(lists)
}

# Knot vector of order ord: the ends repeated ord times around the interior.
knot_vector <- function(lo, hi, interior, ord) {
  c(rep(lo, ord), interior, rep(hi, ord))
}

# The basis arrays of a knot vector at x, from the package's own routines;
# with logscale (frailty) the knots are in log x and the rows are the
# densities of x, B_j(log x) / (I_j x).
spline_arrays <- function(x, t, ord, K, hazard, logscale = FALSE) {
  nx <- length(x)
  nj <- ord + K
  B <- matrix(.C(orvane:::C_csplinedesign, out = double(nx * nj),
                 as.double(if (logscale) log(x) else x), as.integer(nx), as.double(t),
                 as.integer(ord), as.integer(K))$out, nx, nj)
  int <- .C(orvane:::C_cevalBinte, out = double(nj), as.double(t),
            as.integer(ord), as.integer(K))$out
  res <- list(basis = B, basisint = int)
  if (hazard) {
    res$basiscum <- matrix(.C(orvane:::C_cevalCinte, out = double(nx * nj),
                              as.double(x), as.integer(nx), as.double(t),
                              as.integer(ord), as.integer(K),
                              as.double(int))$out, nx, nj)
  } else {
    res$basis <- sweep(B, 2, int, "/")
    if (logscale) res$basis <- res$basis / x
    res$basisexp <- .C(if (logscale) orvane:::C_cevalExpEinte else orvane:::C_cevalEinte,
                       out = double(nj), as.double(t), as.integer(ord), as.integer(K), 1L)$out
  }
  res
}

penalty_matrix <- function(penalty, t, ord, K) {
  nj <- ord + K
  if (identical(penalty, "2diff")) {
    D <- diff(diag(nj), differences = 2)
    return(crossprod(D))
  }
  if (penalty %in% c("2deriv", "log2deriv")) {
    return(matrix(.C(orvane:::C_cMakePenalty2diff, P = double(nj * nj),
                     as.double(t), as.integer(ord), as.integer(K))$P, nj, nj))
  }
  matrix(0, nj, nj)
}

default_nknots_hyper <- function(prior, K) {
  switch(prior, poissonmix = c(K, 2 * K), negbin = c(2, 0.5),
         geometric = 0.5, power = -0.5, K)
}

# Coefficient vector with the frailty spline density at mean 1: coefficient
# `index` (one-based) carries what the others lack, then the vector is shifted
# so that coefficient fixedind is 0.
solve_frailty_mean <- function(par, basisexp, fixedind, index = NULL) {
  e <- exp(par)
  if (is.null(index)) {
    total <- sum(e * basisexp)
    index <- if (total > 0) which.min(basisexp) else which.max(basisexp)
  }
  rest <- sum(e[-index] * basisexp[-index])
  v <- -rest / basisexp[index]
  if (!is.finite(v) || v <= 0) {
    stop("the frailty spline cannot have mean 1 with this range")
  }
  par[index] <- log(v)
  par - par[fixedind]
}

param_values <- function(dist, par, x, hazard) {
  if (hazard) {
    lambda <- exp(par[1])
    switch(dist,
      exponential = list(y = rep(lambda, length(x)), ycum = lambda * x),
      weibull = {
        alpha <- exp(par[2])
        list(y = lambda * alpha * x^(alpha - 1), ycum = lambda * x^alpha)
      },
      stop("unknown hazard distribution ", dist))
  } else {
    s2 <- exp(par[1])
    switch(dist,
      gamma = list(y = dgamma(x, shape = 1 / s2, scale = s2)),
      lognormal = list(y = dlnorm(x, -s2 / 2, sqrt(s2))),
      stop("unknown frailty distribution ", dist))
  }
}

pad <- function(v, room, fill = 0) c(v, rep(fill, room - length(v)))

# Candidate or knot positions strictly inside (lo, hi).
place_knots <- function(k, lo, hi, x, by_quantile) {
  if (k == 0) return(numeric(0))
  probs <- seq(0, 1, length.out = k + 2)[-c(1, k + 2)]
  if (by_quantile) unname(quantile(x, probs)) else lo + probs * (hi - lo)
}

# Options consumed by the curve build; every other option overrides an
# element of the finished list.
curve_build_options <- c("spline", "param", "weight", "ord", "range", "knots",
                         "nknots", "adaptive", "candidates", "ncandidates",
                         "Kmax", "penalty", "nknots.prior", "nknots.hyper",
                         "par", "param.par", "x", "fixedind", "mean_index",
                         "solve_mean", "logscale")

override_elements <- function(l, opts, skip, what) {
  for (key in setdiff(names(opts), skip)) {
    v <- opts[[key]]
    if (is.null(l[[key]])) {
      l[[key]] <- v
    } else if (length(v) == 1 && length(l[[key]]) > 1 && is.numeric(v)) {
      l[[key]][] <- as.double(v)
    } else {
      l[[key]] <- if (is.integer(l[[key]])) as.integer(v) else
        if (is.numeric(v)) as.double(v) else v
    }
  }
  l
}

build_curve <- function(opts, x, hazard, events_rate, entry = NULL) {
  o <- function(name, default) if (is.null(opts[[name]])) default else opts[[name]]
  has_spline <- isTRUE(o("spline", TRUE))
  dist <- o("param", NULL)
  has_par <- !is.null(dist)
  if (!has_spline && !has_par) stop("a curve needs a spline or a parametric component")
  weight <- o("weight", 0.5)
  nx <- length(x)
  l <- list(haspar = as.double(has_par), hasspline = as.double(has_spline),
            spline.adaptive = as.double(isTRUE(o("adaptive", FALSE))),
            x = as.double(x),
            spline.min = -100, spline.priorvar = 0.1,
            spline.hyper = c(0.01, 0.01), spline.tun = 1, spline.accept = 0,
            param.priorvar = 1, param.tun = 1, param.hyper = c(0.01, 0.01),
            param.accept = 0, weight = as.double(weight),
            weight.priorvar = 0.1, weight.hyper = c(1, 1), weight.tun = 0.005,
            weight.accept = 0)
  if (!hazard) {
    l$accept <- 0
    l$tun <- 0.1
  }
  sy <- syc <- py <- pyc <- NULL
  if (has_spline) {
    ord <- as.integer(o("ord", 4L))
    adaptive <- isTRUE(o("adaptive", FALSE))
    range <- o("range", if (hazard) c(0, max(x)) else c(0, max(3, 1.5 * max(x))))
    lo <- range[1]
    hi <- range[2]
    # logscale (frailty): range, knots and candidates are in log u.
    logscale <- !hazard && isTRUE(o("logscale", FALSE))
    xs <- if (logscale) log(x) else x
    if (any(xs < lo | xs > hi)) stop("the points must lie inside the spline's range")
    if (adaptive) {
      cand <- o("candidates", place_knots(o("ncandidates", 10L), lo, hi, x, hazard))
      Kc <- length(cand)
      k0 <- o("nknots", max(1L, Kc %/% 2L))
      spread <- unique(round(seq(1, Kc, length.out = k0 + 2)[-c(1, k0 + 2)]))
      interior <- o("knots", cand[spread])
      if (!all(interior %in% cand)) stop("the knots of an adaptive curve must be candidates")
      Kmax <- as.integer(o("Kmax", Kc))
    } else {
      cand <- o("candidates", numeric(0))
      Kc <- length(cand)
      interior <- o("knots", place_knots(o("nknots", if (hazard) 4L else 3L),
                                         lo, hi, x, hazard))
      Kmax <- as.integer(o("Kmax", length(interior)))
    }
    K <- length(interior)
    nj <- ord + K
    room <- ord + Kmax
    t <- knot_vector(lo, hi, interior, ord)
    a <- spline_arrays(x, t, ord, K, hazard, logscale)
    # With entry times each row's cumulative basis runs from its entry.
    if (!is.null(entry)) a$basiscum <- a$basiscum - spline_arrays(entry, t, ord, K, TRUE)$basiscum
    fixedind <- as.integer(o("fixedind", 1L))
    if (hazard) {
      par <- o("par", rep(log(events_rate), nj))
    } else {
      # Weights near a gamma density of mean 1 and variance 0.5: f is
      # close to sum_j g(mean of M_j) I_j M_j.
      g <- dgamma(1 - a$basisexp, shape = 2, scale = 0.5) * a$basisint
      if (logscale) g <- rep(1, nj)
      par <- o("par", log(pmax(g, 1e-10)))
      if (isTRUE(o("solve_mean", TRUE))) {
        par <- solve_frailty_mean(par, a$basisexp, fixedind, opts$mean_index)
      }
    }
    if (length(par) != nj) stop("par needs ", nj, " coefficients")
    e <- exp(par)
    if (hazard) {
      sy <- drop(a$basis %*% e)
      syc <- drop(a$basiscum %*% e)
    } else {
      sy <- drop(a$basis %*% e) / sum(e)
    }
    candknots <- knot_vector(lo, hi, cand, ord)
    prior <- o("nknots.prior", "poisson")
    penalty <- o("penalty", "none")
    P <- penalty_matrix(penalty, t, ord, K)
    l <- c(l, list(
      spline.ord = as.double(ord), spline.nknots = as.double(K),
      spline.maxoccknots = as.double(Kmax),
      spline.nknots.hyper = as.double(o("nknots.hyper", default_nknots_hyper(prior, K))),
      spline.ncandknots = as.double(Kc),
      spline.candknots = as.double(candknots),
      spline.candocc = as.double(seq_along(candknots) > ord &
                                   seq_along(candknots) <= ord + Kc &
                                   candknots %in% interior),
      spline.bdmconst = 0.4,
      spline.nknots.prior = as.character(prior),
      spline.penalty = as.character(penalty),
      spline.penaltymatrix = pad(as.vector(P), room^2),
      spline.penaltyfactor = 1,
      spline.knots = pad(t, 2 * ord + Kmax),
      spline.basis = matrix(pad(as.vector(a$basis), nx * room), nx, room),
      spline.basisint = pad(a$basisint, room),
      spline.par = pad(par, room),
      spline.candsd = rep(0.1, room),
      spline.y = sy))
    if (hazard) {
      l$spline.basiscum <- matrix(pad(as.vector(a$basiscum), nx * room), nx, room)
      l$spline.ycum <- syc
    } else {
      l$spline.basisexp <- pad(a$basisexp, room)
      l$spline.fixedind <- as.double(fixedind)
      if (logscale) l$spline.logscale <- 1
    }
  }
  if (has_par) {
    ppar <- o("param.par", if (hazard) {
      if (dist == "weibull") c(log(events_rate), 0) else log(events_rate)
    } else log(0.5))
    v <- param_values(dist, ppar, x, hazard)
    if (!is.null(entry)) v$ycum <- v$ycum - param_values(dist, ppar, entry, TRUE)$ycum
    py <- v$y
    pyc <- v$ycum
    np <- length(ppar)
    l <- c(l, list(param.par = as.double(ppar), param.y = py))
    if (hazard) l$param.ycum <- pyc
    l$param.dist <- as.character(dist)
    l$param.cholcandcov <- as.vector(diag(0.1, np))
  }
  if (has_spline && has_par) {
    l$y <- weight * sy + (1 - weight) * py
    if (hazard) l$ycum <- weight * syc + (1 - weight) * pyc
  } else if (has_spline) {
    l$y <- sy
    if (hazard) l$ycum <- syc
  } else {
    l$y <- py
    if (hazard) l$ycum <- pyc
  }
  if (!is.null(entry)) l$entry <- as.double(entry)
  override_elements(l, opts, curve_build_options)
}

make_lists <- function(data, hazard = list(), frailty = list(),
                       regression = list(), iterations = 10,
                       history = list()) {
  cluster <- as.integer(data$cluster)
  if (is.unsorted(cluster)) stop("observations must be grouped by cluster")
  m <- max(cluster)
  Ji <- tabulate(cluster, m)
  if (any(Ji == 0)) stop("clusters must be numbered 1 .. m")
  n <- length(cluster)
  X <- as.matrix(data$covariates)
  storage.mode(X) <- "double"
  p <- ncol(X)
  coef <- as.double(if (!is.null(regression$coefficients)) regression$coefficients
                    else if (!is.null(data$beta)) data$beta else rep(0, p))
  rate <- sum(data$status) / sum(data$time - if (is.null(data$entry)) 0 else data$entry)
  u <- if (!is.null(frailty$x)) frailty$x else
    if (!is.null(data$frailty)) data$frailty else rep(1, m)
  H <- build_curve(hazard, as.double(data$time), TRUE, rate, data$entry)
  F <- build_curve(frailty, as.double(u), FALSE, rate)
  R <- list(m = as.double(m), Ji = as.integer(Ji), cluster = as.double(cluster),
            coefficients = coef, covariates = X,
            lp = drop(X %*% coef), status = as.double(data$status),
            cholcandcov = as.vector(diag(0.1, p)), priorvar = 10,
            hyper = c(0.01, 0.01), accept = 0, tun = 1,
            time = as.double(data$time), candcov = as.vector(diag(0.01, p)))
  R <- override_elements(R, regression, "coefficients")

  ny <- as.integer(iterations)
  fill <- if (is.null(history$fill)) NA_real_ else as.double(history$fill)
  hist <- orvane::orvane_history_list(list(hazard = H, frailty = F, regression = R), ny)
  if (!is.na(fill)) for (key in names(hist)) hist[[key]][] <- fill
  # The sampler writes into these vectors in place; several of them are
  # literals of this file's code, shared by every call, so hand out copies
  # that nothing else holds.
  copy_lists(list(hazard = H, frailty = F, regression = R, history = hist))
}

spline_curve_fn <- function(curve, hazard) {
  ord <- curve$spline.ord
  K <- curve$spline.nknots
  t <- curve$spline.knots[seq_len(2 * ord + K)]
  e <- exp(curve$spline.par[seq_len(ord + K)])
  int <- diff(t, lag = ord) / ord
  # On the log scale ("spline.logscale") the spline is a density of log x.
  if (!hazard && isTRUE(curve$spline.logscale == 1)) {
    return(function(x) {
      B <- splines::splineDesign(t, log(x), ord, outer.ok = TRUE)
      drop(B %*% (e / int)) / sum(e) / x
    })
  }
  function(x) {
    B <- splines::splineDesign(t, x, ord, outer.ok = TRUE)
    if (hazard) drop(B %*% e) else drop(B %*% (e / int)) / sum(e)
  }
}

# Integral of a piecewise polynomial, interval by interval.
integrate_pieces <- function(f, breaks) {
  breaks <- unique(breaks)
  sum(mapply(function(a, b) integrate(f, a, b, rel.tol = 1e-12)$value,
             head(breaks, -1), tail(breaks, -1)))
}

# Each case of bad (set: elements of one list, side: which list, "frailty"
# when absent; msg: the error expected) makes the sampler refuse base with
# that message and leaves the lists as they were.
expect_refused_lists <- function(base, bad) {
  for (b in bad) {
    L <- copy_lists(base)
    side <- if (is.null(b$side)) "frailty" else b$side
    L[[side]][names(b$set)] <- b$set
    before <- copy_lists(L)
    expect_error(run_sampler(L), b$msg, fixed = TRUE)
    expect_identical(L, before)
  }
}
