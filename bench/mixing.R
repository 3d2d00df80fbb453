# Mixing per second of the sampler with and without the joint moves
# (shift, spread, block), on a Weibull hazard with a gamma or lognormal
# frailty:
#
#   kidney   survival::kidney, 76 observations in 38 patients (grouped by
#            id); covariates age and sex (sex constant within a patient);
#   n500     simulated, 100 clusters of 5;
#   n10000   simulated, 1,000 clusters of 10;
#
# the simulated data with one covariate constant within each cluster (a
# treatment given to whole clusters) and one that varies, gamma frailties
# of variance 0.5.  Covariates centred, times in units of their geometric
# mean; a proper N(0, 1) prior on the log frailty variance
# ("param.priorvar" = 1, "param.priorvar.fixed" = 1).
#
# With the moves, a sweep runs one shift of each covariate constant within
# the clusters (kidney: of both covariates, "shift.any" = 1), one spread
# and three blocks.  Each model is tuned by pilot runs from one chain
# (acceptance-driven scales, proposal covariances from the pilot draws),
# then four chains run in parallel from the tuned state, each a warm-up
# and a recorded run.
# Printed: the minimum bulk ESS (posterior::summarise_draws over the four
# chains) over the coefficients, the frailty variance and the hazard's two
# parameters, and ESS per second, the seconds being the pilot runs plus
# the mean chain's warm-up and recorded run.  The gain of a data set is
# the smaller of its two frailty models' ratios of ESS per second with and
# without the moves, all measured in this run.
#
# Run from the package root after installing: Rscript bench/mixing.R
suppressMessages({
  library(orvane)
  library(posterior)
  library(parallel)
})
source("tests/testthat/helper-lists.R")

# Observations grouped by cluster, clusters numbered 1 .. m, covariates
# centred, times in units of their geometric mean.
prepare <- function(time, status, cluster, X) {
  o <- order(cluster)
  cl <- match(cluster[o], unique(cluster[o]))
  X <- scale(as.matrix(X)[o, , drop = FALSE], scale = FALSE)
  attr(X, "scaled:center") <- NULL
  t <- time[o]
  list(time = t / exp(mean(log(t))), status = as.numeric(status[o]),
       cluster = cl, covariates = X)
}

kidney_data <- function() {
  k <- survival::kidney
  prepare(k$time, k$status, k$id, cbind(age = k$age, sex = k$sex))
}

# Weibull hazard 0.5 * 1.3 t^0.3, coefficients (0.6, -0.4), gamma
# frailties of variance 0.5, exponential censoring of rate 0.2.
simulated_data <- function(m, size, seed) {
  set.seed(seed)
  cluster <- rep(seq_len(m), each = size)
  n <- m * size
  X <- cbind(treated = rbinom(m, 1, 0.5)[cluster], x = rnorm(n))
  u <- rgamma(m, shape = 2, scale = 0.5)
  rate <- u[cluster] * exp(drop(X %*% c(0.6, -0.4))) * 0.5
  event <- (-log(runif(n)) / rate)^(1 / 1.3)
  cens <- rexp(n, 0.2)
  prepare(pmin(event, cens), event <= cens, cluster, X)
}

# Covariates constant within every cluster.
constant_columns <- function(d) {
  which(apply(d$covariates, 2, function(x) {
    all(tapply(x, d$cluster, function(v) all(v == v[1])))
  }))
}

model_lists <- function(d, frailty, moves, shift) {
  p <- ncol(d$covariates)
  m <- max(d$cluster)
  reg <- list(coefficients = rep(0, p))
  if (moves) {
    reg <- c(reg, list(
      moves = c("shift", "spread", "block"), moves.accept = c(0, 0, 0),
      shift.covariates = as.double(shift$columns), shift.sd = rep(0.1, length(shift$columns)),
      shift.any = as.double(shift$any), shift.reps = 1,
      spread.sd = 0.1, spread.reps = 1,
      block.tun = 0.1, block.cholcandcov = as.vector(diag(0.1, p + 3)),
      block.reps = 3))
  }
  make_lists(d, hazard = list(spline = FALSE, param = "weibull"),
             frailty = list(spline = FALSE, param = frailty, x = rep(1, m),
                            param.priorvar = 1, param.priorvar.fixed = 1),
             regression = reg, iterations = 1)
}

run <- function(L, iterations) {
  L$history <- orvane_history_list(L, iterations)
  run_sampler(L, 0, iterations)
  L
}

# Upper Cholesky factor of a covariance, with a floor on the variances.
chol_of <- function(draws) {
  S <- cov(as.matrix(draws))
  diag(S) <- pmax(diag(S), 1e-8)
  as.vector(chol(S))
}

set_scale <- function(v, value) {
  v[] <- value
  v
}

# Pilot runs: after each round the scalar scales move towards their target
# acceptance; from the third round on the proposal covariances are those
# of the previous round's draws.
tune <- function(L, rounds, iterations) {
  adapt <- function(scale, accept, target) scale * exp(2 * (accept - target))
  for (r in seq_len(rounds)) {
    L <- run(L, iterations)
    h <- L$history
    acc <- colMeans(h$accept)
    L$frailty$tun <- set_scale(L$frailty$tun, adapt(L$frailty$tun, acc[8], 0.4))
    L$regression$tun <- set_scale(L$regression$tun, adapt(L$regression$tun, acc[1], 0.3))
    L$hazard$param.tun <- set_scale(L$hazard$param.tun, adapt(L$hazard$param.tun, acc[4], 0.3))
    L$frailty$param.tun <- set_scale(L$frailty$param.tun, adapt(L$frailty$param.tun, acc[5], 0.4))
    moves <- !is.null(L$regression$moves)
    if (moves) {
      macc <- colMeans(h$moves.accept)
      R <- L$regression
      R$shift.sd <- set_scale(R$shift.sd, adapt(R$shift.sd, macc[1], 0.4))
      R$spread.sd <- set_scale(R$spread.sd, adapt(R$spread.sd, macc[2], 0.4))
      R$block.tun <- set_scale(R$block.tun, adapt(R$block.tun, macc[3], 0.25))
      L$regression <- R
    }
    if (r >= 2) {
      beta <- h$coefficients
      hp <- h$hazard.param.par
      fp <- h$frailty.param.par
      k <- ncol(beta)
      if (r == 2) {
        L$regression$tun <- set_scale(L$regression$tun, 2.38^2 / k)
        L$hazard$param.tun <- set_scale(L$hazard$param.tun, 2.38^2 / 2)
        L$frailty$param.tun <- set_scale(L$frailty$param.tun, 2.38^2)
      }
      L$regression$cholcandcov[] <- chol_of(beta)
      L$hazard$param.cholcandcov[] <- chol_of(hp)
      L$frailty$param.cholcandcov[] <- chol_of(fp)
      if (moves) {
        if (r == 2) {
          L$regression$shift.sd[] <- apply(beta[, L$regression$shift.covariates, drop = FALSE], 2, sd)
          L$regression$spread.sd[] <- sd(fp) / 2
          L$regression$block.tun[] <- 2.38^2 / (k + 3)
        }
        L$regression$block.cholcandcov[] <- chol_of(cbind(beta, hp, fp))
      }
    }
  }
  L
}

# The draws that the ESS is taken over.
draws_of <- function(h) {
  beta <- h$coefficients
  colnames(beta) <- sprintf("beta[%d]", seq_len(ncol(beta)))
  cbind(beta, frailty_variance = exp(h$frailty.param.par[, 1]),
        log_lambda = h$hazard.param.par[, 1], log_alpha = h$hazard.param.par[, 2])
}

fit <- function(d, frailty, moves, shift, plan) {
  L <- model_lists(d, frailty, moves, shift)
  set.seed(plan$seed)
  pilot <- system.time(L <- tune(L, plan$rounds, plan$pilot))[["elapsed"]]
  chains <- mclapply(1:4, function(ch) {
    M <- copy_lists(L)
    set.seed(plan$seed + ch)
    t <- system.time({
      M <- run(M, plan$warmup)
      M <- run(M, plan$iterations)
    })[["elapsed"]]
    list(draws = draws_of(M$history), time = t,
         accept = c(colMeans(M$history$accept)[c(1, 4, 5, 8)],
                    if (moves) colMeans(M$history$moves.accept)))
  }, mc.cores = 4)
  arr <- simplify2array(lapply(chains, `[[`, "draws"))  # iterations x variables x chains
  arr <- aperm(arr, c(1, 3, 2))
  ess <- summarise_draws(as_draws_array(arr), "ess_bulk")
  seconds <- pilot + mean(vapply(chains, `[[`, 0, "time"))
  worst <- which.min(ess$ess_bulk)
  list(ess = as.numeric(ess$ess_bulk[worst]), variable = ess$variable[worst],
       seconds = seconds, per_second = as.numeric(ess$ess_bulk[worst]) / seconds,
       accept = rowMeans(simplify2array(lapply(chains, `[[`, "accept"))))
}

datasets <- list(
  kidney = list(data = kidney_data(), any = TRUE,
                plan = list(rounds = 8, pilot = 1000, warmup = 1000, iterations = 20000, seed = 11)),
  n500 = list(data = simulated_data(100, 5, 1), any = FALSE,
              plan = list(rounds = 8, pilot = 1000, warmup = 1000, iterations = 20000, seed = 12)),
  n10000 = list(data = simulated_data(1000, 10, 2), any = FALSE,
                plan = list(rounds = 8, pilot = 300, warmup = 300, iterations = 5000, seed = 13)))

cat(sprintf("%-7s %-9s %-5s %8s %9s %9s  %-17s %s\n", "data", "frailty", "moves",
            "seconds", "min ESS", "ESS/s", "slowest", "acceptance"))
gain <- c()
for (name in names(datasets)) {
  ds <- datasets[[name]]
  shift <- list(columns = if (ds$any) seq_len(ncol(ds$data$covariates)) else constant_columns(ds$data),
                any = ds$any)
  ratios <- c()
  for (frailty in c("gamma", "lognormal")) {
    res <- lapply(c(FALSE, TRUE), function(moves) fit(ds$data, frailty, moves, shift, ds$plan))
    for (k in 1:2) {
      r <- res[[k]]
      cat(sprintf("%-7s %-9s %-5s %8.1f %9.0f %9.1f  %-17s %s\n", name, frailty,
                  c("no", "yes")[k], r$seconds, r$ess, r$per_second, r$variable,
                  paste(sprintf("%.2f", r$accept), collapse = " ")))
    }
    ratios[frailty] <- res[[2]]$per_second / res[[1]]$per_second
  }
  cat(sprintf("%-7s gain with the moves: gamma %.2f, lognormal %.2f\n", name,
              ratios[["gamma"]], ratios[["lognormal"]]))
  gain[name] <- min(ratios)
}
cat(sprintf("mixing gain: kidney %.2f, n500 %.2f, n10000 %.2f\n",
            gain[["kidney"]], gain[["n500"]], gain[["n10000"]]))
