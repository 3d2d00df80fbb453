# Adaptive frailty knots: how often the knots change and what the fit's
# convergence is, for the orvane installed first on the library path (run
# it once per build to compare them).  Default hazard and iterations, 4
# chains run one after the other in each of `cores` processes (one data
# set and seed each), beside the gamma fit of the same data for the time
# ratio (CPU seconds of this process: the load of the machine moves the
# elapsed ones by more than the difference between builds).
#
#   R_LIBS=LIB Rscript bench/frailty-knots.R [seeds=1,2] [cores=2]
#
# Per fit: births, deaths and relocations between successive draws (draws
# are `thin` = 8 sweeps apart; a count of 0.1 is about 0.0125 a sweep), the
# mean number of knots, the largest R-hat and smallest bulk ESS over the
# coefficients, the frailty variance and the log-likelihood, and seconds
# over the gamma fit's.  Run from the package root after installing.
suppressMessages(library(orvane))
args <- commandArgs(TRUE)
opt <- function(name, default) {
  v <- sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), args, value = TRUE))
  if (length(v)) v else default
}
seeds <- as.integer(strsplit(opt("seeds", "1,2"), ",")[[1]])
cores <- as.integer(opt("cores", "2"))

source("bench/frailty-data.R")

timed_fit <- function(ds, frailty, seed) {
  t0 <- proc.time()[["user.self"]]
  fit <- suppressWarnings(orvane(ds$formula, data = ds$data, frailty = frailty, seed = seed))
  list(fit = fit, seconds = proc.time()[["user.self"]] - t0)
}

knot_events <- function(fit) {
  rowMeans(vapply(fit$chains, function(ch) {
    h <- ch$history
    dk <- diff(h$frailty.spline.nknots)
    moved <- rowSums(abs(diff(h$frailty.spline.knots)) > 0, na.rm = TRUE) > 0
    c(births = mean(dk > 0), deaths = mean(dk < 0), moves = mean(dk == 0 & moved),
      knots = mean(h$frailty.spline.nknots))
  }, numeric(4)))
}

one <- function(task) {
  ds <- datasets[[task$data]]
  gamma <- timed_fit(ds, "gamma", task$seed)$seconds
  r <- timed_fit(ds, frailty_curve("spline", adaptive = TRUE), task$seed)
  d <- orvane:::fit_draws_array(r$fit)
  vars <- c(r$fit$model$coef_names, "frailty_variance", "loglik")
  s <- posterior::summarise_draws(posterior::subset_draws(d, variable = vars),
                                  "rhat", "ess_bulk")
  data.frame(data = task$data, seed = task$seed,
             t(knot_events(r$fit)), max_rhat = max(s$rhat),
             min_ess_bulk = min(s$ess_bulk), worst = s$variable[which.min(s$ess_bulk)],
             x_gamma = r$seconds / gamma)
}

tasks <- expand.grid(seed = seeds,
                     data = names(datasets), stringsAsFactors = FALSE)
rows <- parallel::mclapply(split(tasks, seq_len(nrow(tasks))), one,
                           mc.cores = cores, mc.preschedule = FALSE)
out <- do.call(rbind, rows)
num <- vapply(out, is.numeric, TRUE)
out[num] <- lapply(out[num], signif, 3)
cat(sprintf("== Adaptive frailty knots, orvane from %s (load: %s)\n",
            dirname(find.package("orvane")),
            trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))))
print(out, row.names = FALSE)
