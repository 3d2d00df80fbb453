# History recording: the last row a call writes is the state the lists hold
# at its end, laid out column by column; entries beyond the current knot
# configuration and the arrays of absent components are left alone.

history_case <- function(hazard, frailty, iterations = 6) {
  d <- simulate_frailty_data(4, 3, c(0.7, -0.2, 0.1), lambda = 0.6,
                             censoring = 0.2, seed = 31)
  # Distinct prior variances and acceptance values show the column order.
  marks <- list(spline.priorvar = 0.11, param.priorvar = 0.12,
                weight.priorvar = 0.13, spline.accept = 0.14,
                param.accept = 0.15, weight.accept = 0.16)
  fmarks <- list(spline.priorvar = 0.21, param.priorvar = 0.22,
                 weight.priorvar = 0.23, spline.accept = 0.24,
                 param.accept = 0.25, weight.accept = 0.26, accept = 0.27)
  make_lists(d, hazard = c(hazard, marks), frailty = c(frailty, fmarks),
             regression = list(priorvar = 0.31, accept = 0.32),
             iterations = iterations)
}

test_that("each recorded row holds the state after its iteration, component by component", {
  cases <- list(
    list(hazard = list(param = "weibull", Kmax = 7), frailty = list(param = "gamma", Kmax = 5)),
    list(hazard = list(), frailty = list(spline = FALSE, param = "lognormal")),
    list(hazard = list(spline = FALSE, param = "exponential"), frailty = list(nknots = 0, ord = 3)),
    list(hazard = list(adaptive = TRUE), frailty = list(adaptive = TRUE, param = "gamma")))
  for (cs in cases) {
    L <- history_case(cs$hazard, cs$frailty)
    for (r in 3:5) {
      # One iteration a call: the lists then hold the state of row r.
      run_sampler(L, r - 1, r, thin = 2)
      H <- L$hazard
      F <- L$frailty
      R <- L$regression
      h <- L$history
      expect_identical(h$frailty[r, ], F$x)
      expect_identical(h$coefficients[r, ], R$coefficients)
      expect_identical(h$priorvar[r, ],
                       c(R$priorvar, H$spline.priorvar, F$spline.priorvar,
                         H$param.priorvar, F$param.priorvar,
                         H$weight.priorvar, F$weight.priorvar))
      expect_identical(h$accept[r, ],
                       c(R$accept, H$spline.accept, F$spline.accept,
                         H$param.accept, F$param.accept, H$weight.accept,
                         F$weight.accept, F$accept))
      expect_false(is.na(h$loglik[r, 1]))
      for (side in c("hazard", "frailty")) {
        C <- L[[side]]
        if (C$hasspline == 1) {
          ord <- C$spline.ord
          K <- C$spline.nknots
          room <- ord + C$spline.maxoccknots
          par <- h[[paste0(side, ".spline.par")]]
          knots <- h[[paste0(side, ".spline.knots")]]
          expect_identical(par[r, seq_len(ord + K)], C$spline.par[seq_len(ord + K)])
          expect_identical(knots[r, seq_len(2 * ord + K)], C$spline.knots[seq_len(2 * ord + K)])
          # Beyond the current configuration the caller's contents stay.
          expect_true(all(is.na(par[r, -seq_len(ord + K)])))
          expect_true(all(is.na(knots[r, -seq_len(2 * ord + K)])))
          expect_equal(ncol(par), room)
        } else {
          expect_null(h[[paste0(side, ".spline.par")]])
        }
        if (C$haspar == 1) {
          expect_identical(h[[paste0(side, ".param.par")]][r, ], C$param.par)
        }
        if (C$haspar + C$hasspline == 2) {
          expect_identical(h[[paste0(side, ".weight")]][r, 1], C$weight)
        }
      }
      if (F$hasspline == 1) {
        f <- spline_curve_fn(F, FALSE)
        breaks <- F$spline.knots[seq_len(2 * F$spline.ord + F$spline.nknots)]
        m2 <- integrate_pieces(function(u) u^2 * f(u), breaks)
        expect_equal(h$frailty.spline.fvar[r, 1], m2 - 1, tolerance = 1e-9)
      }
    }
    expect_true(all(is.na(h$loglik[-(3:5), 1])))
  }
})

test_that("\"frailty.rows\" puts each iteration's frailties into its row of the frailty matrix, or nowhere", {
  L <- history_case(list(param = "weibull"), list(param = "gamma"), iterations = 6)
  full <- copy_lists(L)
  set.seed(3)
  run_sampler(full)
  # Iterations 2, 4 and 5 into rows 1, 3 and 2 of a matrix of 3 rows; the
  # chain and every other array are those of the history without it.
  L$history$frailty <- matrix(NA_real_, 3, ncol(L$history$frailty))
  L$history$frailty.rows <- c(0L, 1L, 0L, 3L, 2L, 0L)
  set.seed(3)
  run_sampler(L, 0, 6)
  expect_identical(L$history$frailty, full$history$frailty[c(2, 5, 4), ])
  keep <- setdiff(names(full$history), "frailty")
  expect_identical(L$history[keep], full$history[keep])
  expect_identical(L[c("hazard", "frailty", "regression")],
                   full[c("hazard", "frailty", "regression")])
})

test_that("\"loglik.rows\" computes the log-likelihood of the marked iterations only and changes nothing else", {
  L <- history_case(list(param = "weibull"), list(param = "gamma"), iterations = 6)
  full <- copy_lists(L)
  set.seed(3)
  run_sampler(full)
  L$history$loglik.rows <- c(0L, 1L, 0L, 0L, 1L, 1L)
  set.seed(3)
  run_sampler(L, 0, 6)
  on <- L$history$loglik.rows == 1L
  expect_identical(L$history$loglik[on, 1], full$history$loglik[on, 1])
  expect_true(all(is.na(L$history$loglik[!on, 1])))
  keep <- setdiff(names(full$history), "loglik")
  expect_identical(L$history[keep], full$history[keep])
  expect_identical(L[c("hazard", "frailty", "regression")],
                   full[c("hazard", "frailty", "regression")])
})

test_that("history arrays of absent components are never written, even when present", {
  L <- history_case(list(spline = FALSE, param = "weibull"),
                    list(spline = FALSE, param = "gamma"))
  ny <- nrow(L$history$frailty)
  spare <- list(hazard.spline.par = matrix(-1, ny, 3),
                hazard.spline.knots = matrix(-1, ny, 3),
                hazard.weight = matrix(-1, ny, 1),
                frailty.spline.par = matrix(-1, ny, 3),
                frailty.spline.knots = matrix(-1, ny, 3),
                frailty.spline.fvar = matrix(-1, ny, 1),
                frailty.weight = matrix(-1, ny, 1))
  L$history <- c(L$history, spare)
  run_sampler(L)
  for (key in names(spare)) expect_identical(L$history[[key]], spare[[key]])
  expect_false(anyNA(L$history$hazard.param.par))
})
