# The mixture frailty's proposals that move the frailties with the density
# (the grid quantile map): convergence of the default mixture fit on
# kidney, rats, retinopathy and diabetic under several settings of the
# moves, beside the gamma fit, 4 chains a fit.
#
#   Rscript bench/mixture-moves.R seeds=1:2 workers=2 \
#     configs=block0,block3,block3+param1,block1+weight1 [data=rats,diabetic]
#     [scale=log]
#
# A config names the counts a sweep: blockK maps K of the spline block's
# ten proposals, weightK maps K of the weight's ten, paramK adds K mapped
# proposals of the parametric part's log variance (sd 0.2); repsN makes
# the spline block N proposals (10), wrepsN the weight's N (10), jointN the
# joint block's N (2).  Per fit: the
# largest R-hat and the smallest bulk ESS over the coefficients, the
# frailty variance and the log-likelihood, the seconds and their ratio to
# the gamma fit's, and the smallest ESS a second.  Run from the package
# root after installing.
suppressMessages(library(orvane))
args <- commandArgs(TRUE)
arg <- function(name, default) {
  v <- sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), args, value = TRUE))
  if (length(v)) v else default
}
options(socketOptions = "no-delay")
future::plan(future::multisession, workers = as.integer(arg("workers", "2")))
seeds <- eval(str2lang(arg("seeds", "1:2")))
configs <- strsplit(arg("configs", "block0,block3"), ",", fixed = TRUE)[[1]]
source("bench/frailty-data.R")
data_names <- strsplit(arg("data", paste(names(datasets), collapse = ",")), ",")[[1]]
# The mixture's spline on the linear scale (its default) or on the log scale.
mixture <- frailty_curve("mixture", scale = arg("scale", "linear"))
invisible(orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
                 data = survival::kidney, iter = 20, seed = 1))

# Sets the package's counts for a config such as "block3+param1".
apply_config <- function(cfg) {
  parts <- strsplit(cfg, "+", fixed = TRUE)[[1]]
  count <- function(key) {
    hit <- grep(paste0("^", key, "[0-9]+$"), parts, value = TRUE)
    if (length(hit)) as.numeric(sub(key, "", hit)) else 0
  }
  ns <- asNamespace("orvane")
  assign_ns <- function(name, value) {
    unlockBinding(name, ns)
    assign(name, value, envir = ns)
    lockBinding(name, ns)
  }
  reps <- count("reps")
  if (reps == 0) reps <- 10
  assign_ns("frailty_spline_block_reps", reps)
  assign_ns("frailty_mixture_mapped_share", count("block") / reps)
  wreps <- count("wreps")
  assign_ns("frailty_weight_reps", if (wreps == 0) 10 else wreps)
  joint <- count("joint")
  assign_ns("block_reps_mixture", if (joint == 0) 2 else joint)
  assign_ns("frailty_weight_mapped", count("weight"))
  assign_ns("frailty_param_mapped", count("param"))
}

summary_of <- function(fit) {
  d <- orvane:::fit_draws_array(fit)
  vars <- c(fit$model$coef_names, "frailty_variance", "loglik")
  posterior::summarise_draws(posterior::subset_draws(d, variable = vars), "rhat", "ess_bulk")
}

rows <- list()
for (name in data_names) for (seed in seeds) {
  ds <- datasets[[name]]
  t0 <- proc.time()[["elapsed"]]
  g <- suppressWarnings(orvane(ds$formula, data = ds$data, frailty = "gamma", seed = seed))
  gamma_seconds <- proc.time()[["elapsed"]] - t0
  for (cfg in configs) {
    apply_config(cfg)
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(orvane(ds$formula, data = ds$data, frailty = mixture, seed = seed))
    sec <- proc.time()[["elapsed"]] - t0
    s <- summary_of(fit)
    rows[[length(rows) + 1L]] <- data.frame(
      data = name, seed = seed, config = cfg, max_rhat = as.numeric(max(s$rhat)),
      min_ess = as.numeric(min(s$ess_bulk)), worst = s$variable[which.min(s$ess_bulk)],
      seconds = sec, x_gamma = sec / gamma_seconds, ess_per_s = as.numeric(min(s$ess_bulk)) / sec,
      met = max(s$rhat) <= 1.01 && min(s$ess_bulk) >= 400 && sec <= 3 * gamma_seconds)
    message(sprintf("%s seed %d %s: R-hat %.3f, ESS %.0f, %.1f s (%.2fx gamma)", name, seed,
                    cfg, max(s$rhat), min(s$ess_bulk), sec, sec / gamma_seconds))
  }
}
out <- do.call(rbind, rows)
num <- vapply(out, is.numeric, TRUE)
out[num] <- lapply(out[num], signif, 3)
print(out, row.names = FALSE)
cat("\nPer config: the worst and the median fit's smallest ESS a second, the largest time over the gamma fit, fits meeting all three targets\n")
agg <- do.call(rbind, lapply(split(out, out$config), function(d)
  data.frame(config = d$config[1], worst_ess_per_s = min(d$ess_per_s),
             median_ess_per_s = stats::median(d$ess_per_s), min_ess = min(d$min_ess),
             max_x_gamma = max(d$x_gamma), met = sum(d$met), fits = nrow(d))))
print(agg, row.names = FALSE)
