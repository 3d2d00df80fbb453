# Strata: one hazard curve per stratum, the coefficients and frailties
# shared (an unnamed list of curve lists and the regression list's
# "strata").

strata_data <- function(seed = 7) {
  simulate_frailty_data(8, 4, c(0.4, -0.3), lambda = 0.6, alpha = 1.2,
                        censoring = 0.2, seed = seed)
}

test_that("a list of one curve list runs the chain of that curve list, bit for bit", {
  for (name in names(fuzz_configs())) {
    L0 <- fuzz_configs()[[name]]
    for (fast in c(0, 1)) {
      L0$regression$fast.sums <- fast
      L1 <- copy_lists(L0)
      L1$hazard <- list(L1$hazard)
      L1$regression$strata <- rep(1, length(L1$regression$status))
      L0 <- copy_lists(L0)
      set.seed(11)
      run_sampler(L0)
      set.seed(11)
      run_sampler(L1)
      expect_identical(L1$hazard[[1]], L0$hazard, label = name)
      for (side in c("frailty", "history"))
        expect_identical(L1[[side]], L0[[side]], label = paste(name, side))
    }
  }
})

test_that("every stratum's stored curve equals a rebuild after every sweep", {
  d <- strata_data()
  g <- rep(c(1, 2, 3, 2), length.out = length(d$time))
  hazards <- list(
    list(param = "weibull", penalty = "2diff"),
    list(param = "exponential", adaptive = TRUE, ncandidates = 6, penalty = "2deriv"),
    list(spline = FALSE, param = "weibull"))
  # Second pass: free frailties and the level move, which divides every
  # stratum's hazard.
  for (fast in c(0, 1)) {
    free <- if (fast == 1) list(free.sum = 1) else list()
    level <- if (fast == 1) list(moves = "level", level.sd = 0.3, moves.accept = double(4)) else list()
    L <- stratify_lists(d, g, hazards,
                        frailty = c(list(param = "lognormal", adaptive = TRUE, ncandidates = 5), free),
                        regression = c(list(fast.sums = fast), level), iterations = 25)
    set.seed(3)
    knots <- integer(0)
    levels <- double(0)
    for (it in seq_len(25)) {
      run_sampler(L, it - 1L, it)
      for (s in 1:3) {
        err <- stored_value_error(stratum_lists(L, s))
        expect_lt(err, 1e-8, label = sprintf("stratum %d after sweep %d (fast.sums %g)", s, it, fast))
      }
      knots <- c(knots, L$hazard[[2]]$spline.nknots)
      levels <- c(levels, L$regression$moves.accept[4])
      # The merged per-row hazard that the frailties and coefficients saw
      # is each row's stratum's: the recorded log-likelihood holds it.
      expect_true(is.finite(L$history$loglik[it]))
    }
    expect_gt(length(unique(knots)), 1)
    if (fast == 1) expect_gt(sum(levels), 0)
    # Each stratum's history row is its curve's state.
    H <- L$hazard[[2]]
    hs <- L$history$hazard.strata[[2]]
    nj <- H$spline.ord + H$spline.nknots
    expect_identical(hs$hazard.spline.par[25, seq_len(nj)], H$spline.par[seq_len(nj)])
    expect_identical(hs$hazard.param.par[25, ], H$param.par)
    expect_identical(hs$priorvar[25, ], c(H$spline.priorvar, H$param.priorvar, H$weight.priorvar))
    expect_identical(hs$accept[25, ], c(H$spline.accept, H$param.accept, H$weight.accept))
    expect_identical(L$history$hazard.strata[[3]]$hazard.param.par[25, ], L$hazard[[3]]$param.par)
  }
})

test_that("the recorded log-likelihood sums the strata's survival terms and priors", {
  d <- strata_data()
  g <- rep(1:2, length.out = length(d$time))
  hz <- list(list(spline = FALSE, param = "weibull"), list(spline = FALSE, param = "exponential"))
  L <- stratify_lists(d, g, hz, frailty = list(spline = FALSE, param = "gamma"),
                      iterations = 3)
  set.seed(5)
  run_sampler(L)
  F <- L$frailty
  R <- L$regression
  u <- rep(F$x, R$Ji)
  ll <- 0
  for (s in 1:2) {
    H <- L$hazard[[s]]
    rows <- which(g == s)
    v <- param_values(H$param.dist, H$param.par, H$x, TRUE)
    ll <- ll + sum(R$status[rows] * log(u[rows] * v$y * exp(R$lp[rows]))) -
      sum(u[rows] * exp(R$lp[rows]) * v$ycum)
    pv <- H$param.priorvar
    ll <- ll - length(H$param.par) / 2 * log(pv) - sum(H$param.par^2) / (2 * pv) -
      (H$param.hyper[1] + 1) * log(pv) - H$param.hyper[2] / pv
  }
  s2 <- exp(F$param.par)
  ll <- ll + sum(log(dgamma(F$x, shape = 1 / s2, scale = s2)))
  ll <- ll - length(F$param.par) / 2 * log(F$param.priorvar) - sum(F$param.par^2) / (2 * F$param.priorvar) -
    (F$param.hyper[1] + 1) * log(F$param.priorvar) - F$param.hyper[2] / F$param.priorvar
  b <- R$coefficients
  ll <- ll - length(b) / 2 * log(R$priorvar) - sum(b^2) / (2 * R$priorvar) -
    (R$hyper[1] + 1) * log(R$priorvar) - R$hyper[2] / R$priorvar
  expect_equal(L$history$loglik[3], ll, tolerance = 1e-10)
})

test_that("two Weibull strata match their exact posteriors given the frailties and coefficients", {
  d <- simulate_frailty_data(30, 4, 0.5, lambda = 0.8, alpha = 1.3, censoring = 0.3, seed = 2)
  g <- rep(1:2, each = 2, length.out = length(d$time))
  # Stratum 2 has another baseline: its times stretched.
  d$time[g == 2] <- d$time[g == 2]^(1 / 1.5) * 2
  v <- 4
  hz <- list(spline = FALSE, param = "weibull", param.priorvar = v, param.priorvar.fixed = 1)
  # The frailties and coefficients stay where they start (proposals of
  # variance 1e-16), so that each stratum's posterior is its own.
  L <- stratify_lists(d, g, list(hz, hz), frailty = list(spline = FALSE, param = "gamma", x = rep(1, 30), tun = 1e-16),
                      regression = list(cholcandcov = 1e-8, coefficients = 0.5), iterations = 4000)
  lp <- L$regression$lp
  exact <- list()
  for (s in 1:2) {
    rows <- which(g == s)
    t <- d$time[rows]
    st <- d$status[rows]
    e <- exp(lp[rows])
    logpost <- function(a, b) {
      sum(st) * (a + b) + (exp(b) - 1) * sum(st * log(t)) + sum(st * lp[rows]) -
        exp(a) * colSums(e * outer(t, exp(b), `^`)) - (a^2 + b^2) / (2 * v)
    }
    fit <- optim(c(0, 0), function(p) -logpost(p[1], p[2]), hessian = TRUE)
    C <- solve(fit$hessian)
    sd <- sqrt(diag(C))
    grid <- tan_grid(2, 200, scale = 2 * sd, centre = fit$par)
    lpg <- vapply(seq_len(nrow(grid$x)), function(i) logpost(grid$x[i, 1], grid$x[i, 2]), 0)
    w <- exp(lpg - max(lpg)) * grid$w
    exact[[s]] <- colSums(grid$x * w) / sum(w)
    L$hazard[[s]]$param.par[] <- fit$par
    L$hazard[[s]]$param.cholcandcov[] <- as.vector(chol(C))
    L$hazard[[s]]$param.tun[] <- 2.38^2 / 2
    vals <- param_values("weibull", fit$par, L$hazard[[s]]$x, TRUE)
    L$hazard[[s]]$param.y[] <- vals$y
    L$hazard[[s]]$param.ycum[] <- vals$ycum
    L$hazard[[s]]$y[] <- vals$y
    L$hazard[[s]]$ycum[] <- vals$ycum
  }
  set.seed(21)
  run_sampler(L)
  for (s in 1:2) {
    draws <- L$history$hazard.strata[[s]]$hazard.param.par
    for (k in 1:2) {
      z <- batch_z(draws[, k], exact[[s]][k])
      expect_lt(abs(z), 4, label = sprintf("stratum %d parameter %d: z", s, k))
    }
  }
  expect_false(isTRUE(all.equal(exact[[1]], exact[[2]], tolerance = 0.05)))
})

test_that("stratified lists are checked with the stratum named", {
  d <- strata_data()
  g <- rep(1:2, length.out = length(d$time))
  hz <- list(list(param = "weibull"), list(spline = FALSE, param = "weibull"))
  base <- stratify_lists(d, g, hz, iterations = 2)
  n <- length(g)
  cases <- list(
    list(function(L) { L$regression$strata <- NULL; L }, "element 'strata' must give each observation its stratum from 1 to 2"),
    list(function(L) { L$regression$strata[3] <- 3; L }, "element 'strata' must hold strata from 1 to 2.*got 3 at position 3"),
    list(function(L) { L$regression$strata <- rep(1, n); L }, "got none in stratum 2"),
    list(function(L) { L$regression$strata <- g[-1]; L }, "one stratum per observation"),
    list(function(L) { L$hazard[[2]]$param.par[2] <- NaN; L }, "^hazard list of stratum 2: element 'param.par'"),
    list(function(L) { L$hazard[[1]]$x <- L$hazard[[1]]$x[-1]; L }, "^hazard list of stratum 1: element 'x' must hold .* one per observation of the stratum"),
    list(function(L) { L$history$hazard.strata[[2]]$accept <- NULL; L }, "^history list of stratum 2: element 'accept'"),
    list(function(L) { L$history$hazard.strata <- NULL; L }, "element 'hazard.strata' must be a list of 2 lists"),
    list(function(L) { L$history$hazard.strata[[1]]$priorvar <- L$history$hazard.strata[[2]]$priorvar; L }, "are the same R vector"),
    list(function(L) { L$regression$moves <- "block"; L }, "moves a single hazard curve"),
    list(function(L) { L$hazard <- list(); L$regression$strata <- NULL; L }, "hazard list must be a named list"))
  for (cs in cases) {
    L <- cs[[1]](copy_lists(base))
    before <- copy_lists(L)
    expect_error(run_sampler(L), cs[[2]])
    expect_identical(L, before)
  }
})
