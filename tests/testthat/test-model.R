# From a formula and a data set to the sampler's lists: the design and the
# cluster mapping, the internal scales, the refusals of bad input, and lists
# that load, run and stay consistent for every kind of curve.

kidney <- survival::kidney
Surv <- survival::Surv

sim_frame <- function(seed = 71) {
  d <- simulate_frailty_data(15, 4, c(0.6, -0.4), lambda = 0.7, alpha = 1.2,
                             censoring = 0.25, seed = seed)
  data.frame(time = d$time, status = d$status, x1 = d$covariates[, 1],
             x2 = d$covariates[, 2], id = paste0("c", d$cluster))
}

test_that("the design, coefficient names and cluster mapping follow the formula", {
  k <- kidney
  k$age[5] <- NA
  cases <- list(
    factor_interaction = list(
      formula = Surv(time, status) ~ age * sex + disease + cluster(id), data = kidney,
      rows = seq_len(nrow(kidney))),
    subset = list(formula = Surv(time, status) ~ age + disease + frailty(id),
                  data = kidney, subset = quote(age > 30),
                  rows = which(kidney$age > 30)),
    # A factor level that the subset leaves empty has no column.
    subset_level = list(formula = Surv(time, status) ~ age + disease + frailty(id),
                        data = kidney, subset = quote(disease != "PKD"),
                        rows = which(kidney$disease != "PKD")),
    na_omit = list(formula = Surv(time, status) ~ age + sex + cluster(id), data = k,
                   rows = seq_len(nrow(k))[-5]))
  for (name in names(cases)) {
    cs <- cases[[name]]
    m <- if (is.null(cs$subset)) {
      orvane_model(cs$formula, data = cs$data, hazard = "weibull")
    } else {
      eval(bquote(orvane_model(.(cs$formula), data = .(cs$data), hazard = "weibull",
                               subset = .(cs$subset))))
    }
    d <- droplevels(cs$data[cs$rows, ])
    rhs <- stats::update(stats::delete.response(stats::terms(cs$formula)),
                         ~ . - cluster(id) - frailty(id))
    X <- stats::model.matrix(rhs, d)[, -1, drop = FALSE]
    ref <- survival::coxph(stats::update(cs$formula, . ~ . - cluster(id) - frailty(id)), data = d)
    expect_identical(m$coef_names, names(stats::coef(ref)), label = name)
    expect_identical(m$n, nrow(d))
    # Internal rows: grouped by cluster, order[i] the frame row of row i.
    id <- d$id[m$order]
    expect_false(is.unsorted(match(id, m$cluster_levels)), label = name)
    expect_identical(as.character(rep(m$cluster_levels, m$lists$regression$Ji)),
                     as.character(id), label = name)
    expect_identical(m$m, length(unique(d$id)))
    # Covariates centred at the means, times in units of their geometric mean.
    center <- colMeans(X)
    expect_equal(unname(m$scale$center), unname(center))
    expect_equal(m$lists$regression$covariates,
                 unname(sweep(X[m$order, , drop = FALSE], 2, center)), label = name)
    expect_equal(m$scale$time, exp(mean(log(d$time))))
    expect_equal(m$lists$regression$time, d$time[m$order] / m$scale$time)
    expect_identical(m$lists$regression$status, as.double(d$status[m$order]))
    expect_identical(m$lists$hazard$x, m$lists$regression$time)
  }
  # A logical status is the 0/1 one.
  a <- orvane_model(Surv(time, status == 1) ~ age + cluster(id), data = kidney, hazard = "weibull")
  b <- orvane_model(Surv(time, status) ~ age + cluster(id), data = kidney, hazard = "weibull")
  e <- orvane_model(Surv(time, event = status) ~ age + cluster(id), data = kidney, hazard = "weibull")
  expect_identical(a$lists, b$lists)
  expect_identical(e$lists, b$lists)
  # A caller that forwards its own call reaches the data, the subset and the
  # na.action of its caller.
  wrapper <- function(formula, data, subset, na.action, chains = 4) {
    mc <- match.call()
    mc[[1L]] <- orvane_model
    mc$chains <- NULL
    eval(mc, parent.frame())
  }
  w <- wrapper(Surv(time, status) ~ age + disease + frailty(id), kidney,
               subset = age > 30, chains = 2)
  direct <- orvane_model(Surv(time, status) ~ age + disease + frailty(id), kidney,
                         subset = age > 30)
  expect_identical(w$lists, direct$lists)
  expect_identical(w$call[[1L]], as.name("orvane_model"))
  # na.action = na.fail refuses the missing age.
  expect_error(orvane_model(Surv(time, status) ~ age + cluster(id), data = k,
                            na.action = na.fail), "missing values")
})

test_that("the start comes from coxph with a frailty term, frailties summing to m", {
  m <- orvane_model(Surv(time, status) ~ age + sex + cluster(id), data = kidney,
                    hazard = "weibull", frailty = "gamma")
  ref <- suppressWarnings(
    survival::coxph(Surv(time, status) ~ age + sex + survival::frailty(id), data = kidney))
  expect_equal(unname(m$lists$regression$coefficients), unname(stats::coef(ref)),
               tolerance = 1e-6)
  u <- m$lists$frailty$x
  expect_equal(sum(u), m$m)
  # coxph orders its frailties by the sorted cluster labels, like the model.
  expect_equal(u, exp(ref$frail) / mean(exp(ref$frail)), tolerance = 1e-6)
  expect_equal(exp(m$lists$frailty$param.par), ref$history[[1]]$theta, tolerance = 1e-6)
  # The Weibull start is the maximum of its log-likelihood given them.
  h <- m$lists$hazard
  e <- rep(u, m$lists$regression$Ji) * exp(m$lists$regression$lp)
  ll <- function(p) orvane:::param_hazard_loglik(p, "weibull", h$x, m$lists$regression$status, e)
  g <- vapply(1:2, function(i) {
    d <- replace(numeric(2), i, 1e-5)
    (ll(h$param.par + d) - ll(h$param.par - d)) / 2e-5
  }, 0)
  expect_lt(max(abs(g)), 1e-3)
})

test_that("the internal scales map back: the Weibull start on the user's scale is survreg's hazard", {
  # Clusters without frailty, times in other units, covariates off centre.
  d <- simulate_frailty_data(300, 5, c(0.5, -0.3), lambda = 0.7, alpha = 1.4,
                             frailty_var = 1e-4, censoring = 0.2, seed = 3)
  df <- data.frame(time = d$time * 30, status = d$status, x1 = d$covariates[, 1] + 2,
                   x2 = d$covariates[, 2] - 1, id = d$cluster)
  m <- orvane_model(Surv(time, status) ~ x1 + x2 + cluster(id), data = df, hazard = "weibull")
  s <- m$scale$time
  b <- m$lists$regression$coefficients
  p <- exp(m$lists$hazard$param.par)
  t <- c(5, 15, 30, 45)
  # h0(t) = h(t / s) / s * exp(-center' beta), h the internal hazard.
  h_user <- p[1] * p[2] * (t / s)^(p[2] - 1) / s * exp(-sum(m$scale$center * b))
  sr <- survival::survreg(Surv(time, status) ~ x1 + x2, data = df, dist = "weibull")
  h_ref <- exp(-coef(sr)[[1]] / sr$scale) / sr$scale * t^(1 / sr$scale - 1)
  expect_equal(h_user, h_ref, tolerance = 0.05)
  expect_equal(unname(b), unname(-coef(sr)[-1] / sr$scale), tolerance = 0.05)
})

test_that("large data get the start from the gamma frailty model fitted by EM, close to coxph's", {
  d <- simulate_frailty_data(120, 5, c(0.5, -0.3), lambda = 0.5, alpha = 1.3,
                             frailty_var = 0.6, censoring = 0.2, seed = 81)
  cl <- d$cluster
  args <- list(d$time, d$status, d$covariates, cl, 120L, FALSE)
  em <- do.call(orvane:::frailty_start, c(args, limit = 0))
  cox <- do.call(orvane:::frailty_start, c(args, limit = Inf))
  expect_identical(em$source, "the gamma frailty model fitted by EM")
  expect_identical(cox$source, "coxph with a frailty term")
  expect_equal(em$beta, cox$beta, tolerance = 0.01)
  expect_equal(em$theta, cox$theta, tolerance = 0.05)
  expect_lt(max(abs(log(em$u) - log(cox$u))), 0.05)
  expect_equal(sum(em$u), 120)
  ln <- do.call(orvane:::frailty_start, c(args[-6], TRUE, limit = 0))
  expect_equal(ln$theta, log1p(em$theta))
  # Beyond `rows` observations: the EM on every other cluster, then the
  # frailties of every cluster from the whole data.
  sub <- orvane:::em_start(d$time, d$status, d$covariates, cl, 120L, FALSE, rows = 300)
  sub$u <- sub$u * (120 / sum(sub$u))
  expect_equal(sub$beta, em$beta, tolerance = 0.2)
  expect_equal(sub$theta, em$theta, tolerance = 0.2)
  expect_gt(cor(log(sub$u), log(em$u)), 0.99)
  expect_lt(max(abs(log(sub$u) - log(em$u))), 0.2)
  # The E-steps' cluster totals are rowsum()'s doubles, rows in any order,
  # values of many magnitudes (where another order of addition would round
  # differently).
  set.seed(5)
  x <- rexp(3000) * 10^runif(3000, -6, 6)
  g <- sample(rep(1:40, 75))
  expect_identical(orvane:::cluster_sums(x, g, 40L), unname(rowsum(x, g)[, 1]))
})

test_that("bad input is refused before anything is fitted, in the user's words", {
  k1 <- kidney
  k1$id <- 1
  k0 <- kidney
  k0$time[3] <- 0
  kinf <- kidney
  kinf$time[3] <- Inf
  k2 <- kidney
  k2$status[1] <- 2
  kx <- kidney
  kx$age[2] <- Inf
  kc <- kidney
  kc$one <- 1
  kn <- kidney
  kn$status <- 0
  kt <- kidney
  kt$time <- ceiling(kt$time / 200) * 200
  f <- Surv(time, status) ~ age + sex + cluster(id)
  cases <- list(
    list(quote(orvane_model(Surv(time, status) ~ age + sex, data = kidney)),
         "needs one grouping term cluster\\(id\\) or frailty\\(id\\)"),
    list(quote(orvane_model(Surv(time, status) ~ age + cluster(id) + frailty(sex), data = kidney)),
         "exactly one cluster\\(\\) or frailty\\(\\) term \\(got 2\\)"),
    list(quote(orvane_model(Surv(time, status) ~ age + sex:cluster(id), data = kidney)),
         "must stand alone"),
    list(quote(orvane_model(f, data = k1)), "at least 2 clusters \\(got 1\\)"),
    list(quote(orvane_model(f, data = k0)), "times must be positive and finite \\(got 0 at row 3\\)"),
    list(quote(orvane_model(f, data = kinf)), "times must be positive and finite \\(got Inf"),
    list(quote(orvane_model(f, data = k2)), "status in Surv\\(\\) must be 0/1 or logical \\(got values 0, 1, 2\\)"),
    list(quote(orvane_model(survival::Surv(time, status) ~ age + cluster(id), data = k2)),
         "status in Surv\\(\\) must be 0/1 or logical"),
    list(quote(orvane_model(f, data = kn)), "no event"),
    list(quote(orvane_model(f, data = kx)), "covariate 'age' must be finite"),
    list(quote(orvane_model(Surv(time, status) ~ age + one + cluster(id), data = kc)),
         "covariate 'one' is constant"),
    list(quote(orvane_model(Surv(time, status) ~ cluster(id), data = kidney)), "at least one covariate"),
    list(quote(orvane_model(Surv(time, status, type = "left") ~ age + cluster(id), data = kidney)),
         "only Surv\\(time, status\\) and Surv\\(start, stop, status\\) responses are supported \\(no 'type' or 'origin'\\)"),
    list(quote(orvane_model(Surv(time, status) ~ age + strata(sex) + strata(disease) + cluster(id),
                            data = kidney)),
         "'formula' must have at most one strata\\(\\) term \\(got 2\\)"),
    list(quote(orvane_model(Surv(time, status) ~ age + offset(sex) + cluster(id), data = kidney)),
         "offset\\(\\) terms are not supported"),
    list(quote(orvane_model(Surv(time, status) ~ age + frailty(id, distribution = "t"), data = kidney)),
         "frailty\\(\\) takes the grouping variable only"),
    list(quote(orvane_model(age ~ sex + cluster(id), data = kidney)), "needs a Surv\\(time, status\\) response"),
    list(quote(orvane_model(f, data = kidney, weights = age)), "'weights' are not supported"),
    list(quote(orvane_model(f, data = kidney, iter = 10)), "unknown argument 'iter'"),
    list(quote(orvane_model(f, data = kidney, hazard = "cox")),
         "'hazard' must be one of \"spline\", \"weibull\", \"exponential\", \"mixture\" \\(got \"cox\"\\)"),
    list(quote(orvane_model(f, data = kidney, frailty = "weibull")), "'frailty' must be one of"),
    list(quote(orvane_model(f, data = kidney, hazard = frailty_curve())), "'hazard' must be a hazard curve"),
    list(quote(orvane_model(f, data = kidney, prior = "flat")), "'prior' must be an object from orvane_prior"),
    list(quote(orvane_model(f, data = kidney, prior = list(coef = prior_normal(1)))),
         "'prior': a list of priors needs the names 'coefficients', .* \\(got 'coef'\\)"),
    list(quote(orvane_model(f, data = kidney, prior = list(coefficients = prior_beta()))),
         "prior: 'coefficients' must be prior_normal\\(\\) or prior_invgamma\\(\\)"),
    list(quote(hazard_curve(penalty = "3diff")), "'hazard': 'penalty' must be one of"),
    list(quote(frailty_curve(type = "weibull")), "'frailty': 'type' must be one of"),
    list(quote(frailty_curve(knot_prior = "uniform")), "'knot_prior' must be one of"),
    list(quote(hazard_curve(weight = 1)), "'weight' must be a number in \\(0, 1\\)"),
    list(quote(hazard_curve(ord = 0)), "'ord' must be a whole number from 1 to 10"),
    list(quote(hazard_curve(adaptive = TRUE, ord = 1)), "adaptive knots need 'ord' of 2 or more"),
    list(quote(hazard_curve(adaptive = TRUE, nknots = 8, max_knots = 5)),
         "more knots \\(8\\) than 'max_knots' \\(5\\)"),
    list(quote(hazard_curve(adaptive = TRUE, ncandidates = 4, max_knots = 6)),
         "fewer candidate knots \\(4\\) than 'max_knots' \\(6\\)"),
    list(quote(hazard_curve(adaptive = TRUE, knots = 3, candidates = c(1, 2))),
         "must be among its 'candidates'"),
    list(quote(hazard_curve(max_knots = 4)), "need adaptive = TRUE"),
    list(quote(hazard_curve(range = c(0, 10), knots = c(5, 12))),
         "'knots' must lie strictly inside the range \\(0, 10\\)"),
    list(quote(orvane_model(f, data = kidney, hazard = hazard_curve(knots = c(10, 1e6)))),
         "'hazard': knots must lie strictly inside the range \\(0, 562\\)"),
    list(quote(orvane_model(f, data = kidney, hazard = hazard_curve(range = c(0, 100)))),
         "'hazard': the range must contain every time \\(from 2 to 562\\)"),
    list(quote(orvane_model(f, data = kt,
                            hazard = hazard_curve(adaptive = TRUE, ncandidates = 10, max_knots = 5))),
         "fewer candidate knots \\(2\\) than the maximum number of knots \\(5\\), after dropping coinciding places"),
    list(quote(prior_normal(sd = -1)), "'sd' must be a positive number from 1e-100 to 1e100"),
    list(quote(orvane_chain_lists(list())), "'model' must be an object from orvane_model"),
    list(quote(orvane_history_list(list(), 5)), "'lists' must be the lists of a chain"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]])[1])
  }
})

test_that("the numeric wrappers agree with splines and refuse what would go outside an array", {
  t <- bspline_knots(0, 2, c(0.3, 0.5, 1.4), ord = 4)
  x <- c(0, 0.3, 1, 1.99, 2)
  expect_equal(bspline_basis(x, t, 4), splines::splineDesign(t, x, 4), tolerance = 1e-14)
  int <- bspline_integrals(t, 4)
  expect_equal(int, diff(t, lag = 4) / 4)
  C <- bspline_cumulative(x, t, 4)
  expect_equal(C[5, ], int, tolerance = 1e-14)
  f <- function(u) splines::splineDesign(t, u, 4, outer.ok = TRUE)[, 3]
  expect_equal(C[3, 3], integrate(f, 0, 1, rel.tol = 1e-12)$value, tolerance = 1e-10)
  expect_equal(bspline_moments(t, 4, 1), vapply(1:7, function(j) mean(t[j:(j + 4)]), 0))
  P <- bspline_penalty(t, 4)
  expect_equal(rowSums(P), rep(0, 7), tolerance = 1e-10)
  D <- diff(diag(7), differences = 2)
  expect_identical(bspline_penalty(t, 4, "2diff"), crossprod(D))
  th <- seq(-0.3, 0.3, length.out = 7)
  expect_equal(smoothness_penalty(th, P, "2deriv", 2), drop(exp(th) %*% P %*% exp(th)) / 4)
  h <- 1e-6
  num <- vapply(1:7, function(j) {
    d <- replace(numeric(7), j, h)
    -(smoothness_penalty(th + d, P, "log2deriv", 2) - smoothness_penalty(th - d, P, "log2deriv", 2)) / (2 * h)
  }, 0)
  expect_equal(smoothness_penalty_gradient(th, P, "log2deriv", 2), num, tolerance = 1e-6)

  bad <- list(
    list(quote(bspline_basis(x, t[-1], 4)), "'knots' must repeat the lower end"),
    list(quote(bspline_basis(x, t, 5)), "'knots' must repeat"),
    list(quote(bspline_basis(x, t[1:6], 4)), "at least 2 \\* ord = 8 values \\(got 6\\)"),
    list(quote(bspline_basis(x, rev(t), 4)), "'knots' must repeat"),
    list(quote(bspline_basis(c(0, NA), t, 4)), "'x' must be a numeric vector with finite values"),
    list(quote(bspline_basis(x, t, 11)), "'ord' must be a whole number from 1 to 10"),
    list(quote(bspline_basis(x, t, 2.5)), "'ord' must be a whole number"),
    list(quote(bspline_basis(x, c(0, 0, 0, 0, NaN, 2, 2, 2, 2), 4)), "'knots' must be a numeric vector"),
    list(quote(bspline_integrals("a", 4)), "'knots' must be a numeric vector"),
    list(quote(bspline_cumulative(x, t, -1)), "'ord' must be"),
    list(quote(bspline_moments(t, 4, -1)), "'order' must be a whole number from 0 to 20"),
    list(quote(bspline_penalty(t, 4, "3diff")), "'type' must be one of \"2deriv\", \"2diff\""),
    list(quote(bspline_knots(1, 0)), "'lower' must be less than 'upper'"),
    list(quote(bspline_knots(0, 1, 1.5)), "'interior' must lie strictly inside"),
    list(quote(smoothness_penalty(th, P[1:6, 1:6], "2diff")), "'P' must be a 7 x 7 numeric matrix"),
    list(quote(smoothness_penalty(th, P, "2diff", 0)), "'priorvar' must be a positive finite number"),
    list(quote(smoothness_penalty(th, P, "cubic")), "'type' must be one of"),
    list(quote(smoothness_penalty_gradient(numeric(0), P)), "'par' must be a numeric vector of at least 1 value"))
  for (cs in bad) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]])[1])
})

test_that("the .C routines are callable by their names", {
  t <- c(0, 0, 0, 0, 0.3, 0.5, 0.8, 1, 1, 1, 1)
  x <- c(0.1, 0.5, 1)
  by_name <- .C("csplinedesign", out = double(21), x, 3L, t, 4L, 3L, PACKAGE = "orvane")$out
  expect_identical(matrix(by_name, 3), bspline_basis(x, t, 4))
  expect_identical(.C("cevalBinte", out = double(7), t, 4L, 3L, PACKAGE = "orvane")$out,
                   bspline_integrals(t, 4))
})

# Every kind of curve on both curves, fixed and adaptive knots.
curve_cases <- function() {
  hz <- list(spline = "spline", weibull = "weibull", exponential = "exponential",
             mixture = "mixture", adaptive = hazard_curve("mixture", adaptive = TRUE))
  fr <- list(spline = "spline", gamma = "gamma", lognormal = "lognormal",
             mixture = frailty_curve("mixture", distribution = "lognormal"),
             adaptive = frailty_curve(adaptive = TRUE, max_knots = 6, ncandidates = 10))
  list(hz = hz, fr = fr, grid = expand.grid(hazard = names(hz), frailty = names(fr),
                                            stringsAsFactors = FALSE))
}

test_that("the lists of every kind of curve are consistent, load and run, on kidney and on simulated data", {
  cc <- curve_cases()
  sets <- list(kidney = list(formula = Surv(time, status) ~ age + sex + frailty(id), data = kidney),
               simulated = list(formula = Surv(time, status) ~ x1 + x2 + cluster(id), data = sim_frame()))
  for (set in names(sets)) {
    s <- sets[[set]]
    for (i in seq_len(nrow(cc$grid))) {
      g <- cc$grid[i, ]
      label <- paste(set, g$hazard, g$frailty)
      m <- orvane_model(s$formula, data = s$data, hazard = cc$hz[[g$hazard]],
                        frailty = cc$fr[[g$frailty]])
      check_state(m$lists, m$m, paste(label, "start"))
      set.seed(i)
      L <- orvane_chain_lists(m)
      check_state(L, m$m, paste(label, "jittered"))
      L$history <- orvane_history_list(L, 4)
      run_sampler(L)
      expect_true(all(is.finite(L$history$loglik)), label = label)
      expect_gt(sum(L$history$accept[, 8]), 0)
    }
  }
})

test_that("every penalty builds a matrix with room for the knot step, and the lists run", {
  pens <- c("none", "2diff", "2deriv", "log2deriv")
  for (i in seq_along(pens)) {
    other <- pens[(i %% 4) + 1]
    m <- orvane_model(Surv(time, status) ~ age + sex + cluster(id), data = kidney,
                      hazard = hazard_curve(adaptive = TRUE, penalty = pens[i], max_knots = 6),
                      frailty = frailty_curve("mixture", penalty = other, nknots = 4))
    H <- m$lists$hazard
    F <- m$lists$frailty
    expect_length(H$spline.penaltymatrix, (4 + 6)^2)
    nj <- 4 + H$spline.nknots
    t <- H$spline.knots[seq_len(nj + 4)]
    P <- matrix(H$spline.penaltymatrix[seq_len(nj^2)], nj)
    want <- switch(pens[i], none = matrix(0, nj, nj), "2diff" = bspline_penalty(t, 4, "2diff"),
                   bspline_penalty(t, 4, "2deriv"))
    expect_identical(P, want, label = pens[i])
    set.seed(i)
    L <- orvane_chain_lists(m)
    check_state(L, m$m, paste(pens[i], other))
    L$history <- orvane_history_list(L, 5)
    run_sampler(L)
    expect_true(all(is.finite(L$history$loglik)), label = pens[i])
  }
})

test_that("the joint moves go where they apply, a spline hazard in the block by its level and tilt", {
  events <- sum(kidney$status)
  cases <- list(
    # sex is constant within patients, age nearly so.
    list(formula = Surv(time, status) ~ age + sex + cluster(id), data = kidney,
         hazard = "spline", frailty = "gamma", moves = c("shift", "spread", "block", "level"),
         shift = c(1, 2), any = 1, tilt = 1, k = 5),
    list(formula = Surv(time, status) ~ sex + cluster(id), data = kidney,
         hazard = hazard_curve(adaptive = TRUE), frailty = "lognormal",
         moves = c("shift", "spread", "block", "level"), shift = 1, any = NULL, tilt = 1, k = 4),
    list(formula = Surv(time, status) ~ age + sex + cluster(id), data = kidney,
         hazard = "weibull", frailty = "spline", moves = c("shift", "block", "level"),
         shift = c(1, 2), any = 1, tilt = NULL, k = 4),
    # Covariates that vary within the clusters.
    list(formula = Surv(time, status) ~ x1 + x2 + cluster(id), data = sim_frame(),
         hazard = "spline", frailty = "spline", moves = c("block", "level"), shift = NULL,
         any = NULL, tilt = 1, k = 4))
  for (cs in cases) {
    m <- orvane_model(cs$formula, data = cs$data, hazard = cs$hazard, frailty = cs$frailty)
    r <- m$lists$regression
    label <- paste(deparse(cs$formula), m$lists$hazard$hasspline)
    expect_identical(r$moves, cs$moves, label = label)
    expect_identical(r$shift.covariates, if (is.null(cs$shift)) NULL else as.double(cs$shift),
                     label = label)
    expect_identical(r$shift.any, cs$any, label = label)
    expect_identical(r$block.tilt, cs$tilt, label = label)
    expect_identical(r$block.reps, 5, label = label)
    U <- matrix(r$block.cholcandcov, cs$k)
    expect_length(r$block.cholcandcov, cs$k^2)
    if (!is.null(cs$tilt)) {
      # The level's and the tilt's starting variances: the inverse
      # curvature of the log-likelihood, events and a twelfth of them.
      p <- length(r$coefficients)
      ev <- sum(r$status)
      expect_equal(crossprod(U)[p + 1:2, p + 1:2], diag(c(1, 12) / ev), label = label)
    }
    set.seed(1)
    L <- orvane_chain_lists(m)
    L$history <- orvane_history_list(L, 20)
    run_sampler(L)
    expect_gt(sum(L$history$moves.accept[, 3]), 0, label = label)
  }
  expect_identical(events, sum(orvane_model(Surv(time, status) ~ age + sex + cluster(id),
                                            data = kidney)$lists$regression$status))
  # From 50,000 observations one block proposal a sweep for a spline hazard
  # alone, each a pass over every row, and none with a gamma frailty alone;
  # five for a parametric hazard, whose parameters move mostly with the
  # block.  One observation fewer keeps the five of smaller data.
  big <- simulate_frailty_data(10000, 5, c(0.5, -0.3), seed = 7)
  big <- data.frame(time = big$time, status = big$status, id = big$cluster,
                    x1 = big$covariates[, 1], x2 = big$covariates[, 2])
  block <- function(hazard, frailty, data = big) {
    r <- orvane_model(Surv(time, status) ~ x1 + x2 + cluster(id), data = data,
                      hazard = hazard, frailty = frailty)$lists$regression
    if ("block" %in% r$moves) r$block.reps else 0
  }
  expect_identical(c(block("spline", "lognormal"), block("weibull", "gamma"),
                     block("spline", "gamma"), block("spline", "gamma", big[-1, ])),
                   c(1, 5, 0, 5))
  # A mixture frailty's block evaluates the mixture at every frailty: two.
  expect_identical(orvane_model(Surv(time, status) ~ age + sex + cluster(id), data = kidney,
                                frailty = "mixture")$lists$regression$block.reps, 2)
})

test_that("the block's learning draws of a spline hazard move by the block's steps", {
  # Rows hold the coefficients in use and NA beyond them: 7, then the same
  # after a level step of 0.3 and a tilt of -0.8 (coefficient j of nj moves
  # by -0.8 (j / (nj - 1) - 1/2), j from 0), then 9 others.
  theta <- c(-0.5, 0.1, 0.3, -0.2, 0, 0.4, -0.1)
  w <- (0:6) / 6 - 0.5
  P <- rbind(c(theta, NA, NA), c(theta + 0.3 - 0.8 * w, NA, NA), c(seq(-1, 1, 0.25)))
  h <- list(hazard.spline.par = P, coefficients = matrix(0, 3, 2))
  with_tilt <- orvane:::block_hazard_draws(h, list(block.tilt = 1))
  expect_equal(with_tilt[2, ] - with_tilt[1, ], c(level = 0.3, tilt = -0.8))
  expect_equal(unname(with_tilt[3, ]), c(0, 2))
  expect_identical(orvane:::block_hazard_draws(h, list()), with_tilt[, 1])
  # A parametric hazard's draws are its parameters.
  h$hazard.param.par <- matrix(1:6, 3)
  expect_identical(orvane:::block_hazard_draws(h, list(block.tilt = 1)), h$hazard.param.par)
})

test_that("chain lists share no vector that the sampler writes with the model or with each other, and follow the seed", {
  # Setting the model up draws no random number.
  set.seed(2)
  seed <- .Random.seed
  m <- orvane_model(Surv(time, status) ~ age + sex + cluster(id), data = kidney,
                    hazard = "mixture", frailty = "mixture")
  expect_identical(.Random.seed, seed)
  start <- orvane:::fresh_copy(m$lists)
  set.seed(3)
  a <- orvane_chain_lists(m)
  set.seed(3)
  b <- orvane_chain_lists(m)
  expect_identical(a, b)
  expect_false(identical(a$regression$coefficients, m$lists$regression$coefficients))
  a$history <- orvane_history_list(a, 5)
  run_sampler(a)
  expect_identical(m$lists, start)
  b0 <- orvane:::fresh_copy(b)
  expect_identical(b, b0)
  # Without jitter, a copy of the start itself.
  expect_identical(orvane_chain_lists(m, jitter = FALSE), start)
})

test_that("fixed prior variances stay fixed, drawn ones move", {
  m <- orvane_model(Surv(time, status) ~ age + sex + cluster(id), data = kidney,
                    hazard = "mixture", frailty = "gamma",
                    prior = orvane_prior(hazard_param = prior_invgamma(1, 1, start = 4)))
  expect_identical(m$settings$priorvar_fixed,
                   c(regression = TRUE, hazard_spline = FALSE, hazard_param = FALSE,
                     frailty_spline = FALSE, frailty_param = TRUE))
  set.seed(5)
  L <- orvane_chain_lists(m)
  L$history <- orvane_history_list(L, 6)
  run_sampler(L)
  pv <- L$history$priorvar
  expect_true(all(pv[, 1] == 100))
  expect_true(all(pv[, 5] == 1))
  expect_false(any(pv[, 2] == m$lists$hazard$spline.priorvar))
  expect_false(any(pv[, 4] == 4))
})

test_that("curves print what will be used, on the user's scale", {
  m <- orvane_model(Surv(time, status) ~ age + sex + cluster(id), data = kidney,
                    hazard = hazard_curve("mixture", adaptive = TRUE, max_knots = 4,
                                          ncandidates = 6),
                    frailty = "spline")
  out <- capture.output(print(m$hazard))
  expect_match(out[1], "mixture of a B-spline \\(weight 0.5\\) and a weibull component")
  expect_match(out, "range \\[0, 562\\]", all = FALSE)
  expect_match(out, "at most 4 of 6 candidates", all = FALSE)
  ps <- capture.output(rows <- prior_summary(m))
  expect_identical(rows$parameter, c("regression coefficients", "hazard weibull log-parameters",
                                     "hazard spline smoothing", "hazard number of knots",
                                     "hazard mixture weight", "frailty spline smoothing"))
  expect_match(capture.output(print(hazard_curve(nknots = 3)))[3],
               "3, at quantiles of the event times")
})
