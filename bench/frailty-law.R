# The frailty law with the default settings: convergence on real data,
# recovery of a known frailty law, and the prior alone.  Four chains of each
# fit run in parallel under future's multisession plan with 4 workers.
#
#   Rscript bench/frailty-law.R            full run (about 40 minutes)
#   Rscript bench/frailty-law.R quick      one seed, shorter checks
#   Rscript bench/frailty-law.R [quick] convergence|recovery|priors
#   Rscript bench/frailty-law.R ... workers=3   fewer parallel workers
#   Rscript bench/frailty-law.R ... fits=spline,spline_log   the flexible
#     fits to run (default spline, mixture, adaptive; the _log ones are the
#     same on the log-frailty scale; spline_k15, spline_ig03 and spline_ig3
#     the spline with 15 knots or another smoothing prior; mixture_ln,
#     mixture_b05 and mixture_b02 the mixture with a lognormal part or
#     the weight prior beta(0.5, 1) or beta(0.2, 1)); the gamma fit
#     (convergence) and the
#     gamma and lognormal fits (recovery) always run beside them
#   Rscript bench/frailty-law.R convergence data=rats,diabetic seeds=1:3
#     some data sets and seeds
#   Rscript bench/frailty-law.R recovery truths=gamma,bimodal rows=10 seeds=4:6
#     some true laws, cluster sizes and seeds
#
# Convergence: gamma, spline, mixture (spline and gamma) and adaptive-spline
# frailty fits, default hazard and iterations, on survival's kidney, rats,
# retinopathy and diabetic.  Targets: R-hat <= 1.01 and bulk ESS >= 400 for
# the coefficients, the frailty variance and the log-likelihood; seconds at
# most 3 times the gamma fit's.
#
# Recovery: Weibull proportional hazards (rate 0.2, shape 1.3, beta = 0.5
# for a standard normal covariate, about a third censored), 400 clusters of
# 5 and of 10 rows; true frailty laws gamma (variance 0.5), lognormal
# (variance of u 0.5) and the bimodal mixture 0.6 Gamma(shape 20, mean 0.4)
# + 0.4 Gamma(shape 20, mean 1.9) (mean 1, variance 0.617).  Fits with a
# Weibull hazard and the gamma, lognormal, spline, mixture and adaptive
# frailty defaults: the Kolmogorov distance between the CDF of the
# posterior mean frailty density and the true CDF, and the frailty
# variance's 90 % interval and whether it covers the truth (the truth is
# the law's variance; "drawn" is the variance of the 400 frailties drawn,
# which scatters about it: sd 0.032 for the bimodal law, 0.056 for the
# gamma, by simulation).  Targets: the
# flexible fits within 1.3 times the true family's distance (gamma and
# lognormal truths), below both parametric fits (bimodal truth), and
# covering in at least 80 % of seeds.
#
# Priors: m clusters (10 and 40) of two rows each with covariate 0 and 1,
# every time 1 and one event, so that the marginal of the frailty
# parameters is their prior: with the frailties' sum held at m the
# likelihood's only factor in them is the event cluster's frailty, whose
# conditional mean given the sum is 1.  Mean and sd of log theta (gamma;
# nominal N(0, 1)), log sigma^2 (lognormal, the variance of log u; N(0, 1)),
# the log smoothing variance (spline; log of an inverse gamma) and for the
# mixture both and its weight (beta prior), with their Monte Carlo standard
# errors and z.  The spline and mixture rows also give the prior's frailty
# variance: its 90 % interval should cover 0.2 to 2.5.
#
# Run from the package root after installing.
suppressMessages(library(orvane))
args <- commandArgs(TRUE)
quick <- "quick" %in% args
sections <- intersect(args, c("convergence", "recovery", "priors"))
if (!length(sections)) sections <- c("convergence", "recovery", "priors")
options(socketOptions = "no-delay")
workers <- sub("^workers=", "", grep("^workers=[0-9]+$", args, value = TRUE))
future::plan(future::multisession, workers = if (length(workers)) as.integer(workers) else 4L)
# name=a,b,c from the arguments, or NULL.
listed <- function(name) {
  v <- sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), args, value = TRUE))
  if (length(v)) strsplit(v, ",", fixed = TRUE)[[1]]
}
# Workers that have loaded the package before any clock starts.
invisible(orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
                 data = survival::kidney, iter = 20, seed = 1))

frailties <- list(gamma = "gamma", lognormal = "lognormal", spline = "spline",
                  mixture = "mixture",
                  adaptive = frailty_curve("spline", adaptive = TRUE),
                  spline_log = frailty_curve("spline", scale = "log"),
                  mixture_log = frailty_curve("mixture", scale = "log"),
                  adaptive_log = frailty_curve("spline", adaptive = TRUE, scale = "log"),
                  # the default log-scale spline with 15 knots, or with the
                  # smoothing variance's prior IG(1, 0.3) or IG(1, 3)
                  spline_k15 = frailty_curve("spline", nknots = 15),
                  spline_ig03 = frailty_curve("spline", smoothing = prior_invgamma(1, 0.3, start = 0.1)),
                  spline_ig3 = frailty_curve("spline", smoothing = prior_invgamma(1, 3, start = 0.1)),
                  # the mixture with a lognormal part, or with a weight
                  # prior that leans towards the parametric part alone
                  mixture_ln = frailty_curve("mixture", distribution = "lognormal"),
                  mixture_b05 = frailty_curve("mixture", weight_prior = prior_beta(0.5, 1)),
                  mixture_b02 = frailty_curve("mixture", weight_prior = prior_beta(0.2, 1)))
fits_arg <- sub("^fits=", "", grep("^fits=", args, value = TRUE))
flexible <- if (length(fits_arg)) strsplit(fits_arg, ",")[[1]] else c("spline", "mixture", "adaptive")
stopifnot(all(flexible %in% names(frailties)))

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

fmt_table <- function(df, digits = 3) {
  num <- vapply(df, is.numeric, TRUE)
  df[num] <- lapply(df[num], function(v) signif(v, digits))
  print(df, row.names = FALSE)
  cat("\n")
}

# ---- convergence --------------------------------------------------------------

source("bench/frailty-data.R")

convergence <- function(seeds, data = names(datasets)) {
  rows <- list()
  for (name in data) for (seed in seeds) {
    ds <- datasets[[name]]
    gamma_seconds <- NA_real_
    for (fr in c("gamma", flexible)) {
      r <- timed(orvane(ds$formula, data = ds$data, frailty = frailties[[fr]], seed = seed))
      d <- orvane:::fit_draws_array(r$value)
      vars <- c(r$value$model$coef_names, "frailty_variance", "loglik")
      s <- posterior::summarise_draws(posterior::subset_draws(d, variable = vars),
                                      "mean", "rhat", "ess_bulk")
      if (fr == "gamma") gamma_seconds <- r$seconds
      rows[[length(rows) + 1L]] <- data.frame(
        data = name, seed = seed, frailty = fr,
        fvar = s$mean[s$variable == "frailty_variance"],
        max_rhat = max(s$rhat), min_ess_bulk = min(s$ess_bulk),
        worst = s$variable[which.min(s$ess_bulk)],
        seconds = r$seconds, x_gamma = r$seconds / gamma_seconds,
        met = max(s$rhat) <= 1.01 && min(s$ess_bulk) >= 400 &&
          r$seconds <= 3 * gamma_seconds)
    }
  }
  out <- do.call(rbind, rows)
  cat("== Convergence (default iterations; R-hat and bulk ESS over the coefficients,",
      "the frailty variance and the log-likelihood)\n")
  fmt_table(out)
  invisible(out)
}

# ---- recovery -------------------------------------------------------------------

truths <- list(
  gamma = list(variance = 0.5, draw = function(m) rgamma(m, shape = 2, scale = 0.5),
               cdf = function(u) pgamma(u, shape = 2, scale = 0.5)),
  lognormal = list(variance = 0.5,
                   draw = function(m) rlnorm(m, -log(1.5) / 2, sqrt(log(1.5))),
                   cdf = function(u) plnorm(u, -log(1.5) / 2, sqrt(log(1.5)))),
  bimodal = list(variance = 0.6 * 0.4^2 / 20 + 0.4 * 1.9^2 / 20 + 0.6 * 0.6^2 + 0.4 * 0.9^2,
                 draw = function(m) {
                   low <- runif(m) < 0.6
                   ifelse(low, rgamma(m, 20, scale = 0.4 / 20), rgamma(m, 20, scale = 1.9 / 20))
                 },
                 cdf = function(u) 0.6 * pgamma(u, 20, scale = 0.4 / 20) +
                   0.4 * pgamma(u, 20, scale = 1.9 / 20)))

simulate_weibull <- function(m, J, truth, seed) {
  set.seed(seed)
  u <- truth$draw(m)
  id <- rep(seq_len(m), each = J)
  x <- rnorm(m * J)
  rate <- 0.2 * u[id] * exp(0.5 * x)
  t <- (rexp(m * J) / rate)^(1 / 1.3)
  cens <- runif(m * J, 0, 2.5 * stats::median(t))
  d <- data.frame(id = id, x = x, time = pmin(t, cens), status = as.integer(t <= cens))
  attr(d, "frailties") <- u
  d
}

# The CDF of the posterior mean frailty density on a fine grid (trapezoid
# rule, normalised over the grid) against the true CDF.
kolmogorov <- function(fit, truth) {
  grid <- seq(0, 12, length.out = 4801)[-1L]
  parts <- frailty_density(fit, grid = grid, summary = FALSE)
  dens <- rowMeans(parts[[length(parts)]])
  cdf <- cumsum(c(0, (dens[-1L] + dens[-length(dens)]) / 2 * diff(grid)))
  cdf <- cdf / cdf[length(cdf)]
  max(abs(cdf - truth$cdf(grid)))
}

recovery <- function(seeds, iter, sizes = c(5L, 10L), laws = names(truths)) {
  rows <- list()
  for (J in sizes) for (tn in laws) for (seed in seeds) {
    d <- simulate_weibull(400L, J, truths[[tn]], 1000L * J + seed)
    for (fr in c("gamma", "lognormal", flexible)) {
      r <- timed(orvane(survival::Surv(time, status) ~ x + cluster(id), data = d,
                        hazard = "weibull", frailty = frailties[[fr]], iter = iter,
                        seed = seed, keep_frailties = FALSE))
      fv <- posterior::extract_variable_matrix(orvane:::fit_draws_array(r$value),
                                               "frailty_variance")
      q <- stats::quantile(fv, c(0.05, 0.95))
      dr <- orvane:::fit_draws_array(r$value)
      # a mixture's posterior mean weight of its spline part
      weight <- if ("frailty_weight" %in% posterior::variables(dr))
        mean(posterior::extract_variable_matrix(dr, "frailty_weight")) else NA_real_
      rows[[length(rows) + 1L]] <- data.frame(
        rows = J, truth = tn, seed = seed, frailty = fr, weight = weight,
        kolmogorov = kolmogorov(r$value, truths[[tn]]),
        fvar = mean(fv), q05 = q[[1]], q95 = q[[2]],
        drawn = stats::var(attr(d, "frailties")),
        covers = truths[[tn]]$variance >= q[[1]] && truths[[tn]]$variance <= q[[2]],
        rhat = posterior::rhat(fv), seconds = r$seconds)
      with(rows[[length(rows)]], message(sprintf(
        "recovery: %d rows, %s truth, seed %d, %s: Kolmogorov %.3f, variance %.3f [%.3f, %.3f], %.0f s",
        J, tn, seed, fr, kolmogorov, fvar, q05, q95, seconds)))
    }
  }
  out <- do.call(rbind, rows)
  cat("== Recovery (400 clusters, Weibull hazard fits)\n")
  fmt_table(out)
  # Per truth and cluster size: mean distance and coverage over the seeds,
  # and the flexible fits' distance over the best parametric one's (the
  # true family's for the gamma and lognormal truths).
  agg <- aggregate(cbind(kolmogorov, covers) ~ rows + truth + frailty, data = out, FUN = mean)
  ref <- with(agg, ifelse(truth == "bimodal", NA, kolmogorov))
  agg$ratio_to_true_family <- NA_real_
  agg$beats_both_parametric <- NA
  for (i in seq_len(nrow(agg))) {
    same <- agg$rows == agg$rows[i] & agg$truth == agg$truth[i]
    par <- agg$kolmogorov[same & agg$frailty %in% c("gamma", "lognormal")]
    if (agg$truth[i] == "bimodal") {
      agg$beats_both_parametric[i] <- all(agg$kolmogorov[i] < par)
    } else {
      agg$ratio_to_true_family[i] <-
        agg$kolmogorov[i] / agg$kolmogorov[same & agg$frailty == agg$truth[i]]
    }
  }
  cat("== Recovery over the seeds (mean Kolmogorov distance, share of intervals covering)\n")
  fmt_table(agg[order(agg$rows, agg$truth, agg$frailty), ])
  invisible(out)
}

# ---- priors ---------------------------------------------------------------------

prior_data <- function(m) {
  data.frame(id = rep(seq_len(m), each = 2), x = rep(0:1, m), time = 1,
             status = c(1, rep(0, 2 * m - 1)))
}

# Columns of the pooled history (priorvar column 3: the frailty spline's
# smoothing variance) and their nominal means and sds.
prior_targets <- function(frailty, prior) {
  ig <- prior$frailty_smoothing
  ig_mean <- log(ig$rate) - digamma(ig$shape)
  ig_sd <- sqrt(trigamma(ig$shape))
  nrm <- prior$frailty_param
  param <- list(name = if (frailty == "lognormal") "log sigma^2" else "log theta",
                get = function(h) h$frailty.param.par[, 1L], mean = 0, sd = nrm$sd)
  smooth <- list(name = "log smoothing var", get = function(h) log(h$priorvar[, 3L]),
                 mean = ig_mean, sd = ig_sd)
  wb <- prior$weight
  weight <- list(name = "weight", get = function(h) h$frailty.weight[, 1L],
                 mean = wb$a / (wb$a + wb$b),
                 sd = sqrt(wb$a * wb$b / ((wb$a + wb$b)^2 * (wb$a + wb$b + 1))))
  switch(frailty, gamma = list(param), lognormal = list(param), spline = list(smooth),
         mixture = list(param, smooth, weight))
}

priors <- function(iter) {
  rows <- list()
  kinds <- c("gamma", "lognormal", setdiff(flexible, c("adaptive", "adaptive_log")))
  for (m in c(10L, 40L)) for (fr in kinds) {
    r <- timed(orvane(survival::Surv(time, status) ~ x + cluster(id), data = prior_data(m),
                      hazard = "weibull", frailty = frailties[[fr]], iter = iter, thin = 1,
                      seed = m, keep_frailties = FALSE))
    fit <- r$value
    prior <- fit$model$prior
    if (inherits(frailties[[fr]], "orvane_curve") && !is.null(frailties[[fr]]$smoothing)) {
      prior$frailty_smoothing <- frailties[[fr]]$smoothing
    }
    # the mixture weight's prior in force (the curve's, the model's or the
    # frailty default)
    prior$weight <- orvane:::curve_priors(fit$model$frailty, fit$model$prior)$weight
    for (tg in prior_targets(sub("_.*$", "", fr), prior)) {
      x <- simplify2array(lapply(fit$chains, function(st) tg$get(st$history)))
      x <- posterior::as_draws_array(array(x, c(dim(x), 1L),
                                           dimnames = list(NULL, NULL, "p")))
      v <- posterior::extract_variable_matrix(x, "p")
      mcse_sd <- posterior::mcse_sd(v)
      rows[[length(rows) + 1L]] <- data.frame(
        clusters = m, frailty = fr, parameter = tg$name,
        mean = mean(v), mcse_mean = posterior::mcse_mean(v), nominal_mean = tg$mean,
        z_mean = (mean(v) - tg$mean) / posterior::mcse_mean(v),
        sd = stats::sd(as.vector(v)), mcse_sd = mcse_sd, nominal_sd = tg$sd,
        z_sd = (stats::sd(as.vector(v)) - tg$sd) / mcse_sd,
        ess = posterior::ess_bulk(v), seconds = r$seconds)
    }
    if (startsWith(fr, "spline") || startsWith(fr, "mixture")) {
      fv <- posterior::extract_variable_matrix(orvane:::fit_draws_array(fit),
                                               "frailty_variance")
      q <- stats::quantile(fv, c(0.05, 0.5, 0.95))
      cat(sprintf(paste("prior alone, %d clusters: %s frailty variance median %.3f,",
                        "90 %% interval %.3f to %.3f (bulk ESS %.0f)\n"),
                  m, fr, q[[2]], q[[1]], q[[3]], posterior::ess_bulk(fv)))
    }
  }
  out <- do.call(rbind, rows)
  cat("== Priors alone (", iter, " iterations a chain, a fifth warm-up, 4 chains)\n", sep = "")
  fmt_table(out)
  invisible(out)
}

seeds <- if (quick) 1L else 1:3
if ("convergence" %in% sections) {
  given <- listed("seeds")
  convergence(if (length(given)) eval(str2lang(given)) else if (quick) 1L else 1:2,
              data = if (length(listed("data"))) listed("data") else names(datasets))
}
if ("priors" %in% sections) priors(if (quick) 20000 else 100000)
# Recovery fits at 5000 iterations (90 fits of 2000 or 4000 rows): at the
# default 10000 the full run took over an hour.
if ("recovery" %in% sections) {
  given <- listed("seeds")
  recovery(if (length(given)) eval(str2lang(given)) else seeds, if (quick) 2000 else 5000,
           sizes = if (length(listed("rows"))) as.integer(listed("rows")) else c(5L, 10L),
           laws = if (length(listed("truths"))) listed("truths") else names(truths))
}
