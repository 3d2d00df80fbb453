# The knot birth-death-move step through the sampler: what it leaves stored
# after many steps, and the distribution of the knot count it samples when
# the likelihood carries no information.

# Number of knots in each history row (entries beyond a row's knot vector
# keep the NA fill).
history_nknots <- function(knots, ord) rowSums(!is.na(knots)) - 2 * ord

check_curve_after_knot_steps <- function(C, hazard, penalty, hist_par,
                                         hist_knots) {
  ord <- C$spline.ord
  K <- C$spline.nknots
  nj <- ord + K
  Kc <- C$spline.ncandknots
  t <- C$spline.knots[seq_len(2 * ord + K)]
  interior <- t[ord + seq_len(K)]
  cand <- C$spline.candknots[ord + seq_len(Kc)]
  expect_true(K >= 1 && K <= C$spline.maxoccknots)
  expect_false(is.unsorted(interior, strictly = TRUE))

  # Flags: exactly the interior knots, none at the boundary places.
  occ <- C$spline.candocc
  expect_true(all(occ %in% c(0, 1)))
  expect_equal(sum(occ), K)
  expect_equal(occ[c(seq_len(ord), ord + Kc + seq_len(ord))], rep(0, 2 * ord))
  expect_equal(cand[occ[ord + seq_len(Kc)] == 1], interior)

  # Basis arrays against the package's routines on the final knots.
  a <- spline_arrays(C$x, t, ord, K, hazard)
  nx <- length(C$x)
  expect_equal(C$spline.basis[, seq_len(nj)], a$basis, tolerance = 1e-12)
  expect_equal(C$spline.basisint[seq_len(nj)], a$basisint, tolerance = 1e-12)
  e <- exp(C$spline.par[seq_len(nj)])
  if (hazard) {
    expect_equal(C$spline.basiscum[, seq_len(nj)], a$basiscum,
                 tolerance = 1e-12)
    expect_equal(C$spline.y, drop(a$basis %*% e), tolerance = 1e-10)
    expect_equal(C$spline.ycum, drop(a$basiscum %*% e), tolerance = 1e-10)
  } else {
    expect_equal(C$spline.basisexp[seq_len(nj)], a$basisexp,
                 tolerance = 1e-12)
    expect_equal(C$spline.y, drop(a$basis %*% e) / sum(e), tolerance = 1e-10)
    expect_lt(abs(sum(e * a$basisexp)), 1e-12 * sum(e))
    expect_identical(C$spline.par[C$spline.fixedind], 0)
  }

  P <- matrix(C$spline.penaltymatrix[seq_len(nj * nj)], nj, nj)
  expect_equal(P, penalty_matrix(penalty, t, ord, K), tolerance = 1e-10)

  # History: a row of nj coefficients and 2 ord + K knots per iteration, the
  # last one the final state.
  Kh <- history_nknots(hist_knots, ord)
  expect_equal(rowSums(!is.na(hist_par)), ord + Kh)
  last <- nrow(hist_knots)
  expect_equal(Kh[last], K)
  expect_identical(hist_knots[last, seq_len(2 * ord + K)], t)
  expect_identical(hist_par[last, seq_len(nj)], C$spline.par[seq_len(nj)])
  Kh
}

test_that("after many knot steps both curves agree with a rebuild for their final knots", {
  d <- simulate_frailty_data(15, 4, 0.5, lambda = 1, alpha = 1.2,
                             censoring = 0.3, seed = 11)
  # The frailty births and deaths that keep the density, several a sweep,
  # under the penalty of orvane()'s default and one that is not quadratic.
  keeping <- list(spline.knot.sd = 0.5, spline.knot.reps = 3)
  runs <- c(lapply(c("none", "2diff", "2deriv", "log2deriv"),
                   function(p) list(penalty = p, frailty = list())),
            lapply(c("2diff", "log2deriv"),
                   function(p) list(penalty = p, frailty = keeping)))
  for (run in runs) {
    penalty <- run$penalty
    set.seed(20)
    L <- make_lists(
      d,
      hazard = list(adaptive = TRUE, ncandidates = 10, Kmax = 7,
                    penalty = penalty),
      frailty = c(list(adaptive = TRUE, ncandidates = 8, Kmax = 6,
                       penalty = penalty), run$frailty),
      iterations = 300)
    run_sampler(L)
    hist <- L$history
    Kh <- check_curve_after_knot_steps(L$hazard, TRUE, penalty,
                                       hist$hazard.spline.par,
                                       hist$hazard.spline.knots)
    Kf <- check_curve_after_knot_steps(L$frailty, FALSE, penalty,
                                       hist$frailty.spline.par,
                                       hist$frailty.spline.knots)
    # The run went through births and deaths on both curves.
    expect_gt(sum(diff(Kh) > 0), 0)
    expect_gt(sum(diff(Kh) < 0), 0)
    expect_gt(sum(diff(Kf) > 0), 0)
    expect_gt(sum(diff(Kf) < 0), 0)
  }
})

# Integrated autocorrelation time of a chain: 1 + 2 * the sum of the
# autocorrelations up to the first lag where they fall below 0.05.
autocorrelation_time <- function(x) {
  if (var(x) == 0) return(1)
  r <- drop(acf(x, lag.max = 500, plot = FALSE)$acf)[-1]
  cut <- match(TRUE, r < 0.05, nomatch = length(r) + 1) - 1
  1 + 2 * sum(r[seq_len(cut)])
}

test_that("with a flat likelihood the knot count follows its prior truncated to 1 .. Kmax", {
  # Every observation censored at 1e-6 on a hazard range [0, 1]: the
  # likelihood hardly depends on the hazard, so the knot count must follow
  # its Poisson(3) prior restricted to 1 .. Kmax.  The prior variance of the
  # coefficients is held near 1 so that the cap at 20 never matters.
  m <- 10
  d <- list(time = rep(1e-6, 2 * m), status = rep(0, 2 * m),
            cluster = rep(seq_len(m), each = 2),
            covariates = matrix(0, 2 * m, 1), beta = 0, frailty = rep(1, m))
  ord <- 4
  Kmax <- 8
  K0 <- 3
  sweeps <- 20000
  L <- make_lists(
    d,
    hazard = list(adaptive = TRUE, range = c(0, 1),
                  candidates = seq(1, 15) / 16, knots = c(4, 8, 12) / 16,
                  Kmax = Kmax, ord = ord, penalty = "none",
                  nknots.prior = "poisson", nknots.hyper = 3,
                  par = rep(0, ord + K0), spline.priorvar = 1,
                  spline.hyper = c(1e4, 1e4), spline.candsd = 1),
    frailty = list(spline = FALSE, param = "gamma"),
    iterations = sweeps)
  set.seed(2024)
  run_sampler(L)
  K <- history_nknots(L$history$hazard.spline.knots, ord)
  expect_true(all(K >= 1 & K <= Kmax))

  prior <- dpois(seq_len(Kmax), 3)
  prior <- prior / sum(prior)
  counts <- tabulate(K, Kmax)
  # Each cell indicator is autocorrelated; the chi-square statistic is
  # deflated by the largest integrated autocorrelation time among them.
  tau <- max(vapply(seq_len(Kmax), function(k) autocorrelation_time(as.numeric(K == k)),
                    numeric(1)))
  expect_lt(tau, 200)
  stat <- sum((counts - sweeps * prior)^2 / (sweeps * prior)) / tau
  expect_gt(pchisq(stat, df = Kmax - 1, lower.tail = FALSE), 0.01)
})

test_that("with a flat likelihood and the frailty sum's prior the frailty knot count follows its prior on the mean-one surface", {
  # Ten clusters whose times are all censored at 1e-6: the data say nothing
  # about the frailties, which the frailty move keeps at their sum.  With
  # "sum.prior" the frailty curve's parameters keep their prior (the
  # density of the sum is approximated by the normal one; for this bounded
  # spline density its error, measured at 10^6 sweeps, is below the MCSE).
  # The knot count's prior is then P(K) / choose(Kc, K) for each set of
  # candidates times the coefficient prior's mass on that set's mean-one
  # surface, which differs from set to set: not P(K) alone.
  cs <- complete_case(list(curve = "frailty", ord = 2, range = c(0, 2.4),
                           knots = 0.9, candidates = c(0.45, 0.9, 1.4, 1.85),
                           Kmax = 3, lambda = 1.5, fixedind = 1, N = 30))
  exact <- exact_values(cs)
  poisson <- dpois(1:3, 1.5) / sum(dpois(1:3, 1.5))
  expect_gt(abs(exact[["P1"]] - poisson[1]), 0.05)
  chain <- chain_values(cs, 2e5, seed = 14, clusters = 10,
                        frailty = list(sum.prior = 1, tun = 0.3))
  z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
  expect_lt(max(abs(z)), 5)
})

# "spline.knot.sd": frailty births that insert into the density's own
# B-spline coefficients plus a normal change of the new one, deaths that
# invert them; "spline.knot.reps": several knot steps a sweep.  Order 2 has
# no interior insertion place (the Jacobian is the noise's alone); orders 3
# and 4 have one and two.
test_that("the density-keeping frailty births and deaths keep the exact posterior over knots and coefficients", {
  base <- list(curve = "frailty", range = c(0, 2.4), knots = 0.9,
               candidates = c(0.45, 0.9, 1.4, 1.85), Kmax = 2, lambda = 1.5,
               fixedind = 1, u = 0.7, penalty = "2diff", rank = TRUE, surface = TRUE)
  cases <- list(
    list(ord = 2, N = 40, frailty = list(spline.knot.sd = 0.8)),
    list(ord = 3, N = 30, frailty = list(spline.knot.sd = 0.8, spline.knot.reps = 2)),
    # With the tilted block whose step follows the number of coefficients,
    # and the scale move, as orvane() runs them.
    list(ord = 4, N = 16, frailty = list(spline.knot.sd = 0.3, spline.knot.reps = 3,
                                         spline.block.reps = 2, spline.block.tun = 0.5,
                                         spline.block.accept = 0, spline.block.tilt = 1,
                                         spline.block.dimscale = 3,
                                         spline.scale.sd = 0.5, spline.scale.accept = 0)),
    # On the log-frailty scale the B-splines are a density in log u: the
    # insertion keeps it the same way.  Its posterior is sharper: 40 points
    # an axis err by 0.02 in P1, 120 by 1e-4.
    list(ord = 2, N = 120, frailty = list(spline.knot.sd = 0.8, spline.knot.reps = 2),
         cs = list(logscale = TRUE, range = c(-1.4, 1.1), knots = -0.3,
                   candidates = c(-0.9, -0.3, 0.3, 0.8))))
  # The block with a factor of its own for each knot count (not diagonal),
  # and the grid quantile map moving 10 free frailties of copies of the
  # data in half its proposals, and three scale moves a sweep, as orvane()
  # runs them.
  counts <- list(ord = 3, N = 30,
                 frailty = list(spline.knot.sd = 0.5, free.sum = 1, tun = 0.5,
                                spline.block.reps = 2, spline.block.tun = 0.5,
                                spline.block.accept = 0, spline.block.tilt = 1,
                                spline.block.dimscale = 3,
                                spline.block.countcov = c(chol(matrix(c(1, 0.5, 0.5, 1), 2)) * 0.4,
                                                          chol(0.2 * diag(3) + 0.1) * 0.4,
                                                          chol(0.2 * diag(4) + 0.1) * 0.4),
                                spline.block.quantile = 1, spline.block.grid = 2,
                                spline.block.mapped = 1, spline.block.mapped.tun = 1,
                                spline.block.mapped.accept = 0, spline.scale.sd = 0.5,
                                spline.scale.accept = 0, spline.scale.reps = 3),
                 hazard = list(param.par = log(0.5), param.tun = 0),
                 cs = list(copies = 10, free = list(d = 1, S = 1)))
  cases <- c(cases, list(counts))
  for (k in seq_along(cases)) {
    cc <- cases[[k]]
    cs <- complete_case(modifyList(c(base, cc[c("ord", "N")]),
                                   if (is.null(cc$cs)) list() else cc$cs))
    exact <- exact_values(cs)
    chain <- chain_values(cs, 1e5, seed = 70 + k, frailty = cc$frailty,
                          hazard = if (is.null(cc$hazard)) list() else cc$hazard)
    z <- vapply(names(exact), function(q) batch_z(chain$draws[[q]], exact[[q]]), 0)
    expect_lt(max(abs(z)), 5, label = sprintf("case %d, order %d: largest |z|", k, cc$ord))
  }
})

# The factors of "spline.block.countcov" for every knot count of a frailty
# list: scale times the identity, or for the counts in `at` scale_at.
count_factors <- function(f, scale, at = integer(0), scale_at = scale) {
  unlist(lapply(seq(0, f$spline.maxoccknots), function(K) {
    d <- f$spline.ord + K - 1
    as.vector(diag(if (K %in% at) scale_at else scale, d))
  }))
}

test_that("the knot-step settings are checked before anything changes", {
  d <- simulate_frailty_data(6, 3, 0.5, lambda = 1, alpha = 1.2, censoring = 0.3, seed = 3)
  adaptive <- make_lists(d, frailty = list(adaptive = TRUE, ncandidates = 6, Kmax = 4),
                         iterations = 3)
  fixed <- make_lists(d, iterations = 3)
  fixed_dim <- fixed$frailty$spline.ord + fixed$frailty$spline.nknots - 1
  bad <- list(
    list(base = fixed, set = list(spline.knot.sd = 0.5),
         msg = "frailty list: elements 'spline.knot.sd' and 'spline.knot.reps' need a spline component with adaptive knots (got 'hasspline' 1, 'spline.adaptive' 0)"),
    list(base = adaptive, set = list(spline.knot.reps = 0),
         msg = "frailty list: element 'spline.knot.reps' must be at least 1 (got 0)"),
    list(base = adaptive, set = list(spline.knot.sd = -1),
         msg = "frailty list: element 'spline.knot.sd' must be positive and finite (got -1)"),
    list(base = adaptive, set = list(spline.knot.sd = 0.5, spline.fixedind = 2),
         msg = "frailty list: element 'spline.knot.sd' needs 'spline.fixedind' 1 (got 2)"),
    list(base = adaptive, set = list(spline.block.reps = 1, spline.block.tun = 0.5,
                                     spline.block.accept = 0, spline.block.dimscale = 0),
         msg = "frailty list: element 'spline.block.dimscale' must be positive and finite (got 0)"),
    list(base = fixed, set = list(spline.block.reps = 1, spline.block.tun = 0.5,
                                  spline.block.accept = 0, spline.block.tilt = 1,
                                  spline.block.cholcov = as.vector(diag(fixed_dim)),
                                  spline.block.dimscale = 2),
         msg = "frailty list: element 'spline.block.dimscale' needs the penalty's precision, not 'spline.block.cholcov'"),
    list(base = fixed, set = list(spline.block.reps = 1, spline.block.tun = 0.5,
                                  spline.block.accept = 0, spline.block.tilt = 1,
                                  spline.block.countcov = 1),
         msg = "frailty list: element 'spline.block.countcov' needs 'spline.block.tilt' 1 and adaptive knots (got 'spline.block.tilt' 1, 'spline.adaptive' 0)"),
    list(base = adaptive, set = list(spline.block.reps = 1, spline.block.tun = 0.5,
                                     spline.block.accept = 0, spline.block.tilt = 1,
                                     spline.block.countcov = 1),
         msg = "frailty list: element 'spline.block.countcov' must be a double vector of at least 135 values (got 1)"),
    list(base = adaptive, set = list(spline.block.reps = 1, spline.block.tun = 0.5,
                                     spline.block.accept = 0, spline.block.tilt = 1,
                                     spline.block.countcov = replace(count_factors(adaptive$frailty, 1), 1, 0)),
         msg = "frailty list: element 'spline.block.countcov' must hold an upper Cholesky factor with a positive finite diagonal for every knot count from 0 to 'spline.maxoccknots' = 4 (entry 1 of the factor for 0 knots is 0)"))
  for (b in bad) {
    L <- copy_lists(b$base)
    L$frailty[names(b$set)] <- b$set
    before <- copy_lists(L)
    expect_error(run_sampler(L), b$msg, fixed = TRUE)
    expect_identical(L, before)
  }
  # orvane() sets the knot step and the block's scale by dimension on
  # adaptive frailty knots alone.
  k <- survival::kidney
  f <- orvane_model(survival::Surv(time, status) ~ age + cluster(id), data = k,
                    frailty = frailty_curve("spline", adaptive = TRUE))$lists$frailty
  expect_equal(f[c("spline.knot.sd", "spline.knot.reps", "spline.block.dimscale",
                   "spline.scale.reps")],
               list(spline.knot.sd = 0.5, spline.knot.reps = 1,
                    spline.block.dimscale = f$spline.ord + f$spline.nknots - 1,
                    spline.scale.reps = 3))
  # Before warm-up each knot count's factor is the diagonal of the
  # candidate sds.
  sd <- f$spline.candsd
  expect_identical(f$spline.block.countcov,
                   unlist(lapply(seq(0, f$spline.maxoccknots), function(K)
                     as.vector(diag(sd[2:(f$spline.ord + K)], f$spline.ord + K - 1)))))
  f <- orvane_model(survival::Surv(time, status) ~ age + cluster(id), data = k,
                    frailty = "spline")$lists$frailty
  expect_null(f$spline.knot.sd)
  expect_null(f$spline.block.dimscale)
  expect_null(f$spline.block.countcov)
  expect_null(f$spline.scale.reps)
})

test_that("the block takes the factor of the knot count it is at", {
  # Every count's factor is so wide that hardly a proposal is accepted but
  # at the count K0, whose factor is small: the block is accepted in the
  # sweeps that start at K0.
  d <- simulate_frailty_data(8, 3, 0.5, lambda = 1, alpha = 1.2, censoring = 0.3, seed = 4)
  L <- make_lists(d, frailty = list(adaptive = TRUE, ncandidates = 6, Kmax = 4,
                                    spline.knot.sd = 0.5, spline.block.reps = 2,
                                    spline.block.tun = 1, spline.block.accept = 0,
                                    spline.block.tilt = 1, spline.block.countcov = 0),
                  iterations = 400)
  K0 <- as.integer(L$frailty$spline.nknots)  # a copy: the sampler writes the count back
  L$frailty$spline.block.countcov <- count_factors(L$frailty, 1e3, K0, 0.05)
  set.seed(8)
  run_sampler(L)
  h <- L$history
  K <- history_nknots(h$frailty.spline.knots, L$frailty$spline.ord)
  at <- c(K0, K[-length(K)]) == K0
  expect_gt(sum(at), 20)
  expect_gt(sum(!at), 20)
  accept <- h$frailty.spline.block.accept[, 1]
  expect_gt(mean(accept[at]), 0.3)
  expect_lt(mean(accept[!at]), 0.05)
})

test_that("warm-up learns a block covariance for each knot count it visits often", {
  f <- list(spline.ord = 2, spline.maxoccknots = 2, spline.fixedind = 1,
            spline.block.tun = 0.5, spline.block.mapped.tun = 2)
  f$spline.block.countcov <- count_factors(f, 1)
  e <- list(cov = "spline.block.countcov", tun = "spline.block.tun",
            also = "spline.block.mapped.tun")
  set.seed(3)
  # 40 rows at one knot (nj 3: columns 2 and 3 learned), 3 at two knots
  # (too few for its 3 coordinates), none at none.
  one <- cbind(0, matrix(rnorm(80), 40) %*% chol(matrix(c(1, 0.8, 0.8, 1), 2) * 0.04), NA)
  two <- cbind(0, matrix(rnorm(9), 3))
  draws <- rbind(one, two)
  out <- orvane:::learn_count_covariance(f, e, draws)
  S <- cov(one[, 2:3])
  U <- chol((40 * S + 5 * diag(diag(S))) / 45)
  expect_equal(out$spline.block.countcov, c(1, as.vector(U), as.vector(diag(3))))
  # The scales keep the volume of the count that was learned.
  ratio <- exp(2 * (0 - sum(log(diag(U)))) / 2)
  expect_equal(out$spline.block.tun, 0.5 * ratio)
  expect_equal(out$spline.block.mapped.tun, 2 * ratio)
  expect_identical(orvane:::learn_count_covariance(f, e, two), f)
})
