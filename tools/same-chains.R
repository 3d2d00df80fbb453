# Whether two builds of orvane run the same chains bit for bit.
#
#   Rscript tools/same-chains.R LIB_A LIB_B [--drop=KEY,KEY...]
#
# Runs a fixed set of chains (every curve configuration, fixed and adaptive
# knots, and the lists of orvane_model() with its joint moves, with and
# without "fast.sums", each continued over two calls with different
# thinning) once with the orvane installed in each library and compares the
# lists, the history and the generator state after each with identical().
# Run from the package root; the test helpers build the lists.  --drop
# removes the named elements from every curve list of orvane_model() before
# sampling, so that its chains can be compared without settings that one
# build's front end turns on and the other's lacks.
args <- commandArgs(TRUE)
if (length(args) == 1 && args[1] == "--run") {
  suppressMessages(library(orvane))
  source("tests/testthat/helper-lists.R")
  source("tests/testthat/helper-strata.R")
  cases <- list(
    weibull_gamma = list(hazard = list(spline = FALSE, param = "weibull"),
                         frailty = list(spline = FALSE, param = "gamma")),
    exponential_lognormal = list(
      hazard = list(spline = FALSE, param = "exponential"),
      frailty = list(spline = FALSE, param = "lognormal")),
    mixtures = list(hazard = list(param = "weibull", penalty = "2diff"),
                    frailty = list(param = "gamma", penalty = "2diff")),
    adaptive = list(hazard = list(param = "weibull", adaptive = TRUE),
                    frailty = list(param = "lognormal", adaptive = TRUE)),
    splines = list(hazard = list(penalty = "2deriv"),
                   frailty = list(tun = 0.3)),
    mixed_hazard = list(hazard = list(param = "exponential",
                                      penalty = "log2deriv"),
                        frailty = list(spline = FALSE, param = "gamma")),
    adaptive_frailty = list(hazard = list(spline = FALSE, param = "weibull"),
                            frailty = list(adaptive = TRUE, ncandidates = 6)))
  d <- simulate_frailty_data(40, 5, c(0.6, -0.4), lambda = 0.7, alpha = 1.2,
                             censoring = 0.25, seed = 3)
  # Stratified: three strata of different configurations, without joint
  # moves and with every one of them (fixed-sum frailties; free ones with
  # the level move and "fast.sums").
  g <- rep(c(1, 2, 3, 2), length.out = length(d$time))
  strata_hazards <- list(list(param = "weibull", penalty = "2diff"),
                         list(param = "exponential", adaptive = TRUE, ncandidates = 6),
                         list(adaptive = TRUE, ncandidates = 5))
  joint <- strata_joint_moves(10, tilt = 1, sd = 0.2)
  level <- c(strata_joint_moves(10, tilt = 1, level = TRUE, sd = 0.2), fast.sums = 1)
  strata_cases <- list(
    strata = list(frailty = list(param = "gamma"), regression = list()),
    strata_joint = list(frailty = list(spline = FALSE, param = "lognormal"),
                        regression = joint),
    strata_joint_free = list(frailty = list(param = "gamma", adaptive = TRUE, free.sum = 1),
                             regression = level))
  chain <- function(L) {
    set.seed(11)
    run_sampler(L, 0, 150, thin = 2)
    run_sampler(L, 150, 300, thin = 1)
    list(lists = L, seed = .Random.seed)
  }
  out <- lapply(cases, function(cs) {
    chain(make_lists(d, hazard = cs$hazard, frailty = cs$frailty, iterations = 300))
  })
  # A build that refuses a case (one from before it was possible) gives
  # its message, which differs from any chain.
  out <- c(out, lapply(strata_cases, function(cs) {
    tryCatch(chain(stratify_lists(d, g, strata_hazards, frailty = cs$frailty,
                                  regression = cs$regression, iterations = 300)),
             error = function(e) conditionMessage(e))
  }))
  # The lists of orvane_model(), with its joint moves (shift, spread, block,
  # level), with and without "fast.sums".
  set.seed(3)
  dm <- simulate_frailty_data(60, 6, c(0.5, -0.5), lambda = 0.5, alpha = 1.3,
                              frailty_var = 0.5, censoring = 0.2, seed = 2)
  frame <- data.frame(time = dm$time, status = dm$status, id = dm$cluster,
                      x1 = dm$covariates[, 1], x2 = dm$covariates[, 2],
                      g = rep(rbinom(60, 1, 0.5), each = 6))
  frame$s <- rep(1:2, length.out = nrow(frame))
  models <- list(spline_gamma = c("spline", "gamma"), weibull_lognormal = c("weibull", "lognormal"),
                 mixture_gamma = c("mixture", "gamma"), weibull_spline = c("weibull", "spline"),
                 spline_mixture = c("spline", "mixture"),
                 weibull_logspline = list("weibull", frailty_curve("spline", scale = "log")),
                 strata_spline = c("spline", "gamma", "strata"),
                 strata_weibull = c("weibull", "lognormal", "strata"))
  for (name in names(models)) for (fast in 0:1) {
    f <- if (length(models[[name]]) == 3) {
      survival::Surv(time, status) ~ x1 + x2 + g + strata(s) + cluster(id)
    } else {
      survival::Surv(time, status) ~ x1 + x2 + g + cluster(id)
    }
    model <- suppressWarnings(orvane_model(f, data = frame, hazard = models[[name]][[1]],
                                           frailty = models[[name]][[2]]))
    set.seed(5)
    L <- orvane_chain_lists(model)
    drop <- strsplit(Sys.getenv("SAME_CHAINS_DROP"), ",", fixed = TRUE)[[1]]
    strip <- function(l) l[setdiff(names(l), drop)]
    L$hazard <- if (is.null(names(L$hazard))) lapply(L$hazard, strip) else strip(L$hazard)
    L$frailty <- strip(L$frailty)
    L$regression$fast.sums <- fast
    L$history <- orvane_history_list(L, 40)
    run_sampler(L, 0, 20, thin = 3)
    run_sampler(L, 20, 40, thin = 1)
    out[[sprintf("%s_fast%d", name, fast)]] <- list(lists = L, seed = .Random.seed)
  }
  saveRDS(out, Sys.getenv("SAME_CHAINS_OUT"))
  quit(save = "no")
}
drop <- sub("^--drop=", "", grep("^--drop=", args, value = TRUE))
args <- grep("^--drop=", args, value = TRUE, invert = TRUE)
if (length(args) != 2 || length(drop) > 1)
  stop("usage: Rscript tools/same-chains.R LIB_A LIB_B [--drop=KEY,KEY...]")
runs <- lapply(args, function(lib) {
  out <- tempfile(fileext = ".rds")
  env <- c(paste0("R_LIBS=", normalizePath(lib)), paste0("SAME_CHAINS_OUT=", out),
           paste0("SAME_CHAINS_DROP=", paste(drop, collapse = ",")))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("tools/same-chains.R", "--run"), env = env)
  if (status != 0) stop("the chains failed with the library ", lib)
  readRDS(out)
})
same <- vapply(names(runs[[1]]), function(n) identical(runs[[1]][[n]], runs[[2]][[n]]), NA)
refused <- function(r) if (is.character(r)) paste(" (refused:", r, ")") else ""
for (n in names(same)) {
  cat(sprintf("%-24s %s%s%s\n", n, if (same[[n]]) "identical" else "DIFFERENT",
              refused(runs[[1]][[n]]), refused(runs[[2]][[n]])))
}
quit(status = if (all(same)) 0 else 1)
