# Adaptive frailty knots: which of orvane()'s settings for the spline
# frailty's block pay for themselves.  Each variant drops some elements
# from the frailty list that orvane() builds (through the package's own
# hook frailty_knot_step(), replaced in this process only) and fits the
# default adaptive spline frailty, default hazard and iterations, 4 chains
# one after the other, beside the gamma fit of the same data and seed for
# the time ratio (CPU seconds of the process).
#
#   R_LIBS=LIB Rscript bench/frailty-adaptive.R
#     [variants=all,nomap,nocount,onescale,before] [seeds=1,2]
#     [data=kidney,rats,retinopathy] [cores=2]
#
# Variants: all (orvane()'s settings), nomap (no grid quantile map:
# "spline.block.quantile", "spline.block.grid", "spline.block.mapped*"),
# nocount (no covariance a knot count: "spline.block.countcov", the block
# then takes the penalty's precision), onescale (one scale move a sweep:
# no "spline.scale.reps"), before (none of the three); the variants that
# set the knot step's and the block's repetitions are listed in settings
# below (orvane()'s choice among them: R/lists.R).  Diabetic is left out by
# default: its fits repeat retinopathy's chains exactly (the same data).
# Per fit: the largest R-hat and smallest bulk ESS over the coefficients,
# the frailty variance and the log-likelihood, the CPU seconds, their ratio
# to the gamma fit's and the ESS a CPU second; then the worst and the median
# of each over data sets and seeds.  Run from the package root.
suppressMessages(library(orvane))
args <- commandArgs(TRUE)
opt <- function(name, default) {
  v <- sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), args, value = TRUE))
  if (length(v)) strsplit(v, ",")[[1]] else default
}
seeds <- as.integer(opt("seeds", c("1", "2")))
cores <- as.integer(opt("cores", "2"))
variants <- opt("variants", c("all", "nomap", "nocount", "onescale", "before"))
source("bench/frailty-data.R")
source("bench/frailty-tasks.R")
sets <- opt("data", c("kidney", "rats", "retinopathy"))

mapped <- c("spline.block.quantile", "spline.block.grid", "spline.block.mapped",
            "spline.block.mapped.tun", "spline.block.mapped.accept")
drops <- list(all = character(0), nomap = mapped, nocount = "spline.block.countcov",
              onescale = "spline.scale.reps",
              before = c(mapped, "spline.block.countcov", "spline.scale.reps"))
# Variants that set elements instead: the knot step's repetitions a sweep
# (knotN) and the block's proposals a sweep with their mapped share kept
# near three in ten (blockN).
settings <- list(knot2 = list(spline.knot.reps = 2), knot3 = list(spline.knot.reps = 3),
                 knot5 = list(spline.knot.reps = 5),
                 block6 = list(spline.block.reps = 6, spline.block.mapped = 2),
                 block6knot2 = list(spline.block.reps = 6, spline.block.mapped = 2,
                                    spline.knot.reps = 2),
                 block6knot3 = list(spline.block.reps = 6, spline.block.mapped = 2,
                                    spline.knot.reps = 3),
                 block6knot5 = list(spline.block.reps = 6, spline.block.mapped = 2,
                                    spline.knot.reps = 5),
                 scale1knot3 = list(spline.scale.reps = 1, spline.knot.reps = 3))
stopifnot(all(variants %in% c(names(drops), names(settings))))
knot_step <- get("frailty_knot_step", asNamespace("orvane"))

one <- function(task) {
  ds <- datasets[[task$data]]
  gamma <- timed_fit(ds, "gamma", task$seed)$seconds
  drop <- drops[[task$variant]]
  set <- settings[[task$variant]]
  utils::assignInNamespace("frailty_knot_step", function(f) {
    f <- knot_step(f)
    f[names(set)] <- set
    f[setdiff(names(f), drop)]
  }, "orvane")
  r <- timed_fit(ds, frailty_curve("spline", adaptive = TRUE), task$seed)
  d <- orvane:::fit_draws_array(r$fit)
  vars <- c(r$fit$model$coef_names, "frailty_variance", "loglik")
  s <- posterior::summarise_draws(posterior::subset_draws(d, variable = vars),
                                  "rhat", "ess_bulk")
  data.frame(data = task$data, seed = task$seed, variant = task$variant,
             max_rhat = max(as.numeric(s$rhat)), min_ess = min(as.numeric(s$ess_bulk)),
             worst = s$variable[which.min(s$ess_bulk)], seconds = r$seconds,
             x_gamma = r$seconds / gamma,
             ess_a_second = min(as.numeric(s$ess_bulk)) / r$seconds)
}

tasks <- expand.grid(variant = variants, seed = seeds, data = sets, stringsAsFactors = FALSE)
out <- run_fit_tasks(tasks, one, cores)
print_fit_table(out, "variant", variants, "Adaptive frailty knots by variant")
