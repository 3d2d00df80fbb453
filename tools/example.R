# Example fit: simulated clustered survival data (Weibull baseline hazard,
# gamma frailties with variance 0.5, two covariates), fitted with a spline
# hazard mixed with a Weibull component and a spline frailty density mixed
# with a gamma component, knots of both curves chosen by the sampler.
source(file.path("tests", "testthat", "helper-lists.R"))

truth <- list(beta = c(0.5, -0.7), frailty_var = 0.5)
d <- simulate_frailty_data(m = 150, cluster_size = 6, beta = truth$beta,
                           lambda = 0.8, alpha = 1.3,
                           frailty_var = truth$frailty_var, censoring = 0.2,
                           seed = 2026)
iterations <- 2000
L <- make_lists(d, iterations = iterations,
                hazard = list(param = "weibull", adaptive = TRUE,
                              ncandidates = 12, Kmax = 8, nknots = 3),
                frailty = list(param = "gamma", adaptive = TRUE,
                               ncandidates = 10, Kmax = 6, nknots = 3))
set.seed(1)
t0 <- proc.time()[["elapsed"]]
run_sampler(L, iterStart = 0L, iterEnd = iterations)
elapsed <- proc.time()[["elapsed"]] - t0

keep <- (iterations / 2 + 1):iterations
h <- L$history
cat(sprintf("%d iterations in %.1f s\n\n", iterations, elapsed))
est <- colMeans(h$coefficients[keep, , drop = FALSE])
sds <- apply(h$coefficients[keep, , drop = FALSE], 2, sd)
cat("regression coefficients (truth, posterior mean, sd):\n")
print(round(cbind(truth = truth$beta, mean = est, sd = sds), 3))
fv <- apply(h$frailty[keep, , drop = FALSE], 1, var)
cat(sprintf(paste("\nvariance of the frailties: truth %.2f (simulated ones %.3f),",
                  "posterior mean %.3f\n"),
            truth$frailty_var, var(d$frailty), mean(fv)))
# A knot row holds the 2 ord + K knots of its iteration, then stale values:
# K is the place of the first upper boundary less ord.
nknots <- function(knots, ord, upper) {
  apply(knots, 1, function(r) which(r == upper)[1] - 1 - ord)
}
upper <- function(curve) curve$spline.knots[2 * curve$spline.ord + curve$spline.nknots]
cat(sprintf("interior knots, posterior mean: hazard %.2f, frailty %.2f\n",
            mean(nknots(h$hazard.spline.knots[keep, , drop = FALSE],
                        L$hazard$spline.ord, upper(L$hazard))),
            mean(nknots(h$frailty.spline.knots[keep, , drop = FALSE],
                        L$frailty$spline.ord, upper(L$frailty)))))
cat(sprintf("acceptance (coefficients, frailties): %.2f, %.2f\n",
            mean(h$accept[keep, 1]), mean(h$accept[keep, 8])))
