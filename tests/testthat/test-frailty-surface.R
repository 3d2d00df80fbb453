# The frailty list's "spline.surface": the frailty spline's coefficients
# have the stated prior on the mean-one surface whichever coefficient is
# pinned (every target times |sum_j j b_j E_j|, the cap at 600, no soft bound
# under a proper prior), and "spline.priorvar.rank": the smoothing
# variance's prior counts the penalty's rank; against the exact posteriors of
# helper-exact.R and, for the prior, against draws of the second
# differences themselves.

surface_case <- list(curve = "frailty", ord = 4, range = c(0, 2.4), knots = 1.1,
                     penalty = "2diff", rank = TRUE, N = 40)
surface_knots <- c(rep(0, 4), 1.1, rep(2.4, 4))

prior_values <- function(fixedind, surface) {
  cs <- complete_case(modifyList(surface_case, list(fixedind = fixedind, surface = surface)))
  cs$u <- NULL  # no likelihood: the prior itself
  exact_values(cs)
}

test_that("under the surface setting the prior on the mean-one surface is the normal prior of the second differences, whichever coefficient is pinned", {
  set.seed(50)
  n <- 20000
  d <- surface_prior_draws(surface_knots, 4, c(3, 2), n, fixedind = 3)
  direct <- cbind(d$theta[, -3], fvar = d$fvar)
  exact <- prior_values(3, TRUE)
  z <- (colMeans(direct) - exact) / (apply(direct, 2, sd) / sqrt(n))
  expect_lt(max(abs(z)), 4)
  # The density's variance is a property of the density, not of the pin.
  expect_equal(prior_values(1, TRUE)[["fvar"]], exact[["fvar"]], tolerance = 1e-4)
  # Without the setting the measure depends on the pin: the fault mended.
  plain <- c(prior_values(1, FALSE)[["fvar"]], prior_values(3, FALSE)[["fvar"]])
  expect_gt(abs(plain[1] - plain[2]), 0.05)
})

test_that("chains under the rank and surface settings match their exact posteriors, through every move of the coefficients", {
  block <- list(spline.block.reps = 2, spline.block.tun = 0.5, spline.block.accept = 0)
  scale <- list(spline.scale.sd = 0.5, spline.scale.accept = 0)
  cases <- list(
    # The rank alone: the smoothing variance's shape a + (nj - 2) / 2.
    list(name = "rank, sum of squares, order 2",
         cs = list(ord = 2, range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1, u = 0.7,
                   rank = TRUE, N = 50)),
    # Pinned in the middle, where the plain measure differs most; the
    # coordinate move, the block and the scale move.
    list(name = "surface, 2diff, order 4, pinned in the middle",
         cs = c(surface_case, list(fixedind = 3, u = 0.8, surface = TRUE)),
         frailty = c(block, scale)),
    # The block's tilt with a learned covariance, and the scale move after it.
    list(name = "surface, 2diff, order 4, tilt and learned covariance",
         cs = c(surface_case, list(fixedind = 3, u = 0.8, surface = TRUE)),
         frailty = c(block, scale, list(spline.block.tilt = 1,
                                        spline.block.cholcov = as.vector(diag(0.6, 4))))),
    # The sum of squares: the soft bound at -1 would act, and does not.
    list(name = "surface, sum of squares, soft bound -1",
         cs = list(ord = 3, range = c(0, 2.4), knots = 0.9, fixedind = 1, u = 0.6, bound = -1,
                   rank = TRUE, surface = TRUE, N = 80)),
    # A free frailty that keeps its quantile under the block's proposal.
    list(name = "surface, free frailty with the quantile block",
         cs = list(ord = 2, range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1, u = 0.7,
                   penalty = "2diff", rank = TRUE, surface = TRUE, N = 50,
                   free = list(d = 1, S = 1)),
         frailty = c(block, list(free.sum = 1, tun = 0.5, spline.block.quantile = 1)),
         hazard = list(param.par = log(0.5), param.tun = 0)),
    # The grid quantile map (the piecewise-linear CDF on 1 and on 3 points a
    # knot span) on 20 and 10 clusters of the same data, the coordinate
    # pairs left out: the map's Jacobian and the density at the moved
    # frailties in the ratio (without the Jacobian the first case's |z| is
    # 45); half the block's proposals map, on a scale of their own.
    list(name = "surface, free frailty with the grid quantile map, order 2, tilt",
         cs = list(ord = 2, range = c(0, 2.5), knots = c(0.8, 1.6), fixedind = 1, u = 0.7,
                   penalty = "2diff", rank = TRUE, surface = TRUE, N = 50, copies = 20,
                   free = list(d = 1, S = 1)),
         frailty = c(modifyList(block, list(spline.block.tun = 2)),
                     list(free.sum = 1, tun = 0.5, spline.block.quantile = 1,
                          spline.coordinate.skip = 1, spline.block.grid = 1,
                          spline.block.tilt = 1, spline.block.cholcov = as.vector(diag(0.6, 3)))),
         hazard = list(param.par = log(0.5), param.tun = 0)),
    # Two events and a censored time: d = 2, S = 1.5 at the hazard's rate 1/2;
    # the proposed frailties' density by de Boor's algorithm.
    list(name = "surface, free frailty with the grid quantile map, order 4, mapped half",
         cs = list(ord = 4, range = c(0, 2.4), knots = 1.1, fixedind = 3, u = 0.8,
                   times = c(0.5, 1, 1.5), status = c(1, 1, 0), copies = 10,
                   penalty = "2diff", rank = TRUE, surface = TRUE, N = 36,
                   free = list(d = 2, S = 1.5)),
         frailty = c(block, scale, list(free.sum = 1, tun = 0.5, spline.block.quantile = 1,
                                 spline.block.grid = 3, spline.block.mapped = 1,
                                 spline.block.mapped.tun = 1.5, spline.block.mapped.accept = 0,
                                 spline.block.tilt = 1, spline.deboor = 1,
                                 spline.block.cholcov = as.vector(diag(0.6, 4)))),
         hazard = list(param.par = log(0.5), param.tun = 0)),
    # Births, deaths and relocations change the coefficients and their number.
    list(name = "surface, adaptive order 2, pinned coefficient 3",
         cs = list(ord = 2, range = c(0, 2.4), knots = 0.9, candidates = c(0.45, 0.9, 1.4, 1.85),
                   Kmax = 3, lambda = 1.5, fixedind = 3, u = 0.7, penalty = "2diff",
                   rank = TRUE, surface = TRUE, N = 30)))
  expect_exact_frailty_chains(cases, 50)
})

test_that("with a flat likelihood the spline and the mixture keep the surface prior", {
  cs <- complete_case(modifyList(surface_case, list(fixedind = 3, surface = TRUE)))
  cs$u <- NULL
  exact <- exact_values(cs)
  mixture <- list(param = "gamma", param.par = 0, param.priorvar = 1, param.priorvar.fixed = 1,
                  param.cholcandcov = 1, param.tun = 1, weight.hyper = c(2, 2),
                  mixed.target = 1)
  for (mix in c(FALSE, TRUE)) {
    chain <- chain_values(cs, 1e5, seed = 60 + mix, clusters = 10,
                          frailty = c(list(free.sum = 1, tun = 0.5), if (mix) mixture))
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = paste(if (mix) "mixture" else "spline", ": largest |z|"))
  }
})

test_that("the surface setting lets a coefficient reach 600 above the pinned one, and is checked", {
  d <- simulate_frailty_data(6, 2, 0.5, seed = 61)
  L <- make_lists(d, hazard = list(param = "weibull"),
                  frailty = list(penalty = "2diff", spline.priorvar.rank = 1, free.sum = 1),
                  iterations = 2)
  L$frailty$spline.par[2] <- 25
  expect_error(run_sampler(copy_lists(L)), "element 'spline.par' must hold values that are finite and at most 20,")
  L$frailty$spline.surface <- 1
  L$frailty$spline.par[2] <- 601
  expect_error(run_sampler(copy_lists(L)),
               "frailty list: element 'spline.par' must hold values that are finite and at most 600,")
  L$frailty$spline.surface <- 2
  expect_error(run_sampler(copy_lists(L)),
               "frailty list: element 'spline.surface' must be 0 or 1 (got 2)", fixed = TRUE)
})
