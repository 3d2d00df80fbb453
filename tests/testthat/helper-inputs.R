# Bad inputs to the exported functions, one case a row, and what each must
# end in: an error in the user's words (`error`, a regular expression), or a
# value that passes `check` (`show` describes it).  test-inputs.R runs them;
# tools/input-cases.R prints each case's outcome against an installed
# library, each in a child process with a time limit, for comparing builds.
#
# input_fixtures() builds the small fits and data the cases use;
# input_outcome(case, fx) runs one case in the fixtures' environment and
# returns list(ok, text).

input_fixtures <- function() {
  fx <- new.env(parent = globalenv())
  fx$quietly_unconverged <- quietly_unconverged
  local({
    library(survival)
    k <- kidney
    f <- Surv(time, status) ~ age + sex + cluster(id)
    fit1 <- function(...) quietly_unconverged(orvane(f, k, chains = 1, iter = 60, seed = 1, ...))
    fit_w <- fit1(hazard = "weibull")
    fit_ln <- fit1(hazard = "weibull", frailty = "lognormal")
    # On the linear scale the spline's range starts at 0, and the marginal
    # cumulative hazard stays finite however large z is (below).
    fit_sp <- fit1(hazard = "weibull", frailty = frailty_curve("spline", scale = "linear"))
    fit_fac <- quietly_unconverged(orvane(Surv(time, status) ~ age + disease + cluster(id), k,
                                          hazard = "weibull", chains = 1, iter = 40, seed = 1))
    # Draws with a Weibull shape below 1 (a hazard infinite at 0) and a
    # gamma frailty variance above 1 (a density infinite at 0).
    fit_inf <- fit_w
    h <- fit_inf$chains[[1]]$history
    half <- seq_len(nrow(h$coefficients)) %% 2 == 0
    h$hazard.param.par[half, 2] <- log(0.5)
    h$frailty.param.par[half, 1] <- log(2)
    fit_inf$chains[[1]]$history <- h
    nd <- data.frame(age = 50, sex = 1)
    with_time <- function(i, t) { d <- k; d$time[i] <- t; d }
  }, envir = fx)
  fx
}

all_finite <- function(p) all(is.finite(p$estimate)) && all(is.finite(p$conf.high))
no_nan <- function(p) !anyNA(p$std.error)
describe <- function(p) {
  sprintf("estimate %s; std.error %s", paste(format(signif(p$estimate, 3)), collapse = ", "),
          paste(format(signif(p$std.error, 3)), collapse = ", "))
}

# An error case and a value case.
err_case <- function(name, expr, error) list(name = name, expr = expr, error = error)
val_case <- function(name, expr, check, show = function(v) "a value") {
  list(name = name, expr = expr, check = check, show = show)
}

input_cases <- list(
  # ---- silent wrong results ----
  err_case("a 12th positional argument of orvane()",
           quote(orvane(f, k, "weibull", "gamma", orvane_prior(), 1, 60, 20, 1, 1, TRUE, 1:30)),
           "arguments after 'keep_frailties' must be named"),
  err_case("an unknown argument of orvane()",
           quote(orvane(f, k, chains = 1, iter = 40, sbset = 1:30)), "unknown argument 'sbset'"),
  err_case("one event time of 1e300", quote(orvane(f, with_time(1, 1e300), chains = 1, iter = 60)),
           "'formula': survival times must lie between 1e-100 and 1e100"),
  err_case("one event time of 1e50", quote(orvane(f, with_time(1, 1e50), chains = 1, iter = 60)),
           "'formula': the survival times span a ratio of 5e\\+49"),
  err_case("hazard penalty_factor 1e308",
           quote(orvane(f, k, hazard = hazard_curve("spline", penalty_factor = 1e308), chains = 1, iter = 60)),
           "'hazard': 'penalty_factor' must be a number from 0 to 1e100"),
  err_case("collinear covariates (age2 = 2 age)",
           quote(orvane(Surv(time, status) ~ age + age2 + sex + cluster(id),
                        transform(k, age2 = 2 * age), chains = 1, iter = 60)),
           "'age2' is a linear combination of the others"),
  val_case("Weibull + gamma, marginal hazard at t = 1e300",
           quote(predict(fit_w, nd, times = c(1, 1e300), type = "hazard")), all_finite, describe),
  val_case("Weibull + gamma, marginal cumulative hazard at t = 1e300",
           quote(predict(fit_w, nd, times = c(1, 1e300), type = "cumhaz")), all_finite, describe),
  val_case("Weibull + gamma, marginal hazard at age 2e5 (exp(x beta) overflows)",
           quote(predict(fit_w, data.frame(age = 2e5, sex = 1), times = 100, type = "hazard")),
           all_finite, describe),
  val_case("lognormal frailty, marginal hazard at t = 1e6 and 1e12",
           quote(predict(fit_ln, nd, times = c(10, 1e6, 1e12), type = "hazard")), all_finite, describe),
  val_case("lognormal frailty, marginal cumulative hazard at t = 1e6 and 1e12",
           quote(predict(fit_ln, nd, times = c(10, 1e6, 1e12), type = "cumhaz")), all_finite, describe),
  val_case("spline frailty, marginal cumulative hazard at t = 1e100 and 1e300 (z overflows)",
           quote(predict(fit_sp, nd, times = c(1e100, 1e300), type = "cumhaz")),
           function(p) all_finite(p) && p$estimate[2] > p$estimate[1], describe),
  val_case("spline frailty, marginal hazard at t = 1e300",
           quote(predict(fit_sp, nd, times = c(10, 1e300), type = "hazard")),
           function(p) all_finite(p) && p$estimate[2] > 0, describe),
  val_case("baseline hazard at t = 0 with some Weibull shapes below 1",
           quote(baseline_hazard(fit_inf, times = c(0, 10))), no_nan, describe),
  val_case("gamma frailty density at 0 with some variances above 1",
           quote(frailty_density(fit_inf, grid = c(0, 1))), no_nan, describe),
  err_case("times x 1e-300", quote(orvane(f, transform(k, time = time * 1e-300), hazard = "weibull",
                                          chains = 1, iter = 60)),
           "'formula': survival times must lie between 1e-100 and 1e100"),
  val_case("clusters of one row",
           quote(orvane(Surv(time, status) ~ age + sex + cluster(row), transform(k, row = seq_len(nrow(k))),
                        hazard = "weibull", chains = 1, iter = 60, seed = 2)),
           function(v) {
             h <- v$chains[[1]]$history
             all(is.finite(unlist(h))) && all(h$frailty > 0) &&
               identical(unname(h$coefficients[nrow(h$coefficients), ]), v$chains[[1]]$lists$regression$coefficients)
           },
           function(v) sprintf("%d draws, log-likelihood %s", nrow(v$chains[[1]]$history$loglik),
                               paste(format(signif(range(v$chains[[1]]$history$loglik), 4)), collapse = " to "))),
  # ---- values refused by the compiled checks ----
  err_case("prior sd 1e200", quote(orvane(f, k, prior = orvane_prior(coefficients = prior_normal(1e200)),
                                          chains = 1, iter = 60)),
           "'sd' must be a positive number from 1e-100 to 1e100"),
  err_case("prior sd 1e-200", quote(orvane(f, k, prior = orvane_prior(coefficients = prior_normal(1e-200)),
                                           chains = 1, iter = 60)),
           "'sd' must be a positive number from 1e-100 to 1e100"),
  err_case("inverse-gamma rate 1e300", quote(prior_invgamma(1, 1e300)), "'rate' must be a positive number"),
  err_case("knot_hyper 2 for a geometric knot prior",
           quote(orvane(f, k, hazard = hazard_curve("spline", adaptive = TRUE, knot_prior = "geometric",
                                                    knot_hyper = 2), chains = 1, iter = 60)),
           "'hazard': 'knot_hyper' must give a probability strictly between 0 and 1"),
  err_case("knot_hyper 1e300 for a Poisson knot prior",
           quote(orvane(f, k, hazard = hazard_curve("spline", adaptive = TRUE, knot_hyper = 1e300),
                        chains = 1, iter = 60)),
           "'hazard': 'knot_hyper' = 1e\\+300 gives 1 knot the prior probability 0"),
  err_case("spline_min 1e10", quote(orvane(f, k, hazard = hazard_curve("spline", spline_min = 1e10),
                                           chains = 1, iter = 60)),
           "'hazard': 'spline_min' must be a finite number of at most 20"),
  err_case("covariates x 1e200", quote(orvane(f, transform(k, age = age * 1e200), chains = 1, iter = 60)),
           "'formula': covariate 'age' lies more than 1e100 from its mean"),
  err_case("times spanning 1e-200 to 1e200",
           quote(orvane(f, transform(k, time = replace(time, 1:2, c(1e-200, 1e200))), chains = 1, iter = 60)),
           "'formula': survival times must lie between 1e-100 and 1e100"),
  # ---- misleading messages ----
  err_case("an empty data frame", quote(orvane(f, k[0, ], chains = 1, iter = 60)), "^'data' has no rows$"),
  err_case("a subset leaving no rows", quote(orvane(f, k, subset = age > 1000, chains = 1, iter = 60)),
           "'subset' leaves no rows"),
  err_case("every cluster id NA", quote(orvane(f, transform(k, id = NA), chains = 1, iter = 60)),
           "every row has a missing value.*'cluster\\(id\\)' has no value"),
  err_case("a frailty range too wide for mean 1",
           quote(orvane(f, k, frailty = frailty_curve("spline", range = c(0, 1000), scale = "linear"),
                        chains = 1, iter = 60)),
           "narrow 'range' or place knots below 1"),
  err_case("nknots = 0 on a wide frailty range",
           quote(orvane(f, k, frailty = frailty_curve("spline", nknots = 0, range = c(0, 10), scale = "linear"),
                        chains = 1, iter = 60)),
           "with no interior knots.*narrow 'range'"),
  err_case("an all-NA newdata column", quote(predict(fit_w, data.frame(age = c(NA, NA), sex = 1))),
           "'newdata' must give finite values of every covariate \\(column 'age' has no value"),
  # ---- R's own messages ----
  err_case("predict(type = )", quote(predict(fit_w, nd, type = "surv2")), "^'type' must be one of"),
  err_case("predict(frailty = )", quote(predict(fit_w, nd, frailty = "none")), "^'frailty' must be one of"),
  err_case("predict(interval = )", quote(predict(fit_w, nd, interval = "hpd")), "^'interval' must be one of"),
  err_case("bspline_penalty(type = )", quote(bspline_penalty(bspline_knots(0, 1, 0.5), type = "3diff")),
           "^'type' must be one of"),
  err_case("a number for a factor in newdata", quote(predict(fit_fac, data.frame(age = 40, disease = 2))),
           "'newdata': 'disease' must be a factor or a text"),
  err_case("as_draws_df(frailties = NA)", quote(posterior::as_draws_df(fit_w, frailties = NA)),
           "'frailties' must be TRUE or FALSE"),
  err_case("smoothness_penalty() with an infinite P",
           quote(smoothness_penalty(rep(0, 3), diag(c(1, Inf, 1)), "2diff")), "'P' must be a 3 x 3"),
  err_case("smoothness_penalty() with exp(par) infinite",
           quote(smoothness_penalty(c(0, 800, 0), diag(3), "2deriv")), "'par' must be at most 709.78"),
  # ---- sizes ----
  err_case("nknots = 1e9", quote(orvane(f, k, hazard = hazard_curve("spline", nknots = 1e9), chains = 1)),
           "'hazard': 'nknots' must be a whole number from 0 to 1000"),
  err_case("warmup = 2^31 - 2", quote(orvane(f, k, chains = 1, iter = 2^31 - 1, warmup = 2^31 - 2)),
           "the chains would keep 2,147,483,647 draws each")
)

# The sampler's lists with one value changed, run from R: the compiled
# checks of the loaded state.  A case ends in its error, or (error NA) in a
# run that records finite log-likelihoods only.  Each runs in a child
# process in the test.
core_cases <- list(
  list(name = "frailty spline coefficients all 0 (mean not 1)", frailty = "mixture",
       edit = function(L) { L$frailty$spline.par[] <- 0; L },
       error = "frailty list: elements 'spline.par' and 'spline.basisexp' must give the frailty spline density a mean of 1"),
  list(name = "hazard spline.penaltyfactor 1e308, coefficients far from smooth", frailty = "gamma",
       edit = function(L) {
         L$hazard$spline.penaltyfactor <- 1e308
         L$hazard$spline.par[2] <- L$hazard$spline.par[2] + 3
         L$hazard <- orvane:::set_curve_values(L$hazard, TRUE)
         L
       },
       error = "hazard list: elements 'spline.par', 'spline.priorvar', 'spline.hyper' and 'spline.penaltyfactor' must give the smoothness prior"),
  list(name = "hazard spline.penaltyfactor 1e308 at a smooth start", frailty = "gamma",
       edit = function(L) { L$hazard$spline.penaltyfactor <- 1e308; L }, error = NA),
  list(name = "frailty spline.hyper 1e308", frailty = "mixture",
       edit = function(L) { L$frailty$spline.hyper[1] <- 1e308; L },
       error = "frailty list: elements 'spline.par', 'spline.priorvar', 'spline.hyper' and 'spline.penaltyfactor' must give the smoothness prior"),
  list(name = "regression hyper 1e308 with the variance drawn", frailty = "gamma",
       edit = function(L) { L$regression$hyper[2] <- 1e308; L$regression$priorvar.fixed <- 0; L },
       error = NA),
  list(name = "a gamma frailty of 1e-308", frailty = "gamma",
       edit = function(L) {
         L$frailty$x[1:2] <- c(1e-308, L$frailty$x[2] + L$frailty$x[1] - 1e-308)
         L$frailty <- orvane:::set_curve_values(L$frailty, FALSE)
         L
       },
       error = "frailty list: element 'y' must be positive and finite at every frailty")
)

core_case_outcome <- function(case) {
  m <- orvane_model(survival::Surv(time, status) ~ age + sex + cluster(id), survival::kidney,
                    frailty = case$frailty)
  L <- case$edit(orvane_chain_lists(m, jitter = FALSE))
  h <- orvane_history_list(L, 5)
  err <- tryCatch({
    .Call(orvane:::C_OrvaneMainLoop, L$hazard, L$frailty, L$regression, h, 0L, 5L, 1L, 0L)
    NULL
  }, error = conditionMessage)
  if (!is.null(err)) return(list(ok = grepl(case$error, err, fixed = TRUE), text = paste("error:", err)))
  ll <- h$loglik[, 1]
  list(ok = is.na(case$error) && all(is.finite(ll)),
       text = sprintf("ran: log-likelihood %s", paste(format(signif(ll, 4)), collapse = ", ")))
}

input_outcome <- function(case, fx) {
  said <- character(0)
  res <- tryCatch(withCallingHandlers(list(value = eval(case$expr, fx)), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) list(error = conditionMessage(e)))
  warned <- if (length(said)) paste0(" [warning: ", paste(unique(said), collapse = "; "), "]") else ""
  if (!is.null(res$error)) {
    return(list(ok = !is.null(case$error) && grepl(case$error, res$error),
                text = paste0("error: ", res$error, warned)))
  }
  if (!is.null(case$error)) {
    return(list(ok = FALSE, text = paste0("no error", warned)))
  }
  ok <- isTRUE(tryCatch(case$check(res$value), error = function(e) FALSE))
  list(ok = ok, text = paste0(tryCatch(case$show(res$value), error = function(e) "a value"), warned))
}
