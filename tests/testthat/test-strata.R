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
  g <- rep(c(1, 2, 3, 2, 4), length.out = length(d$time))
  hazards <- list(
    list(param = "weibull", penalty = "2diff"),
    list(param = "exponential", adaptive = TRUE, ncandidates = 6, penalty = "2deriv"),
    list(spline = FALSE, param = "weibull"),
    list(adaptive = TRUE, ncandidates = 5))
  # The joint moves with every stratum: the shift (both covariates, by
  # their cluster means) and the block, whose coordinates are beta (2),
  # the strata's parametric parameters (2, 1, 2), stratum 4's level and
  # tilt (2) and the frailty's log variance (1).
  level <- list(moves = "level", level.sd = 0.3, moves.accept = double(4))
  # Fixed-sum frailties divide the hazards on an accepted shift; free ones
  # take the level move, which divides every stratum's hazard.
  passes <- list(
    list(name = "plain", fast = 0, free = FALSE, moves = list()),
    list(name = "level", fast = 1, free = TRUE, moves = level),
    list(name = "joint, fixed sum", fast = 0, free = FALSE, moves = strata_joint_moves(10, tilt = 1)),
    list(name = "joint and level, free", fast = 1, free = TRUE,
         moves = strata_joint_moves(10, tilt = 1, level = TRUE)))
  for (pass in passes) {
    free <- if (pass$free) list(free.sum = 1) else list()
    L <- stratify_lists(d, g, hazards,
                        frailty = c(list(param = "lognormal", adaptive = TRUE, ncandidates = 5), free),
                        regression = c(list(fast.sums = pass$fast), pass$moves), iterations = 25)
    if (length(pass$moves$moves)) L$history$moves.accept[] <- NA
    set.seed(3)
    knots <- integer(0)
    accepted <- 0
    for (it in seq_len(25)) {
      run_sampler(L, it - 1L, it)
      for (s in seq_along(hazards)) {
        err <- stored_value_error(stratum_lists(L, s))
        expect_lt(err, 1e-8, label = sprintf("%s: stratum %d after sweep %d", pass$name, s, it))
      }
      knots <- c(knots, L$hazard[[2]]$spline.nknots)
      accepted <- accepted + L$regression$moves.accept
      # The merged per-row hazard that the frailties and coefficients saw
      # is each row's stratum's: the recorded log-likelihood holds it.
      expect_true(is.finite(L$history$loglik[it]))
    }
    expect_gt(length(unique(knots)), 1)
    # Every move named was accepted at some sweep.
    if (length(pass$moves$moves))
      expect_true(all(accepted[match(pass$moves$moves, c("shift", "spread", "block", "level"))] > 0),
                  label = pass$name)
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

test_that("a stratified chain continued over calls equals one long call, with and without the joint moves", {
  # Each call loads the lists afresh and so makes every copy between the
  # strata and the merged hazard; one long call carries them over its
  # sweeps and makes a copy only when its source has changed.
  d <- strata_data()
  g <- rep(c(1, 2, 3, 2), length.out = length(d$time))
  hazards <- list(list(param = "weibull", penalty = "2diff"),
                  list(param = "exponential", adaptive = TRUE, ncandidates = 6),
                  list(adaptive = TRUE, ncandidates = 5))
  cases <- list(
    list(name = "spline frailty, no joint moves", frailty = list(param = "gamma"),
         regression = list()),
    list(name = "joint moves", frailty = list(spline = FALSE, param = "lognormal"),
         regression = strata_joint_moves(10, tilt = 1, sd = 0.2)),
    list(name = "free, level, fast.sums", frailty = list(param = "gamma", adaptive = TRUE, free.sum = 1),
         regression = c(strata_joint_moves(10, tilt = 1, level = TRUE, sd = 0.2), fast.sums = 1)))
  for (cs in cases) {
    L <- stratify_lists(d, g, hazards, frailty = cs$frailty, regression = cs$regression,
                        iterations = 12)
    one <- copy_lists(L)
    set.seed(17)
    run_sampler(one, 0, 12, thin = 2)
    seed_one <- .Random.seed
    many <- copy_lists(L)
    set.seed(17)
    for (it in 1:12) run_sampler(many, it - 1, it, thin = 2)
    expect_identical(many, one, label = cs$name)
    expect_identical(.Random.seed, seed_one, label = cs$name)
  }
})

test_that("the recorded log-likelihood sums the strata's survival terms and priors", {
  d <- strata_data()
  g <- rep(1:2, length.out = length(d$time))
  hz <- list(list(spline = FALSE, param = "weibull"), list(spline = FALSE, param = "exponential"))
  # With the joint moves the merged per-row hazard must follow every
  # accepted shift (fixed sum: the hazards are divided), block and level.
  cases <- list(
    list(name = "no joint moves", regression = list(), frailty = list()),
    list(name = "joint moves, fixed sum", regression = strata_joint_moves(6), frailty = list()),
    list(name = "joint moves and level, free", frailty = list(free.sum = 1),
         regression = c(strata_joint_moves(6, level = TRUE), fast.sums = 1)))
  for (cs in cases) {
    L <- stratify_lists(d, g, hz, frailty = c(list(spline = FALSE, param = "gamma"), cs$frailty),
                        regression = cs$regression, iterations = 10)
    set.seed(5)
    accepted <- 0
    for (it in 1:10) {
      run_sampler(L, it - 1L, it)
      accepted <- accepted + L$regression$moves.accept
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
      expect_equal(L$history$loglik[it], ll, tolerance = 1e-10,
                   label = sprintf("%s, iteration %d", cs$name, it))
    }
    if (length(cs$regression$moves)) expect_true(all(accepted > 0), label = cs$name)
  }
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
  block <- function(k) list(moves = "block", moves.accept = double(3), block.tun = 1,
                            block.cholcandcov = as.vector(diag(k)), shift.covariates = 1,
                            shift.sd = 0.1, shift.any = 1)
  ev2 <- which(d$status[g == 2] > 0)[2]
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
    # The block's coordinates: p = 2, each stratum's two Weibull
    # parameters, no frailty parameter (a spline density): k = 6.
    list(function(L) { L$regression <- c(L$regression, block(5)); L },
         "element 'block.cholcandcov' must be a double vector of at least 36 values"),
    list(function(L) { L$regression <- c(L$regression, block(6), block.tilt = 1); L },
         "element 'block.tilt' may be 1 only when a stratum's hazard has a spline component alone"),
    list(function(L) {
      L$regression <- c(L$regression, block(6))
      L$regression$moves <- c("shift", "block")
      L$hazard[[2]]$param.dist <- "exponentia"
      L
    }, "names \"shift\", which needs .* \\(the hazard list of stratum 2's 'param.dist' is \"exponentia\"\\)"),
    # The start state: an event where stratum 2's hazard is 0, named by
    # the observation and its place in the stratum's list.
    list(function(L) { L$hazard[[2]]$y[ev2] <- L$hazard[[2]]$param.y[ev2] <- 0; L },
         sprintf("^hazard list of stratum 2: element 'y' must be positive .* of observation %d, point %d of stratum 2\\)$",
                 which(g == 2)[ev2], ev2)),
    list(function(L) { L$hazard <- list(); L$regression$strata <- NULL; L }, "hazard list must be a named list"))
  for (cs in cases) {
    L <- cs[[1]](copy_lists(base))
    before <- copy_lists(L)
    expect_error(run_sampler(L), cs[[2]])
    expect_identical(L, before)
  }
})

# Gauss-Hermite rule for the normal density: N nodes z and weights w with
# sum(w g(z)) = E g(Z), Z ~ N(0, 1) (Golub-Welsch).
hermite_rule <- function(N) {
  J <- matrix(0, N, N)
  off <- sqrt(seq_len(N - 1))
  J[cbind(1:(N - 1), 2:N)] <- off
  J[cbind(2:N, 1:(N - 1))] <- off
  e <- eigen(J, symmetric = TRUE)
  list(z = e$values, w = e$vectors[1, ]^2)
}

test_that("the shift and block moves with two Weibull strata keep the exact posterior", {
  # One cluster (its frailty fixed at 1 by the fixed sum), one covariate
  # that varies: the shift moves beta and both strata's log scales along
  # the ridge beta xbar + a_s, with the likelihood change read from each
  # row's stratum; the block moves (beta, a1, b1, a2, b2, the frailty's
  # log variance) at once.  The hazard and coefficient moves stand still,
  # so that the two joint moves alone carry the chain; the priors are
  # tight enough that leaving a stratum's out would show.
  set.seed(41)
  n <- 80
  x <- rnorm(n, 0.5)
  g <- rep(1:2, length.out = n)
  t <- (-log(runif(n)) / (c(0.6, 1.4)[g] * exp(0.7 * x)))^(1 / c(1.3, 0.8)[g])
  status <- as.numeric(t < 2.5)
  d <- list(time = pmin(t, 2.5), status = status, cluster = rep(1, n),
            covariates = matrix(x), beta = 0)
  v <- 0.5
  vb <- 1
  hz <- list(spline = FALSE, param = "weibull", param.priorvar = v,
             param.priorvar.fixed = 1, param.tun = 1e-16)
  logpost <- function(P) {
    # P: rows (beta, a1, b1, a2, b2).
    out <- -P[, 1]^2 / (2 * vb) - rowSums(P[, 2:5, drop = FALSE]^2) / (2 * v)
    for (s in 1:2) {
      r <- g == s
      a <- P[, 2 * s]
      b <- P[, 2 * s + 1]
      lt <- log(d$time[r])
      ev <- status[r]
      out <- out + sum(ev) * (a + b) + (exp(b) - 1) * sum(ev * lt) +
        P[, 1] * sum(ev * x[r]) -
        exp(a) * colSums(exp(outer(x[r], P[, 1]) + outer(lt, exp(b))))
    }
    out
  }
  fit <- optim(rep(0, 5), function(p) -logpost(matrix(p, 1)), method = "BFGS",
               hessian = TRUE)
  C <- solve(fit$hessian)
  rule <- hermite_rule(9)
  Z <- as.matrix(expand.grid(rep(list(rule$z), 5)))
  W <- Reduce(`*`, expand.grid(rep(list(rule$w), 5)))
  P <- sweep(Z %*% chol(C), 2, fit$par, `+`)
  # The rule integrates against the normal density; divide it out.
  lw <- logpost(P) + rowSums(Z^2) / 2
  w <- W * exp(lw - max(lw))
  exact <- colSums(P * w) / sum(w)

  B <- diag(0.5, 6)
  B[1:5, 1:5] <- C
  U <- chol(B)
  settings <- list(
    block = list(moves = "block", block.tun = 2.38^2 / 6, block.reps = 4,
                 block.cholcandcov = as.vector(U), moves.accept = double(3)),
    `shift and block` = list(moves = c("shift", "block"), shift.covariates = 1,
                             shift.sd = 0.5, shift.any = 1, shift.reps = 3,
                             block.tun = 2.38^2 / 6, block.reps = 2,
                             block.cholcandcov = as.vector(U),
                             moves.accept = double(3), fast.sums = 1))
  for (name in names(settings)) {
    L <- stratify_lists(d, g, list(hz, hz),
                        frailty = list(spline = FALSE, param = "gamma", x = 1,
                                       param.priorvar = 1, param.priorvar.fixed = 1),
                        regression = c(list(cholcandcov = 1e-8, priorvar = vb,
                                            priorvar.fixed = 1), settings[[name]]),
                        iterations = 4000)
    for (s in 1:2) {
      H <- L$hazard[[s]]
      H$param.par[] <- fit$par[2 * s + 0:1]
      vals <- param_values("weibull", H$param.par, H$x, TRUE)
      H$param.y[] <- H$y[] <- vals$y
      H$param.ycum[] <- H$ycum[] <- vals$ycum
      L$hazard[[s]] <- H
    }
    L$regression$coefficients[] <- fit$par[1]
    L$regression$lp[] <- x * fit$par[1]
    set.seed(8)
    run_sampler(L)
    draws <- cbind(L$history$coefficients[, 1],
                   L$history$hazard.strata[[1]]$hazard.param.par,
                   L$history$hazard.strata[[2]]$hazard.param.par)
    expect_gt(mean(L$history$moves.accept[, 3]), 0.1, label = name)
    for (k in 1:5) {
      z <- batch_z(draws[, k], exact[k])
      expect_lt(abs(z), 4, label = sprintf("%s, coordinate %d: z", name, k))
    }
    if (name != "block") expect_gt(mean(L$history$moves.accept[, 1]), 0.1)
  }
})
