# Builders of stratified lists for the sampler (test-strata.R).
#
# stratify_lists(data, strata, hazards, frailty = list(), regression = list(),
#                iterations = 10, history = list())
#   data as for make_lists; strata: each row's stratum 1 .. S; hazards: a
#   list of S option lists, one a stratum (make_lists' hazard options),
#   each built from its stratum's rows alone.  Returns the lists of
#   make_lists with the hazard an unnamed list of S curve lists, the
#   regression list's "strata" and the history's "hazard.strata" (each
#   stratum's hazard arrays, priorvar and accept, ny x 3).
#
# stratum_lists(L, s): the lists of stratum s seen as one model (its curve
#   as the hazard), for the state checks of helper-fuzz.R.
#
# strata_joint_moves(k, tilt = 0, level = FALSE, sd = 0.3)
#   regression settings of the shift (both of p = 2 covariates, by their
#   cluster means), spread and block moves, the block of dimension k
#   (with the tilt of the strata whose hazard is a spline alone when tilt
#   is 1), and with level the level move too; sd: the proposals' scale.

stratify_lists <- function(data, strata, hazards, frailty = list(),
                           regression = list(), iterations = 10,
                           history = list()) {
  L <- make_lists(data, hazards[[1]], frailty, regression, iterations, history)
  fill <- if (is.null(history$fill)) NA_real_ else as.double(history$fill)
  per <- lapply(seq_along(hazards), function(s) {
    rows <- which(strata == s)
    ds <- list(time = data$time[rows], status = data$status[rows],
               cluster = seq_along(rows),
               covariates = data$covariates[rows, , drop = FALSE],
               entry = data$entry[rows])
    make_lists(ds, hazards[[s]], iterations = iterations, history = history)
  })
  L$hazard <- lapply(per, `[[`, "hazard")
  L$regression$strata <- as.double(strata)
  L$history$hazard.strata <- lapply(per, function(P) {
    h <- P$history[grep("^hazard\\.", names(P$history))]
    h$priorvar <- matrix(fill, iterations, 3)
    h$accept <- matrix(fill, iterations, 3)
    h
  })
  copy_lists(L)
}

stratum_lists <- function(L, s) {
  list(hazard = L$hazard[[s]], frailty = L$frailty, regression = L$regression)
}

strata_joint_moves <- function(k, tilt = 0, level = FALSE, sd = 0.3) {
  r <- list(moves = c("shift", "spread", "block"), shift.covariates = c(1, 2),
            shift.sd = c(sd, 0.2), shift.any = 1, spread.sd = sd, block.tun = sd,
            block.tilt = tilt, block.reps = 2,
            block.cholcandcov = as.vector(diag(0.1, k)), moves.accept = double(3))
  if (level) {
    r$moves <- c(r$moves, "level")
    r$level.sd <- sd
    r$moves.accept <- double(4)
  }
  r
}
