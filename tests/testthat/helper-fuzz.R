# Mutations of valid lists for the fuzz test (test-fuzz.R), and what a run
# of the sampler on them must end in.  The test runs one row of
# fuzz_classes (one class of mutation) in a child process through
# fuzz_row(); these functions are sourced there as here.
#
# fuzz_row(class, configs = fuzz_configs()) -> data frame, one row a case:
#   config, site (the element changed, or a description), outcome ("error"
#   or "ran"), ok, detail (the message, or what was wrong).  Before each
#   case it writes the case's label to the file named by the environment
#   variable ORVANE_FUZZ_LOG, so that a crash can be traced to its case.
#
# A case is ok when the call either stops with an R error that names one of
# the lists or the entry point, leaving the lists and the generator as they
# were, or runs to a finite state that agrees with a recomputation from its
# primary values whenever the mutated lists did.  The recorded
# log-likelihood must be finite: a state where the model is impossible (or
# its log density beyond the doubles) is refused when the lists are loaded.

# Three small models: every component on both curves with fixed knots,
# and with adaptive knots and the penalty matrix rebuilt by the knot step;
# one component a curve, so that the other's elements go unread.
fuzz_configs <- function() {
  d <- simulate_frailty_data(5, 3, c(0.4, -0.3), lambda = 0.6, alpha = 1.2,
                             censoring = 0.2, seed = 7)
  list(
    fixed = make_lists(d, hazard = list(param = "weibull", penalty = "2diff"),
                       frailty = list(param = "gamma", penalty = "2deriv"),
                       iterations = 5, history = list(fill = 0)),
    adaptive = make_lists(d, hazard = list(param = "exponential", adaptive = TRUE,
                                           ncandidates = 6, penalty = "2deriv"),
                          frailty = list(param = "lognormal", adaptive = TRUE,
                                         ncandidates = 5),
                          iterations = 5, history = list(fill = 0)),
    single = make_lists(d, hazard = list(spline = FALSE, param = "weibull"),
                        frailty = list(adaptive = TRUE, ncandidates = 5,
                                       penalty = "log2deriv", nknots.prior = "negbin"),
                        iterations = 5, history = list(fill = 0)))
}

# Arrays that are computed from others.  A finite wrong value in them is an
# inconsistent input, which the checks cannot see without recomputing
# everything: they get only the non-finite classes.
fuzz_derived <- c("y", "ycum", "spline.y", "spline.ycum", "spline.basis",
                  "spline.basiscum", "spline.basisint", "spline.basisexp",
                  "spline.penaltymatrix", "param.y", "param.ycum", "lp")

# Entry 1 of every double element of the three model lists.
fuzz_sites <- function(L, finite) {
  sites <- list()
  for (side in c("regression", "hazard", "frailty")) {
    for (key in names(L[[side]])) {
      if (!is.double(L[[side]][[key]])) next
      if (finite && key %in% fuzz_derived) next
      sites[[length(sites) + 1]] <- list(side = side, key = key)
    }
  }
  sites
}

# The caches of a list set recomputed from its primary values (times,
# frailties, knots, coefficients, parameters, weights), with the package's
# own basis routines and the formulas of the curves.
fuzz_recompute <- function(L) {
  R <- L$regression
  R$lp <- drop(R$covariates %*% R$coefficients)
  L$regression <- R
  for (side in c("hazard", "frailty")) {
    C <- L[[side]]
    hazard <- side == "hazard"
    sy <- syc <- py <- pyc <- 0
    if (C$hasspline == 1) {
      ord <- C$spline.ord
      K <- C$spline.nknots
      nj <- ord + K
      t <- C$spline.knots[seq_len(2 * ord + K)]
      a <- spline_arrays(C$x, t, ord, K, hazard)
      e <- exp(C$spline.par[seq_len(nj)])
      C$spline.basis[, seq_len(nj)] <- a$basis
      C$spline.basisint[seq_len(nj)] <- a$basisint
      sy <- drop(a$basis %*% e)
      if (hazard) {
        C$spline.basiscum[, seq_len(nj)] <- a$basiscum
        syc <- C$spline.ycum <- drop(a$basiscum %*% e)
      } else {
        C$spline.basisexp[seq_len(nj)] <- a$basisexp
        sy <- sy / sum(e)
      }
      C$spline.y <- sy
      C$spline.penaltymatrix[seq_len(nj * nj)] <- penalty_matrix(C$spline.penalty, t, ord, K)
    }
    if (C$haspar == 1) {
      v <- param_values(C$param.dist, C$param.par, C$x, hazard)
      py <- C$param.y <- v$y
      if (hazard) pyc <- C$param.ycum <- v$ycum
    }
    w <- if (C$hasspline + C$haspar == 2) C$weight else C$hasspline
    C$y <- w * sy + (1 - w) * py
    if (hazard) C$ycum <- w * syc + (1 - w) * pyc
    L[[side]] <- C
  }
  L
}

# The largest relative difference between a stored value and its rebuild
# (fuzz_recompute), the frailties' sum and range left aside.
stored_value_error <- function(L) {
  M <- fuzz_recompute(L)
  worst <- 0
  for (side in c("regression", "hazard", "frailty"))
    for (key in intersect(fuzz_derived, names(L[[side]])))
      worst <- max(worst, abs(L[[side]][[key]] - M[[side]][[key]]) /
                     pmax(1, abs(M[[side]][[key]])))
  worst
}

# How far the state is from consistent: the largest relative difference
# between a cache and its recomputation, the frailty density's departure
# from mean 1, and Inf for a broken invariant of the knots or frailties.
fuzz_inconsistency <- function(L) {
  tryCatch({
    worst <- stored_value_error(L)
    F <- L$frailty
    if (F$hasspline == 1) {
      nj <- F$spline.ord + F$spline.nknots
      e <- exp(F$spline.par[seq_len(nj)])
      worst <- max(worst, abs(sum(e * F$spline.basisexp[seq_len(nj)])) / sum(e))
    }
    for (C in L[c("hazard", "frailty")]) {
      if (C$hasspline != 1) next
      ord <- C$spline.ord
      K <- C$spline.nknots
      t <- C$spline.knots[seq_len(2 * ord + K)]
      inside <- all(C$x >= t[1] & C$x <= t[length(t)])
      flagged <- C$spline.adaptive != 1 ||
        identical(C$spline.candknots[C$spline.candocc == 1], t[ord + seq_len(K)])
      if (!inside || !flagged || is.unsorted(t)) worst <- Inf
    }
    if (is.na(worst)) Inf else worst
  }, error = function(e) Inf)
}

# The state a run leaves: every value in use that the sampler writes.  The
# history's prior variances and acceptance values of a missing component
# repeat what the caller gave, which is not read.
fuzz_state <- function(L) {
  R <- L$regression
  out <- c(R$coefficients, R$lp, R$priorvar)
  for (C in L[c("hazard", "frailty")]) {
    out <- c(out, C$x, C$y, C$ycum)
    if (C$hasspline == 1) {
      nj <- C$spline.ord + C$spline.nknots
      out <- c(out, C$spline.par[seq_len(nj)], C$spline.y, C$spline.ycum,
               C$spline.knots[seq_len(nj + C$spline.ord)], C$spline.priorvar)
    }
    if (C$haspar == 1) out <- c(out, C$param.par, C$param.y, C$param.ycum, C$param.priorvar)
    if (C$hasspline + C$haspar == 2) out <- c(out, C$weight)
  }
  H <- L$hazard
  F <- L$frailty
  used <- c(TRUE, H$hasspline == 1, F$hasspline == 1, H$haspar == 1, F$haspar == 1,
            H$hasspline + H$haspar == 2, F$hasspline + F$haspar == 2)
  h <- L$history
  c(out, h$frailty, h$coefficients, h$priorvar[, used], h$accept[, c(used, TRUE)])
}

# The last history row against the state it records: a row written with
# the wrong stride or into a shared vector shows here.
fuzz_history_agrees <- function(L) {
  h <- L$history
  ny <- nrow(h$frailty)
  last <- function(a) unname(as.matrix(a)[ny, ])
  H <- L$hazard
  F <- L$frailty
  pairs <- list(list(h$frailty, F$x), list(h$coefficients, L$regression$coefficients),
                list(h$priorvar, c(L$regression$priorvar, H$spline.priorvar,
                                   F$spline.priorvar, H$param.priorvar,
                                   F$param.priorvar, H$weight.priorvar,
                                   F$weight.priorvar)),
                if (H$haspar == 1) list(h$hazard.param.par, H$param.par),
                if (F$haspar == 1) list(h$frailty.param.par, F$param.par),
                if (H$haspar + H$hasspline == 2) list(h$hazard.weight, H$weight),
                if (F$haspar + F$hasspline == 2) list(h$frailty.weight, F$weight))
  tryCatch(all(vapply(pairs, function(p) is.null(p) || identical(last(p[[1]]), p[[2]]), NA)),
           error = function(e) FALSE)
}

fuzz_message_ok <- function(m) {
  grepl("^(hazard|frailty|regression|history) list|^OrvaneMainLoop: ", m)
}

# One case: the mutated lists, run from a fixed seed.
fuzz_case <- function(L) {
  before <- copy_lists(L)
  set.seed(3)
  seed <- .Random.seed
  err <- tryCatch({
    run_sampler(L)
    NULL
  }, error = conditionMessage)
  if (!is.null(err)) {
    ok <- fuzz_message_ok(err) && identical(L, before) && identical(.Random.seed, seed)
    return(list(outcome = "error", ok = ok, detail = err))
  }
  inconsistent <- fuzz_inconsistency(before) > 1e-8
  sum0 <- sum(before$frailty$x)
  loglik <- L$history$loglik
  problems <- c(
    if (!all(is.finite(fuzz_state(L)))) "a value of the state is not finite",
    if (!all(is.finite(loglik))) "the log-likelihood is not finite",
    if (!fuzz_history_agrees(L)) "the last history row disagrees with the state",
    if (!inconsistent && fuzz_inconsistency(L) > 1e-8) "the state disagrees with its recomputation",
    if (!inconsistent && abs(sum(L$frailty$x) - sum0) > 1e-10 * sum0) "the sum of the frailties moved")
  list(outcome = "ran", ok = length(problems) == 0,
       detail = paste(c(problems, if (inconsistent) "(inconsistent input)"), collapse = "; "))
}

# A value class: new value from the old one; finite classes change primary
# values and settings (and the caches follow), the others change any value.
value_class <- function(f, finite) list(kind = "value", f = f, finite = finite)

fuzz_classes <- list(
  `NaN` = value_class(function(v) NaN, FALSE),
  `NA` = value_class(function(v) NA_real_, FALSE),
  `Inf` = value_class(function(v) Inf, FALSE),
  `-Inf` = value_class(function(v) -Inf, FALSE),
  zero = value_class(function(v) 0, TRUE),
  negative = value_class(function(v) -abs(v) - 1, TRUE),
  huge = value_class(function(v) 1e308, TRUE),
  tiny = value_class(function(v) 1e-308, TRUE),
  # knot vectors of both curves and the candidates of adaptive ones
  unsorted = list(kind = "knots", f = function(t, ord) replace(t, ord + 1:2, t[ord + 2:1])),
  duplicated = list(kind = "knots", f = function(t, ord) replace(t, ord + 2, t[ord + 1])),
  inside = list(kind = "knots", f = function(t, ord) replace(t, 2, t[ord + 1])),
  # an element that the sampler writes given the vector of another
  shared = list(kind = "edit", edits = list(
    `weight.accept = param.accept` = function(L) { L$hazard$weight.accept <- L$hazard$param.accept; L },
    `loglik = hazard.weight` = function(L) { L$history$loglik <- L$history$hazard.weight; L },
    `lp = ycum` = function(L) { L$regression$lp <- L$hazard$ycum; L },
    `tun = accept` = function(L) { L$frailty$tun <- L$frailty$accept; L },
    `x = spline.y` = function(L) { L$frailty$x <- L$frailty$spline.y; L },
    `loglik = spline.knots` = function(L) { L$history$loglik <- L$hazard$spline.knots; L })),
  history = list(kind = "edit", edits = list(
    `coefficients, 7 rows more` = function(L) {
      h <- L$history$coefficients
      L$history$coefficients <- rbind(h, h[rep(1, 7), ])
      L
    },
    `loglik as a vector of 2 ny` = function(L) { L$history$loglik <- rep(0, 2 * nrow(L$history$frailty)); L },
    `frailty.spline.par, a row fewer` = function(L) {
      L$history$frailty.spline.par <- L$history$frailty.spline.par[-1, ]
      L
    },
    `accept, a column fewer` = function(L) { L$history$accept <- L$history$accept[, -1]; L },
    `priorvar as an array` = function(L) {
      L$history$priorvar <- array(0, c(nrow(L$history$frailty), 7, 1))
      L
    })))

fuzz_row <- function(class, configs = fuzz_configs()) {
  cl <- fuzz_classes[[class]]
  log <- Sys.getenv("ORVANE_FUZZ_LOG")
  out <- list()
  for (config in names(configs)) {
    base <- configs[[config]]
    cases <- list()
    if (cl$kind == "value") {
      for (s in fuzz_sites(base, cl$finite)) {
        cases[[paste(s$side, s$key)]] <- local({
          s <- s
          function(L) {
            L[[s$side]][[s$key]][1] <- cl$f(L[[s$side]][[s$key]][1])
            if (cl$finite)
              L <- tryCatch(suppressWarnings(fuzz_recompute(L)), error = function(e) L)
            L
          }
        })
      }
    } else if (cl$kind == "knots") {
      for (side in c("hazard", "frailty")) {
        if (base[[side]]$hasspline != 1) next
        keys <- c("spline.knots", if (base[[side]]$spline.adaptive == 1) "spline.candknots")
        for (key in keys) {
          cases[[paste(side, key)]] <- local({
            side <- side
            key <- key
            function(L) {
              L[[side]][[key]] <- cl$f(L[[side]][[key]], L[[side]]$spline.ord)
              L
            }
          })
        }
      }
    } else {
      cases <- cl$edits
    }
    for (site in names(cases)) {
      if (nzchar(log)) cat(config, site, "\n", file = log)
      out[[length(out) + 1]] <- c(config = config, site = site,
                                  fuzz_case(cases[[site]](copy_lists(base))))
    }
  }
  field <- function(name) vapply(out, function(r) r[[name]], out[[1]][[name]])
  data.frame(config = field("config"), site = field("site"),
             outcome = field("outcome"), ok = field("ok"), detail = field("detail"))
}
