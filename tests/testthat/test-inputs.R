# Bad inputs end in an error in the user's words or in a right answer (the
# cases of helper-inputs.R); the sampler refuses lists whose state it cannot
# start from; abandoned parallel chains stop.

test_that("bad inputs to the exported functions end in a clear error or a right answer", {
  fx <- input_fixtures()
  for (case in input_cases) {
    out <- input_outcome(case, fx)
    expect(out$ok, sprintf("%s: %s", case$name, out$text))
  }
})

test_that("the sampler refuses a loaded state whose log-likelihood is not finite or whose frailty mean is not 1", {
  skip_if_not_installed("callr")
  # The lists go to the compiled code: a crash must fail the test, not the run.
  res <- callr::r(function(helper) {
    suppressPackageStartupMessages(library(orvane))
    source(helper)
    lapply(core_cases, core_case_outcome)
  }, args = list(normalizePath(test_path("helper-inputs.R"))))
  for (i in seq_along(core_cases)) {
    expect(res[[i]]$ok, sprintf("%s: %s", core_cases[[i]]$name, res[[i]]$text))
  }
})

test_that("a chunk that records only non-finite log-likelihoods stops the fit", {
  m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id), survival::kidney,
                    hazard = "weibull")
  L <- orvane_chain_lists(m, jitter = FALSE)
  h <- orvane_history_list(L, 3)
  h$loglik[] <- -Inf
  st <- list(lists = L)
  ch <- list(hist = h, first = 10, start = 0, rows = 3)
  expect_error(orvane:::validate_recorded(st, ch),
               "the log-likelihood of every sweep from 11 to 13 is not finite \\(-Inf\\): the model is impossible")
  # Rows before the chunk's start are not its own; a resumed chunk with no
  # row left records nothing.
  expect_silent(orvane:::validate_recorded(st, list(hist = h, first = 0, start = 3, rows = 3)))
  h$loglik[2, 1] <- -100
  expect_silent(orvane:::validate_recorded(st, list(hist = h, first = 0, start = 0, rows = 3)))
})

test_that("chains stop before their next chunk once their run is cancelled or their main process is gone", {
  skip_if_not_installed("callr")
  m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id), survival::kidney,
                    hazard = "weibull")
  run <- list(chains = 1L, iter = 400, warmup = 100, thin = 1, seed = 1L, keep_frailties = TRUE)
  st <- orvane:::new_chain_state(orvane:::chain_streams(1L, 1L)[[1]])
  p <- function(...) NULL
  token <- orvane:::new_cancel_token()
  on.exit(unlink(token$file))
  run_to <- function(tk) orvane:::with_own_rng(orvane:::run_chain(st, m, run, 400, p, tk))
  expect_identical(run_to(NULL)$done, 400)
  expect_identical(run_to(token)$done, 400)
  orvane:::cancel_chains(token)
  expect_identical(run_to(token)$done, 0)
  # A main process that has ended.
  gone <- callr::r_bg(function() NULL)
  gone$wait()
  pid <- gone$get_pid()
  rm(gone)
  gc()
  dead <- list(file = tempfile(), pid = pid, host = token$host)
  skip_if(isTRUE(tools::pskill(pid, 0L)), "the ended process's id is still in use")
  expect_identical(run_to(dead)$done, 0)
})
