# Posterior curves, predictions, cluster frailties and the pointwise
# log-likelihood of a fit, draw by draw against closed forms, numerical
# integration and splines::splineDesign.

# The draws of history h with the rows r only.
draw_rows <- function(h, r) lapply(h, function(m) m[r, , drop = FALSE])

# Spline component of a history knot row and coefficients from
# splines::splineDesign: the hazard sum_j exp(par_j) B_j(x), or the density
# sum_j w_j B_j(x) / I_j.
oracle_spline <- function(x, knots, par, ord = 4L, density = FALSE) {
  t <- knots[!is.na(knots)]
  nj <- length(t) - ord
  B <- splines::splineDesign(t, x, ord, outer.ok = TRUE)
  e <- exp(par[seq_len(nj)])
  if (!density) return(drop(B %*% e))
  I <- (t[seq_len(nj) + ord] - t[seq_len(nj)]) / ord
  drop((B / rep(I, each = length(x))) %*% (e / sum(e)))
}

test_that("the curves of a parametric fit are the closed forms at every draw", {
  times <- c(0.5, 10, 100, 400)
  grid <- c(0.01, 0.3, 1, 2.5)
  for (cs in list(c("weibull", "gamma"), c("exponential", "lognormal"))) {
    fit <- tiny_fit(cs[1], cs[2])
    d <- draw_table(fit)
    rate <- rep(d$hazard_rate, each = length(times))
    shape <- if (cs[1] == "weibull") d$hazard_shape else rep(1, nrow(d))
    h0 <- outer(times, shape - 1, `^`) * rate * rep(shape, each = length(times))
    H0 <- outer(times, shape, `^`) * rate
    expect_equal(baseline_hazard(fit, times, summary = FALSE), h0, label = cs[1])
    expect_equal(cumulative_hazard(fit, times, summary = FALSE), H0, label = cs[1])
    expect_equal(baseline_survival(fit, times, summary = FALSE), exp(-H0), label = cs[1])
    # At the covariate means the baseline is h0 exp(center' beta).
    center <- fit$model$scale$center
    at_mean <- h0 * rep(exp(as.matrix(d[names(center)]) %*% center), each = length(times))
    expect_equal(baseline_hazard(fit, times, centered = TRUE, summary = FALSE), at_mean)

    v <- d$frailty_variance
    dens <- vapply(v, function(vv) {
      if (cs[2] == "gamma") return(dgamma(grid, shape = 1 / vv, scale = vv))
      s2 <- log1p(vv)
      dlnorm(grid, -s2 / 2, sqrt(s2))
    }, numeric(length(grid)))
    fd <- frailty_density(fit, grid, summary = FALSE)
    expect_identical(names(fd), "parametric")
    expect_equal(fd$parametric, dens, label = cs[2])
  }

  # The table summarises the draws point by point.
  fit <- tiny_fit("weibull", "gamma")
  M <- cumulative_hazard(fit, times, summary = FALSE)
  tab <- cumulative_hazard(fit, times, level = 0.9)
  expect_identical(names(tab), c("time", "estimate", "std.error", "median",
                                 "conf.low", "conf.high"))
  expect_equal(tab$time, times)
  expect_equal(tab$estimate, rowMeans(M))
  expect_equal(tab$std.error, apply(M, 1, sd))
  q <- apply(M, 1, quantile, probs = c(0.5, 0.05, 0.95), names = FALSE)
  expect_equal(tab$median, q[1, ])
  expect_equal(tab$conf.low, q[2, ])
  expect_equal(tab$conf.high, q[3, ])
})

test_that("the gamma frailty density by its logarithm equals dgamma, at 0 and at extreme variances", {
  v <- c(1e-4, 0.01, 0.5, 1, 3, 50)
  u <- c(0, 1e-300, 1e-3, 0.5, 1, 4, 1e3)
  expected <- vapply(v, function(vv) dgamma(u, shape = 1 / vv, scale = vv), numeric(length(u)))
  expect_equal(orvane:::frailty_param_draws(log(v), "gamma", u), expected, tolerance = 1e-10)
})

test_that("every draw's frailty density is its spline and mixture, integrates to 1 and has mean 1", {
  fits <- list(
    spline = tiny_fit("weibull", frailty_curve("spline", scale = "linear")),
    # Long enough for the knot step to move the frailty knots.
    adaptive_mixture = tiny_fit("weibull", frailty_curve("mixture", adaptive = TRUE, scale = "linear",
                                                         max_knots = 6),
                                iter = 60),
    lognormal_mixture = tiny_fit("weibull", frailty_curve("mixture", distribution = "lognormal",
                                                          scale = "linear")))
  grid <- c(0.05, 0.4, 0.9, 1.7, 3.1)
  for (name in names(fits)) {
    fit <- fits[[name]]
    h <- orvane:::pooled_history(fit)
    l <- fit$model$lists$frailty
    parts <- frailty_density(fit, grid, summary = FALSE)
    D <- nrow(h$coefficients)
    oracle <- vapply(seq_len(D), function(d) {
      oracle_spline(grid, h$frailty.spline.knots[d, ], h$frailty.spline.par[d, ],
                    density = TRUE)
    }, numeric(length(grid)))
    expect_equal(parts$spline, oracle, label = name)
    if (l$haspar == 1) {
      w <- rep(h$frailty.weight[, 1], each = length(grid))
      expect_equal(parts$mixture, w * parts$spline + (1 - w) * parts$parametric)
    }
    hi <- fit$model$frailty$range[2]
    for (d in seq_len(D)) {
      hd <- draw_rows(h, d)
      f <- function(u) {
        p <- orvane:::frailty_density_draws(hd, l, u)
        p[[length(p)]][, 1]
      }
      breaks <- c(0, hi, if (l$haspar == 1) Inf)
      expect_equal(integrate_breaks(f, breaks), 1, tolerance = 1e-7,
                   label = sprintf("%s, draw %d: mass", name, d))
      expect_equal(integrate_breaks(function(u) u * f(u), breaks), 1, tolerance = 1e-6,
                   label = sprintf("%s, draw %d: mean", name, d))
    }
  }
  # The adaptive curve has moved its knots among these draws.
  h <- orvane:::pooled_history(fits$adaptive_mixture)
  expect_gt(nrow(unique(h$frailty.spline.knots)), 1)
})

# The baseline hazard of the single draw hd at times t.
baseline_hazard_draw <- function(fit, hd, t) {
  hz <- orvane:::user_hazard_draws(hd, fit$model, t, cumulative = FALSE)
  hz$y[, 1] * exp(-sum(fit$model$scale$center * hd$coefficients[1, ]))
}

test_that("baseline survival starts at 1 and falls, and the cumulative hazard integrates the hazard", {
  fits <- list(spline = tiny_fit("spline", "gamma"),
               adaptive_mixture = tiny_fit(hazard_curve("mixture", adaptive = TRUE,
                                                        max_knots = 6), "gamma"),
               weibull = tiny_fit("weibull", "gamma"))
  times <- c(0, 5, 40, 150, 300, 562)
  for (name in names(fits)) {
    fit <- fits[[name]]
    S <- baseline_survival(fit, times, summary = FALSE)
    expect_true(all(S[1, ] == 1), label = name)
    expect_true(all(diff(S) <= 0), label = name)
    H <- cumulative_hazard(fit, times, summary = FALSE)
    h <- orvane:::pooled_history(fit)
    for (d in seq_len(nrow(h$coefficients))) {
      hd <- draw_rows(h, d)
      f <- function(t) baseline_hazard_draw(fit, hd, t)
      pieces <- vapply(seq_along(times)[-1], function(i) {
        stats::integrate(f, times[i - 1], times[i], rel.tol = 1e-10)$value
      }, 0)
      expect_equal(H[-1, d], cumsum(pieces), tolerance = 1e-7,
                   label = sprintf("%s, draw %d", name, d))
    }
    if (fit$model$lists$hazard$hasspline == 1) {
      # The spline component on the data's time unit, from splineDesign.
      s <- fit$model$scale$time
      center <- fit$model$scale$center
      hz <- baseline_hazard(fit, times[-1], summary = FALSE)
      sp <- vapply(seq_len(nrow(h$coefficients)), function(d) {
        v <- oracle_spline(times[-1] / s, h$hazard.spline.knots[d, ],
                           h$hazard.spline.par[d, ]) / s
        if (!is.null(h$hazard.weight)) {
          w <- h$hazard.weight[d, 1]
          p <- exp(h$hazard.param.par[d, ])
          v <- w * v + (1 - w) * p[1] * p[2] * (times[-1] / s)^(p[2] - 1) / s
        }
        v * exp(-sum(center * h$coefficients[d, ]))
      }, numeric(length(times) - 1))
      expect_equal(hz, sp, label = name)
    }
  }
})

test_that("predict() equals a direct computation from the draws, conditional and marginal", {
  # A factor covariate: the new row's design comes from the fit's levels
  # and contrasts.  A few draws: 2 chains of 6.
  form <- survival::Surv(time, status) ~ age + disease + cluster(id)
  cases <- list(list(hazard = "weibull", frailty = "gamma"),
                list(hazard = "spline", frailty = "spline"),
                list(hazard = "exponential", frailty = "lognormal"))
  nd <- data.frame(age = 50, disease = "PKD")
  times <- c(0, 20, 100, 400)
  for (cs in cases) {
    fit <- tiny_fit(cs$hazard, cs$frailty, formula = form, iter = 16)
    d <- draw_table(fit)
    D <- nrow(d)
    expect_identical(D, 12L)
    lp <- 50 * d$age + d$diseasePKD
    H0 <- t(cumulative_hazard(fit, times, summary = FALSE))
    h0 <- t(baseline_hazard(fit, times, summary = FALSE))
    z <- H0 * exp(lp)
    u21 <- d[["frailty[21]"]]
    fl <- orvane:::pooled_history(fit)
    # E[exp(-u z)] and E[u exp(-u z)] of each draw's density by integrate().
    laplace <- function(dd, zz, k) {
      if (cs$frailty == "gamma") {
        v <- d$frailty_variance[dd]
        return((1 + v * zz)^(-1 / v - k))
      }
      dens <- if (cs$frailty == "lognormal") {
        s2 <- log1p(d$frailty_variance[dd])
        function(u) dlnorm(u, -s2 / 2, sqrt(s2))
      } else {
        function(u) frailty_density(fit, u, summary = FALSE)$spline[, dd]
      }
      ends <- if (cs$frailty == "spline") orvane:::frailty_range(fit$model) else c(0, Inf)
      stats::integrate(function(u) u^k * exp(-u * zz) * dens(u), ends[1], ends[2],
                       rel.tol = 1e-10)$value
    }
    L <- N <- z
    for (dd in seq_len(D)) for (j in seq_along(times)) {
      L[dd, j] <- laplace(dd, z[dd, j], 0)
      N[dd, j] <- laplace(dd, z[dd, j], 1)
    }
    direct <- list(
      conditional = list(survival = exp(-z), cumhaz = z, hazard = h0 * exp(lp)),
      cluster = list(survival = exp(-u21 * z), cumhaz = u21 * z,
                     hazard = u21 * h0 * exp(lp)),
      marginal = list(survival = L, cumhaz = -log(L), hazard = h0 * exp(lp) * N / L))
    for (how in names(direct)) for (type in names(direct[[how]])) {
      args <- list(fit, nd, times = times, type = type, summary = FALSE)
      if (how == "cluster") args$cluster <- "21" else args$frailty <- how
      if (type == "hazard") args$times <- times[-1]
      want <- direct[[how]][[type]]
      if (type == "hazard") want <- want[, -1, drop = FALSE]
      got <- do.call(predict, args)
      expect_identical(dim(got), c(D, ncol(want), 1L))
      expect_equal(got[, , 1], want, tolerance = 1e-7,
                   label = paste(cs$frailty, how, type))
    }
    tab <- predict(fit, nd, times = times)
    expect_s3_class(tab, "orvane_prediction")
    expect_equal(tab$estimate, colMeans(L))
    expect_equal(tab$conf.high, apply(L, 2, quantile, 0.975, names = FALSE))
    risk <- predict(fit, nd, type = "risk", interval = "none")
    expect_identical(names(risk), c("row", "estimate", "std.error", "median"))
    expect_equal(risk$estimate, mean(exp(lp)))
    expect_equal(predict(fit, nd, type = "lp", summary = FALSE), matrix(lp))
  }

  # Rows of the fitted data, in the data's order, when newdata is missing.
  expect_equal(drop(predict(fit, type = "lp", summary = FALSE)[1, ]),
               unname(drop(model.matrix(~ age + disease, survival::kidney)[, -1] %*%
                      unlist(d[1, fit$model$coef_names]))))
})

test_that("the population-averaged survival stays exact where the conditional one vanishes", {
  # For a large z = H0(t) exp(x beta) the integrand exp(-u z) f(u) lives
  # near u = 0 (spline) or far in the lower tail of log u (lognormal).
  zs <- c(0, 0.02, 0.7, 3, 40, 600)
  fit <- tiny_fit("weibull", frailty_curve("spline", scale = "linear"))
  h <- draw_rows(orvane:::pooled_history(fit), 1)
  l <- fit$model$lists$frailty
  sp <- orvane:::spline_laplace(h, l, matrix(zs))
  f <- function(u) orvane:::frailty_density_draws(h, l, u)$spline[, 1]
  hi <- fit$model$frailty$range[2]
  for (i in seq_along(zs)) for (k in 0:1) {
    cut <- min(hi, 30 / max(zs[i], 1e-9))
    want <- integrate_breaks(function(u) u^k * exp(-u * zs[i]) * f(u), unique(c(0, cut, hi)))
    expect_equal(sp[[k + 1]][i], want, tolerance = 1e-9, label = sprintf("spline, z %g, k %d", zs[i], k))
  }
  for (s2 in c(0.2, 1.5)) {
    ln <- orvane:::lognormal_laplace(rep(s2, length(zs)), matrix(zs))
    for (i in seq_along(zs)) for (k in 0:1) {
      # In y = log u, around the integrand's mode.
      lg <- function(y) k * y - zs[i] * exp(y) - (y + s2 / 2)^2 / (2 * s2)
      g <- function(y) exp(lg(y)) / sqrt(2 * pi * s2)
      mode <- optimize(lg, c(-40, 5), maximum = TRUE)$maximum
      want <- integrate_breaks(g, mode + c(-12, -4, 0, 4, 12) * sqrt(s2))
      expect_equal(ln[[k + 1]][i], want, tolerance = 1e-7,
                   label = sprintf("lognormal %g, z %g, k %d", s2, zs[i], k))
    }
  }
})

test_that("the pointwise log-likelihood sums to the survival part of the recorded one", {
  # The recorded value less the frailty density and the priors; the
  # pointwise values are on the data's time unit, the recorded ones on the
  # sampler's, log(s) apart per event.
  fits <- list(weibull = tiny_fit("weibull", "gamma"),
               spline = tiny_fit(hazard_curve("spline", adaptive = TRUE, max_knots = 6), "gamma"))
  for (name in names(fits)) {
    fit <- fits[[name]]
    h <- orvane:::pooled_history(fit)
    l <- fit$model$lists
    ll <- log_lik(fit)
    expect_identical(dim(ll), c(nrow(h$coefficients), 76L))
    # Formed a few observations at a time (blocks of 3 and a rest), the same doubles.
    expect_identical(unname(ll), orvane:::pointwise_loglik(h, fit$model, entries = 3 * nrow(h$coefficients)))
    if (name == "weibull") {
      # Observation by observation, in the data's order, on its time unit.
      d <- draw_table(fit)
      k <- survival::kidney
      u <- as.matrix(d[paste0("frailty[", k$id, "]")])
      lp <- outer(d$age, k$age) + outer(d$sex, k$sex)
      H0 <- outer(d$hazard_rate, k$time^0) * outer(d$hazard_shape, k$time, function(a, t) t^a)
      h0 <- outer(d$hazard_rate * d$hazard_shape, k$time^0) *
        outer(d$hazard_shape, k$time, function(a, t) t^(a - 1))
      direct <- rep(k$status, each = nrow(d)) * log(u * h0 * exp(lp)) - u * H0 * exp(lp)
      expect_equal(unname(ll), unname(direct))
    }
    recorded <- h$loglik[, 1]
    v <- h$frailty.param.par[, 1]
    u <- h[["frailty"]]
    frailty_part <- rowSums(dgamma(u, shape = 1 / exp(v), scale = exp(v), log = TRUE))
    # The frailty sum's correction (with the frailties held on a fixed sum
    # only): minus the log density of the frailties' sum, a gamma with
    # shape m / theta and scale theta.
    sum_part <- if (isTRUE(fit$model$lists$frailty$sum.prior == 1)) {
      -dgamma(rowSums(u), shape = ncol(u) / exp(v), scale = exp(v), log = TRUE)
    } else 0
    normal <- function(par, pv) -0.5 * ncol(par) * log(pv) - rowSums(par^2) / (2 * pv)
    priors <- normal(h$coefficients, h$priorvar[, 1]) +
      normal(h$frailty.param.par, h$priorvar[, 5])
    if (name == "weibull") {
      priors <- priors + normal(h$hazard.param.par, h$priorvar[, 4])
    } else {
      # Smoothness prior with its inverse-gamma variance, and the knot
      # configuration's prior (Poisson count, uniform places).
      for (d in seq_len(nrow(h$coefficients))) {
        k <- h$hazard.spline.nknots[d, 1]
        knots <- h$hazard.spline.knots[d, !is.na(h$hazard.spline.knots[d, ])]
        par <- h$hazard.spline.par[d, seq_len(4 + k)]
        pv <- h$priorvar[d, 2]
        P <- bspline_penalty(knots, 4, "2diff")
        # The 2diff penalty's rank, nj - 2, counts in the normaliser.
        priors[d] <- priors[d] - 0.5 * (4 + k - 2) * log(pv) -
          l$hazard$spline.penaltyfactor * smoothness_penalty(par, P, "2diff", pv) -
          (l$hazard$spline.hyper[1] + 1) * log(pv) - l$hazard$spline.hyper[2] / pv -
          lchoose(l$hazard$spline.maxoccknots, k) +
          dpois(k, l$hazard$spline.nknots.hyper[1], log = TRUE)
      }
    }
    events <- sum(l$regression$status)
    expect_equal(rowSums(ll) + events * log(fit$model$scale$time),
                 recorded - frailty_part - sum_part - priors, tolerance = 1e-9,
                 label = name)
  }
})

test_that("cluster frailties, knot counts and loo() summarise the draws", {
  fit <- tiny_fit(hazard_curve("spline", adaptive = TRUE, max_knots = 6),
                  frailty_curve("spline", adaptive = TRUE, max_knots = 6))
  h <- orvane:::pooled_history(fit)
  re <- ranef(fit, level = 0.8)
  expect_identical(re$cluster, as.character(sort(unique(survival::kidney$id))))
  expect_equal(re$estimate, unname(colMeans(h[["frailty"]])))
  expect_equal(re$conf.low, unname(apply(h[["frailty"]], 2, quantile, 0.1)))
  if (requireNamespace("nlme", quietly = TRUE)) {
    expect_identical(nlme::ranef(fit, level = 0.8), re)
  }

  k <- posterior_knots(fit)
  for (curve in c("hazard", "frailty")) {
    counts <- h[[paste0(curve, ".spline.nknots")]][, 1]
    kc <- k[k$curve == curve, ]
    expect_equal(sum(kc$probability), 1)
    expect_equal(sum(kc$knots * kc$draws), sum(counts))
  }
  expect_identical(nrow(posterior_knots(tiny_fit())), 0L)

  skip_if_not_installed("loo")
  lo <- suppressWarnings(loo::loo(fit))
  expect_s3_class(lo, "psis_loo")
  expect_identical(dim(lo$pointwise)[1], 76L)
  expect_equal(sum(lo$pointwise[, "elpd_loo"]), lo$estimates["elpd_loo", "Estimate"])
  # Blocks of 30, 30 and 16 observations joined: the same object.
  blocks <- suppressWarnings(orvane:::loo_blocks(fit, 30L))
  expect_equal(blocks, lo, tolerance = 1e-12)
  expect_identical(blocks$diagnostics$pareto_k, lo$diagnostics$pareto_k)
  # A chain longer than another (as after an interrupt) is cut to the
  # shortest: the same as both cut by hand.
  long <- fit
  D <- nrow(fit$chains[[1]]$history$coefficients)
  long$chains[[2]]$history <- orvane:::history_rows(fit$chains[[2]]$history, c(seq_len(D), 1:3))
  expect_identical(suppressWarnings(loo::loo(long))$pointwise, lo$pointwise)
})

test_that("bad arguments of the curves and predictions are refused clearly", {
  fit <- tiny_fit("spline", "gamma")
  lean <- tiny_fit("weibull", "gamma", keep_frailties = FALSE)
  nd <- data.frame(age = 40, sex = 1)
  cases <- list(
    list(quote(baseline_hazard(fit, times = -1)), "'times' must be at least 0"),
    list(quote(baseline_hazard(fit, times = 600)), "inside the range of the hazard spline, from 0 to 562"),
    list(quote(cumulative_hazard(fit, times = NA)), "'times' must be a numeric vector"),
    list(quote(baseline_survival(fit, level = 1)), "'level' must be a probability"),
    list(quote(baseline_hazard(list())), "'fit' must be a fit from orvane"),
    list(quote(frailty_density(fit, grid = c(-1, 1))), "'grid' must hold frailty values of at least 0"),
    list(quote(predict(fit, data.frame(age = 40))), "'newdata': .*sex"),
    list(quote(predict(fit, data.frame(age = NA_real_, sex = 1))), "'newdata' must give finite values"),
    list(quote(predict(fit, nd, cluster = "nope")), "no cluster \"nope\""),
    list(quote(predict(fit, nd, cluster = "1", frailty = "marginal")), "'cluster' gives conditional"),
    list(quote(predict(fit, nd, cluster = c("1", "2"))), "one for each row of 'newdata'"),
    list(quote(predict(fit, nd, type = "lp", cluster = "1")), "curve types only"),
    list(quote(predict(lean, nd, cluster = "1")), "did not keep the frailties"),
    list(quote(ranef(lean)), "did not keep the frailties"),
    list(quote(log_lik(lean)), "did not keep the frailties"),
    list(quote(orvane:::loo_blocks(lean)), "did not keep the frailties"),
    list(quote(plot(fit, which = "curves")), "'which' must name panels"),
    list(quote(plot(fit, pars = "nope")), "no variable nope"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  }
  # A factor level the fit has not seen.
  dfit <- tiny_fit(formula = survival::Surv(time, status) ~ disease + cluster(id))
  expect_error(predict(dfit, data.frame(disease = "XYZ")), "'newdata':.*XYZ")
})
