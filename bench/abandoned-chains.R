# What the workers of a parallel plan do once the main process gives up a
# fit: after an interrupt (Ctrl-C, here SIGINT 3 s into a long fit) and
# after the main process dies (SIGKILL 3 s in).  Reports the workers' CPU
# seconds over the 3 s that follow and the time the next future takes
# (interrupt), and whether the workers are still alive and computing
# (crash).  Two workers, kidney data, the default spline + gamma model.
# Whether that next future runs or meets future's "out of sync" error with
# the abandoned futures' results varies from run to run.
#
# Run from the package root after installing: Rscript bench/abandoned-chains.R
suppressPackageStartupMessages(library(future))

cpu_seconds <- function(pids) {
  vapply(pids, function(p) {
    f <- sprintf("/proc/%d/stat", p)
    if (!file.exists(f)) return(NA_real_)
    as.numeric(strsplit(readLines(f), " ")[[1]][14]) / 100
  }, 0)
}

# A child R process that starts two workers, writes their ids, starts a long
# fit and is sent `signal` after 3 s; in the interrupt case it then measures
# the workers itself.
child <- function(signal) {
  script <- tempfile(fileext = ".R")
  pid_file <- tempfile()
  writeLines(c(
    "suppressPackageStartupMessages({library(orvane); library(future)})",
    "plan(multisession, workers = 2)",
    "pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))",
    sprintf("writeLines(as.character(pids), '%s')", pid_file),
    sprintf("system('(sleep 3; kill -%s %%d)' |> sprintf(Sys.getpid()), wait = FALSE)", signal),
    "fit <- tryCatch(orvane(survival::Surv(time, status) ~ age + sex + cluster(id), survival::kidney,",
    "                       chains = 2, iter = 400000, seed = 1), interrupt = function(e) NULL)",
    sprintf("cpu <- %s", paste(deparse(cpu_seconds), collapse = "\n")),
    "c1 <- cpu(pids); Sys.sleep(3); c2 <- cpu(pids)",
    "t0 <- Sys.time()",
    "ok <- tryCatch({future.apply::future_lapply(1:2, identity); 'ran'}, error = function(e) 'failed')",
    "cat(sprintf('after the interrupt: workers computed %.1f and %.1f s of the next 3 s; the next future %s in %.2f s\\n',",
    "            c2[1] - c1[1], c2[2] - c1[2], ok, as.numeric(Sys.time() - t0, units = 'secs')))"),
    script)
  log <- tempfile()
  system2("Rscript", script, stdout = log, stderr = FALSE, wait = FALSE)
  # The fit starts about a second in and the signal comes 3 s later; the
  # interrupt case then writes its line when the next future has run.
  Sys.sleep(4)
  for (i in seq_len(if (signal == "INT") 120 else 0)) {
    if (length(readLines(log)) > 0) break
    Sys.sleep(1)
  }
  list(out = readLines(log), pids = as.integer(readLines(pid_file)))
}

res <- child("INT")
cat(res$out, sep = "\n")

res <- child("9")
Sys.sleep(3)
c1 <- cpu_seconds(res$pids)
Sys.sleep(2)
c2 <- cpu_seconds(res$pids)
alive <- !is.na(c2)
cat(sprintf("after the main process was killed: %d of 2 workers alive%s\n", sum(alive),
            if (any(alive)) sprintf(", computing %s s of the next 2 s",
                                    paste(format(c2[alive] - c1[alive]), collapse = " and ")) else ""))
# Workers left behind by a build that does not stop them: end them here.
for (p in res$pids[alive]) tools::pskill(p)
