#' Fit a Bayesian proportional-hazards model with shared frailties
#'
#' Observation j of cluster c has the hazard u_c h0(t) exp(x_j beta): the
#' baseline hazard h0 and the density of the frailties u (mean 1) are
#' curves, each a B-spline, a parametric curve or a mixture of both, and
#' everything is sampled by Markov chain Monte Carlo.
#'
#' The response is a right-censored `Surv(time, status)` or a
#' counting-process `Surv(start, stop, status)` object ([survival::Surv()]).
#' Exactly one term of the formula names the clusters that share a frailty,
#' written `cluster(id)` or `frailty(id)`.  Both mean the same here: a shared
#' frailty.  (In [survival::coxph()], `cluster()` asks for a robust variance
#' instead.)
#'
#' A `strata()` term, as in [survival::coxph()], gives each stratum its own
#' baseline hazard while the coefficients and the frailties are shared: row
#' j of stratum s and cluster c has hazard `u_c h0_s(t) exp(x_j beta)`.
#' `strata(g)` makes a stratum of each level of g, `strata(g1, g2)` of each
#' combination, named as [survival::strata()] names them (`"sex=1"` for a
#' numeric sex, the level alone for a factor alone, `"sex=1, disease=GN"`
#' for two).  A curve given in `hazard` applies to every
#' stratum, each fitted to its own rows (the knots of a spline at its own
#' event times, on the range of all the times); a list of curves named by
#' the strata sets one a stratum, e.g. `hazard = list("sex=1" = "weibull",
#' "sex=2" = "spline")`.  Each stratum needs an event, and a covariate
#' constant within every stratum is refused (its stratum's hazard absorbs
#' it).  Results that show the baseline show each stratum's: its hazard
#' parameters are named `hazard_rate[sex=1]` and so on, the curves of
#' [baseline_hazard()] have a `strata` column, [predict()][predict.orvane]
#' takes each row's stratum from `newdata` and [plot()][plot.orvane] draws
#' a line a stratum.  A single stratum is fitted exactly as a model without
#' the term.  With several strata `prior_only = TRUE` is not available.
#'
#' `(start, stop]` rows are at risk from start to stop, as in
#' [survival::coxph()]: recurrent events (one row per interval between a
#' subject's events, the subject's frailty shared by its events through
#' `cluster(id)`: the frailty model of recurrent events in calendar time;
#' gap times are `Surv(stop - start, status)`), delayed entry (left
#' truncation: a subject observed only from its start time on) and
#' time-varying covariates (a subject's time split into rows).  See
#' [orvane_model()] for the defaults that follow from such data, and
#' [predict.orvane()] for survival conditional on being event-free at an
#' entry time.
#'
#' Each chain runs `iter` iterations (sweeps through every move of the
#' model): `warmup` of them tune the proposal scales and are then set aside,
#' and of the `iter - warmup` that follow every `thin`-th is kept, so a chain
#' keeps `floor((iter - warmup) / thin)` draws.  During warm-up the proposal
#' scales are adapted between short runs of the sampler towards acceptance
#' rates of about 0.44 (one-dimensional proposals) down to 0.23 (large
#' blocks), and the proposal covariances of the regression coefficients and
#' of a parametric hazard's parameters are learned from warm-up draws in
#' windows of doubling length; after warm-up nothing adapts, so the kept
#' draws come from a plain Markov chain.  Which moves a sweep makes depends
#' on the size of the data: from 50,000 observations a spline hazard alone
#' takes one joint block proposal a sweep instead of five, and none with a
#' gamma frailty alone (see [orvane_model()]).
#'
#' The chains run through the future framework: one after another under the
#' default `future::plan(sequential)`, in parallel under
#' `future::plan(multisession)` or on any other backend the user sets up.
#' Chain k draws its random numbers from the k-th L'Ecuyer-CMRG stream after
#' `set.seed(seed, kind = "L'Ecuyer-CMRG")`, so a fit is the same whatever
#' the plan, and the user's own random-number stream is left as it was (a
#' missing `seed` is drawn from it first).  Under `multisession`, setting
#' `options(socketOptions = "no-delay")` before [future::plan()] spares each
#' chain's start a wait of about 40 ms for the operating system's delayed
#' acknowledgement, which matters for short fits.  On large data each chain
#' can also share its passes over the observations among `threads` threads
#' (where R was built with OpenMP): the chain is the same bit for bit
#' whatever their number, and `chains` running at once times `threads`
#' should not exceed the cores of the machine, e.g. `plan(multisession,
#' workers = 2)` with `threads = 4` on eight cores.  Progress is reported through
#' progressr: wrap the call in [progressr::with_progress()] or set
#' [progressr::handlers()] to see it (outside an interactive session
#' progressr also needs `options(progressr.enable = TRUE)`).  An interrupt (Ctrl-C) under a
#' sequential plan stops the fit cleanly: it returns the iterations that were
#' completed, with a warning, and [update()][update.orvane] finishes the run
#' exactly as if it had not been interrupted.  Under a parallel plan an
#' interrupt ends the call without a fit, as future handles it; future
#' cannot stop a running worker, so the call leaves a flag that the chains
#' look for between their chunks (about a twentieth of the run after
#' warm-up, shorter during warm-up): a worker on the same machine stops its
#' abandoned chain at its next chunk, and so does one whose main R process
#' has ended.  Workers on other machines see neither and finish their
#' abandoned chains before they take new work.
#' The next future may still meet the abandoned futures' results and stop
#' with future's error that the communication is out of sync; setting the
#' plan anew (`future::plan(future::sequential)` and then the parallel plan)
#' gives fresh workers.
#'
#' @param formula A formula with a [survival::Surv()] response, covariates,
#'   one `cluster()` (or `frailty()`) term and at most one `strata()` term.
#' @param data A data frame holding the variables of `formula`.
#' @param hazard The baseline hazard: "spline", "weibull", "exponential" or
#'   "mixture", or a curve from [hazard_curve()]; with a `strata()` term also
#'   a list of these named by the strata, one a stratum.
#' @param frailty The frailty density: "spline", "gamma", "lognormal" or
#'   "mixture", or a curve from [frailty_curve()].
#' @param prior Priors from [orvane_prior()]; the default priors when
#'   missing.
#' @param chains Number of chains, a positive whole number.
#' @param iter Iterations per chain, warm-up included.  The default, 10000,
#'   is long because every move is a random-walk or Gibbs step of one part
#'   of the model: on the kidney data it gives every reported parameter a
#'   bulk ESS near 2000 and R-hat below 1.01 in about a second, four chains
#'   in parallel.
#' @param warmup Warm-up iterations per chain, at least 0 and fewer than
#'   `iter`; a fifth of `iter` by default.
#' @param thin Keep every `thin`-th iteration after warm-up; by default the
#'   step that keeps about 1000 draws a chain (1 for short runs), which
#'   bounds the fit's memory whatever `iter` is.
#' @param seed A whole number that fixes every chain.
#' @param keep_frailties Keep the draws of the cluster frailties (`FALSE`
#'   saves memory on very large data).
#' @param threads Threads within each chain for its passes over the
#'   observations, a positive whole number (1, the default, runs the chain
#'   on R's thread alone); they speed up chains of about 10^5 observations
#'   and more, and change no draw.
#' @param ... Passed to the model set-up, by name: `subset`, `na.action` and
#'   `weights` (refused); an unnamed or unknown argument is refused.
#' @param prior_only (by name only) `TRUE` to sample the prior instead of
#'   the posterior, through the same model: the sampler runs on the model
#'   without its
#'   observations (every cluster keeps its frailty but holds no row), so the
#'   data's likelihood is exactly 1 while the knots, scales, moves and
#'   tuning stay those of the fit to the data.  The fit's curves,
#'   [predict()][predict.orvane], [posterior_predict()] and [pp_check_km()]
#'   then show what the priors imply (the prior predictive).  A spline
#'   hazard with a smoothness penalty has an improper prior for the level
#'   of its log weights, and says so.
#' @return A fit of class "orvane"; see [summary.orvane()],
#'   [as_draws_array.orvane()] and [update.orvane()].
#' @examples
#' fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
#'               data = survival::kidney, hazard = "weibull",
#'               chains = 2, iter = 400, seed = 1)
#' fit
#' summary(fit)
#'
#' # Recurrent infections of children with chronic granulomatous disease:
#' # one row per interval between infections, in days since randomisation.
#' cgd_fit <- orvane(survival::Surv(tstart, tstop, status) ~ treat + inherit +
#'                     steroids + cluster(id), data = survival::cgd,
#'                   hazard = "weibull", chains = 2, iter = 400, seed = 1)
#' cgd_fit
#'
#' # Delayed entry: each kidney patient observed from a third of the time on
#' # (an illustration of left-truncated data).
#' k <- transform(survival::kidney, entry = floor(time / 3))
#' orvane(survival::Surv(entry, time, status) ~ age + sex + cluster(id),
#'        data = k, hazard = "weibull", chains = 2, iter = 400, seed = 1)
#'
#' # A baseline hazard for each sex, the frailties of the patients shared.
#' sfit <- orvane(survival::Surv(time, status) ~ age + disease + strata(sex) +
#'                  cluster(id), data = survival::kidney,
#'                hazard = list("sex=1" = "weibull", "sex=2" = "exponential"),
#'                chains = 2, iter = 400, seed = 1)
#' sfit
#' baseline_survival(sfit, times = c(30, 100))
#' @export
orvane <- function(formula, data, hazard = "spline", frailty = "gamma", prior,
                   chains = 4, iter = 10000, warmup = floor(iter / 5),
                   thin = max(1, floor((iter - warmup) / 1000)), seed,
                   keep_frailties = TRUE, ..., prior_only = FALSE, threads = 1) {
  call <- match.call()
  validate_dots(as.list(match.call(expand.dots = FALSE)$...))
  run <- validate_run(chains, iter, if (!missing(warmup)) warmup,
                      if (!missing(thin)) thin, if (!missing(seed)) seed,
                      keep_frailties, threads)
  check_flag(prior_only, "prior_only")
  mcall <- call
  mcall[[1L]] <- orvane_model
  mcall[c("chains", "iter", "warmup", "thin", "seed", "keep_frailties",
          "prior_only", "threads")] <- NULL
  warm <- warm_workers(run$chains)
  model <- eval(mcall, parent.frame())
  collect_workers(warm)
  if (prior_only) model <- prior_only_model(model)
  fit <- new_orvane_fit(model, run, call)
  run_fit(fit, run$iter)
}

# Checks the run settings in the user's words and returns them as whole
# numbers; warmup NULL means a fifth of iter, thin NULL the step that keeps
# about 1000 draws a chain, seed NULL one drawn from the user's stream.
validate_run <- function(chains, iter, warmup, thin, seed, keep_frailties,
                         threads = 1) {
  chains <- check_count(chains, "chains", 1)
  threads <- check_count(threads, "threads", 1)
  iter <- check_count(iter, "iter", 1)
  warmup <- if (is.null(warmup)) floor(iter / 5) else check_count(warmup, "warmup", 0)
  thin_given <- thin
  thin <- if (is.null(thin)) max(1, floor((iter - warmup) / 1000)) else
    check_count(thin, "thin", 1)
  if (warmup >= iter) {
    stop("'warmup' must be smaller than 'iter' (got warmup = ", warmup,
         ", iter = ", iter, ")", call. = FALSE)
  }
  if (iter - warmup < thin) {
    stop("'thin' must not exceed the ", iter - warmup,
         " iterations after warm-up (got thin = ", thin, ")", call. = FALSE)
  }
  validate_kept_draws(iter, warmup, thin)
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
  } else if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
             seed != round(seed) || abs(seed) > .Machine$integer.max) {
    stop("'seed' must be one whole number (got ", deparse_short(seed), ")",
         call. = FALSE)
  }
  if (!is_flag(keep_frailties)) {
    stop("'keep_frailties' must be TRUE or FALSE", call. = FALSE)
  }
  # auto_thin: thin was left to its default, so update() may widen it.
  list(chains = as.integer(chains), iter = iter, warmup = warmup,
       thin = thin, auto_thin = is.null(thin_given), seed = as.integer(seed),
       keep_frailties = keep_frailties, threads = threads)
}

# A whole number of at least `lowest`, kept as a double so that large
# iteration counts do not overflow.
check_count <- function(x, name, lowest) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
      x < lowest || x > .Machine$integer.max) {
    what <- if (lowest == 0) "a whole number, 0 or more" else
      "a positive whole number"
    stop("'", name, "' must be ", what, " (got ", deparse_short(x), ")",
         call. = FALSE)
  }
  as.double(x)
}

deparse_short <- function(x) {
  text <- paste(deparse(x, width.cutoff = 40L), collapse = " ")
  if (nchar(text) > 40L) paste0(substr(text, 1L, 37L), "...") else text
}

# The starting generator state of each chain: the first, second, ... stream
# of L'Ecuyer-CMRG after set.seed(seed), made without touching the user's
# own stream.
chain_streams <- function(seed, chains) {
  with_own_rng({
    set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
             sample.kind = "Rejection")
    s <- get(".Random.seed", envir = globalenv())
    lapply(seq_len(chains), function(k) s <<- parallel::nextRNGStream(s))
  })
}

# Evaluates expr and then puts the user's generator back as it was (kind
# and state, or no state at all).
with_own_rng <- function(expr) {
  kinds <- RNGkind()
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv())
  on.exit({
    if (had) {
      assign(".Random.seed", old, envir = globalenv())
    } else {
      suppressWarnings(RNGkind(kinds[1], kinds[2], kinds[3]))
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    }
  })
  expr
}
