# The five passes over the observations of bench/passes.c, compiled with
# R CMD SHLIB and loaded: the floor that bench/sweep.R and bench/large.R
# compare a sweep with.  best_of_five() comes from the script that sources
# this file.

load_passes <- function() {
  load_bench_c("passes", "PKG_LIBS = $(BLAS_LIBS) $(FLIBS)")
}

# bench/NAME.c built with R CMD SHLIB under the Makevars lines given, and
# loaded.
load_bench_c <- function(name, makevars) {
  dir <- tempfile(name)
  dir.create(dir)
  file.copy(file.path("bench", paste0(name, ".c")), dir)
  writeLines(makevars, file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", paste0(name, ".c")),
                 stdout = TRUE, stderr = TRUE)
  lib <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  if (!file.exists(lib)) stop("bench/", name, ".c did not build:\n", paste(out, collapse = "\n"))
  dyn.load(lib)
}

# Seconds for the five passes at n observations (p = 2, 10 per cluster).
time_passes <- function(n, reps) {
  best_of_five(function(r) {
    system.time(.C("FivePasses", as.integer(n), as.integer(n / 10), 2L,
                   as.integer(reps), double(1)))[["elapsed"]]
  }) / reps
}
