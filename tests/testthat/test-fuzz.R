# Bad values never crash, hang or corrupt the sampler: every class of
# mutation in fuzz_classes (helper-fuzz.R) runs its cases in a child process
# of its own, so that a crash or a hang fails the class instead of the test
# run; a child that dies names the case it was at.

test_that("mutated lists end in a clear error or in a finite, consistent state", {
  skip_if_not_installed("callr")
  helpers <- normalizePath(c(test_path("helper-lists.R"), test_path("helper-fuzz.R")))
  classes <- names(fuzz_classes)
  logs <- vapply(classes, function(cl) tempfile("fuzz-"), "")
  on.exit(unlink(logs), add = TRUE)
  configs <- fuzz_configs()
  procs <- lapply(classes, function(cl) {
    callr::r_bg(function(helpers, cl, configs) {
      suppressPackageStartupMessages(library(orvane))
      for (h in helpers) source(h)
      fuzz_row(cl, configs)
    }, args = list(helpers, cl, configs),
    # The children run their code once: compiling it would cost more than
    # it saves.
    env = c(callr::rcmd_safe_env(), ORVANE_FUZZ_LOG = logs[[cl]], R_ENABLE_JIT = "0"))
  })
  on.exit(for (p in procs) p$kill(), add = TRUE)
  # Generous: the classes take well under a second each.
  deadline <- Sys.time() + 120
  for (i in seq_along(classes)) {
    p <- procs[[i]]
    left <- as.numeric(difftime(deadline, Sys.time(), units = "secs"))
    p$wait(timeout = max(left, 0) * 1000)
    at <- if (file.exists(logs[[i]])) trimws(readLines(logs[[i]], warn = FALSE)) else "the start"
    if (p$is_alive()) {
      fail(sprintf("class %s: still running after the time limit, at %s", classes[i], at))
      next
    }
    # A C stack overflow can leave the child without a result and without
    # an error.
    res <- tryCatch(p$get_result(), error = function(e) conditionMessage(e))
    if (!is.data.frame(res)) {
      fail(sprintf("class %s: the child process ended at %s without its results%s",
                   classes[i], at, if (is.character(res)) paste(":", res) else ""))
      next
    }
    bad <- res[!res$ok, ]
    expect(nrow(bad) == 0,
           paste0("class ", classes[i], ":\n",
                  paste(bad$config, bad$site, bad$outcome, bad$detail, collapse = "\n")))
  }
})
