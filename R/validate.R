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
  for (s in refused_specials) {
    if (length(sp[[s]])) {
      stop_arg(if (s == "strata") "'formula': strata() terms are not supported"
               else "'formula': tt() terms are not supported")
    }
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
  a$nknots <- whole(a$nknots, "nknots", if (a$adaptive) 1L else 0L)
  a$max_knots <- whole(a$max_knots, "max_knots", 1L)
  a$ncandidates <- whole(a$ncandidates, "ncandidates", 1L)
  for (name in c("knots", "candidates")) {
    v <- a[[name]]
    if (!is.null(v) && (!is.numeric(v) || any(!is.finite(v)) ||
                        (name == "candidates" && length(v) == 0L))) {
      bad("'%s' must be a numeric vector of finite values", name)
    }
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
      !is.finite(a$penalty_factor) || a$penalty_factor < 0) {
    bad("'penalty_factor' must be a finite number >= 0")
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
  }
  if (!is.numeric(a$weight) || length(a$weight) != 1L || !is.finite(a$weight) ||
      a$weight <= 0 || a$weight >= 1) {
    bad("'weight' must be a number in (0, 1)")
  }
  if (!is.null(a$range)) {
    if (!is.numeric(a$range) || length(a$range) != 2L || any(!is.finite(a$range)) ||
        a$range[1] < 0 || a$range[1] >= a$range[2]) {
      bad("'range' must be c(lower, upper) with 0 <= lower < upper")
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
  if (!is.numeric(a$spline_min) || length(a$spline_min) != 1L || !is.finite(a$spline_min)) {
    bad("'spline_min' must be a finite number")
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
