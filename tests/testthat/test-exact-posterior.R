# Long chains of tiny curves against their exact posterior (helper-exact.R).
# With a single cluster the frailty move makes no proposal, so the frailty u
# stays fixed and the frailty curve's posterior given u can be integrated.
# The hazard curve, whose coefficients are free, is the control.  Each chain
# statistic is compared with its exact value through z = (chain mean -
# exact) / MCSE, the MCSE from batch means.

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
  # Births and deaths move or mix coefficient 3 (place ord), so the proposals
  # shift the coefficients to keep it at 0.
  list(name = "frailty, adaptive order 2, fixed coefficient 3", curve = "frailty",
       ord = 2, range = c(0, 2.4), knots = 0.9,
       candidates = c(0.45, 0.9, 1.4, 1.85), Kmax = 3, lambda = 1.5,
       fixedind = 3, u = 0.7, N = 30),
  list(name = "hazard, order 2", curve = "hazard", ord = 2, range = c(0, 2.2),
       knots = 1, N = 30),
  # Delayed entry: each row at risk from its entry time on.
  list(name = "hazard, order 2, delayed entry", curve = "hazard", ord = 2,
       range = c(0, 2.2), knots = 1, entries = c(0, 0.2, 0.5, 1.3, 1.5), N = 30),
  list(name = "hazard, adaptive order 2, delayed entry", curve = "hazard", ord = 2,
       range = c(0, 2.2), knots = 1, candidates = c(0.6, 1, 1.5), Kmax = 2,
       lambda = 1, entries = c(0.1, 0.6, 0, 1.2, 1.7), N = 16),
  list(name = "hazard, adaptive order 2", curve = "hazard", ord = 2,
       range = c(0, 2.2), knots = 1, candidates = c(0.6, 1, 1.5), Kmax = 2,
       lambda = 1, N = 16),
  # The block moves the spline's level and tilt with the coefficient and
  # the frailty variance (neither of which the coefficients' posterior
  # depends on: the covariate is 0 and the frailty fixed); the soft bound
  # weighs in.
  list(name = "hazard, order 2, block with level and tilt", curve = "hazard",
       ord = 2, range = c(0, 2.2), knots = 1, bound = -1, N = 30,
       regression = list(moves = "block", moves.accept = c(0, 0, 0),
                         block.tilt = 1, block.tun = 1, block.reps = 2,
                         block.cholcandcov = as.vector(diag(c(0.5, 0.5, 0.8, 0.5))),
                         priorvar = 1, priorvar.fixed = 1),
       frailty = list(param.priorvar = 1, param.priorvar.fixed = 1)))

test_that("chains of tiny curves match their exact posterior given one fixed frailty", {
  for (cs in exact_cases) {
    cs <- complete_case(cs)
    exact <- exact_values(cs)
    chain <- chain_values(cs, sweeps = 3e5, seed = 1,
                          frailty = if (is.null(cs$frailty)) list() else cs$frailty)
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = paste(cs$name, ": largest |z|"))
    if (!is.null(cs$regression)) {
      expect_gt(mean(chain$lists$history$moves.accept[, 3]), 0.1,
                label = paste(cs$name, ": the block's acceptance"))
    }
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

test_that("with \"mixed.target\" the moves of a mixture hazard sample the mixture's exact posterior", {
  # A linear spline (no interior knot), the exponential's log rate and the
  # weight (Beta(2, 2)) against the quadrature of the mixture, with the
  # spline move on its plain path and, under "fast.sums", the parametric
  # move's event sums.  Without the setting the spline move and the
  # parametric move each target their own component (z about -40 here).
  cs <- complete_case(list(curve = "hazard", ord = 2, range = c(0, 2.2), knots = numeric(0)))
  exact <- mixture_hazard_exact(cs, c(2, 2), N = 30, Nw = 30)
  d <- list(time = cs$times, status = cs$status, cluster = rep(1, 5), frailty = cs$u,
            covariates = matrix(0, 5, 1), beta = 0)
  for (fast in c(0, 1)) {
    L <- make_lists(d, hazard = list(param = "exponential", ord = 2, range = cs$range,
                                     knots = cs$knots, penalty = "none",
                                     spline.hyper = cs$hyper, spline.candsd = 1,
                                     weight.hyper = c(2, 2), param.priorvar = 1,
                                     param.priorvar.fixed = 1, param.tun = 1,
                                     mixed.target = 1),
                    frailty = list(spline = FALSE, param = "gamma"),
                    regression = list(fast.sums = fast), iterations = 1e5)
    set.seed(70 + fast)
    run_sampler(L)
    h <- L$history
    draws <- list(h$hazard.spline.par[, 1], h$hazard.spline.par[, 2],
                  h$hazard.param.par[, 1], h$hazard.weight[, 1])
    z <- mapply(batch_z, draws, exact)
    expect_lt(max(abs(z)), 5, label = sprintf("fast.sums %d: largest |z|", fast))
  }
})
