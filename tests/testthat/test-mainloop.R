# The main loop: which rows a call records, its progress output, the knot
# counts handed back, and what an interrupted call leaves behind.

mainloop_call <- function(L, start, end, thin = 1L, verbose = 0L) {
  .Call(orvane:::C_OrvaneMainLoop, L$hazard, L$frailty, L$regression,
        L$history, as.integer(start), as.integer(end), as.integer(thin),
        as.integer(verbose))
}

mainloop_lists <- function(iterations = 10, ...) {
  d <- simulate_frailty_data(5, 3, c(0.4, -0.4), lambda = 0.5, censoring = 0.1,
                             seed = 21)
  make_lists(d, iterations = iterations, ...)
}

recorded_rows <- function(history) {
  which(!is.na(history$loglik[, 1]))
}

test_that("a call records rows iterStart + 1 .. iterEnd and leaves every other row untouched", {
  L <- mainloop_lists(hazard = list(param = "weibull"),
                      frailty = list(param = "gamma"))
  cases <- list(c(3, 7), c(0, 1), c(9, 10), c(5, 5), c(6, 2))
  for (cs in cases) {
    M <- copy_lists(L)
    mainloop_call(M, cs[1], cs[2])
    rows <- if (cs[2] > cs[1]) (cs[1] + 1):cs[2] else integer(0)
    for (key in names(M$history)) {
      h <- M$history[[key]]
      filled <- which(rowSums(!is.na(h)) > 0)
      expect_identical(filled, rows, label = paste(key, toString(cs)))
    }
  }
})

test_that("a call that records nothing changes nothing but the knot counts it hands back", {
  L <- mainloop_lists(hazard = list(adaptive = TRUE, nknots = 3))
  L$hazard$spline.nknots <- 3.4
  before <- copy_lists(L)
  set.seed(7)
  seed <- .Random.seed
  out <- capture.output(invisible(mainloop_call(L, 4, 4, thin = 2, verbose = 4)))
  expect_identical(out, character(0))
  expect_identical(.Random.seed, seed)
  expect_identical(L$hazard$spline.nknots, 3)
  L$hazard$spline.nknots <- 3.4
  expect_identical(L, before)
})

test_that("knot counts go back as doubles to curves with a spline, and only to them", {
  L <- mainloop_lists(hazard = list(nknots = 2), frailty = list(spline = FALSE, param = "gamma"))
  L$hazard$spline.nknots <- 2.7
  L$frailty$spline.nknots <- 2.7
  mainloop_call(L, 0, 2)
  expect_identical(L$hazard$spline.nknots, 2)
  expect_identical(L$frailty$spline.nknots, 2.7)
})

test_that("progress output prints the sweep counter and the iteration number by level", {
  cases <- list(list(verbose = 4, thin = 3, start = 0, out = "123 1 123 2 "),
                list(verbose = 5, thin = 1, start = 0, out = "1 1 1 2 "),
                list(verbose = 3, thin = 3, start = 5, out = " 6  7 "),
                list(verbose = 2, thin = 3, start = 0, out = character(0)),
                list(verbose = -1, thin = 1, start = 0, out = character(0)))
  for (cs in cases) {
    L <- mainloop_lists()
    out <- capture.output(invisible(mainloop_call(L, cs$start, cs$start + 2, cs$thin, cs$verbose)))
    expect_identical(out, cs$out)
  }
})

test_that("an elapsed-time limit stops the chain with consistent, resumable lists", {
  L <- mainloop_lists(iterations = 3, hazard = list(adaptive = TRUE, nknots = 3),
                      frailty = list(adaptive = TRUE, ncandidates = 6))
  L$hazard$spline.nknots <- 3.4
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  on.exit(setTimeLimit(), add = TRUE)
  expect_error({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    mainloop_call(L, 0, 1, thin = .Machine$integer.max)
  }, "reached elapsed time limit")
  setTimeLimit()
  # The generator state was stored and the knot counts handed back.
  expect_true(exists(".Random.seed", globalenv()))
  for (C in L[c("hazard", "frailty")]) {
    expect_identical(C$spline.nknots, as.double(sum(C$spline.candocc == 1)))
  }
  expect_identical(recorded_rows(L$history), integer(0))
  # The chain goes on from there.
  expect_null(mainloop_call(L, 0, 3))
  expect_identical(recorded_rows(L$history), 1:3)
})

test_that("an interrupted chain is exactly the chain of the sweeps it completed", {
  # With thin = 1 every completed sweep is a recorded row, and the interrupt
  # check comes first in a sweep, so the lists and the stored generator
  # state must equal those of a call that records just those rows.  Two ways
  # of stopping: an elapsed-time limit (an R error) and a user interrupt
  # (SIGINT, an R interrupt condition).
  d <- simulate_frailty_data(60, 5, c(0.4, -0.4), lambda = 0.5,
                             censoring = 0.1, seed = 22)
  L0 <- make_lists(d, iterations = 20000,
                   hazard = list(adaptive = TRUE, nknots = 3, param = "weibull"),
                   frailty = list(adaptive = TRUE, ncandidates = 6,
                                  param = "gamma"))
  stops <- list(
    limit = function(L) {
      on.exit(setTimeLimit())
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      tryCatch(mainloop_call(L, 0, 20000), error = conditionMessage)
    },
    sigint = function(L) {
      system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
      tryCatch({
        mainloop_call(L, 0, 20000)
        Sys.sleep(5)
      }, interrupt = function(e) "interrupted")
    })
  expected <- c(limit = "reached elapsed time limit", sigint = "interrupted")
  for (how in names(stops)) {
    if (how == "sigint" && .Platform$OS.type != "unix") next
    L <- copy_lists(L0)
    set.seed(5)
    expect_identical(stops[[how]](L), expected[[how]], label = how)
    seed_after <- .Random.seed
    rows <- recorded_rows(L$history)
    r <- length(rows)
    expect_true(r > 0 && r < 20000, label = how)
    expect_identical(rows, seq_len(r), label = how)

    M <- copy_lists(L0)
    set.seed(5)
    mainloop_call(M, 0, r)
    expect_identical(.Random.seed, seed_after, label = how)
    expect_identical(L, M, label = how)
  }
})
