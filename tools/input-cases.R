# Prints the outcome of every bad-input case of tests/testthat/helper-inputs.R
# against the orvane installed in the library given, each case in a child
# process of its own with a time limit (a build may crash, hang or allocate
# without bound on one), so that two builds can be compared:
#
#   Rscript tools/input-cases.R LIB [SECONDS]
#
# One line a case: its name, then "ok" or "NOT OK", then the error, warning
# or value it ended in.
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("usage: Rscript tools/input-cases.R LIB [SECONDS]", call. = FALSE)
lib <- normalizePath(args[1])
limit <- if (length(args) > 1) as.numeric(args[2]) else 30
helper <- normalizePath(c("tests/testthat/helper-fits.R", "tests/testthat/helper-inputs.R"))
for (h in helper) source(h)

run_one <- function(kind, i) {
  p <- callr::r_bg(function(helper, kind, i) {
    suppressPackageStartupMessages(library(orvane))
    for (h in helper) source(h)
    if (kind == "core") return(core_case_outcome(core_cases[[i]]))
    input_outcome(input_cases[[i]], input_fixtures())
  }, args = list(helper, kind, i), libpath = c(lib, .libPaths()),
  env = c(callr::rcmd_safe_env(), R_LIBS = lib))
  p$wait(timeout = limit * 1000)
  if (p$is_alive()) {
    p$kill()
    return(list(ok = FALSE, text = sprintf("still running after %g s (killed)", limit)))
  }
  tryCatch(p$get_result(), error = function(e) {
    list(ok = FALSE, text = paste("the child process failed:", conditionMessage(e)))
  })
}

for (kind in c("input", "core")) {
  cases <- if (kind == "core") core_cases else input_cases
  for (i in seq_along(cases)) {
    out <- run_one(kind, i)
    cat(sprintf("%s | %s | %s\n", cases[[i]]$name, if (isTRUE(out$ok)) "ok" else "NOT OK",
                gsub("\n", " ", out$text)))
  }
}
