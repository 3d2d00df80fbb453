# Large data: the figures of one run side by side, 10 observations per
# cluster, two covariates that vary within clusters (simulated as in
# bench/sweep.R, seed 1):
#
#   sweep    a default sweep (the lists and joint moves of orvane_model())
#            (a sweep's own time, apart from a sampler call's fixed cost)
#            of the Weibull+gamma and the spline+gamma model at n = 10^5,
#            with "fast.sums" (orvane()'s default) and without, beside the
#            five O(n) passes of bench/passes.c (target: at most 3 times);
#            the default sweep's time at 10^6 over 10^5 (target: at most
#            10.5); and the "fast.sums" sweep with the five block
#            proposals of smaller data (the default has one from 50,000
#            rows, and none for the spline+gamma model)
#   fit      a default orvane() fit of 10^5 rows (spline+gamma, 10,000
#            iterations, 4 chains under multisession): elapsed seconds,
#            largest R-hat and smallest bulk ESS of the summary (target:
#            60 s, R-hat <= 1.01, ESS >= 400), and where the time goes
#            outside the sweeps; ORVANE_BENCH_ITER and ORVANE_BENCH_WORKERS
#            (default 10000 and 4) run it shorter or on fewer workers
#   threads  a default spline+gamma sweep at 10^6 rows with 4 threads a
#            chain against 1 (target: at least 2.5 times the sweeps a
#            second), and whether the chains are identical; beside it a
#            row pass without serial part on 1 and 4 threads (what the
#            machine gives at its load); ORVANE_BENCH_ROUNDS (default 5)
#            rounds of each in turn
#   setup    orvane_model() at 10^6 rows: seconds (target at most 10); the
#            sampler calls a chain of a default fit (10,000 iterations) makes
#            and its largest chunk's history; a short orvane() (2 chains of
#            110 iterations, 50 kept, sequential) and loo(): the peak of R's
#            memory (gc's "max used") against the size of the data lists
#            plus the draws (target at most 3 times), the fit's size and a
#            chain's state
#
# Run from the package root after installing, one part at a time or all:
#   Rscript bench/large.R sweep|threads|fit|setup
# Each part uses one core except fit (four worker processes) and threads
# (four threads).
suppressMessages(library(orvane))
source("tests/testthat/helper-lists.R")

large_data <- function(n) {
  d <- simulate_frailty_data(n / 10, 10, c(0.5, -0.5), lambda = 0.5, alpha = 1.3,
                             frailty_var = 0.5, censoring = 0.2, seed = 1)
  data.frame(time = d$time, status = d$status, id = d$cluster,
             x1 = d$covariates[, 1], x2 = d$covariates[, 2])
}

large_formula <- survival::Surv(time, status) ~ x1 + x2 + cluster(id)

# Seconds a sweep, and the fixed seconds of a sampler call (loading and
# checking the lists, the packed bases): a call of no iteration, and one
# of `sweeps` sweeps from one chain's start less that, over `sweeps`; each
# the best of `calls` calls; with the lists after the last call.  A fit calls
# the sampler once a chunk (at 10^6 rows and 10^5 clusters every 10
# iterations, for its history's size).
sweep_seconds <- function(model, sweeps, fast, threads = 1, reps = NULL, calls = 3) {
  run <- function(k) {
    best <- Inf
    for (r in seq_len(calls)) {
      set.seed(1)
      L <- orvane_chain_lists(model)
      L$regression$fast.sums <- fast
      L$regression$threads <- threads
      if (!is.null(reps)) L$regression$block.reps <- reps
      h <- orvane_history_list(L, 1)
      t <- system.time(.Call(orvane:::C_OrvaneMainLoop, L$hazard, L$frailty,
                             L$regression, h, 0L, as.integer(k > 0),
                             as.integer(max(k, 1)), 0L))[["elapsed"]]
      best <- min(best, t)
    }
    L$regression$threads <- NULL
    list(t = best, lists = L)
  }
  fixed <- run(0)
  all <- run(sweeps)
  structure((all$t - fixed$t) / sweeps, call = fixed$t, lists = all$lists)
}

# runs: named functions of no argument that each return seconds, run in
# turn ORVANE_BENCH_ROUNDS times (default 5), so that all see the same
# load: a matrix, a round a row, a run a column.
in_turn <- function(runs) {
  rounds <- as.numeric(Sys.getenv("ORVANE_BENCH_ROUNDS", "5"))
  t(vapply(seq_len(rounds), function(r) vapply(runs, function(run) run(), 0),
           numeric(length(runs))))
}

# "best a / best b UNIT (median of the rounds' ratios m, range lo-hi)"
ratio_text <- function(times, a, b, unit = "") {
  r <- times[, a] / times[, b]
  sprintf("%.2f%s (median of the rounds %.2f, range %.2f-%.2f)",
          min(times[, a]) / min(times[, b]), unit, median(r), min(r), max(r))
}

best_of_five <- function(run) {
  min(vapply(1:5, function(r) run(r), 0))
}
source("bench/passes.R")

part_sweep <- function() {
  load_passes()
  floor5 <- time_passes(1e5, 40)
  cat(sprintf("five O(n) passes at n = 10^5: %.2f ms\n", 1e3 * floor5))
  for (hz in c("weibull", "spline")) {
    models <- list(small = orvane_model(large_formula, data = large_data(1e5), hazard = hz),
                   big = orvane_model(large_formula, data = large_data(1e6), hazard = hz))
    for (fast in c(0, 1)) {
      # 100 and 10 sweeps (the same rows swept at both sizes, about a
      # second each) in turn: 20 and 6 sweeps, 3 calls of one size then
      # 3 of the other, swung by up to half the ratio from run to run.
      calls <- numeric(2)
      times <- in_turn(list(
        small = function() {
          s <- sweep_seconds(models$small, 100, fast, calls = 1)
          calls[1] <<- attr(s, "call")
          s
        },
        big = function() {
          s <- sweep_seconds(models$big, 10, fast, calls = 1)
          calls[2] <<- attr(s, "call")
          s
        }))
      s5 <- min(times[, "small"])
      cat(sprintf(paste("%s+gamma, fast.sums %d, best of %d rounds: %.2f ms a sweep at",
                        "10^5 (%.1f times the passes; target 3), %.1f ms at 10^6 (ratio",
                        "%s; target 10.5); a call's fixed cost %.0f ms at 10^5, %.0f ms",
                        "at 10^6\n"),
                  hz, fast, nrow(times), 1e3 * s5, s5 / floor5, 1e3 * min(times[, "big"]),
                  ratio_text(times, "big", "small"), 1e3 * calls[1], 1e3 * calls[2]))
    }
    # The sweep with the block proposals of smaller data, for comparison
    # with the default's (one from 50,000 rows; builds before that rule
    # had five everywhere).
    reps <- get0("block_reps_small", asNamespace("orvane"), ifnotfound = 5)
    # From 50,000 rows a spline hazard with a gamma frailty has no block.
    if (!"block" %in% models$small$lists$regression$moves) next
    r5 <- sweep_seconds(models$small, 100, 1, reps = reps)
    r6 <- sweep_seconds(models$big, 10, 1, reps = reps)
    cat(sprintf(paste("%s+gamma, fast.sums 1, %d block proposals a sweep: %.2f ms at",
                      "10^5 (%.1f times the passes), %.1f ms at 10^6 (ratio %.2f)\n"),
                hz, reps, 1e3 * r5, r5 / floor5, 1e3 * r6, r6 / r5))
  }
}

# The 1- and 4-thread sweeps in turn, ORVANE_BENCH_ROUNDS rounds (default
# 5) of 20 sweeps each, so that both see the same load; the ratio of the
# best of each (the run least disturbed by the machine's other work) and
# the median of the rounds' ratios.  Beside it the same for bench/
# threadpass.c, a row pass with no serial part: what 4 threads give on
# this machine at its load of the moment.
part_threads <- function() {
  load_bench_c("threadpass", c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)",
                               "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)"))
  pass <- function(threads) {
    .C("ThreadPass", 1e6L, as.integer(threads), 50L, seconds = double(1),
       double(1))$seconds / 50
  }
  model <- orvane_model(large_formula, data = large_data(1e6), hazard = "spline")
  same <- TRUE
  last <- NULL
  sweeps <- function(threads) {
    function() {
      s <- sweep_seconds(model, 20, 1, threads = threads, calls = 1)
      if (threads == 1) last <<- attr(s, "lists")
      else same <<- same && identical(last, attr(s, "lists"))
      s
    }
  }
  times <- in_turn(list(one = sweeps(1), four = sweeps(4),
                        pass1 = function() pass(1), pass4 = function() pass(4)))
  cat(sprintf(paste("spline+gamma at 10^6, best of %d rounds of 20 sweeps: %.1f ms a sweep on",
                    "1 thread, %.1f ms on 4: %s (target 2.5);",
                    "chains identical: %s\n"),
              nrow(times), 1e3 * min(times[, "one"]), 1e3 * min(times[, "four"]),
              ratio_text(times, "one", "four", " times the sweeps a second"), same))
  cat(sprintf(paste("  a row pass with no serial part (bench/threadpass.c, 10^6 rows): %.2f",
                    "ms on 1 thread, %.2f ms on 4: %s\n"),
              1e3 * min(times[, "pass1"]), 1e3 * min(times[, "pass4"]),
              ratio_text(times, "pass1", "pass4", " times")))
}

part_fit <- function() {
  data <- large_data(1e5)
  iter <- as.numeric(Sys.getenv("ORVANE_BENCH_ITER", "10000"))
  workers <- as.numeric(Sys.getenv("ORVANE_BENCH_WORKERS", "4"))
  t0 <- proc.time()[["elapsed"]]
  model <- orvane_model(large_formula, data = data)
  setup <- proc.time()[["elapsed"]] - t0
  oplan <- future::plan(future::multisession, workers = workers)
  on.exit(future::plan(oplan))
  t0 <- proc.time()[["elapsed"]]
  fit <- orvane(large_formula, data = data, iter = iter, seed = 1)
  elapsed <- proc.time()[["elapsed"]] - t0
  s <- summary(fit)
  print(s)
  d <- posterior::summarise_draws(posterior::as_draws_array(fit), "rhat", "ess_bulk")
  cat(sprintf(paste("default fit of 10^5 rows (spline+gamma, %.0f iterations, 4 chains",
                    "multisession, %.0f workers): %.1f s (target 60); largest R-hat %.4f, smallest",
                    "bulk ESS %.0f over %d variables\n"), iter, workers, elapsed,
              max(d$rhat, na.rm = TRUE), min(d$ess_bulk, na.rm = TRUE), nrow(d)))
  # Where the time goes outside the sweeps: the set-up (orvane_model()
  # alone), the chains' time inside the sampler (warm-up and sampling, the
  # slowest chain, once for each round of chains the workers run), the rest
  # (workers' start, the model sent to each, the draws sent back, assembly,
  # the convergence check).
  inside <- vapply(fit$chains, function(st) sum(st$time), 0)
  warm <- vapply(fit$chains, function(st) st$time[["warmup"]], 0)
  rounds <- ceiling(length(fit$chains) / workers)
  check <- system.time(suppressWarnings(orvane:::check_convergence(fit)))[["elapsed"]]
  cat(sprintf(paste("  set-up %.1f s; sampler %.1f s in the slowest chain (warm-up %.1f,",
                    "%.2f ms a sweep), %d round(s) of chains; outside both %.1f s, of which",
                    "the convergence check %.2f s; model sent to each worker %.0f MB, a",
                    "chain's state back %.0f MB\n"),
              setup, max(inside), warm[which.max(inside)], 1e3 * max(inside) / iter,
              rounds, elapsed - setup - rounds * max(inside), check,
              length(serialize(fit$model, NULL)) / 2^20,
              length(serialize(fit$chains[[1]], NULL)) / 2^20))
}

part_setup <- function() {
  data <- large_data(1e6)
  # The first model of a session loads survival's namespace (and methods'
  # tables with it): a cost of the session, reported apart from the set-up.
  ns <- system.time(loadNamespace("survival"))[["elapsed"]]
  cat(sprintf("loading survival's namespace: %.1f s\n", ns))
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2])
  t0 <- proc.time()[["elapsed"]]
  model <- orvane_model(large_formula, data = data)
  setup <- proc.time()[["elapsed"]] - t0
  lists_mb <- as.numeric(utils::object.size(model$lists)) / 2^20
  calls <- chunk_plan(model, 10000)
  cat(sprintf(paste("a default fit at 10^6 (10,000 iterations, 2,000 warm-up, thin 8): %d",
                    "sampler calls a chain, the largest chunk's history %.1f MB\n"),
              calls$calls, calls$largest_mb))
  # The peak of orvane() and loo() alone, without the model timed above.
  rm(model)
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2])
  fit <- orvane(large_formula, data = data, chains = 2, iter = 110, warmup = 60, seed = 1)
  draws_mb <- sum(vapply(fit$chains, function(st) as.numeric(utils::object.size(st$history)), 0)) / 2^20
  t1 <- proc.time()[["elapsed"]]
  lo <- suppressWarnings(loo::loo(fit))
  loo_s <- proc.time()[["elapsed"]] - t1
  ll_mb <- 8 * 100 * nrow(data) / 2^20
  peak <- sum(gc()[, 6]) - base
  status <- readLines("/proc/self/status")
  cat(grep("^VmHWM", status, value = TRUE), "(the process's peak, data frame included)\n")
  mb <- function(x) as.numeric(utils::object.size(x)) / 2^20
  derived <- fit$chains[[1]]$derived
  cat(sprintf(paste("the fit %.0f MB (model %.0f MB, chains %.0f MB); chain 1's state lists",
                    "%.1f MB, its rows left out to be rebuilt: %s\n"),
              mb(fit), mb(fit$model), mb(fit$chains), mb(fit$chains[[1]]$lists),
              if (length(derived)) paste(derived, collapse = ", ") else "none"))
  cat(sprintf(paste("n = 10^6: orvane_model() %.1f s (target 10); data frame %.0f MB,",
                    "data lists %.0f MB, draws %.0f MB, the pointwise log-likelihood",
                    "%.0f MB; peak of orvane() + loo() %.0f MB above the data frame",
                    "(%.1f times lists + draws, %.1f times lists + draws + pointwise;",
                    "target 3); loo() %.0f s\n"),
              setup, as.numeric(utils::object.size(data)) / 2^20, lists_mb, draws_mb,
              ll_mb, peak, peak / (lists_mb + draws_mb), peak / (lists_mb + draws_mb + ll_mb),
              loo_s))
}

# The chunks a chain of iter iterations (a fifth warm-up, the default
# thinning) runs on the model: how many sampler calls, and the largest
# chunk's history in MB.
chunk_plan <- function(model, iter) {
  ns <- asNamespace("orvane")
  warmup <- floor(iter / 5)
  run <- list(warmup = warmup, thin = max(1, floor((iter - warmup) / 1000)),
              keep_frailties = TRUE)
  total <- ns$planned_sweeps(run, iter)
  st <- list(done = 0, lists = model$lists, tuner = ns$new_tuner(model$lists, warmup))
  calls <- 0
  largest <- 0
  while (st$done < total) {
    ch <- ns$plan_chunk(st, run, total)
    size <- sum(vapply(ch$hist, function(h) if (is.double(h)) length(h) else 0, 0))
    largest <- max(largest, 8 * size / 2^20)
    st$done <- st$done + ch$rows
    calls <- calls + 1
  }
  list(calls = calls, largest_mb = largest)
}

parts <- commandArgs(TRUE)
if (!length(parts)) parts <- c("sweep", "threads", "setup", "fit")
for (p in parts) {
  cat(sprintf("== %s (load average %s)\n", p,
              paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
  get(paste0("part_", p))()
}
