# The frailty list's "spline.block.reps": the block move of the frailty
# spline's coefficients (a proposal that follows the penalty's correlation)
# and, with "spline.block.quantile", the frailties keeping their quantiles
# under the proposed density, and with "spline.block.tilt", mean one
# restored by a tilt along the basis means instead of a solved coefficient;
# "spline.scale.sd": the coefficients scaled with the smoothing variance
# (by either way of restoring mean one); against the exact posteriors of
# helper-exact.R.  The coordinate-wise move is all but frozen (spline.tun
# 1e-9) so that the block does the work.

block_settings <- list(spline.block.reps = 2, spline.block.tun = 0.5,
                       spline.block.accept = 0, spline.tun = 1e-9)

test_that("the frailty spline's block move matches the exact posterior, with the frailties fixed or keeping their quantiles", {
  cases <- list(
    list(name = "fixed frailty, order 2",
         cs = list(ord = 2, range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1,
                   u = 0.7, N = 50), frailty = list()),
    list(name = "fixed frailty, order 4, fixed coefficient in the middle",
         cs = list(ord = 4, range = c(0, 2.4), knots = 1.1, fixedind = 3, u = 0.8, N = 36),
         frailty = list()),
    # The hazard is held at its rate 1/2: S = 1, one event.
    list(name = "free frailty keeping its quantile",
         cs = list(ord = 2, range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1,
                   u = 0.7, N = 50, free = list(d = 1, S = 1)),
         frailty = list(free.sum = 1, tun = 0.5, spline.block.quantile = 1)),
    # The tilt's surface factor J / J' (J = sum_i E_i b_i^2) in place of
    # E_k / E'_k: leaving it out puts the order-4 case at |z| near 39.
    list(name = "tilt, fixed frailty, order 4, fixed coefficient in the middle",
         cs = list(ord = 4, range = c(0, 2.4), knots = 1.1, fixedind = 3, u = 0.8, N = 36),
         frailty = list(spline.block.tilt = 1)),
    # A learned covariance (here a fixed correlated one) of the 4 free
    # coefficients in place of the penalty's precision.
    list(name = "tilt with a given covariance, order 4",
         cs = list(ord = 4, range = c(0, 2.4), knots = 1.1, fixedind = 3, u = 0.8, N = 36),
         frailty = list(spline.block.tilt = 1, spline.block.cholcov = as.vector(chol(
           matrix(c(1, 0.5, 0.2, 0, 0.5, 1, 0.5, 0.2, 0.2, 0.5, 1, 0.5, 0, 0.2, 0.5, 1), 4) / 4)))),
    list(name = "tilt, free frailty keeping its quantile",
         cs = list(ord = 2, range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1,
                   u = 0.7, N = 50, free = list(d = 1, S = 1)),
         frailty = list(free.sum = 1, tun = 0.5, spline.block.quantile = 1,
                        spline.block.tilt = 1)),
    # Ten proposals a sweep: each rejected one reads the current state's
    # target as kept since the last acceptance, so a target not renewed on
    # acceptance puts this case at |z| near 8.
    list(name = "tilt, ten proposals a sweep, order 4",
         cs = list(ord = 4, range = c(0, 2.4), knots = 1.1, fixedind = 3, u = 0.8, N = 36),
         frailty = list(spline.block.tilt = 1, spline.block.reps = 10)),
    # 20 free frailties on the log scale, the first six of eight proposals
    # moving them by the grid quantile map, then six scale moves: a target
    # kept from before an acceptance that moved the frailties puts this
    # case at |z| near 17, a scale move's target kept from before its
    # acceptance at |z| near 8.
    list(name = "tilt, log scale, six mapped and two held proposals, six scale moves",
         cs = list(ord = 2, range = c(-1.5, 1.2), knots = c(-0.5, 0.4), fixedind = 1, u = 0.7,
                   penalty = "2diff", rank = TRUE, surface = TRUE, logscale = TRUE, N = 50,
                   copies = 20, free = list(d = 1, S = 1)),
         frailty = list(spline.block.reps = 8, spline.block.tun = 2, free.sum = 1, tun = 0.5,
                        spline.block.quantile = 1, spline.block.grid = 2, spline.block.tilt = 1,
                        spline.block.cholcov = as.vector(diag(0.6, 3)), spline.deboor = 1,
                        spline.block.mapped = 6, spline.block.mapped.tun = 0.7,
                        spline.block.mapped.accept = 0, spline.scale.sd = 0.3,
                        spline.scale.accept = 0, spline.scale.reps = 6)))
  for (k in seq_along(cases)) {
    cc <- cases[[k]]
    cs <- complete_case(c(list(curve = "frailty"), cc$cs))
    exact <- exact_values(cs)
    chain <- chain_values(cs, 1e5, seed = 30 + k, frailty = modifyList(block_settings, cc$frailty),
                          hazard = list(param.par = log(0.5), param.tun = 0))
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = paste(cc$name, ": largest |z|"))
    expect_gt(mean(chain$lists$history$frailty.spline.block.accept), 0.2, label = cc$name)
  }
})

test_that("the scale move of the coefficients with the smoothing variance matches the exact posterior", {
  # Exact: the coefficients' variance ~ inverse gamma, integrated out.
  cases <- list(
    list(ord = 2, range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1, u = 0.7, N = 50),
    list(ord = 4, range = c(0, 2.4), knots = 1.1, fixedind = 3, u = 0.8, N = 36,
         hyper = c(1.5, 0.5)),
    list(ord = 4, range = c(0, 2.4), knots = 1.1, fixedind = 3, u = 0.8, N = 36,
         hyper = c(1.5, 0.5), tilt = 1))
  for (k in seq_along(cases)) {
    cs <- complete_case(c(list(curve = "frailty"), cases[[k]][names(cases[[k]]) != "tilt"]))
    exact <- exact_values(cs)
    chain <- chain_values(cs, 1e5, seed = 40 + k, frailty = c(
      modifyList(block_settings, list(spline.block.reps = 1)),
      list(spline.scale.sd = 0.5, spline.scale.accept = 0,
           spline.block.tilt = if (is.null(cases[[k]]$tilt)) 0 else 1)))
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = paste("scale move, case", k, ": largest |z|"))
    expect_gt(mean(chain$lists$history$frailty.spline.scale.accept), 0.2)
  }
})

test_that("after the block move with quantiles every stored value equals a rebuild", {
  d <- simulate_frailty_data(15, 3, 0.5, censoring = 0.3, seed = 33)
  # With the grid quantile map too (half the proposals mapped, on their
  # own scale).
  grid <- list(spline.block.grid = 2, spline.block.mapped = 1,
               spline.block.mapped.tun = 0.5, spline.block.mapped.accept = 0)
  for (adaptive in c(FALSE, TRUE)) for (tilt in 0:1) for (mapped in 0:1) {
    L <- make_lists(d, hazard = list(param = "weibull"),
                    frailty = c(list(adaptive = adaptive, penalty = "2diff", free.sum = 1,
                                     tun = 0.3, spline.block.quantile = 1,
                                     spline.block.tilt = tilt),
                                if (tilt) list(spline.scale.sd = 0.3, spline.scale.accept = 0),
                                if (mapped) grid, block_settings[1:3],
                                # The moved frailties' density by de Boor's
                                # algorithm, their rows made when installed.
                                if (mapped && tilt) list(spline.deboor = 1)),
                    iterations = 200)
    set.seed(34)
    run_sampler(L)
    expect_lt(stored_value_error(L), 1e-9)
    expect_gt(mean(L$history$frailty.spline.block.accept), 0.05)
    if (mapped) expect_gt(mean(L$history$frailty.spline.block.mapped.accept), 0.05)
  }
})

test_that("the block's settings are checked", {
  d <- simulate_frailty_data(6, 2, 0.5, seed = 35)
  base <- make_lists(d, hazard = list(param = "weibull"),
                     frailty = c(list(free.sum = 1, param = "gamma"), block_settings[1:3]),
                     iterations = 3)
  bad <- list(
    list(set = list(spline.block.tun = 0),
         msg = "frailty list: element 'spline.block.tun' must be positive and finite (got 0)"),
    list(set = list(spline.block.reps = -1),
         msg = "frailty list: element 'spline.block.reps' must be at least 0 (got -1)"),
    list(set = list(spline.scale.sd = 0, spline.scale.accept = 0),
         msg = "frailty list: element 'spline.scale.sd' must be positive and finite (got 0)"),
    list(set = list(spline.scale.sd = 0.3, spline.scale.accept = 0, spline.priorvar.fixed = 1),
         msg = "element 'spline.scale.sd' needs a smoothing variance that is drawn"),
    list(set = list(spline.scale.reps = 2),
         msg = "frailty list: element 'spline.scale.reps' needs 'spline.scale.sd'"),
    list(set = list(spline.scale.sd = 0.3, spline.scale.accept = 0, spline.scale.reps = 0),
         msg = "frailty list: element 'spline.scale.reps' must be at least 1 (got 0)"),
    list(set = list(spline.block.cholcov = rep(1, 4)),
         msg = "element 'spline.block.cholcov' needs 'spline.block.tilt' 1 and fixed knots (got 'spline.block.tilt' 0, 'spline.adaptive' 0)"),
    list(set = list(spline.block.tilt = 1, spline.block.cholcov = 1),
         msg = "frailty list: element 'spline.block.cholcov' must be"),
    list(set = list(spline.block.quantile = 1),
         msg = "element 'spline.block.quantile' on a mixture needs 'mixed.target' 1 and 'spline.block.grid' above 0 (got 'mixed.target' 0, 'spline.block.grid' 0)"),
    list(set = list(spline.block.grid = 4),
         msg = "element 'spline.block.grid' needs 'spline.block.quantile' 1 (got 0)"),
    list(set = list(spline.block.grid = 101),
         msg = "element 'spline.block.grid' must be at most 100 points a knot span (got 101)"),
    list(set = list(spline.block.mapped = 3),
         msg = "element 'spline.block.mapped' must be at most 'spline.block.reps' = 2 (got 3)"),
    list(set = list(spline.block.mapped.tun = -1, spline.block.mapped.accept = 0),
         msg = "element 'spline.block.mapped.tun' must be positive and finite (got -1)"),
    list(set = list(spline.block.mapped.tun = 1, spline.block.mapped.accept = 0),
         msg = "element 'spline.block.mapped.tun' needs 'spline.block.grid' above 0"))
  expect_refused_lists(base, bad)
})

test_that("orvane() turns on the tilt, the scale move, a learned block covariance (one a knot count with adaptive knots), and for a mixture the weight's repeats, its logit step and kernel values", {
  k <- survival::kidney
  fits <- list(
    spline = "spline", mixture = "mixture",
    adaptive = frailty_curve("spline", adaptive = TRUE))
  for (name in names(fits)) {
    fit <- suppressWarnings(orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
                                   data = k, hazard = "weibull", frailty = fits[[name]],
                                   chains = 1, iter = if (name == "adaptive") 1100 else 400,
                                   warmup = if (name == "adaptive") 1000 else 300, seed = 5))
    f <- fit$chains[[1]]$lists$frailty
    expect_identical(c(f$spline.block.tilt, f$spline.block.reps), c(1, 10), label = name)
    expect_true(f$spline.scale.sd > 0, label = name)
    expect_identical(f$weight.reps, if (name == "mixture") 10 else NULL, label = name)
    expect_identical(f$kernel.values, if (name == "mixture") 1 else NULL, label = name)
    # A mixture's weight steps its logit, on a step tuned in warm-up.
    expect_identical(!is.null(f$weight.logit.sd), name == "mixture", label = name)
    if (name == "mixture") expect_false(f$weight.logit.sd == 1, label = name)
    expect_identical(f$spline.deboor, 1, label = name)
    # The grid quantile map on three of the block's ten proposals: a spline
    # density alone, with fixed or adaptive knots, or a mixture with fixed
    # knots.
    expect_identical(c(f$spline.block.grid, f$spline.block.mapped), c(16, 3), label = name)
    if (name == "adaptive") {
      expect_null(f$spline.block.cholcov)
      # One factor for each knot count, learned at the counts the warm-up
      # visited often (a longer warm-up: a window learns a count from twice
      # its coordinates' number of sweeps there): some no longer diagonal.
      ord <- f$spline.ord
      dims <- ord + seq(0, f$spline.maxoccknots) - 1
      factors <- split(f$spline.block.countcov, rep(seq_along(dims), dims^2))
      learned <- vapply(seq_along(dims), function(i) {
        U <- matrix(factors[[i]], dims[i], dims[i])
        max(abs(U[upper.tri(U)])) > 0
      }, NA)
      expect_true(any(learned))
    } else {
      # Learned from the warm-up's draws: no longer the diagonal it started as.
      d <- f$spline.ord + f$spline.nknots - 1
      U <- matrix(f$spline.block.cholcov, d, d)
      expect_gt(max(abs(U[upper.tri(U)])), 0, label = name)
    }
  }
})
