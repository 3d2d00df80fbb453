# Leave-one-cluster-out cross-validation: each cluster's log-likelihood at
# a draw with its frailty integrated out under the draw's frailty density,
#   log p(y_c) = sum_j d_j (log h0(t_j) + x_j beta)
#              + log E[u^D exp(-u Z)],  D = sum_j d_j,  Z = sum_j exp(x_j beta) H0(t_j),
# so that leaving out a cluster leaves out its frailty too, which is what a
# comparison of frailty models needs.

# log E[u^k exp(-u z)] under the frailty density of each draw, for z a
# clusters x draws matrix and k the clusters' event counts: closed form for
# a gamma density, the Gauss-Hermite rule of the lognormal Laplace
# transform, and the exact piecewise-polynomial sums of the spline density
# (u^k times the density is again a polynomial on each piece); a mixture
# adds its components' terms by their largest.
frailty_log_moments <- function(h, l, z, k) {
  sp <- pa <- NULL
  if (l$hasspline == 1) {
    sp <- if (isTRUE(l$spline.logscale == 1)) log_spline_log_moments(h, l, log(z), k) else
      log(spline_moments(h, l, z, k))
  }
  if (l$haspar == 1) {
    s2 <- rep(exp(h$frailty.param.par[, 1L]), each = nrow(z))
    K <- matrix(k, nrow(z), ncol(z))
    pa <- if (identical(l$param.dist, "lognormal")) {
      lognormal_log_moment(s2, log(z), K)
    } else {
      # Shape and rate a = 1 / s2: a^a Gamma(a + k) / (Gamma(a) (a + z)^(a + k)).
      a <- 1 / s2
      a * log(a) + lgamma(a + K) - lgamma(a) - (a + K) * log(a + z)
    }
  }
  if (is.null(sp)) return(pa)
  if (is.null(pa)) return(sp)
  w <- rep(h$frailty.weight[, 1L], each = nrow(z))
  log_sum_exp(log(w) + sp, log1p(-w) + pa)
}

# The spline part: on a piece [a, a + w] the density is sum_m c_m v^m with
# v = (u - a) / w, and u^k = (a + w v)^k, so u^k times the density has the
# coefficients of the product polynomial, whose transform the compiled sums
# give with the order raised by k.
spline_moments <- function(h, l, z, k) {
  pc <- spline_pieces(h, l)
  ord <- dim(pc$cf)[1L]
  P <- dim(pc$cf)[2L]
  D <- ncol(z)
  out <- matrix(NA_real_, nrow(z), D)
  for (kk in unique(k)) {
    rows <- which(k == kk)
    o2 <- ord + kk
    if (o2 > 60L) {
      stop_arg("a cluster with %d events is beyond the spline frailty's leave-one-cluster-out sums (at most %d)",
               kk, 60L - ord)
    }
    cf <- array(0, c(o2, P, D))
    for (i in 0:kk) {
      # binom(k, i) a^(k - i) w^i v^i times c_m v^m.
      f <- choose(kk, i) * pc$a^(kk - i) * pc$w^i
      for (m in seq_len(ord)) cf[m + i, , ] <- cf[m + i, , ] + f * pc$cf[m, , ]
    }
    zk <- z[rows, , drop = FALSE]
    res <- .C(C_cFrailtySplineLaplace, L = double(length(zk)), N = double(0),
              as.double(zk), as.integer(length(rows)), as.integer(D), as.double(pc$a),
              as.double(pc$w), as.double(cf), as.integer(P), as.integer(o2), 0L)
    out[rows, ] <- matrix(res$L, length(rows), D)
  }
  out
}

# Draws x clusters (in the order of model$cluster_levels) of each cluster's
# log-likelihood with its frailty integrated out, on the user's time unit.
cluster_loglik <- function(h, model) {
  r <- model_data(model)
  status <- r$status
  hz <- row_hazard_draws(h, model, r)
  lp <- r$covariates %*% t(h$coefficients)
  m <- model$m
  cl <- factor(r$cluster, levels = seq_len(m))
  ev <- status > 0
  # Sums over each cluster's observations: rowsum keeps draws as columns.
  Z <- rowsum(exp(lp) * hz$ycum, cl, reorder = TRUE)
  k <- tabulate(r$cluster[ev], m)
  fixed <- matrix(0, m, ncol(lp))
  if (any(ev)) {
    part <- rowsum(log(hz$y[ev, , drop = FALSE] / model$scale$time) + lp[ev, , drop = FALSE],
                   cl[ev], reorder = TRUE)
    fixed[as.integer(rownames(part)), ] <- part
  }
  ll <- t(fixed + frailty_log_moments(h, model$lists$frailty, Z, k))
  dimnames(ll) <- list(draw = NULL, cluster = model$cluster_levels)
  ll
}
