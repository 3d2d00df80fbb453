# From a formula and a data set to the data of the sampler, in survival's
# conventions: a model frame with the specials declared in terms(), the
# na.action applied once, the design from model.matrix() with the terms'
# contrasts and the intercept dropped (as survival::coxph does).

# Functions that the formula may call, found before anything of the
# formula's own environment: Surv() checks its status (and for (start, stop]
# data its times) before handing it to survival::Surv(), which would turn a
# row with start >= stop into NA for the na.action to drop unseen; cluster()
# and frailty() mark the grouping variable; strata() is survival's, whose
# levels ("sex=1", "sex=1, disease=GN") name the strata.
formula_functions <- function(parent) {
  env <- new.env(parent = parent)
  env$Surv <- function(time, time2, event, type, origin, ...) {
    if (!missing(type) || !missing(origin) || length(list(...)) > 0L) {
      stop("only Surv(time, status) and Surv(start, stop, status) responses ",
           "are supported (no 'type' or 'origin')", call. = FALSE)
    }
    # survival::Surv() would warn on no data before the frame could say so.
    if (!length(time)) stop("'data' has no rows", call. = FALSE)
    if (missing(time2) && missing(event)) return(survival::Surv(time))
    counting <- !missing(time2) && !missing(event)
    status <- if (missing(event)) time2 else event
    check_surv_status(status)
    if (!counting) return(survival::Surv(time, as.numeric(status)))
    check_surv_interval(time, time2)
    survival::Surv(time, time2, as.numeric(status))
  }
  env$cluster <- function(x) x
  env$strata <- survival::strata
  env$frailty <- function(x, ...) {
    if (length(list(...)) > 0L) {
      stop("frailty() takes the grouping variable only; choose the frailty ",
           "density with the 'frailty' argument", call. = FALSE)
    }
    x
  }
  env
}

check_surv_status <- function(status) {
  ok <- is.logical(status) ||
    (is.numeric(status) && all(status[!is.na(status)] %in% c(0, 1)))
  if (!ok) {
    got <- if (is.numeric(status)) {
      v <- sort(unique(status[!is.na(status)]))
      paste0("values ", paste(utils::head(v, 5), collapse = ", "),
             if (length(v) > 5) ", ..." else "")
    } else class(status)[1]
    stop("the status in Surv() must be 0/1 or logical (got ", got, ")",
         call. = FALSE)
  }
}

# Surv(start, stop, status): numeric times with start < stop wherever both
# are given (missing values are left to the na.action).
check_surv_interval <- function(start, stop) {
  if (!is.numeric(start) || !is.numeric(stop)) {
    stop("the start and stop times in Surv(start, stop, status) must be numbers (got ",
         class(start)[1], " and ", class(stop)[1], ")", call. = FALSE)
  }
  if (length(start) != length(stop)) {
    stop("the start and stop times in Surv(start, stop, status) must have the same length (got ",
         length(start), " and ", length(stop), ")", call. = FALSE)
  }
  bad <- which(!is.na(start) & !is.na(stop) & !(start < stop))
  if (length(bad)) {
    stop(sprintf("Surv(start, stop, status): every start time must be below its stop time (got start %s and stop %s at row%s %s)",
                 format(start[bad[1]]), format(stop[bad[1]]),
                 if (length(bad) > 1) "s" else "",
                 paste(utils::head(bad, 5), collapse = ", ")), call. = FALSE)
  }
}

grouping_specials <- c("cluster", "frailty")
strata_special <- "strata"
refused_specials <- "tt"

# survival::Surv written with its namespace would skip the status check.
strip_surv_namespace <- function(expr) {
  if (is.call(expr)) {
    if (identical(expr[[1L]], quote(survival::Surv))) expr[[1L]] <- as.name("Surv")
    for (i in seq_along(expr)[-1L]) {
      if (!is.null(expr[[i]])) expr[[i]] <- strip_surv_namespace(expr[[i]])
    }
  }
  expr
}

# The formula's terms with the specials declared; refuses what the sampler
# cannot fit.
orvane_terms <- function(formula, data) {
  validate_formula(formula)
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame(2L)
  formula <- stats::as.formula(strip_surv_namespace(formula), env = env)
  specials <- c(grouping_specials, strata_special, refused_specials)
  Terms <- if (is.null(data)) stats::terms(formula, specials = specials) else
    stats::terms(formula, specials = specials, data = data)
  validate_terms(Terms)
  environment(Terms) <- formula_functions(env)
  Terms
}

# The model frame, design and grouping of one data set.  Returns a list:
#   frame     the model frame (rows after subset and na.action, user order)
#   terms     the terms without the grouping term (for model.matrix)
#   xlevels, contrasts, na.action
#   time, status, cluster (factor), X (n x p design, user row order)
#   entry     the start times of Surv(start, stop, status) data, or NULL
#             when there are none or every one is 0
#   cluster_name  the grouping variable as written
#   strata    the stratum of each row (a factor, survival's labels), NULL
#             without a strata() term; strata_call the term as written
build_frame <- function(mf, Terms) {
  y <- stats::model.response(mf)
  validate_response(y)
  g <- grouping_term(Terms)
  st <- strata_term(Terms)
  cluster <- mf[[g$column]]
  drop <- c(g$term, st$term)
  Xt <- if (length(drop)) Terms[-drop] else Terms
  X <- stats::model.matrix(Xt, mf)
  contrasts <- attr(X, "contrasts")
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  Xterms <- stats::delete.response(Xt)
  attr(Xterms, "specials") <- NULL
  counting <- identical(attr(y, "type"), "counting")
  time <- as.double(y[, if (counting) "stop" else "time"])
  status <- as.double(y[, "status"])
  validate_times(time)
  # Entry times only where some row enters after 0: rows that all start at
  # 0 are right-censored data and take that path, chain for chain.
  entry <- if (counting) as.double(y[, "start"])
  if (counting) validate_entry(entry)
  if (!any(entry > 0)) entry <- NULL
  cluster <- validate_cluster(cluster, g$label)
  validate_design(X)
  strata <- if (length(st$column)) droplevels(mf[[st$column]])
  if (!is.null(strata)) validate_strata_design(X, strata, status)
  list(frame = mf, terms = Xterms, xlevels = stats::.getXlevels(Xterms, mf),
       contrasts = contrasts, na.action = attr(mf, "na.action"),
       time = time, entry = entry, status = status, cluster = cluster, X = X,
       cluster_name = g$label, strata = strata, strata_call = st$call)
}

# The strata() term: its position among the terms, its model frame column
# and the call as written; empty without one.
strata_term <- function(Terms) {
  v <- attr(Terms, "specials")[[strata_special]]
  if (!length(v)) return(list(term = integer(0), column = integer(0), call = NULL))
  list(term = which(attr(Terms, "factors")[v, ] > 0), column = v,
       call = attr(Terms, "variables")[[v + 1L]])
}

# The grouping term: its position among the terms and its model frame
# column.
grouping_term <- function(Terms) {
  sp <- attr(Terms, "specials")
  vars <- unlist(sp[grouping_specials], use.names = FALSE)
  # specials index the variables, whose first is the response.
  call <- attr(Terms, "variables")[[vars + 1L]]
  label <- paste(deparse(call[[2L]]), collapse = "")
  fac <- attr(Terms, "factors")
  term <- which(fac[vars, ] > 0)
  list(column = vars, term = term, label = label)
}
