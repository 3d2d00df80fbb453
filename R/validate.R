# Checks of what the user typed, one helper per argument group, with
# messages that name the argument.  They run before anything is fitted; the
# compiled checks of the sampler's lists stay behind them as the last line.

stop_arg <- function(...) stop(sprintf(...), call. = FALSE)

validate_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop_arg("'formula' must be a formula with a Surv() response, e.g. Surv(time, status) ~ x + cluster(id)")
  }
}

validate_terms <- function(Terms) {
  sp <- attr(Terms, "specials")
  if (length(sp$tt)) stop_arg("'formula': tt() terms are not supported")
  st <- sp[[strata_special]]
  if (length(st) > 1L) {
    stop_arg("'formula' must have at most one strata() term (got %d); strata(a, b) stratifies by both", length(st))
  }
  if (!is.null(attr(Terms, "offset"))) stop_arg("'formula': offset() terms are not supported")
  g <- unlist(sp[grouping_specials], use.names = FALSE)
  if (length(g) == 0L) {
    stop_arg("'formula' needs one grouping term cluster(id) or frailty(id) naming the clusters that share a frailty")
  }
  if (length(g) > 1L) {
    stop_arg("'formula' must have exactly one cluster() or frailty() term (got %d)", length(g))
  }
  fac <- attr(Terms, "factors")
  in_terms <- which(fac[g, ] > 0)
  if (length(in_terms) != 1L || sum(fac[, in_terms] > 0) != 1L) {
    stop_arg("'formula': the cluster() or frailty() term must stand alone, not in an interaction")
  }
  if (length(st)) {
    in_terms <- which(fac[st, ] > 0)
    if (length(in_terms) != 1L || sum(fac[, in_terms] > 0) != 1L) {
      stop_arg("'formula': the strata() term must stand alone, not in an interaction")
    }
  }
  if (attr(Terms, "response") == 0L) stop_arg("'formula' needs a Surv() response")
}

validate_response <- function(y) {
  if (!inherits(y, "Surv")) {
    stop_arg("'formula' needs a Surv(time, status) response (got %s)", class(y)[1])
  }
  if (!attr(y, "type") %in% c("right", "counting")) {
    stop_arg("'formula': only Surv(time, status) and Surv(start, stop, status) responses are supported (got type \"%s\")",
             attr(y, "type"))
  }
  if (!any(y[, "status"] == 1)) stop_arg("'formula': the data hold no event (every status is 0)")
}

validate_times <- function(time) {
  bad <- !is.finite(time) | time <= 0
  if (any(bad)) {
    stop_arg("'formula': survival times must be positive and finite (got %s at row%s %s)",
             format(time[bad][1]), if (sum(bad) > 1) "s" else "",
             paste(utils::head(which(bad), 5), collapse = ", "))
  }
  out <- time < 1 / time_magnitude | time > time_magnitude
  if (any(out)) {
    stop_arg("'formula': survival times must lie between 1e-100 and 1e100 (got %s at row %d): express them in another unit",
             format(time[out][1]), which(out)[1])
  }
  span <- max(time) / min(time)
  if (span > max_time_span) {
    stop_arg("'formula': the survival times span a ratio of %s from the smallest (%s, row %d) to the largest (%s, row %d); at most %s can be fitted: check the times, or drop or truncate the extreme ones",
             format(span, digits = 3), format(min(time)), which.min(time), format(max(time)),
             which.max(time), format(max_time_span))
  }
}

# The start times of Surv(start, stop, status): finite and at least 0, the
# time origin where the baseline hazard begins (below the stop times is
# checked inside Surv()).
validate_entry <- function(start) {
  bad <- !is.finite(start) | start < 0
  if (any(bad)) {
    stop_arg("'formula': the start times in Surv(start, stop, status) must be finite and at least 0 (got %s at row%s %s)",
             format(start[bad][1]), if (sum(bad) > 1) "s" else "",
             paste(utils::head(which(bad), 5), collapse = ", "))
  }
}

validate_cluster <- function(cluster, label) {
  if (is.null(cluster) || length(cluster) == 0L) stop_arg("'formula': the grouping variable '%s' is empty", label)
  if (!(is.factor(cluster) || is.numeric(cluster) || is.character(cluster) ||
        is.logical(cluster))) {
    stop_arg("'formula': the grouping variable '%s' must be a factor, a number or a text (got %s)",
             label, class(cluster)[1])
  }
  f <- droplevels(as.factor(cluster))
  if (nlevels(f) < 2L) {
    stop_arg("'formula': the grouping variable '%s' must name at least 2 clusters (got %d)",
             label, nlevels(f))
  }
  f
}

# With several strata each has its own baseline hazard, which absorbs a
# covariate constant within every stratum (survival::coxph() gives it NA);
# every stratum needs an event for its hazard.
validate_strata_design <- function(X, strata, status) {
  if (nlevels(strata) < 2L) return(invisible())
  g <- as.integer(strata)
  const <- vapply(seq_len(ncol(X)), function(k) {
    r <- range_by(X[, k], g)
    all(r[, 1] == r[, 2])
  }, NA)
  if (any(const)) {
    stop_arg("'formula': covariate%s %s %s constant within every stratum of strata(), whose baseline hazards absorb %s",
             if (sum(const) > 1) "s" else "", paste0("'", colnames(X)[const], "'", collapse = ", "),
             if (sum(const) > 1) "are" else "is", if (sum(const) > 1) "them" else "it")
  }
  events <- tabulate(g[status > 0], nlevels(strata))
  if (any(events == 0)) {
    stop_arg("'formula': every stratum of strata() needs an event for its baseline hazard (none in %s)",
             paste0('"', levels(strata)[events == 0], '"', collapse = ", "))
  }
}

range_by <- function(x, g) cbind(tapply(x, g, min), tapply(x, g, max))

validate_design <- function(X) {
  if (ncol(X) == 0L) stop_arg("'formula' needs at least one covariate")
  bad <- colSums(!is.finite(X)) > 0
  if (any(bad)) {
    stop_arg("'formula': covariate%s %s must be finite", if (sum(bad) > 1) "s" else "",
             paste0("'", colnames(X)[bad], "'", collapse = ", "))
  }
  const <- apply(X, 2L, function(v) all(v == v[1L]))
  if (any(const)) {
    stop_arg("'formula': covariate%s %s %s constant over the data", if (sum(const) > 1) "s" else "",
             paste0("'", colnames(X)[const], "'", collapse = ", "),
             if (sum(const) > 1) "are" else "is")
  }
  Xc <- X - rep(colMeans(X), each = nrow(X))
  size <- apply(abs(Xc), 2L, max)
  big <- size > covariate_magnitude
  if (any(big)) {
    stop_arg("'formula': covariate%s %s lie%s more than 1e100 from %s mean: rescale %s",
             if (sum(big) > 1) "s" else "", paste0("'", colnames(X)[big], "'", collapse = ", "),
             if (sum(big) > 1) "" else "s", if (sum(big) > 1) "their" else "its",
             if (sum(big) > 1) "them" else "it")
  }
  # The rank as coxph sees it, on columns scaled to a common size; aliased
  # columns are refused (coxph would report NA for them) rather than
  # dropped, so that the coefficients are those of the formula.
  q <- qr(Xc / rep(size, each = nrow(X)), tol = 1e-7)
  if (q$rank < ncol(X)) {
    alias <- colnames(X)[q$pivot[-seq_len(q$rank)]]
    stop_arg("'formula': the covariates are collinear: %s %s a linear combination of the others (coxph would give %s NA): drop %s",
             paste0("'", alias, "'", collapse = ", "), if (length(alias) > 1) "are each" else "is",
             if (length(alias) > 1) "them" else "it", if (length(alias) > 1) "them" else "it")
  }
}

# Arguments of survival's fitting functions that the model has no use for.
validate_unsupported <- function(weights_given, dots) {
  if (weights_given) stop_arg("'weights' are not supported: every observation counts once")
  if (length(dots)) {
    nm <- names(dots)
    if (is.null(nm)) nm <- character(length(dots))
    nm[nm == ""] <- "(unnamed)"
    stop_arg("unknown argument%s %s", if (length(dots) > 1) "s" else "",
             paste0("'", nm, "'", collapse = ", "))
  }
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

# Settings of one curve constructor; returns them normalised.
validate_curve_args <- function(a, which) {
  types <- curve_types[[which]]
  bad <- function(fmt, ...) stop_arg(paste0("'%s': ", fmt), which, ...)
  if (!is.character(a$type) || length(a$type) != 1L || !a$type %in% types) {
    bad("'type' must be one of %s", paste0('"', types, '"', collapse = ", "))
  }
  if (!is.null(a$distribution)) {
    dists <- curve_dists[[which]]
    if (!is.character(a$distribution) || length(a$distribution) != 1L ||
        !a$distribution %in% dists) {
      bad("'distribution' must be one of %s", paste0('"', dists, '"', collapse = ", "))
    }
    if (a$type != "mixture" && a$type != a$distribution) {
      bad("'distribution' is the parametric component of a mixture; use type = \"mixture\"")
    }
  }
  whole <- function(v, name, lo, hi = Inf) {
    if (is.null(v)) return(NULL)
    ok <- is.numeric(v) && length(v) == 1L && !is.na(v) && v == round(v) &&
      v >= lo && v <= hi
    if (!ok) bad("'%s' must be a whole number %s", name,
                 if (is.finite(hi)) sprintf("from %d to %d", lo, hi) else sprintf("of at least %d", lo))
    as.integer(v)
  }
  a$ord <- whole(a$ord, "ord", 1L, max_spline_order)
  if (!is_flag(a$adaptive)) bad("'adaptive' must be TRUE or FALSE")
  a$nknots <- whole(a$nknots, "nknots", if (a$adaptive) 1L else 0L, max_interior_knots)
  a$max_knots <- whole(a$max_knots, "max_knots", 1L, max_interior_knots)
  a$ncandidates <- whole(a$ncandidates, "ncandidates", 1L, max_interior_knots)
  for (name in c("knots", "candidates")) {
    v <- a[[name]]
    if (!is.null(v) && (!is.numeric(v) || any(!is.finite(v)) ||
                        (name == "candidates" && length(v) == 0L))) {
      bad("'%s' must be a numeric vector of finite values", name)
    }
    if (length(v) > max_interior_knots) bad("'%s' may hold at most %d knots (got %d)", name,
                                            max_interior_knots, length(v))
    if (!is.null(v) && anyDuplicated(v)) bad("'%s' must not repeat a value", name)
  }
  if (!is.null(a$candidates) && is.unsorted(a$candidates)) bad("'candidates' must increase")
  if (!is.null(a$knots) && !is.null(a$nknots) && a$nknots != length(a$knots)) {
    bad("give 'knots' or 'nknots', not both with different counts")
  }
  if (!is.null(a$candidates) && !is.null(a$ncandidates) &&
      a$ncandidates != length(a$candidates)) {
    bad("give 'candidates' or 'ncandidates', not both with different counts")
  }
  if (!a$adaptive && !is.null(a$knots) && !is.null(a$max_knots) &&
      length(a$knots) > a$max_knots) {
    bad("more knots (%d) than 'max_knots' (%d)", length(a$knots), a$max_knots)
  }
  if (a$adaptive) {
    if (a$ord < 2L) bad("adaptive knots need 'ord' of 2 or more")
    nk <- if (!is.null(a$knots)) length(a$knots) else a$nknots
    if (!is.null(nk) && !is.null(a$max_knots) && nk > a$max_knots) {
      bad("more knots (%d) than 'max_knots' (%d)", nk, a$max_knots)
    }
    nc <- if (!is.null(a$candidates)) length(a$candidates) else a$ncandidates
    if (!is.null(nc) && !is.null(a$max_knots) && nc < a$max_knots) {
      bad("fewer candidate knots (%d) than 'max_knots' (%d)", nc, a$max_knots)
    }
    if (!is.null(nc) && is.null(a$max_knots) && !is.null(nk) && nk > nc) {
      bad("more knots (%d) than candidate knots (%d)", nk, nc)
    }
    if (!is.null(a$knots) && !is.null(a$candidates) && !all(a$knots %in% a$candidates)) {
      bad("the knots of an adaptive curve must be among its 'candidates'")
    }
  } else if (!is.null(a$candidates) || !is.null(a$ncandidates) || !is.null(a$max_knots)) {
    bad("'candidates', 'ncandidates' and 'max_knots' need adaptive = TRUE")
  }
  penalties <- names(penalty_codes)
  if (!is.character(a$penalty) || length(a$penalty) != 1L || !a$penalty %in% penalties) {
    bad("'penalty' must be one of %s", paste0('"', penalties, '"', collapse = ", "))
  }
  if (!is.numeric(a$penalty_factor) || length(a$penalty_factor) != 1L ||
      !is.finite(a$penalty_factor) || a$penalty_factor < 0 || a$penalty_factor > 1e100) {
    bad("'penalty_factor' must be a number from 0 to 1e100 (got %s)", deparse_short(a$penalty_factor))
  }
  if (!is.character(a$knot_prior) || length(a$knot_prior) != 1L ||
      !a$knot_prior %in% knot_priors) {
    bad("'knot_prior' must be one of %s", paste0('"', knot_priors, '"', collapse = ", "))
  }
  if (!is.null(a$knot_hyper)) {
    need <- if (a$knot_prior %in% c("poissonmix", "negbin")) 2L else 1L
    if (!is.numeric(a$knot_hyper) || length(a$knot_hyper) != need ||
        any(!is.finite(a$knot_hyper))) {
      bad("'knot_hyper' must hold %d finite number%s for knot_prior = \"%s\"", need,
          if (need > 1) "s" else "", a$knot_prior)
    }
    validate_knot_hyper(a$knot_prior, a$knot_hyper, NULL, which)
  }
  if (!is.numeric(a$weight) || length(a$weight) != 1L || !is.finite(a$weight) ||
      a$weight <= 0 || a$weight >= 1) {
    bad("'weight' must be a number in (0, 1)")
  }
  if (!is.null(a$scale)) {
    if (!is.character(a$scale) || length(a$scale) != 1L || !a$scale %in% c("linear", "log")) {
      bad("'scale' must be \"linear\" or \"log\" (got %s)", deparse_short(a$scale))
    }
    if (which == "hazard" && a$scale == "log") {
      bad("'scale' = \"log\" is for the frailty density (a B-spline density of log u)")
    }
    for (name in c("knots", "candidates")) {
      if (a$scale == "log" && any(a[[name]] <= 0)) {
        bad("'%s' must be positive frailties on the log scale", name)
      }
    }
  }
  if (!is.null(a$range)) {
    if (!is.numeric(a$range) || length(a$range) != 2L || any(!is.finite(a$range)) ||
        a$range[1] < 0 || a$range[1] >= a$range[2]) {
      bad("'range' must be c(lower, upper) with 0 <= lower < upper")
    }
    if (identical(a$scale, "log") && a$range[1] <= 0) {
      bad("'range' must have a positive lower end on the log scale (got %s)", format(a$range[1]))
    }
    for (name in c("knots", "candidates")) {
      v <- a[[name]]
      if (!is.null(v) && any(v <= a$range[1] | v >= a$range[2])) {
        bad("'%s' must lie strictly inside the range (%s, %s)", name,
            format(a$range[1]), format(a$range[2]))
      }
    }
  }
  if (!is.numeric(a$bdmconst) || length(a$bdmconst) != 1L || !is.finite(a$bdmconst) ||
      a$bdmconst <= 0 || a$bdmconst > 0.5) {
    bad("'bdmconst' must be a number in (0, 0.5]")
  }
  if (!is.numeric(a$spline_min) || length(a$spline_min) != 1L || !is.finite(a$spline_min) ||
      a$spline_min > spline_coefficient_cap) {
    bad("'spline_min' must be a finite number of at most %d, the largest spline coefficient the sampler allows (got %s)",
        spline_coefficient_cap, deparse_short(a$spline_min))
  }
  for (name in c("smoothing", "param_prior")) {
    if (!is.null(a[[name]])) validate_variance_prior(a[[name]], sprintf("%s: '%s'", which, name))
  }
  if (!is.null(a$weight_prior)) validate_beta_prior(a$weight_prior, sprintf("%s: 'weight_prior'", which))
  a
}

validate_variance_prior <- function(x, what) {
  if (!inherits(x, "orvane_prior_dist") || !x$family %in% c("normal", "invgamma")) {
    stop_arg("%s must be prior_normal() or prior_invgamma()", what)
  }
}

validate_beta_prior <- function(x, what) {
  if (!inherits(x, "orvane_prior_dist") || x$family != "beta") {
    stop_arg("%s must be prior_beta()", what)
  }
}

validate_prior <- function(prior) {
  if (!inherits(prior, "orvane_prior")) {
    if (is.list(prior)) {
      unknown <- setdiff(names(prior), names(formals(orvane_prior)))
      if (is.null(names(prior)) || any(names(prior) == "") || length(unknown)) {
        stop_arg("'prior': a list of priors needs the names %s%s",
                 paste0("'", names(formals(orvane_prior)), "'", collapse = ", "),
                 if (length(unknown)) sprintf(" (got %s)", paste0("'", unknown, "'", collapse = ", ")) else "")
      }
      return(do.call(orvane_prior, prior))
    }
    stop_arg("'prior' must be an object from orvane_prior() or a list of its arguments")
  }
  prior
}

# ---- orvane()'s `...` ---------------------------------------------------------

# What orvane() hands on to orvane_model() through `...`; anything else, or
# an unnamed value (a positional argument beyond 'keep_frailties' would
# otherwise land in 'subset'), is refused.
model_dots <- c("subset", "na.action", "weights")

validate_dots <- function(dots) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  if (any(nm == "")) {
    got <- vapply(dots[nm == ""], deparse_short, "")
    stop_arg("arguments after 'keep_frailties' must be named, as one of %s (got %d unnamed: %s)",
             paste0("'", model_dots, "'", collapse = ", "), length(got), paste(got, collapse = ", "))
  }
  unknown <- setdiff(nm, model_dots)
  if (length(unknown)) {
    stop_arg("unknown argument%s %s (orvane() passes on only %s)", if (length(unknown) > 1) "s" else "",
             paste0("'", unknown, "'", collapse = ", "), paste0("'", model_dots, "'", collapse = ", "))
  }
}

# ---- rows left to fit ------------------------------------------------------------

# Why the model frame `mf` has no rows: no data, a subset that keeps none,
# or a missing value in every row (naming the variables with no value at
# all).  mcall is the model.frame() call, evaluated in env.
validate_rows <- function(mf, mcall, env) {
  if (nrow(mf)) return(invisible())
  if (!is.null(mcall$data) && NROW(eval(mcall$data, env)) == 0L) stop_arg("'data' has no rows")
  mcall$na.action <- quote(stats::na.pass)
  full <- eval(mcall, env)
  if (!nrow(full)) stop_arg("'subset' leaves no rows of the data")
  empty <- names(full)[vapply(full, function(v) all(is.na(v)), NA)]
  stop_arg("every row has a missing value, so no row is left to fit%s",
           if (length(empty)) sprintf(" (%s %s no value at all)",
                                      paste0("'", empty, "'", collapse = ", "),
                                      if (length(empty) > 1) "have" else "has") else "")
}

# ---- sizes and magnitudes ----------------------------------------------------------

# Times are expressed in units of their geometric mean, and a Weibull hazard
# raises them to its shape: beyond these limits (the ratio of the largest to
# the smallest time, and the magnitude of any time) the curves of the
# internal scale or the user-scale rates leave the doubles.
max_time_span <- 1e12
time_magnitude <- 1e100

# Covariates are centred; beyond this distance from the mean x beta leaves
# the exponential's range for any coefficient the sampler can propose.
covariate_magnitude <- 1e100

# The largest spline coefficient (log basis weight) the sampler accepts.
spline_coefficient_cap <- 20L

# Interior knots and candidates of a curve: each adds a basis column of n
# values and a coefficient moved one at a time.
max_interior_knots <- 1000L

# Kept draws per chain, warm-up included: one history row each.
max_kept_draws <- 1e7

# Positive prior settings (sds, shapes, rates, starting variances, beta
# parameters): within these the prior's log density stays finite for every
# value the sampler can reach.
prior_number_range <- c(1e-100, 1e100)

check_prior_number <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) ||
      x < prior_number_range[1] || x > prior_number_range[2]) {
    stop_arg("'%s' must be a positive number from 1e-100 to 1e100 (got %s)", name, deparse_short(x))
  }
  as.double(x)
}

# The kept draws of a run (warm-up draws are kept every thin-th sweep too).
validate_kept_draws <- function(iter, warmup, thin) {
  kept <- floor(warmup / thin) + floor((iter - warmup) / thin)
  if (kept > max_kept_draws) {
    stop_arg("the chains would keep %s draws each (warm-up included, every 'thin' = %s sweeps); at most %s fit in memory: raise 'thin' or lower 'iter' or 'warmup'",
             format(kept, big.mark = ","), format(thin), format(max_kept_draws, big.mark = ",", scientific = FALSE))
  }
}

# ---- choices --------------------------------------------------------------------

# One of `choices`, partially matched as match.arg() does; the whole vector
# (the default) gives the first.
check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i)) {
    stop_arg("'%s' must be one of %s (got %s)", name,
             paste0('"', choices, '"', collapse = ", "), deparse_short(x))
  }
  choices[i]
}

check_flag <- function(x, name) {
  if (!is_flag(x)) stop_arg("'%s' must be TRUE or FALSE (got %s)", name, deparse_short(x))
  x
}

# ---- knot-count priors ------------------------------------------------------------

# Prior probability of k interior knots, as the sampler computes it.
knot_count_prior <- function(prior, h, k) {
  switch(prior,
         geometric = stats::dgeom(k, h[1]),
         poissonmix = 0.5 * (stats::dpois(k, h[1]) + stats::dpois(k, h[2])),
         negbin = gamma(k + h[1]) / factorial(k) / gamma(h[1]) * h[2]^h[1] * (1 - h[2])^k,
         power = k^h[1],
         stats::dpois(k, h[1]))
}

# The hyperparameters a family needs, and then a positive finite probability
# for every knot count from 1 to Kmax (the knot step divides by it).
validate_knot_hyper <- function(prior, h, Kmax, which) {
  bad <- function(what) {
    stop_arg("'%s': 'knot_hyper' must give %s for knot_prior = \"%s\" (got %s)", which, what,
             prior, paste(format(h), collapse = ", "))
  }
  unit <- function(x) x > 0 && x < 1
  switch(prior,
         geometric = if (!unit(h[1])) bad("a probability strictly between 0 and 1"),
         poissonmix = if (!all(h > 0)) bad("two positive means"),
         negbin = if (!(h[1] > 0 && unit(h[2]))) bad("a positive size and a probability strictly between 0 and 1"),
         power = NULL,
         poisson = if (!(h[1] > 0)) bad("a positive mean"))
  if (is.null(Kmax)) return(invisible())
  # Gamma(size + Kmax) overflows beyond 171.
  if (prior == "negbin" && h[1] > 171 - Kmax) bad(sprintf("a size of at most 171 - 'max_knots' = %d", 171 - Kmax))
  P <- suppressWarnings(knot_count_prior(prior, h, seq_len(Kmax)))
  k <- which(!(is.finite(P) & P > 0))
  if (length(k)) {
    stop_arg("'%s': 'knot_hyper' = %s gives %d knot%s the prior probability %s under knot_prior = \"%s\"; every count from 1 to 'max_knots' = %d needs a positive one",
             which, paste(format(h), collapse = ", "), k[1], if (k[1] > 1) "s" else "",
             format(P[k[1]]), prior, Kmax)
  }
}

# ---- new data for predictions -----------------------------------------------------

# The columns of newdata that the terms read: none without any value, and
# those of the fit's factors given as factors or texts (a number there
# would be taken as a covariate of its own).
validate_newdata_columns <- function(newdata, Terms, xlevels) {
  vars <- intersect(all.vars(Terms), names(newdata))
  empty <- vars[vapply(vars, function(v) all(is.na(newdata[[v]])), NA)]
  if (length(empty)) {
    stop_arg("'newdata' must give finite values of every covariate (column%s %s %s no value, all NA)",
             if (length(empty) > 1) "s" else "", paste0("'", empty, "'", collapse = ", "),
             if (length(empty) > 1) "have" else "has")
  }
  for (v in intersect(names(xlevels), names(newdata))) {
    x <- newdata[[v]]
    if (!(is.factor(x) || is.character(x) || is.logical(x))) {
      stop_arg("'newdata': '%s' must be a factor or a text with the levels of the fit (%s) (got %s)",
               v, paste0('"', utils::head(xlevels[[v]], 5), '"', collapse = ", "), class(x)[1])
    }
  }
}
