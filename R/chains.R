# Running the chains: each chain alternates short calls of the sampler
# ("chunks") with work in R between them: tuning during warm-up, keeping
# the thinned rows, reporting progress.  The sampler always records every
# sweep (thin 1) into a chunk-sized history, so an interrupted chunk says
# exactly how many sweeps it completed, and rows are thinned here.
#
# The state of one chain, carried in the fit and handed to update():
#   rng      the chain's generator state (L'Ecuyer-CMRG .Random.seed)
#   lists    hazard, frailty and regression lists after the last completed
#            sweep, without the data they share with the model's lists and
#            without the derived rows named in derived (chain_state_lists;
#            NULL before the chain has started)
#   derived  the rows left out of lists that the sampler rebuilds exactly
#            (derivable_rows(); NULL or empty: none)
#   done     sweeps completed
#   tuner    tuning state (see tuning.R), NULL once warm-up is over
#   pending  a chunk that an interrupt cut short: its history, the rows it
#            has completed (start) and planned (rows), the sweep before its
#            first row (first); NULL between chunks
#   pieces   rows kept since the history was last assembled: a list of
#            list(phase = "warmup" or "sampling", rows = history rows)
#   history, warmup_history   assembled kept rows (see fit.R)
#   time     seconds spent inside the sampler, warm-up and sampling

# Sweeps a chain runs for a total of iter iterations: the warm-up, then a
# whole number of thinned draws.
planned_sweeps <- function(run, iter) {
  run$warmup + run$thin * floor((iter - run$warmup) / run$thin)
}

# The thinning step that keeps about 1000 draws a chain for a run of iter
# iterations, widened from the current step only by whole multiples, so
# that the draws already kept under it hold those of the wider step.
wider_thin <- function(run, iter) {
  target <- max(1, floor((iter - run$warmup) / 1000))
  run$thin * max(1, floor(target / run$thin))
}

# The fit thinned to every thin-th sweep, a multiple of its step: kept row i
# (warm-up or not) is sweep i * run$thin of its phase, so the rows whose
# sweep the new step divides are those a run with the new step keeps.
rethin_fit <- function(fit, thin) {
  step <- fit$run$thin
  if (thin == step) return(fit)
  stopifnot(thin %% step == 0)
  keep <- function(h) {
    if (is.null(h)) return(h)
    i <- seq_len(nrow(h$coefficients))
    history_rows(h, i[(i * step) %% thin == 0])
  }
  fit$chains <- lapply(fit$chains, function(st) {
    st$history <- keep(st$history)
    st$warmup_history <- keep(st$warmup_history)
    st
  })
  fit$run$thin <- thin
  fit
}

new_chain_state <- function(rng) {
  list(rng = rng, lists = NULL, done = 0, tuner = NULL, pending = NULL,
       pieces = list(), history = NULL, warmup_history = NULL,
       time = c(warmup = 0, sampling = 0))
}

# Runs every chain of the fit up to iter iterations and returns the fit.
run_fit <- function(fit, iter) {
  run <- fit$run
  total <- planned_sweeps(run, iter)
  todo <- vapply(fit$chains, function(st) total - st$done, 0)
  started <- proc.time()[["elapsed"]]
  p <- progressr::progressor(steps = sum(todo))
  fit$chains <- with_own_rng(run_chains(fit$chains, fit$model, run, total, p))
  # One chain at a time, so that only one chain's kept rows exist twice
  # (as pieces and bound) at once.
  for (k in seq_along(fit$chains)) fit$chains[k] <- list(assemble_chain(fit$chains[[k]]))
  fit$run$iter <- iter
  fit$interrupted <- any(vapply(fit$chains, function(st) st$done < total, NA))
  fit$time[["elapsed"]] <- fit$time[["elapsed"]] + proc.time()[["elapsed"]] - started
  if (fit$interrupted) {
    warning(interrupt_message(fit, total), call. = FALSE)
  }
  check_convergence(fit)
  fit
}

# Under a sequential plan the chains run one call at a time, so that an
# interrupt stops the chain it hits and no later chain starts; under any
# other plan they go out together.  Either way each chain starts from its
# own stream, handed to future as its seed.
run_chains <- function(states, model, run, total, p) {
  parallel <- !inherits(future::plan(), "sequential")
  token <- if (parallel) new_cancel_token()
  one <- chain_runner(model, run, total, p, token)
  call_future <- function(sts) {
    future.apply::future_lapply(sts, one,
                                future.seed = lapply(sts, `[[`, "rng"),
                                future.packages = "orvane",
                                future.globals = FALSE)
  }
  if (parallel) {
    # An interrupt (or an error) leaves the workers' chains abandoned: the
    # flag tells them to stop at their next chunk.
    finished <- FALSE
    on.exit(if (!finished) cancel_chains(token))
    out <- call_future(states)
    finished <- TRUE
    return(out)
  }
  for (k in seq_along(states)) {
    res <- tryCatch(call_future(states[k])[[1L]],
                    interrupt = function(e) NULL)
    if (is.null(res)) break
    states[[k]] <- res
    if (res$done < total) break
  }
  states
}

# Futures that load the package on the workers of a parallel plan, one a
# worker the chains will use, while the main process builds the model: a
# fresh worker's first future spends seconds loading the package (with
# survival and the methods tables), which the chains' futures then find
# done.  NULL under a sequential plan.  They evaluate nothing, draw no
# random number and leave the caller's generator as it was.
warm_workers <- function(chains) {
  if (inherits(future::plan(), "sequential")) return(NULL)
  n <- min(chains, future::nbrOfWorkers())
  with_own_rng(lapply(seq_len(n), function(i) {
    tryCatch(future::future(NULL, packages = "orvane", globals = FALSE, seed = FALSE),
             error = function(e) NULL)
  }))
}

# Waits for the futures of warm_workers(); a worker that failed to load the
# package is left for the chains' own futures to report.
collect_workers <- function(warm) {
  for (f in Filter(Negate(is.null), warm)) {
    tryCatch(future::value(f), error = function(e) NULL)
  }
  invisible()
}

# The function that runs one chain, closed over what every chain shares.
# Its environment is all a future needs besides the chain's state, so the
# futures skip the search for globals (which costs more than a short chain)
# and each carries the model once.
chain_runner <- function(model, run, total, p, token = NULL) {
  force(model)
  force(run)
  force(total)
  force(p)
  force(token)
  function(st) run_chain(st, model, run, total, p, token)
}

# Cancelling the chains of a parallel run.  Future cannot cancel a running
# future, so the chains look between chunks for a flag that the main process
# sets when it abandons them (a file), and for the main process itself: a
# worker on the main process's machine whose main process has ended or has
# set the flag stops its chain at the next chunk.  Workers on other machines
# cannot see either and run their chains to the end.
new_cancel_token <- function() {
  list(file = tempfile("orvane-cancel-"), pid = Sys.getpid(),
       host = Sys.info()[["nodename"]])
}

cancel_chains <- function(token) {
  if (!is.null(token)) file.create(token$file, showWarnings = FALSE)
}

chains_cancelled <- function(token) {
  if (is.null(token) || !identical(Sys.info()[["nodename"]], token$host)) return(FALSE)
  if (file.exists(token$file)) return(TRUE)
  # Signal 0 tests that the process exists (not available on Windows).
  .Platform$OS.type == "unix" && token$pid != Sys.getpid() &&
    !isTRUE(tools::pskill(token$pid, 0L))
}

# Runs one chain from its state up to `total` sweeps; returns the new
# state.  An interrupt returns the state after the last completed sweep; a
# chain whose run has been cancelled (see below) stops before its next
# chunk.
run_chain <- function(st, model, run, total, p, token = NULL) {
  # Bound here, where the chains of a parallel plan do it side by side,
  # not one after another in the main process (about 0.4 s a chain for the
  # kept frailties of 10^4 clusters).
  st <- bind_pieces(run_chain_full(st, model, run, total, p, token))
  if (!is.null(st$lists)) {
    st$derived <- derivable_rows(st$lists)
    st$lists <- chain_state_lists(st$lists, st$derived)
  }
  st
}

run_chain_full <- function(st, model, run, total, p, token = NULL) {
  assign(".Random.seed", st$rng, envir = globalenv())
  if (!is.null(st$lists)) {
    st$lists <- chain_full_lists(fresh_copy(st$lists), model$lists, st$derived)
  }
  if (!is.null(st$pending)) st$pending$hist <- fresh_copy(st$pending$hist)
  tryCatch({
    if (is.null(st$lists)) {
      lists <- orvane_chain_lists(model, jitter = TRUE)
      st[c("lists", "tuner")] <- list(lists, new_tuner(lists, run$warmup))
    }
    while (st$done < total) {
      if (chains_cancelled(token)) break
      if (is.null(st$pending)) {
        st$pending <- plan_chunk(st, run, total)
      }
      amount <- st$pending$rows - st$pending$start
      st <- run_chunk(st, run)
      st <- finish_chunk(st, run)
      p(amount = amount)
    }
    st
  }, interrupt = function(e) {
    if (is.null(st$lists)) return(st)
    st$rng <- get(".Random.seed", envir = globalenv())
    if (!is.null(st$pending)) st <- keep_completed(st, run)
    st
  })
}

# The next chunk: warm-up chunks end where the tuning schedule adapts; the
# others are a twentieth of the kept iterations (at least 100), for about
# twenty progress updates a chain, but hold at most about a million history
# entries, so that a chunk's history stays small whatever the number of
# clusters.  Their length does not change the chain.  The chunk records
# every sweep, but the frailties (m a sweep) only of the sweeps kept
# ("frailty.rows"), so that on many clusters a chunk spans about thin
# times the sweeps it could if it recorded them all; and the full
# log-likelihood, an O(n) pass, only of the sweeps kept and of the chunk's
# last ("loglik.rows"), which validate_recorded() reads.
plan_chunk <- function(st, run, total) {
  if (st$done < run$warmup) {
    end <- next_tuning_point(st$tuner, st$done)
  } else {
    frailties <- if (run$keep_frailties) length(st$lists$frailty$x) / run$thin else 0
    width <- max(1, min(max(100, ceiling((total - run$warmup) / 20)),
                        floor(1e6 / (history_width(st$lists) + frailties))))
    end <- min(total, st$done + width)
  }
  rows <- end - st$done
  kept_any <- kept_sweeps(st$done + seq_len(rows), run)
  kept <- kept_any & run$keep_frailties
  hist <- new_history_list(st$lists, rows, sum(kept))
  hist$frailty.rows <- as.integer(ifelse(kept, cumsum(kept), 0L))
  kept_any[rows] <- TRUE
  hist$loglik.rows <- as.integer(kept_any)
  list(hist = hist, first = st$done, start = 0, rows = rows)
}

# The history's columns a sweep, but for the frailties.
history_width <- function(lists) {
  length(lists$regression$coefficients) + 20
}

# Which of the sweeps (numbered from the chain's start) the fit keeps:
# every thin-th warm-up sweep and every thin-th sweep after warm-up.
kept_sweeps <- function(sweep, run) {
  warm <- sweep <= run$warmup
  ifelse(warm, sweep %% run$thin == 0, (sweep - run$warmup) %% run$thin == 0)
}

# One call of the sampler on the pending chunk, from its first row not yet
# completed.
run_chunk <- function(st, run) {
  ch <- st$pending
  phase <- if (ch$first < run$warmup) "warmup" else "sampling"
  t0 <- proc.time()[["elapsed"]]
  # The threads change no draw: they are the run's, not the chain's state.
  regression <- st$lists$regression
  regression$threads <- as.double(if (is.null(run$threads)) 1 else run$threads)
  .Call(C_OrvaneMainLoop, st$lists$hazard, st$lists$frailty,
        regression, ch$hist, as.integer(ch$start),
        as.integer(ch$rows), 1L, 0L)
  st$time[[phase]] <- st$time[[phase]] + proc.time()[["elapsed"]] - t0
  validate_recorded(st, ch)
  st
}

# A chunk whose every row with a log-likelihood (its kept rows and its last,
# "loglik.rows") has a non-finite one ran where the model
# is impossible (or beyond the doubles): the sampler's check of the state it
# ended in, a call that runs no sweep, says which part; a model that passes
# it still stops.
validate_recorded <- function(st, ch) {
  # A chunk resumed after an interrupt at its last row records nothing.
  if (ch$start >= ch$rows) return(invisible())
  r <- (ch$start + 1):ch$rows
  ll <- ch$hist$loglik[r, 1L]
  if (!is.null(ch$hist$loglik.rows)) ll <- ll[ch$hist$loglik.rows[r] == 1L]
  if (any(is.finite(ll))) return(invisible())
  what <- sprintf("the log-likelihood of every sweep from %.0f to %.0f is not finite (%s)",
                  ch$first + ch$start + 1, ch$first + ch$rows, format(ll[1]))
  tryCatch(.Call(C_OrvaneMainLoop, st$lists$hazard, st$lists$frailty, st$lists$regression,
                 ch$hist, as.integer(ch$rows), as.integer(ch$rows), 1L, 0L),
           error = function(e) stop(what, ": ", conditionMessage(e), call. = FALSE))
  stop(what, ": the model is impossible for these data and settings", call. = FALSE)
}

# Rows of the pending chunk that the sampler has written: it writes them in
# order, and the first accept column is NA until a row is written.
completed_rows <- function(ch) {
  sum(!is.na(ch$hist$accept[, 1L]))
}

# Moves the completed rows of the pending chunk (from its start on) into
# the kept pieces, thinned: warm-up rows every thin-th warm-up sweep,
# sampling rows every thin-th sweep after warm-up.
keep_completed <- function(st, run) {
  ch <- st$pending
  done <- completed_rows(ch)
  if (done > ch$start) {
    rows <- (ch$start + 1):done
    sweep <- ch$first + rows
    warm <- sweep <= run$warmup
    keep <- kept_sweeps(sweep, run)
    for (phase in c("warmup", "sampling")) {
      r <- rows[keep & (warm == (phase == "warmup"))]
      if (length(r)) {
        rows <- clean_rows(chunk_rows(ch$hist, r), st$lists,
                           run$keep_frailties)
        st$pieces[[length(st$pieces) + 1L]] <- list(phase = phase, rows = rows)
      }
    }
  }
  st$done <- ch$first + done
  st$pending$start <- done
  st
}

# Ends a chunk that ran to its last row: keeps its rows, adapts the tuning
# when it was a warm-up chunk, and clears it.
finish_chunk <- function(st, run) {
  st <- keep_completed(st, run)
  ch <- st$pending
  if (!is.null(st$tuner)) {
    st[c("lists", "tuner")] <- tune_after_chunk(st$lists, st$tuner, ch$hist,
                                                ch$first + ch$rows)
  }
  st$rng <- get(".Random.seed", envir = globalenv())
  st$pending <- NULL
  st
}

# Rows r of a chunk's history: of every matrix, the frailties by the
# chunk's "frailty.rows" (whose 0 rows drop out).
chunk_rows <- function(hist, r) {
  at <- hist$frailty.rows
  hist$frailty.rows <- NULL
  hist$loglik.rows <- NULL
  frailty <- hist[["frailty"]]
  hist$frailty <- NULL
  out <- history_rows(hist, r)
  c(list(frailty = frailty[if (is.null(at)) r else at[r], , drop = FALSE]), out)
}

# Rows r of every matrix of a history list (and of each stratum's in
# "hazard.strata").
history_rows <- function(hist, r) {
  lapply(hist, function(h) if (is.list(h)) lapply(h, history_rows, r) else h[r, , drop = FALSE])
}

interrupt_message <- function(fit, total) {
  done <- vapply(fit$chains, `[[`, 0, "done")
  sprintf(paste("the fit was interrupted: the chains completed %s of %s",
                "iterations; update() continues them"),
          paste(sprintf("%.0f", done), collapse = ", "), sprintf("%.0f", total))
}
