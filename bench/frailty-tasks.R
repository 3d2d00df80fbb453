# Pieces shared by the benchmarks that compare settings of a frailty fit's
# moves on the real data sets (sourced from the package root): a fit timed
# in its process's CPU seconds, fits run as tasks on several processes, and
# the table of fits with its summary by setting.

timed_fit <- function(ds, frailty, seed) {
  t0 <- proc.time()[["user.self"]]
  fit <- suppressWarnings(orvane(ds$formula, data = ds$data, frailty = frailty, seed = seed))
  list(fit = fit, seconds = proc.time()[["user.self"]] - t0)
}

# The rows one(task) returns for each row of tasks, on cores processes,
# each fit's chains one after the other in its process.
run_fit_tasks <- function(tasks, one, cores) {
  rows <- parallel::mclapply(split(tasks, seq_len(nrow(tasks))), one,
                             mc.cores = cores, mc.preschedule = FALSE)
  failed <- !vapply(rows, is.data.frame, TRUE)
  if (any(failed)) print(rows[failed])
  do.call(rbind, rows[!failed])
}

# Prints the fits (columns data, seed, key, max_rhat, min_ess, x_gamma,
# ess_a_second) ordered by data set, seed and the levels of column key,
# then per level the fits meeting all three targets and the worst and
# median figures.
print_fit_table <- function(out, key, levels, title) {
  cat(sprintf("== %s, orvane from %s (load: %s)\n", title, dirname(find.package("orvane")),
              trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))))
  shown <- out[order(out$data, out$seed, match(out[[key]], levels)), ]
  num <- vapply(shown, is.double, TRUE)
  shown[num] <- lapply(shown[num], signif, 3)
  print(shown, row.names = FALSE)
  summary <- do.call(rbind, lapply(split(out, out[[key]]), function(v) {
    s <- data.frame(level = v[[key]][1], fits = nrow(v),
                    met = sum(v$max_rhat <= 1.01 & v$min_ess >= 400 & v$x_gamma <= 3),
                    worst_ess = min(v$min_ess), median_ess = stats::median(v$min_ess),
                    worst_rhat = max(v$max_rhat), median_x_gamma = stats::median(v$x_gamma),
                    worst_x_gamma = max(v$x_gamma),
                    worst_ess_a_second = min(v$ess_a_second),
                    median_ess_a_second = stats::median(v$ess_a_second))
    names(s)[1] <- key
    s
  }))
  num <- vapply(summary, is.double, TRUE)
  summary[num] <- lapply(summary[num], signif, 3)
  cat("== Worst and median over data sets and seeds\n")
  print(summary[match(levels, summary[[key]]), ], row.names = FALSE)
}
