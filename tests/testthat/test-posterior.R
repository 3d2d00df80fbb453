# The full log-likelihood recorded with every iteration, against a
# recomputation in R from the lists the sampler leaves behind (the lists hold
# the state of the last recorded row).

# Raw smoothness penalty Q of coefficients theta; P is read as nj x nj from
# its upper triangle.
raw_penalty <- function(C, theta) {
  nj <- length(theta)
  P <- matrix(C$spline.penaltymatrix[seq_len(nj * nj)], nj, nj)
  P[lower.tri(P)] <- t(P)[lower.tri(P)]
  v <- exp(theta)
  switch(C$spline.penalty,
         "2diff" = drop(theta %*% P %*% theta),
         "2deriv" = drop(v %*% P %*% v),
         "log2deriv" = log(1 + drop(v %*% P %*% v)),
         sum(theta^2))
}

knot_count_prior <- function(C, k) {
  h <- C$spline.nknots.hyper
  switch(C$spline.nknots.prior,
         geometric = dgeom(k, h[1]),
         poissonmix = 0.5 * (dpois(k, h[1]) + dpois(k, h[2])),
         negbin = dnbinom(k, size = h[1], prob = h[2]),
         power = k^h[1],
         dpois(k, h[1]))
}

# A variance held fixed is a constant of the model: no inverse-gamma term.
normal_invgamma <- function(k, ss, v, hyper, fixed = NULL) {
  out <- -k / 2 * log(v) - ss / (2 * v)
  if (isTRUE(fixed == 1)) out else out - (hyper[1] + 1) * log(v) - hyper[2] / v
}

# Log density of the sum of the m frailties at their sum s: exact for a
# gamma frailty density of variance theta (shape m / theta, scale theta),
# for a lognormal one the lognormal law with mean m and variance m Var u,
# else the normal approximation with that mean and variance, where Var u
# is exp(p) for the gamma, exp(exp(p)) - 1 for the lognormal, the second
# moment less 1 for the spline (h_2 of a basis function's knots over
# choose(ord + 2, 2)), and w Var_spline + (1 - w) Var_param for a mixture.
frailty_sum_log_density <- function(F) {
  m <- length(F$x)
  s <- sum(F$x)
  if (F$haspar == 1) {
    p <- F$param.par[1]
    vpar <- if (F$param.dist == "gamma") exp(p) else exp(exp(p)) - 1
    if (F$hasspline == 0 && F$param.dist == "gamma") {
      return(dgamma(s, shape = m / vpar, scale = vpar, log = TRUE))
    }
    if (F$hasspline == 0) {
      w <- log1p(vpar / m)
      return(dlnorm(s, log(m) - w / 2, sqrt(w), log = TRUE))
    }
  }
  if (F$hasspline == 1) {
    ord <- F$spline.ord
    nj <- ord + F$spline.nknots
    t <- F$spline.knots[seq_len(2 * ord + F$spline.nknots)]
    m2 <- vapply(seq_len(nj), function(j) {
      tau <- t[j:(j + ord)]
      (sum(tau)^2 + sum(tau^2)) / 2 / choose(ord + 2, 2)
    }, 0)
    e <- exp(F$spline.par[seq_len(nj)])
    vspline <- sum(m2 * e) / sum(e) - 1
  }
  v <- if (F$hasspline == 1 && F$haspar == 1) {
    F$weight * vspline + (1 - F$weight) * vpar
  } else if (F$hasspline == 1) vspline else vpar
  -0.5 * log(2 * pi * m * v) - (s - m)^2 / (2 * m * v)
}

# The power of the smoothing variance in the normaliser of the spline
# coefficients' prior: nj, or with "spline.priorvar.rank" the dimensions its
# penalty constrains (none with the penalty off or a vanishing
# second-derivative matrix; nj for the hazard's sum of squares; nj - 2
# otherwise, the frailty's pinned and mean-solved coefficients included).
spline_prior_dimension <- function(C, hazard) {
  nj <- C$spline.ord + C$spline.nknots
  if (!isTRUE(C$spline.priorvar.rank == 1)) return(nj)
  deriv <- C$spline.penalty %in% c("2deriv", "log2deriv")
  if (C$spline.penaltyfactor == 0 || (deriv && C$spline.ord <= 2)) return(0)
  if (hazard && !C$spline.penalty %in% c("2diff", "2deriv", "log2deriv")) return(nj)
  max(nj - 2, 0)
}

loglik_oracle <- function(L) {
  H <- L$hazard
  F <- L$frailty
  R <- L$regression
  frail <- rep(F$x, R$Ji)
  ev <- R$status > 0
  out <- sum(log(frail[ev]) + log(H$y[ev])) + sum(R$status * R$lp) -
    sum(frail * exp(R$lp) * H$ycum) + sum(log(F$y)) +
    normal_invgamma(length(R$coefficients), sum(R$coefficients^2), R$priorvar,
                    R$hyper, R$priorvar.fixed)
  for (C in list(H, F)) {
    hazard <- identical(C, H)
    if (C$hasspline == 1) {
      nj <- C$spline.ord + C$spline.nknots
      theta <- C$spline.par[seq_len(nj)]
      out <- out + normal_invgamma(spline_prior_dimension(C, hazard), 0, C$spline.priorvar,
                                   C$spline.hyper,
                                   C$spline.priorvar.fixed) -
        C$spline.penaltyfactor * raw_penalty(C, theta) / (2 * C$spline.priorvar)
      # "spline.surface": the measure's factor |sum_j j b_j E_j|.
      if (!hazard && isTRUE(C$spline.surface == 1)) {
        out <- out + log(abs(sum(seq_len(nj) * exp(theta) * C$spline.basisexp[seq_len(nj)])))
      }
    }
    if (C$haspar == 1) {
      out <- out + normal_invgamma(length(C$param.par), sum(C$param.par^2),
                                   C$param.priorvar, C$param.hyper,
                                   C$param.priorvar.fixed)
    }
    if (C$hasspline == 1 && C$haspar == 1) {
      out <- out + (C$weight.hyper[1] - 1) * log(C$weight) +
        (C$weight.hyper[2] - 1) * log(1 - C$weight)
    }
    if (C$hasspline == 1 && C$spline.adaptive == 1) {
      k <- C$spline.nknots
      out <- out - lchoose(C$spline.maxoccknots, k) + log(knot_count_prior(C, k))
    }
  }
  if (isTRUE(F$sum.prior == 1)) out <- out - frailty_sum_log_density(F)
  out
}

test_that("the recorded log-likelihood is the joint density of the state, for every mix of components", {
  d <- simulate_frailty_data(20, 3, c(0.5, -0.3), lambda = 0.8, alpha = 1.3,
                             censoring = 0.3, seed = 41)
  cases <- list(
    list(hazard = list(param = "weibull", penalty = "2diff", adaptive = TRUE),
         frailty = list(param = "gamma", adaptive = TRUE)),
    list(hazard = list(penalty = "2deriv", adaptive = TRUE, nknots.prior = "negbin"),
         frailty = list(spline = FALSE, param = "gamma")),
    list(hazard = list(spline = FALSE, param = "exponential"),
         frailty = list(penalty = "log2deriv", adaptive = TRUE, nknots.prior = "geometric")),
    list(hazard = list(param = "exponential", adaptive = TRUE, nknots.prior = "poissonmix"),
         frailty = list(spline = FALSE, param = "lognormal")),
    list(hazard = list(spline = FALSE, param = "weibull"),
         frailty = list(param = "lognormal", adaptive = TRUE, nknots.prior = "power")),
    # Fixed knots carry no knot term, whatever their prior says; an unknown
    # name (here with a capital letter) selects the Poisson prior.
    list(hazard = list(param = "weibull", nknots.prior = "geometric"),
         frailty = list(adaptive = TRUE, nknots.prior = "Poisson")),
    list(hazard = list(spline = FALSE, param = "weibull"),
         frailty = list(penalty = "2diff", adaptive = TRUE, spline.priorvar.rank = 1,
                        spline.surface = 1)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    L <- make_lists(d, hazard = cs$hazard, frailty = cs$frailty, iterations = 4)
    set.seed(100 + i)
    run_sampler(L)
    expect_equal(L$history$loglik[4, 1], loglik_oracle(L), tolerance = 1e-10,
                 label = paste("case", i))
  }
})

test_that("25 events with a tiny hazard still give a finite log-likelihood", {
  # A product of more than ten factors of 1e-30 would underflow to 0.
  d <- simulate_frailty_data(5, 5, c(0.2, 0.1), seed = 42)
  d$time <- d$time * 1e-10
  L <- make_lists(d, hazard = list(spline = FALSE, param = "exponential",
                                   param.par = log(1e-30)),
                  frailty = list(spline = FALSE, param = "gamma"),
                  regression = list(tun = 0), iterations = 1)
  L$hazard$param.cholcandcov[] <- 0
  L$frailty$param.cholcandcov[] <- 0
  L$frailty$tun <- 1e-12
  set.seed(43)
  run_sampler(L)
  expect_true(is.finite(L$history$loglik[1, 1]))
  expect_equal(L$history$loglik[1, 1], loglik_oracle(L), tolerance = 1e-10)
})

test_that("a prior variance held fixed is never drawn and has no inverse-gamma term", {
  d <- simulate_frailty_data(12, 3, c(0.5, -0.3), lambda = 0.8, alpha = 1.3,
                             censoring = 0.3, seed = 44)
  L <- make_lists(d, hazard = list(param = "weibull", penalty = "2diff"),
                  frailty = list(param = "gamma", adaptive = TRUE),
                  iterations = 5)
  # Set to 0 the settings change nothing: the chain of lists without them
  # (the smoothing variances' "spline.priorvar.rank" as well).
  zero <- copy_lists(L)
  zero$regression$priorvar.fixed <- 0
  for (curve in c("hazard", "frailty")) {
    zero[[curve]]$spline.priorvar.fixed <- 0
    zero[[curve]]$param.priorvar.fixed <- 0
    zero[[curve]]$spline.priorvar.rank <- 0
  }
  plain <- copy_lists(L)
  set.seed(7)
  run_sampler(plain)
  set.seed(7)
  run_sampler(zero)
  expect_identical(zero$history, plain$history)

  cases <- list(regression = list("regression", "priorvar.fixed", 1),
                hazard_spline = list("hazard", "spline.priorvar.fixed", 2),
                hazard_param = list("hazard", "param.priorvar.fixed", 4),
                frailty_spline = list("frailty", "spline.priorvar.fixed", 3),
                frailty_param = list("frailty", "param.priorvar.fixed", 5))
  for (name in names(cases)) {
    cs <- cases[[name]]
    M <- copy_lists(L)
    M[[cs[[1]]]][[cs[[2]]]] <- 1
    start <- if (cs[[1]] == "regression") M$regression$priorvar else
      M[[cs[[1]]]][[sub(".fixed", "", cs[[2]], fixed = TRUE)]]
    set.seed(7)
    run_sampler(M)
    pv <- M$history$priorvar
    expect_true(all(pv[, cs[[3]]] == start), label = name)
    # The other variances are still drawn.
    expect_true(all(apply(pv[, setdiff(1:5, cs[[3]])], 2, function(v) length(unique(v)) > 1)),
                label = name)
    expect_equal(M$history$loglik[5, 1], loglik_oracle(M), tolerance = 1e-10,
                 label = name)
  }
  bad <- copy_lists(L)
  bad$hazard$param.priorvar.fixed <- 2
  expect_error(run_sampler(bad),
               "hazard list: element 'param.priorvar.fixed' must be 0 or 1 (got 2)",
               fixed = TRUE)
})

test_that("with \"spline.priorvar.rank\" the smoothing variance's shape is half the penalty's rank plus a", {
  d <- simulate_frailty_data(15, 3, c(0.5, -0.3), lambda = 0.8, alpha = 1.3,
                             censoring = 0.3, seed = 47)
  # With the curve's moves switched off its coefficients stay put, so the
  # precisions 1 / sigma^2 are independent gamma(r / 2 + a, Q / 2 + b)
  # draws; r and r + 2 differ by a fifth of the mean here.  The recorded
  # log-likelihood counts r as well.
  cases <- list(
    list(curve = "hazard", penalty = "2diff", factor = 1, r = function(nj) nj - 2),
    list(curve = "hazard", penalty = "none", factor = 1, r = function(nj) nj),
    list(curve = "hazard", penalty = "2deriv", factor = 0, r = function(nj) 0),
    list(curve = "frailty", penalty = "none", factor = 1, r = function(nj) nj - 2),
    list(curve = "frailty", penalty = "2diff", factor = 2, r = function(nj) nj - 2))
  for (cs in cases) {
    other <- setdiff(c("hazard", "frailty"), cs$curve)
    curves <- list(list(spline = TRUE, param = "weibull"), list(spline = TRUE))
    names(curves) <- c("hazard", "frailty")
    curves[[cs$curve]] <- c(curves[[cs$curve]], penalty = cs$penalty,
                           spline.penaltyfactor = cs$factor)
    n_draws <- 3000
    L <- make_lists(d, hazard = curves$hazard, frailty = curves$frailty,
                    regression = list(tun = 0), iterations = n_draws)
    C <- L[[cs$curve]]
    C$spline.priorvar.rank <- 1
    C$spline.tun <- 0
    C$spline.hyper <- c(2, 0.05)
    L[[cs$curve]] <- C
    L[[other]]$spline.priorvar.fixed <- 1
    L$frailty$tun <- 1e-12
    L$hazard$param.cholcandcov[] <- 0
    L$regression$priorvar.fixed <- 1
    if (cs$curve == "frailty") L$frailty$spline.min <- -100
    label <- paste(cs$curve, cs$penalty, cs$factor)
    before <- copy_lists(L)
    set.seed(9)
    run_sampler(L)
    nj <- C$spline.ord + C$spline.nknots
    theta <- L[[cs$curve]]$spline.par[seq_len(nj)]
    # (the frailty's partner solve may move the last bits)
    expect_equal(theta, before[[cs$curve]]$spline.par[seq_len(nj)], tolerance = 1e-12,
                 label = label)
    Q <- cs$factor * raw_penalty(C, theta)
    shape <- cs$r(nj) / 2 + 2
    rate <- Q / 2 + 0.05
    column <- if (cs$curve == "hazard") 2 else 3
    precision <- 1 / L$history$priorvar[, column]
    se <- sqrt(shape) / rate / sqrt(n_draws)
    expect_lt(abs(mean(precision) - shape / rate), 4 * se, label = label)
    expect_gt(abs(mean(precision) - (shape + 1) / rate), 8 * se, label = label)
    expect_equal(L$history$loglik[n_draws, 1], loglik_oracle(L), tolerance = 1e-10,
                 label = label)
  }
  L$frailty$spline.priorvar.rank <- 3
  expect_error(run_sampler(L),
               "frailty list: element 'spline.priorvar.rank' must be 0 or 1 (got 3)",
               fixed = TRUE)
})

test_that("with \"sum.prior\" the recorded log-likelihood is less the log density of the frailties' sum", {
  # Simulated frailties: their sum is not m, so the normal approximation's
  # term in (s - m)^2 counts too.
  d <- simulate_frailty_data(15, 3, c(0.5, -0.3), lambda = 0.8, alpha = 1.3,
                             censoring = 0.3, seed = 45)
  frailties <- list(
    gamma = list(spline = FALSE, param = "gamma"),
    lognormal = list(spline = FALSE, param = "lognormal"),
    spline = list(adaptive = TRUE),
    spline_gamma = list(param = "gamma", weight = 0.3),
    spline_lognormal = list(param = "lognormal", adaptive = TRUE))
  for (name in names(frailties)) {
    L <- make_lists(d, hazard = list(param = "weibull"),
                    frailty = c(frailties[[name]], sum.prior = 1), iterations = 4)
    set.seed(46)
    run_sampler(L)
    expect_equal(L$history$loglik[4, 1], loglik_oracle(L), tolerance = 1e-10,
                 label = name)
    expect_gt(abs(frailty_sum_log_density(L$frailty)), 0.5, label = name)
  }
})
