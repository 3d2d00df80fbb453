# Cost and mixing of stratified hazards: seconds and min bulk ESS per
# second of a default model (spline hazard, gamma frailty, with the
# model's joint moves and "fast.sums") with 1, 2 and 5 strata on the same
# rows, run through the sampler's lists (the strata get one hazard curve
# list each, built as the model builds its hazard).
#
#   R_LIBS=/tmp/rlib-strata Rscript bench/strata.R [iterations] [seeds] [clusters] [rounds]
#
# Rows: 200 clusters (or as given) of 4 (Weibull baseline, gamma
# frailties of variance 0.5, two covariates); stratum of row j: (j - 1) %% S + 1, so that every
# cluster spans the strata.  "1" runs the model's own lists, "1 (as a list
# of one)" the same model through the strata's lists (the same chain).
# The cases run in turn, every seed, rounds times over (default 3); on a
# shared machine the fastest round of a case is its cost (load only ever
# adds time), the median is shown beside it.  cost_vs_1: the fastest ms a
# sweep over that of "1"; the target is at most 1.5 with 5 strata.  ESS
# from the first round.
library(orvane)
source(file.path("bench", "strata-lists.R"))
args <- commandArgs(TRUE)
iter <- if (length(args) >= 1) as.integer(args[1]) else 2000L
seeds <- if (length(args) >= 2) seed_list(args[2]) else 1:2
clusters <- if (length(args) >= 3) as.integer(args[3]) else 200L
rounds <- if (length(args) >= 4) as.integer(args[4]) else 3L
warm <- iter %/% 2

run <- function(L, seed) {
  L <- orvane:::fresh_copy(L)
  hist <- orvane:::fresh_copy(history_for(L, iter))
  set.seed(seed)
  secs <- system.time(.Call(orvane:::C_OrvaneMainLoop, L$hazard, L$frailty, L$regression,
                            hist, 0L, as.integer(iter), 1L, 0L))[["elapsed"]]
  keep <- (warm + 1):iter
  draws <- cbind(hist$coefficients[keep, , drop = FALSE],
                 theta = exp(hist$frailty.param.par[keep, 1]),
                 loglik = hist$loglik[keep])
  ess <- apply(draws, 2, posterior::ess_bulk)
  c(secs = secs, ms_per_sweep = 1000 * secs / iter, min_ess = min(ess),
    min_ess_per_s = min(ess) / secs)
}

d <- simulate(clusters)
model <- orvane_model(survival::Surv(time, status) ~ x1 + x2 + cluster(id), d,
                      hazard = "spline", frailty = "gamma")
n <- model$n
cases <- list("1" = NULL, "1 (as a list of one)" = 1, "2" = 2, "5" = 5)
lists <- lapply(cases, function(S) {
  if (is.null(S)) orvane:::fresh_copy(model$lists) else
    stratified_lists(model, (seq_len(n) - 1) %% S + 1)
})
out <- NULL
for (round in seq_len(rounds)) {
  for (seed in seeds) {
    for (name in names(cases)) {
      r <- run(lists[[name]], seed)
      out <- rbind(out, data.frame(strata = name, seed = seed, round = round, t(r),
                                   check.names = FALSE))
    }
  }
}
first <- out[out$round == 1, ]
print(first[, names(first) != "round"], digits = 3, row.names = FALSE)
agg <- do.call(rbind, lapply(split(out, factor(out$strata, names(cases))), function(o) {
  data.frame(strata = o$strata[1], rows = n, ms_per_sweep = min(o$ms_per_sweep),
             median_ms = stats::median(o$ms_per_sweep),
             min_ess_per_s = mean(o$min_ess_per_s[o$round == 1]))
}))
agg$cost_vs_1 <- agg$ms_per_sweep / agg$ms_per_sweep[agg$strata == "1"]
print(agg, digits = 3, row.names = FALSE)
