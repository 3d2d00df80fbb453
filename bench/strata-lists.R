# The sampler's lists of a model with one hazard curve list a stratum, for
# the strata benchmarks (bench/strata.R, bench/strata-kidney.R): each
# stratum's curve built from its own rows as the model builds its hazard;
# the seeds and the simulated data of bench/strata.R and bench/strata-fit.R.

# Seeds given as "a:b" or "a,b,...".
seed_list <- function(x) {
  v <- as.integer(strsplit(x, "[:,]")[[1]])
  if (anyNA(v)) stop("seeds must be whole numbers as a:b or a,b,...")
  if (grepl(":", x)) seq(v[1], v[2]) else v
}

# m clusters of k rows: Weibull baseline (shape 1.3), gamma frailties of
# variance 0.5, two covariates, exponential censoring.
simulate <- function(m = 200, k = 4, seed = 1) {
  set.seed(seed)
  n <- m * k
  id <- rep(seq_len(m), each = k)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  u <- rgamma(m, 2, 2)[id]
  t <- (-log(runif(n)) / (0.5 * u * exp(0.5 * x1 - 0.4 * x2)))^(1 / 1.3)
  c <- rexp(n, 0.3)
  data.frame(time = pmin(t, c), status = as.numeric(t <= c), x1, x2, id)
}

# The model's lists with one hazard curve list a stratum (strata: each
# row's stratum, in the model's row order), with the model's joint moves;
# the block's coordinates become beta, each stratum's hazard coordinates
# (its parametric parameters, or a spline's level and tilt, started as the
# model starts them for one hazard) and the frailty's parameters.
stratified_lists <- function(model, strata, hazard = "spline") {
  L <- orvane:::fresh_copy(model$lists)
  R <- L$regression
  F <- L$frailty
  frail <- rep(F$x, R$Ji)
  entry <- L$hazard$entry
  spec <- orvane:::as_curve(hazard, "hazard")
  S <- max(strata)
  curves <- lapply(seq_len(S), function(s) {
    rows <- which(strata == s)
    t <- R$time[rows]
    en <- if (is.null(entry)) NULL else entry[rows]
    H <- orvane:::resolve_curve(spec, c(t, en), events = t[R$status[rows] > 0],
                                unit = 1 / model$scale$time)
    hp <- orvane:::curve_priors(H, model$prior)
    h <- orvane:::hazard_curve_list(H, hp, t, R$status[rows], en, R$lp[rows], frail[rows])
    orvane:::order_curve_list(h, TRUE)
  })
  if (S > 1 && "block" %in% R$moves) R <- strata_block(R, curves, strata, F)
  if (S > 1) R$strata <- as.double(strata)
  list(hazard = if (S > 1) curves else curves[[1]], frailty = F, regression = R)
}

# The block's proposal for the strata's curves: the model's covariance of
# beta and of the frailty's parameters, each stratum's hazard block as
# joint_moves() starts one hazard's.
strata_block <- function(R, curves, strata, F) {
  p <- ncol(R$covariates)
  k0 <- as.integer(round(sqrt(length(R$block.cholcandcov))))
  C0 <- crossprod(matrix(R$block.cholcandcov, k0))
  blocks <- list(C0[seq_len(p), seq_len(p), drop = FALSE])
  for (s in seq_along(curves)) {
    h <- curves[[s]]
    blocks[[s + 1]] <- if (h$haspar == 1) {
      crossprod(matrix(h$param.cholcandcov, length(h$param.par)))
    } else {
      diag(c(1, 12)[seq_len(1 + isTRUE(R$block.tilt == 1))] /
             max(1, sum(R$status[strata == s])), 1 + isTRUE(R$block.tilt == 1))
    }
  }
  if (F$haspar == 1) {
    nf <- length(F$param.par)
    blocks[[length(blocks) + 1]] <- C0[k0 - nf + seq_len(nf), k0 - nf + seq_len(nf), drop = FALSE]
  }
  C <- as.matrix(Matrix::bdiag(blocks))
  R$block.cholcandcov <- as.vector(chol(C))
  R$block.tun <- orvane:::rw_scale(nrow(C))
  R
}

history_for <- function(L, rows) {
  one <- function(H) list(hazard = H, frailty = L$frailty, regression = L$regression)
  if (!is.null(names(L$hazard))) return(orvane_history_list(one(L$hazard), rows))
  h <- orvane_history_list(one(L$hazard[[1]]), rows)
  h <- h[!grepl("^hazard\\.", names(h))]
  h$hazard.strata <- lapply(L$hazard, function(H) {
    hh <- orvane_history_list(one(H), rows)
    hh <- hh[grepl("^hazard\\.", names(hh))]
    hh$priorvar <- matrix(NA_real_, rows, 3)
    hh$accept <- matrix(NA_real_, rows, 3)
    hh
  })
  h
}

