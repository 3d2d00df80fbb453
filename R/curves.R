# The two curves of the model, the baseline hazard and the frailty density:
# what the user asks for (a constructor), and the same resolved against the
# data (every setting the sampler reads, on the internal scales).

curve_types <- list(hazard = c("spline", "weibull", "exponential", "mixture"),
                    frailty = c("spline", "gamma", "lognormal", "mixture"))
curve_dists <- list(hazard = c("weibull", "exponential"),
                    frailty = c("gamma", "lognormal"))
knot_priors <- c("poisson", "geometric", "poissonmix", "negbin", "power")

# The parametric distribution of a curve: its type, or for a mixture its
# 'distribution' (the first of its kind when not given); NULL for a spline.
curve_dist <- function(curve) {
  switch(curve$type, spline = NULL,
         mixture = if (is.null(curve$distribution)) curve_dists[[curve$which]][1] else
           curve$distribution,
         curve$type)
}

#' Baseline hazard and frailty density curves
#'
#' A curve is a B-spline component (positive weights on a B-spline basis), a
#' parametric component, or a weighted mixture `weight * spline + (1 -
#' weight) * parametric`.  The constructors record what is asked for; the
#' settings left `NULL` are resolved against the data when the model is
#' built (`print()` of the model's curve shows the values used).
#'
#' Data-driven defaults, in the units of the data:
#' * the frailty spline's scale: `scale = "log"`, a B-spline density of
#'   log u (below), for a spline frailty and for a mixture's spline.
#' * hazard range: from 0 to the largest time.  Frailty range on the
#'   linear scale (`scale = "linear"`): from 0 to the 99.75 % quantile of
#'   a gamma law of mean 1 whose variance is twice the starting frailty
#'   variance, but at least 1 (an upper end of 6.0
#'   for starting variances up to 0.5, 9.1 for 1), and at least 1.25 times
#'   the largest starting frailty (and at most the number of clusters, the
#'   largest value a frailty can take when the frailties keep their sum).
#'   A generous range matters: the smoothest densities of the spline on
#'   \[0, upper\] have a variance that grows with the upper end.
#' * fixed knots: for the hazard `nknots = 5` interior knots at the
#'   quantiles `k / (nknots + 1)` of the event times; for the frailty
#'   `nknots = 10` equally spaced in log u, and on the linear scale
#'   `nknots = 8`, equally spaced over the range (a second mode shows when
#'   the modes lie more than about two knot spacings apart; more knots let
#'   the density be narrower and bend more, and their chains mix more
#'   slowly: on survival's kidney, rats and retinopathy data the frailty
#'   variance's effective sample size was 1.6-3 times that of 15 knots).
#'   Knots that coincide (tied event times) or fall on the ends of the
#'   range are dropped.
#' * adaptive knots: `ncandidates = 20` candidate knots placed like fixed
#'   knots, at most `max_knots = 10` of them in use (never more than the
#'   candidates), starting from `nknots = min(5, max_knots)` candidates
#'   spread evenly among them.
#' * the frailty spline's coefficient held at 0 (only the ratios of the
#'   weights matter): the first, the weight of the basis function at the
#'   lower end of the range.  With `penalty = "2diff"` the prior does not
#'   depend on this choice (below); with `"none"` the coefficients' normal
#'   prior is centred on the pinned one.  The first is the one coefficient
#'   that no knot birth, death or move changes, so it means the same in
#'   every knot configuration.
#' * what the frailty spline's prior favours on the linear scale: with
#'   `penalty = "2diff"` the second differences of the log weights of neighbouring basis functions
#'   are independent normal, with a variance that has an inverse-gamma(1, 1)
#'   prior ([orvane_prior()]); the level of the log weights is free (only
#'   their ratios matter) and their slope is the one that puts the density's
#'   mean at 1.  `orvane()` samples exactly this prior, whichever
#'   coefficient is pinned, and no guard cuts it (a log weight may lie up to
#'   600 above the pinned one; the default prior puts about 2e-5 of its mass
#'   beyond).  In words: a smooth density with one or two modes, or
#'   falling, anywhere in the range; with data that say nothing about the
#'   frailties its variance has, with the default 8 knots on the range
#'   \[0, 6\], a median of about 1.6 and a central 90 % interval of about
#'   0.32 to 4.2.  How narrow the density can be is set by the knot
#'   spacing: with 12 knots the interval is about 0.22 to 4.4, with 15
#'   about 0.17 to 4.5, so give more knots (`nknots = 15`) when a small
#'   frailty variance (0.2 or less) must be plausible a priori; they mix
#'   more slowly (above).  In the smooth limit (a small
#'   smoothing variance) the log weights fall on a straight line, an
#'   exponential-like density whose variance is set by the range (about 1.5
#'   on \[0, 6\]); a smaller rate in `prior_invgamma()` holds the density
#'   closer to that line, and the range rather than the data then sets its
#'   variance.  The prior favours neither a gamma nor a lognormal shape; a
#'   `"mixture"` frailty adds a gamma component for that.
#' * on the log-frailty scale (`scale = "log"`, the spline's default) the
#'   B-splines are a density g of log u and the frailty density is g(log u) / u.  Range: from the
#'   0.05 % to the 99.75 % quantile of the lognormal law of mean 1 whose
#'   frailty variance is twice the starting one, but at least 0.5 (u from
#'   0.10 to 4.9; for a starting variance of 0.5, 0.045 to 7.3), widened to
#'   hold every starting frailty; `nknots = 10` knots equally spaced in
#'   log u.  The same `"2diff"` prior then acts on the log weights of
#'   B-splines in log u and favours smooth densities of log u.  Its
#'   smoothest shapes (a small smoothing variance) are straight lines of
#'   log weights: a density of u proportional to a power of u, cut off at
#'   both ends of the range (the power set by the mean).  Bending costs in
#'   proportion to the squared curvature of the log density in log u: a
#'   lognormal law (a parabola in log u) bends equally everywhere, a gamma
#'   law bends ever more sharply towards its upper tail, and each mode of a
#'   law with several needs a bend of its own.  With data that say nothing
#'   about the frailties the frailty variance has a median of about 2 and a
#'   central 90 % interval of about 0.2 to 3.2.  Frailties below the lower
#'   end of the range have density 0, as above the upper end.
#'
#'   The upper end is the one that matters where the data say little about
#'   the frailty law's upper tail (one or two rows a cluster): the density's
#'   tail then runs on up to it, and the frailty variance follows it.
#'   Survival's retinopathy data (two rows a cluster; a gamma fit's frailty
#'   variance 0.95, a lognormal fit's 2.3), seed 1: 1.82 (90 % interval
#'   0.70 to 3.3) with the default upper end (10 there), 1.21 (0.56 to 2.0)
#'   with `range = c(0.023, 4.88)`.  A tail held short mixes slower where
#'   the data push against it: on retinopathy and diabetic (seeds 1 and 2)
#'   the frailty variance's bulk effective sample size at the default
#'   iterations was 187 to 295 with the upper end at 4.88, against 423 to
#'   523 with the default, so the default keeps the wide range.  Simulated
#'   data of 200 clusters of 2 rows with a gamma law of variance 1 (seeds 1
#'   to 5) give a posterior mean of 0.65 to 1.97 (mean 1.42, its 90 %
#'   interval holding 1 in every seed) with the default range, 0.57 to 1.25
#'   (mean 1.05, 4 seeds of 5) with the upper end at 4.88.
#'
#'   What this gives on simulated data (`bench/frailty-law.R`: a Weibull
#'   hazard, 400 clusters of 5 or 10 rows): with a gamma or a lognormal law
#'   the Kolmogorov distance between the estimated and the true frailty
#'   distribution is larger than that of a fit of the true family, whose
#'   two parameters follow the frailties' noise less: 1.6 to 2.1 times over
#'   seeds 1 to 6, 1.35 to 1.8 times over seeds 1 to 3 (the true family's
#'   distance ranges from about 0.002 to 0.05 between seeds, the spline's from
#'   about 0.02 to 0.07); for a `"mixture"` frailty see below.  With a
#'   law of two modes the spline's distance is about 0.4 to 0.7 times that of the better
#'   parametric fit.  When the law is smooth the data say little about the smoothing
#'   variance (with its prior's rate moved from 0.1 to 10 its posterior
#'   median moved from about 0.5 to about 9), so its prior decides how
#'   closely the density follows the data: a smaller rate shrinks towards
#'   the power shapes above and narrows the prior's frailty variance (rate
#'   0.3: about 0.3 to 3.1, a variance of 0.2 then hardly plausible a
#'   priori), a larger one fits two modes better and one smooth mode
#'   worse.  Narrow modes are widened: for the law 0.6 Gamma(shape 20, mean
#'   0.4) + 0.4 Gamma(shape 20, mean 1.9) (variance 0.617) at 10 rows a
#'   cluster the posterior mean of the frailty variance was 0.01 to 0.11
#'   above that of the frailties drawn (seeds 1 to 6), largely from an
#'   upper mode too wide, and its 90 % interval held 0.617 in 1 seed of 6.
#'   `nknots = 15` brought the estimated distribution closer (distance 0.051
#'   against 0.072 over those seeds) but overstated the variance as much
#'   (2 intervals of 6 held it).
#' * a `"mixture"` frailty, `weight * spline + (1 - weight) * gamma` (the
#'   spline on the log scale, above): the weight of the spline part has a
#'   uniform prior (beta(1, 1), [orvane_prior()]), which favours neither
#'   part.  The spline can take a gamma's shape as well, so on data from a
#'   gamma law the weight is not driven to 0 and the spline part adds some
#'   of its scatter.  What this gave on the simulated data above
#'   (`bench/frailty-law.R`, 400 clusters of 5 or 10 rows, 5000
#'   iterations, seeds 1 to 6): a Kolmogorov distance 1.57 and 1.38 times
#'   that of a gamma fit on a gamma law (5 and 10 rows), 1.32 and 1.89
#'   times that of a lognormal fit on a lognormal law, and 0.84 and 0.44
#'   times that of the better parametric fit on the law of two modes; the
#'   frailty variance's 90 % interval held the truth in 5 and 6 seeds of
#'   6 (gamma law), 6 and 5 (lognormal) and 5 and 1 (two modes, the upper
#'   mode widened as above).  A prior that leans towards the gamma part,
#'   `weight_prior = prior_beta(0.5, 1)`, came closer on a gamma law (1.28
#'   and 1.22 times) but not on a lognormal law (1.36 and 1.91), mixed more
#'   slowly on survival's rats data (smallest bulk ESS over seeds 1 to 4:
#'   123 to 572, against 250 to 600), narrowed the prior's frailty variance
#'   (flat likelihood, 90 % interval 0.32 to 4.0) and, with the weight's
#'   beta proposal about the weight held at 0.01 or more, was not sampled
#'   exactly: that proposal hardly reaches weights below 0.01 (on rats none
#'   below 0.0077), so that with the prior alone the weight's mean was
#'   0.364 instead of 1/3.  These figures are the beta proposal's;
#'   [orvane()] now steps the weight of a mixture frailty on the logit
#'   scale, which has no such floor (prior alone, uniform prior: the
#'   weight's mean and sd within 2.2 Monte Carlo errors of 1/2 and 0.289
#'   at 10 and 40 clusters), and on the simulated data (seeds 1 to 3) gave
#'   1.46 and 1.18 times the gamma fit's distance on a gamma law, 1.51 and
#'   1.71 times the lognormal fit's on a lognormal law.
#' * a parametric hazard, alone or in a mixture: its log-parameters have
#'   the normal prior of [orvane_prior()] held to the values for which the
#'   hazard and the cumulative hazard at every observed time fit in a
#'   double (at most about 1.8e308); beyond them the prior is 0.  For a
#'   Weibull this caps the shape: on the kidney data (largest time 12.3
#'   internal units) at about 280 for a rate near 1, which removes 29 % of
#'   the default N(0, 10^2) prior of the log-parameters but nothing that
#'   the kidney fits with a mixture hazard reached after warm-up (four
#'   chains, seeds 1 and 2: the log hazard at the largest time at most 12).
#'   A Weibull alone never comes near the cap; in a mixture whose Weibull
#'   weight is small the data hardly hold that part, which without the cap
#'   could wander to hazards that no double holds.  Every move of a mixture
#'   hazard samples the mixture's posterior.
#' * knot-count prior hyperparameters: `"poisson"` mean `nknots`;
#'   `"poissonmix"` means `nknots` and `2 * nknots`; `"negbin"` size 2 and
#'   probability 0.5; `"geometric"` probability 0.5; `"power"` exponent -0.5.
#'
#' @param type `"spline"`, `"mixture"` or a parametric distribution
#'   (`"weibull"`, `"exponential"` for the hazard; `"gamma"`, `"lognormal"`
#'   for the frailty).
#' @param distribution The parametric component of a mixture (default
#'   `"weibull"` for the hazard, `"gamma"` for the frailty).
#' @param ord Spline order (4: cubic splines).
#' @param nknots Number of interior knots (for adaptive knots: at the start);
#'   `nknots`, `max_knots` and `ncandidates` are at most 1000.
#' @param knots Positions of the interior knots, in the units of the data
#'   (times for the hazard, frailty values for the frailty); with adaptive
#'   knots they must be candidates.
#' @param adaptive `TRUE` to sample the number and places of the knots by
#'   reversible-jump birth-death-move steps over the candidates.
#' @param max_knots Most interior knots an adaptive curve may hold.
#' @param candidates,ncandidates Positions or number of the candidate knots
#'   of an adaptive curve.
#' @param penalty Smoothness penalty of the spline coefficients: `"2diff"`
#'   (second differences of the log weights), `"2deriv"` (integrated squared
#'   second derivative of the curve), `"log2deriv"` (its logarithm plus one)
#'   or `"none"` (independent normal coefficients).
#' @param penalty_factor Factor of the penalty, a number from 0 to 1e100.
#' @param knot_prior Prior of the number of knots of an adaptive curve:
#'   `"poisson"`, `"geometric"`, `"poissonmix"`, `"negbin"` or `"power"`.
#' @param knot_hyper Its hyperparameters (defaults above).
#' @param weight Starting weight of the spline component of a mixture, in
#'   (0, 1).
#' @param range Range of the spline, `c(lower, upper)`, in the units of the
#'   data; must contain every time (hazard) or starting frailty (frailty).
#' @param smoothing,param_prior,weight_prior Priors of this curve that
#'   replace those of [orvane_prior()]: the smoothing variance of the spline
#'   coefficients ([prior_invgamma()] or [prior_normal()]), the prior of the
#'   parametric log-parameters, the beta prior of the weight ([prior_beta()]).
#' @param bdmconst Scale of the birth and death probabilities of the knot
#'   step, in (0, 0.5].
#' @param scale Frailty curve only: the abscissa of the frailty spline,
#'   `"log"` (a B-spline density of log u, above; the default of a
#'   spline and of a mixture's spline) or `"linear"` (a B-spline density of
#'   the frailty u itself).  `range`, `knots` and
#'   `candidates` are frailties on either scale; on the log scale they must
#'   be positive.
#' @param spline_min Soft lower bound of the spline coefficients, at most 20
#'   (the largest coefficient the sampler allows on a hazard).  The
#'   coefficients of a frailty spline with the `"2diff"` or `"none"`
#'   penalty, which their prior holds already, have no soft bound (it would
#'   cut the prior) and may reach 600 above the pinned one.
#' @return An object of class `"orvane_curve"`.
#' @examples
#' hazard_curve("mixture", nknots = 4)
#' frailty_curve("spline", adaptive = TRUE, max_knots = 6)
#' frailty_curve("spline", scale = "log")
#' @export
hazard_curve <- function(type = "spline", distribution = NULL, ord = 4L,
                         nknots = NULL, knots = NULL, adaptive = FALSE,
                         max_knots = NULL, candidates = NULL,
                         ncandidates = NULL, penalty = "2diff",
                         penalty_factor = 1, knot_prior = "poisson",
                         knot_hyper = NULL, weight = 0.5, range = NULL,
                         smoothing = NULL, param_prior = NULL,
                         weight_prior = NULL, bdmconst = 0.4,
                         spline_min = -100, scale = NULL) {
  new_curve("hazard", as.list(environment()))
}

#' @rdname hazard_curve
#' @export
frailty_curve <- hazard_curve
body(frailty_curve) <- quote(new_curve("frailty", as.list(environment())))

new_curve <- function(which, args) {
  s <- validate_curve_args(args, which)
  structure(c(list(which = which, resolved = FALSE), s), class = "orvane_curve")
}

# A curve object from what the user passed as 'hazard' or 'frailty'.
as_curve <- function(x, which) {
  if (inherits(x, "orvane_curve")) {
    if (!identical(x$which, which)) {
      stop(sprintf("'%s' must be a %s curve (got a %s curve; use %s_curve())",
                   which, which, x$which, which), call. = FALSE)
    }
    return(x)
  }
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("'%s' must be one of %s, or an object from %s_curve()",
                 which, paste0('"', curve_types[[which]], '"', collapse = ", "),
                 which), call. = FALSE)
  }
  if (!x %in% curve_types[[which]]) {
    stop(sprintf("'%s' must be one of %s (got \"%s\")", which,
                 paste0('"', curve_types[[which]], '"', collapse = ", "), x),
         call. = FALSE)
  }
  if (which == "hazard") hazard_curve(x) else frailty_curve(x)
}

# ---- resolution against the data -------------------------------------------

# Places k knots strictly inside (lo, hi): at the quantiles k / (k + 1) of
# x, or equally spaced; coinciding places are dropped.
place_knots <- function(k, lo, hi, x = NULL) {
  if (k == 0L) return(numeric(0))
  probs <- seq_len(k) / (k + 1)
  v <- if (is.null(x)) lo + probs * (hi - lo) else
    unname(stats::quantile(x, probs, type = 7))
  v <- unique(v)
  v[v > lo & v < hi]
}

# Interior knots of a fixed-knot curve by default.  The frailty density
# needs more than the hazard: with 5 equally spaced knots a second mode
# cannot show.  15 knots mixed too slowly (kidney, rats, retinopathy, seed
# 1, the default moves: frailty variance bulk ESS 342 / 110 / 28 against
# 868 / 202 / 91 with 8).
default_nknots <- list(hazard = 5L, frailty = 8L, log_frailty = 10L)

# Default upper end of the frailty spline's range: the 99.75 % quantile of
# the gamma law of mean 1 whose variance is twice the starting frailty
# variance, but at least 1 (6.0 then); never below 1.25 times the largest
# starting frailty, never above the largest value a frailty can take.
# Generous, so that the range does not decide the frailty variance (the
# density's smoothest shapes on [0, hi] have a variance set by hi).
frailty_upper <- function(u, spread, upper_max) {
  v <- if (is.finite(spread)) max(1, 2 * spread) else 1
  min(max(stats::qgamma(0.9975, shape = 1 / v, scale = v), 1.25 * max(u)), upper_max)
}

# The frailty spline's scale when frailty_curve() leaves 'scale' NULL: the
# log scale, for a spline (fixed or adaptive knots) and for a mixture.
# bench/frailty-law.R, the spline's mean Kolmogorov distance over seeds 1-3
# (400 clusters; linear -> log): lognormal truth 0.075 -> 0.046 (5 rows)
# and 0.046 -> 0.029 (10), bimodal 0.189 -> 0.136 and 0.147 -> 0.085
# (below both parametric fits at both sizes), gamma 0.044 -> 0.052 and
# 0.025 -> 0.030; the prior's frailty variance with flat data about
# 0.2-3.2 (linear 0.33-4.2); the worst R-hat / bulk ESS of seeds 1-2 on
# kidney, rats, retinopathy, diabetic 1.01/679, 1.04/150, 1.06/91,
# 1.04/100 -> 1.01/515, 1.03/141, 1.03/163, 1.03/165 (adaptive knots ->
# 1.01/259, 1.03/121, 1.02/230, 1.01/255).  The mixture on the log scale
# mixed worse than on the linear one while its frailties stood still under
# its block (diabetic ESS 48); with three of the block's ten proposals
# moving them by the mixture's CDF (see frailty_mixture_mapped_share) it
# mixes better than the linear mixture did: bench/mixture-moves.R, seeds
# 1-3, the smallest bulk ESS of the coefficients, the frailty variance and
# the log-likelihood, linear without the map -> log with it: kidney
# 832/823 -> 716/504/907, rats 322/276/383 -> 600/599/458, retinopathy
# 214/301/142 -> 317/286/294, diabetic 159/142/169 -> 217/299/322; and on
# a lognormal truth it is closer (400 clusters of 5 rows, seeds 1-3, the
# mean Kolmogorov distance over the lognormal fit's 2.27 -> 1.49 times,
# intervals covering 2 -> 3 of 3), on a gamma truth less close (1.25 ->
# 1.46 times the gamma fit's, 3 of 3 covering either way).
default_frailty_scale <- function(type) "log"

# Default range of a frailty spline on the log scale, in v = log u: from
# the 0.05 % to the 99.75 % quantile of the lognormal law of mean 1 whose
# frailty variance is twice the starting one, but at least 0.5 (then log u
# from -2.30 to 1.59, u from 0.10 to 4.9; for a starting variance of 0.5,
# -3.09 to 1.99), widened to hold every starting frailty with a margin of a
# tenth of the width.  The lower end is the longer: the log of a gamma
# frailty has a long left tail.
frailty_log_range <- function(u, spread) {
  w <- if (is.finite(spread)) max(0.5, 2 * spread) else 0.5
  s2 <- log1p(w)
  lo <- -s2 / 2 - stats::qnorm(0.9995) * sqrt(s2)
  hi <- -s2 / 2 + stats::qnorm(0.9975) * sqrt(s2)
  lu <- log(u)
  margin <- (hi - lo) / 10
  c(min(lo, min(lu) - margin), max(hi, max(lu) + margin))
}

# Values on a resolved curve's spline abscissa in the data's units: times
# or frailties (exp of the abscissa on the log scale).
curve_to_data <- function(r, v) {
  if (identical(r$scale, "log")) exp(v) else v / r$unit
}

default_knot_hyper <- function(prior, K) {
  switch(prior, poissonmix = c(K, 2 * K), negbin = c(2, 0.5),
         geometric = 0.5, power = -0.5, K)
}

# The curve's settings on the internal scale.  x: the points of the curve on
# the internal scale (hazard: the times; frailty: the starting frailties);
# events: the internal event times (hazard only); unit: internal per user
# unit (1 / s for the hazard, 1 for the frailty); npoints_max: the largest
# value a point may take (the frailty sum), or Inf; spread: the starting
# frailty variance (frailty only).
resolve_curve <- function(curve, x, events = NULL, unit = 1, upper_max = Inf,
                          spread = NA_real_) {
  which <- curve$which
  r <- curve
  r$resolved <- TRUE
  r$unit <- unit
  r$has_spline <- curve$type %in% c("spline", "mixture")
  r$has_param <- curve$type != "spline"
  r$dist <- curve_dist(curve)
  r$scale <- if (which == "frailty" && r$has_spline) {
    if (is.null(curve$scale)) default_frailty_scale(curve$type) else curve$scale
  } else "linear"
  if (!r$has_spline) return(r)
  # On the log scale the spline's abscissa (its range, knots and
  # candidates) is log u; `to_abscissa` takes the data's units there.
  logscale <- r$scale == "log"
  to_abscissa <- function(v) if (logscale) log(v) else v * unit
  if (logscale) {
    for (name in c("range", "knots", "candidates")) {
      if (any(curve[[name]] <= 0)) {
        stop(sprintf(paste("'frailty': '%s' must hold positive frailties on the log-frailty scale",
                           "(got %s); give scale = \"linear\" for a spline from 0"),
                     name, format(min(curve[[name]]))), call. = FALSE)
      }
    }
  }

  if (is.null(curve$range)) {
    if (logscale) {
      lh <- frailty_log_range(x, spread)
      lo <- lh[1L]
      hi <- lh[2L]
    } else {
      lo <- 0
      hi <- if (which == "hazard") max(x) else frailty_upper(x, spread, upper_max)
    }
  } else {
    lo <- to_abscissa(curve$range[1])
    hi <- to_abscissa(curve$range[2])
    if (any(to_abscissa(x / unit) < lo | to_abscissa(x / unit) > hi)) {
      stop(sprintf("'%s': the range must contain every %s (from %s to %s)", which,
                   if (which == "hazard") "time" else "starting frailty",
                   format(min(x) / unit), format(max(x) / unit)), call. = FALSE)
    }
  }
  r$range <- c(lo, hi)
  by <- if (which == "hazard") events else NULL
  user_knots <- if (is.null(curve$knots)) NULL else to_abscissa(curve$knots)
  if (!is.null(user_knots) && any(user_knots <= lo | user_knots >= hi)) {
    stop(sprintf("'%s': knots must lie strictly inside the range (%s, %s)", which,
                 format(curve_to_data(r, lo)), format(curve_to_data(r, hi))), call. = FALSE)
  }
  if (curve$adaptive) {
    cand <- if (!is.null(curve$candidates)) to_abscissa(curve$candidates) else
      place_knots(if (is.null(curve$ncandidates)) 20L else curve$ncandidates,
                  lo, hi, by)
    if (any(cand <= lo | cand >= hi)) {
      stop(sprintf("'%s': candidates must lie strictly inside the range (%s, %s)",
                   which, format(curve_to_data(r, lo)), format(curve_to_data(r, hi))), call. = FALSE)
    }
    Kc <- length(cand)
    Kmax <- if (is.null(curve$max_knots)) min(10L, Kc) else curve$max_knots
    if (Kc < Kmax) {
      stop(sprintf(paste("'%s': fewer candidate knots (%d) than the maximum",
                         "number of knots (%d)%s"), which, Kc, Kmax,
                   if (is.null(curve$candidates)) ", after dropping coinciding places" else ""),
           call. = FALSE)
    }
    if (!is.null(user_knots)) {
      if (!all(user_knots %in% cand)) {
        stop(sprintf("'%s': the knots of an adaptive curve must be candidates", which),
             call. = FALSE)
      }
      interior <- sort(user_knots)
    } else {
      k0 <- if (is.null(curve$nknots)) min(5L, Kmax) else curve$nknots
      spread <- unique(round(seq(1, Kc, length.out = k0 + 2L)[-c(1L, k0 + 2L)]))
      interior <- cand[spread]
    }
    if (length(interior) > Kmax) {
      stop(sprintf("'%s': more knots (%d) than the maximum (%d)", which,
                   length(interior), Kmax), call. = FALSE)
    }
  } else {
    cand <- numeric(0)
    interior <- if (!is.null(user_knots)) sort(user_knots) else
      place_knots(if (!is.null(curve$nknots)) curve$nknots else
                    default_nknots[[if (logscale) "log_frailty" else which]], lo, hi, by)
    Kmax <- length(interior)
  }
  r$knots <- interior
  r$candidates <- cand
  r$max_knots <- as.integer(Kmax)
  r$nknots <- length(interior)
  r$knot_hyper <- if (is.null(curve$knot_hyper))
    default_knot_hyper(curve$knot_prior, length(interior)) else curve$knot_hyper
  if (curve$adaptive) validate_knot_hyper(curve$knot_prior, r$knot_hyper, r$max_knots, which)
  r
}

#' @export
print.orvane_curve <- function(x, ...) {
  what <- if (x$which == "hazard") "Baseline hazard" else "Frailty density"
  comp <- switch(x$type, spline = "B-spline", mixture = sprintf(
    "mixture of a B-spline (weight %s) and a %s component", format(x$weight),
    if (isTRUE(x$resolved)) x$dist else curve_dist(x)),
    sprintf("%s (parametric)", x$type))
  cat(sprintf("%s curve: %s\n", what, comp))
  if (x$type %in% c("spline", "mixture")) {
    fmt <- function(v) {
      paste(signif(if (isTRUE(x$resolved)) curve_to_data(x, v) else v, 4), collapse = ", ")
    }
    cat(sprintf("  spline order %d, penalty \"%s\" (factor %s)\n", x$ord,
                x$penalty, format(x$penalty_factor)))
    if (x$which == "frailty" && identical(if (is.null(x$scale)) default_frailty_scale(x$type) else x$scale, "log")) {
      cat("  on the log-frailty scale: a B-spline density of log u\n")
    }
    if (isTRUE(x$resolved)) {
      cat(sprintf("  range [%s]\n", fmt(x$range)))
      cat(sprintf("  %d interior knot%s: %s\n", x$nknots,
                  if (x$nknots == 1L) "" else "s",
                  if (x$nknots) fmt(x$knots) else "none"))
      if (x$adaptive) {
        nc <- length(x$candidates)
        cat(sprintf("  adaptive knots: at most %d of %d candidates (%s%s)\n",
                    x$max_knots, nc, fmt(utils::head(x$candidates, 10)),
                    if (nc > 10) ", ..." else ""))
        cat(sprintf("  knot-count prior \"%s\" (%s)\n", x$knot_prior,
                    paste(format(x$knot_hyper), collapse = ", ")))
      }
    } else {
      place <- if (x$which == "hazard") "at quantiles of the event times" else
        "equally spaced over the range"
      knots <- if (!is.null(x$knots)) fmt(x$knots) else
        sprintf("%d, %s", if (is.null(x$nknots)) 5L else x$nknots, place)
      cat(sprintf("  interior knots%s: %s\n", if (x$adaptive) " at the start" else "", knots))
      if (x$adaptive) {
        cat(sprintf("  adaptive knots: at most %s, knot-count prior \"%s\"\n",
                    if (is.null(x$max_knots)) "10" else format(x$max_knots),
                    x$knot_prior))
      }
      cat("  range: from the data\n")
    }
  }
  invisible(x)
}
