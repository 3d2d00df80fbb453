# The mixture frailty's moves: convergence of the default mixture fit on
# kidney, rats, retinopathy and diabetic under several settings of the
# moves, beside the gamma fit of the same data and seed, 4 chains a fit.
#
#   Rscript bench/mixture-moves.R seeds=1:4 cores=2 \
#     configs=block3,block3+weight3,reps20+block6 [data=retinopathy,diabetic]
#     [scale=linear]
#
# A config names the counts a sweep: blockK maps K of the spline block's
# proposals, repsN makes that block N proposals (10), weightK maps K of the
# weight's proposals, wrepsN makes them N (10), paramK adds K mapped
# proposals of the parametric part's log variance (sd 0.2), jointN makes
# the joint block N proposals (2), logit0 gives the weight's held
# proposals the beta proposal about it instead of a step of its logit.
# Counts a config leaves out are the package's.  The fits run as tasks on `cores` processes, each fit's chains
# one after the other in its process, timed in that process's CPU seconds.
# Per fit: the largest R-hat and the smallest bulk ESS over the
# coefficients, the frailty variance and the log-likelihood, the CPU
# seconds and their ratio to the gamma fit's, and the smallest ESS a CPU
# second; then per config the worst and the median of those.  Run from the
# package root after installing.
suppressMessages(library(orvane))
args <- commandArgs(TRUE)
arg <- function(name, default) {
  v <- sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), args, value = TRUE))
  if (length(v)) v else default
}
seeds <- eval(str2lang(arg("seeds", "1:2")))
cores <- as.integer(arg("cores", "2"))
configs <- strsplit(arg("configs", "block3"), ",", fixed = TRUE)[[1]]
source("bench/frailty-data.R")
source("bench/frailty-tasks.R")
data_names <- strsplit(arg("data", paste(names(datasets), collapse = ",")), ",")[[1]]
# The default mixture, or its spline on another scale.
scale <- arg("scale", "")
mixture <- if (nzchar(scale)) frailty_curve("mixture", scale = scale) else "mixture"
ns <- asNamespace("orvane")
defaults <- mget(c("frailty_spline_block_reps", "frailty_mixture_mapped_share",
                   "frailty_weight_reps", "frailty_weight_mapped", "frailty_param_mapped",
                   "block_reps_mixture", "frailty_weight_logit"), envir = ns)

# Sets the package's counts for a config such as "reps20+block6+weight3".
apply_config <- function(cfg) {
  parts <- strsplit(cfg, "+", fixed = TRUE)[[1]]
  count <- function(key, default) {
    hit <- grep(paste0("^", key, "[0-9]+$"), parts, value = TRUE)
    if (length(hit)) as.numeric(sub(key, "", hit)) else default
  }
  set <- function(name, value) utils::assignInNamespace(name, value, ns)
  reps <- count("reps", defaults$frailty_spline_block_reps)
  set("frailty_spline_block_reps", reps)
  set("frailty_mixture_mapped_share",
      count("block", defaults$frailty_mixture_mapped_share *
                       defaults$frailty_spline_block_reps) / reps)
  set("frailty_weight_reps", count("wreps", defaults$frailty_weight_reps))
  set("frailty_weight_mapped", count("weight", defaults$frailty_weight_mapped))
  set("frailty_param_mapped", count("param", defaults$frailty_param_mapped))
  set("block_reps_mixture", count("joint", defaults$block_reps_mixture))
  set("frailty_weight_logit", count("logit", as.numeric(defaults$frailty_weight_logit)) > 0)
}

one <- function(task) {
  ds <- datasets[[task$data]]
  gamma <- timed_fit(ds, "gamma", task$seed)$seconds
  apply_config(task$config)
  r <- timed_fit(ds, mixture, task$seed)
  d <- orvane:::fit_draws_array(r$fit)
  vars <- c(r$fit$model$coef_names, "frailty_variance", "loglik")
  s <- posterior::summarise_draws(posterior::subset_draws(d, variable = vars),
                                  "rhat", "ess_bulk")
  rhat <- max(as.numeric(s$rhat))
  ess <- min(as.numeric(s$ess_bulk))
  data.frame(data = task$data, seed = task$seed, config = task$config,
             max_rhat = rhat, min_ess = ess, worst = s$variable[which.min(s$ess_bulk)],
             seconds = r$seconds, x_gamma = r$seconds / gamma,
             ess_a_second = ess / r$seconds)
}

invisible(orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
                 data = survival::kidney, iter = 20, seed = 1))
tasks <- expand.grid(config = configs, seed = seeds, data = data_names,
                     stringsAsFactors = FALSE)
out <- run_fit_tasks(tasks, one, cores)
print_fit_table(out, "config", configs, "The mixture frailty by config")
