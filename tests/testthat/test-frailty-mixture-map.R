# The grid quantile map of a mixture frailty density w s + (1 - w) p: the
# spline block's mapped proposals and the weight's ("weight.mapped") move
# every frailty so that it keeps its place under the mixture's CDF,
# interpolated on the grid and with an exponential tail above it; against
# the exact posteriors of helper-exact.R (the weight integrated out, the
# parametric part held), and the stored values against a rebuild (on the
# linear scale, the one the rebuild knows for a mixture).

mixture_part <- function(dist, par) {
  list(param = dist, param.par = par, param.tun = 0, param.priorvar = 1,
       param.priorvar.fixed = 1, param.cholcandcov = 1, weight = 0.5,
       weight.hyper = c(2, 2), weight.tun = 0.009, mixed.target = 1)
}

test_that("chains with the mixture's grid quantile map match their exact posteriors", {
  block <- list(spline.block.reps = 2, spline.block.tun = 2, spline.block.accept = 0,
                spline.block.tilt = 1, free.sum = 1, tun = 0.5, spline.tun = 1e-9,
                spline.block.quantile = 1)
  lognormal <- list(
    name = "mixture, lognormal part, log scale, half the block and the weight mapped",
    cs = list(ord = 2, range = c(-1.5, 1.2), knots = c(-0.5, 0.4), fixedind = 1, u = 0.7,
              penalty = "2diff", rank = TRUE, surface = TRUE, logscale = TRUE, N = 40,
              copies = 20, free = list(d = 1, S = 1),
              mixture = list(dist = "lognormal", par = log(0.6), wh = c(2, 2), Nw = 40)),
    frailty = c(block, mixture_part("lognormal", log(0.6)),
                list(spline.block.grid = 3, spline.block.mapped = 1,
                     spline.block.mapped.tun = 1.5, spline.block.mapped.accept = 0,
                     spline.block.cholcov = as.vector(diag(0.6, 3)), spline.deboor = 1,
                     weight.reps = 2, weight.mapped = 2)),
    hazard = list(param.par = log(0.5), param.tun = 0))
  cases <- list(
    # 20 clusters of the same data: the gamma part puts much of its mass
    # above the range's 1.8, where the map's tail carries the frailties;
    # its log variance (prior N(0, 1)) moves by mapped proposals alone,
    # which change the tail's rate; every block proposal and one of the
    # weight's two map.
    list(name = "mixture, gamma part, linear scale, block, weight and parameter mapped",
         cs = list(ord = 2, range = c(0, 1.8), knots = c(0.6, 1.2), fixedind = 1, u = 0.7,
                   penalty = "2diff", rank = TRUE, surface = TRUE, N = 40, copies = 20,
                   free = list(d = 1, S = 1),
                   mixture = list(dist = "gamma", wh = c(2, 2), Nw = 30, Np = 60)),
         frailty = c(block, mixture_part("gamma", log(0.5)),
                     list(spline.block.grid = 2, spline.block.cholcov = as.vector(diag(0.6, 3)),
                          weight.reps = 2, weight.mapped = 1, param.mapped = 2,
                          param.mapped.sd = 0.5)),
         hazard = list(param.par = log(0.5), param.tun = 0)),
    # On the log scale the grid starts at 0 below the range's exp(-1.5);
    # a lognormal part held; half the block's proposals mapped on their
    # own scale, the density at the moved frailties by de Boor's algorithm.
    lognormal)
  # Five held weight proposals after a mapped one, each reading the current
  # target that the one before left (renewed on acceptance); a lognormal
  # part narrow about 1 and 40 clusters inform the weight (|z| 6 on it when
  # an accepted proposal's target is not kept).
  cases[[3]] <- modifyList(lognormal, list(
    name = "mixture, lognormal part, log scale, five held weight proposals",
    cs = list(copies = 40, mixture = list(par = log(0.02))),
    frailty = list(param.par = log(0.02), weight.reps = 6, weight.mapped = 1)))
  # The same with the held proposals stepping logit(w) ("weight.logit.sd").
  cases[[4]] <- modifyList(cases[[3]], list(
    name = "mixture, lognormal part, log scale, five held weight proposals on the logit scale",
    frailty = list(weight.logit.sd = 1.5)))
  expect_exact_frailty_chains(cases, 90)
})

test_that("after mapped mixture moves every stored value equals a rebuild", {
  d <- simulate_frailty_data(15, 3, 0.5, censoring = 0.3, seed = 91)
  d$frailty <- pmin(d$frailty, 2)
  for (dist in c("gamma", "lognormal")) for (deboor in 0:1) {
    L <- make_lists(d, hazard = list(param = "weibull"),
                    frailty = list(param = dist, mixed.target = 1, range = c(0, 2.5),
                                   penalty = "2diff", free.sum = 1, tun = 0.3,
                                   spline.block.reps = 2, spline.block.tun = 0.5,
                                   spline.block.accept = 0, spline.block.tilt = 1,
                                   spline.block.quantile = 1, spline.block.grid = 4,
                                   spline.deboor = deboor,
                                   weight.tun = 0.009, weight.reps = 3, weight.mapped = 2),
                    iterations = 200)
    set.seed(92)
    run_sampler(L)
    label <- paste(dist, if (deboor) "de Boor" else "basis rows")
    expect_lt(stored_value_error(L), 1e-9, label = label)
    expect_gt(mean(L$history$frailty.spline.block.accept), 0.05, label = label)
    expect_gt(mean(diff(L$history$frailty.weight[, 1]) != 0), 0.05, label = label)
    # Frailties above the spline's range, carried there by the map's tail.
    expect_gt(max(L$history$frailty), 2.5, label = label)
  }
})

test_that("the mixture's map settings are checked", {
  d <- simulate_frailty_data(6, 2, 0.5, seed = 93)
  base <- make_lists(d, hazard = list(param = "weibull"),
                     frailty = list(param = "gamma", free.sum = 1, mixed.target = 1,
                                    spline.block.reps = 2, spline.block.tun = 0.5,
                                    spline.block.accept = 0, spline.block.quantile = 1,
                                    spline.block.grid = 4),
                     iterations = 3)
  bad <- list(
    list(set = list(spline.block.grid = 0),
         msg = "element 'spline.block.quantile' on a mixture needs 'mixed.target' 1 and 'spline.block.grid' above 0 (got 'mixed.target' 1, 'spline.block.grid' 0)"),
    list(set = list(mixed.target = 0),
         msg = "element 'spline.block.quantile' on a mixture needs 'mixed.target' 1 and 'spline.block.grid' above 0 (got 'mixed.target' 0, 'spline.block.grid' 4)"),
    list(set = list(free.sum = 0),
         msg = "element 'spline.block.quantile' needs 'free.sum' 1 (got 0)"),
    list(set = list(weight.mapped = 2),
         msg = "element 'weight.mapped' must be at most 'weight.reps' = 1 (got 2)"),
    list(set = list(weight.mapped = -1),
         msg = "element 'weight.mapped' must be at least 0 (got -1)"),
    list(set = list(weight.mapped = 1, spline.block.quantile = 0, spline.block.grid = 0),
         msg = "element 'weight.mapped' needs a mixture with 'spline.block.reps' and 'spline.block.grid' above 0"),
    list(set = list(weight.logit.sd = 0),
         msg = "element 'weight.logit.sd' must be positive and finite (got 0)"),
    list(set = list(weight.logit.sd = Inf),
         msg = "element 'weight.logit.sd' must be positive and finite (got inf)"))
  expect_refused_lists(base, bad)
  # A spline density alone has no weight to map.
  L <- make_lists(d, hazard = list(param = "weibull"),
                  frailty = list(free.sum = 1, weight.mapped = 1), iterations = 3)
  expect_error(run_sampler(L), "element 'weight.mapped' needs a mixture", fixed = TRUE)
  L <- make_lists(d, hazard = list(param = "weibull"),
                  frailty = list(free.sum = 1, weight.logit.sd = 1), iterations = 3)
  expect_error(run_sampler(L), "element 'weight.logit.sd' needs a mixture", fixed = TRUE)
})
