# Stratified fits through orvane(): the kidney data against coxph(), and the
# cost and mixing of a default fit with 1, 2 and 5 strata on the same rows.
#
#   R_LIBS=/tmp/rlib-x Rscript bench/strata-fit.R [part] [seeds] [clusters]
#
# part: "kidney", "cost" or "all" (default).  Every fit is orvane()'s
# default (4 chains of 10000 iterations, a fifth warm-up, spline hazard,
# gamma frailty) under the sequential plan, so one core.
#
# kidney: Surv(time, status) ~ age + disease + strata(sex) + cluster(id),
# posterior mean (sd) with a spline and a Weibull hazard a sex, against
# coxph(... + strata(sex) + frailty(id)) (sex is constant within a patient).
#
# cost: 200 clusters (or as given) of 4 rows (Weibull baseline, gamma
# frailties of variance 0.5, two covariates); the stratum of row j is
# (j - 1) %% S + 1, so that every cluster spans the strata; 1 stratum is the
# fit without strata().  Seconds are the chains' time in the sampler and
# the whole call; min bulk ESS is over the summary's parameters.
suppressMessages({
  library(orvane)
  library(survival)
})
args <- commandArgs(TRUE)
part <- if (length(args) >= 1) args[1] else "all"
source(file.path("bench", "strata-lists.R"))
seeds <- if (length(args) >= 2) seed_list(args[2]) else 1:2
clusters <- if (length(args) >= 3) as.integer(args[3]) else 200L

quiet <- function(expr) suppressWarnings(expr)

if (part %in% c("kidney", "all")) {
  f <- Surv(time, status) ~ age + disease + strata(sex) + cluster(id)
  cx <- coxph(Surv(time, status) ~ age + disease + strata(sex) + frailty(id, distribution = "gamma"),
              kidney)
  terms <- c(names(coef(cx)), "frailty_variance")
  tab <- data.frame(term = terms)
  for (hazard in c("spline", "weibull")) {
    fit <- quiet(orvane(f, data = kidney, hazard = hazard, seed = seeds[1]))
    s <- summary(fit)$table[terms, ]
    tab[[paste0(hazard, "_mean")]] <- s$mean
    tab[[paste0(hazard, "_sd")]] <- s$sd
    tab[[paste0(hazard, "_ess")]] <- round(s$ess_bulk)
    cat(sprintf("orvane, %s hazard a sex: %.1f s, max R-hat %.3f\n", hazard,
                fit$time[["elapsed"]], max(summary(fit)$table$rhat)))
  }
  tab$coxph <- c(coef(cx), cx$history[[1]]$theta)
  tab$coxph_se <- c(sqrt(diag(vcov(cx)))[seq_along(coef(cx))], NA)
  cat(sprintf("kidney, seed %d:\n", seeds[1]))
  print(tab, digits = 3, row.names = FALSE)
}

if (part %in% c("cost", "all")) {
  formulas <- list(
    "1" = Surv(time, status) ~ x1 + x2 + cluster(id),
    "2" = Surv(time, status) ~ x1 + x2 + strata(g2) + cluster(id),
    "5" = Surv(time, status) ~ x1 + x2 + strata(g5) + cluster(id))
  out <- NULL
  for (seed in seeds) {
    d <- simulate(clusters, seed = seed)
    d$g2 <- (seq_len(nrow(d)) - 1) %% 2 + 1
    d$g5 <- (seq_len(nrow(d)) - 1) %% 5 + 1
    for (S in names(formulas)) {
      fit <- quiet(orvane(formulas[[S]], data = d, seed = seed))
      sampler <- sum(vapply(fit$chains, function(st) sum(st$time), 0))
      ess <- summary(fit)$table$ess_bulk
      out <- rbind(out, data.frame(seed = seed, strata = S, rows = nrow(d),
                                   seconds = fit$time[["elapsed"]], sampler_s = sampler,
                                   ms_per_sweep = 1000 * sampler / (4 * fit$run$iter),
                                   min_ess = min(ess), min_ess_per_s = min(ess) / fit$time[["elapsed"]]))
    }
  }
  out$vs_one <- out$ms_per_sweep / out$ms_per_sweep[match(paste(out$seed, 1), paste(out$seed, out$strata))]
  cat("default fits (4 chains of 10000, sequential):\n")
  print(out, digits = 3, row.names = FALSE)
}
