# Seconds for the posterior curves and predictions of a fit with 4 chains
# of 1,000 kept draws on a grid of 200 points, for a hazard and a frailty
# density that mix a spline with a parametric component (the costliest
# kind: the population-averaged prediction integrates the spline density),
# with fixed knots and with adaptive knots (every draw on its own knots).
# Targets: under 1 s with fixed knots, under 3 s with adaptive knots.
#
# Run from the package root after installing, on one core:
#   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 Rscript bench/curves.R
suppressMessages(library(orvane))

# The default model (spline hazard with fixed knots, gamma frailty) and
# mixtures on both curves with fixed and with adaptive knots.
models <- list(
  "default, fixed" = list(hazard = "spline", frailty = "gamma"),
  "mixtures, fixed" = list(hazard = hazard_curve("mixture"), frailty = frailty_curve("mixture")),
  "mixtures, adaptive" = list(hazard = hazard_curve("mixture", adaptive = TRUE),
                              frailty = frailty_curve("mixture", adaptive = TRUE)))
kidney_fit <- function(m) {
  orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
         data = survival::kidney, hazard = m$hazard, frailty = m$frailty,
         chains = 4, iter = 2000, warmup = 1000, seed = 1)
}

# Best of five runs (the timings of a shared machine scatter).
seconds <- function(task) {
  min(replicate(5L, system.time(task())[["elapsed"]]))
}

times <- seq(0, 562, length.out = 200L)
grid <- seq(0.02, 4, length.out = 200L)
row <- data.frame(age = 45, sex = 2)
results <- NULL
for (model in names(models)) {
  fit <- kidney_fit(models[[model]])
  draws <- sum(vapply(fit$chains, function(st) nrow(st$history$coefficients), 0L))
  configs <- nrow(unique(do.call(rbind, lapply(fit$chains, function(st) {
    cbind(st$history$hazard.spline.knots, st$history$frailty.spline.knots, 0)
  }))))
  tasks <- list(
    baseline_hazard = function() baseline_hazard(fit, times[-1]),
    cumulative_hazard = function() cumulative_hazard(fit, times),
    baseline_survival = function() baseline_survival(fit, times),
    frailty_density = function() frailty_density(fit, grid),
    predict_conditional = function() predict(fit, row, times, frailty = "conditional"),
    predict_marginal = function() predict(fit, row, times),
    predict_marginal_hazard = function() predict(fit, row, times[-1], type = "hazard"))
  s <- vapply(tasks, seconds, 0)
  results <- rbind(results, data.frame(model = model,
                                       draws = draws, knot_vectors = configs,
                                       task = names(s), seconds = unname(s)))
}
print(results, row.names = FALSE)
cat("\nTotal of the tasks (targets: 1 s with fixed knots, 3 s with adaptive knots):\n")
print(round(tapply(results$seconds, results$model, sum)[names(models)], 2))
