# Seconds for one second-derivative penalty matrix (cMakePenalty2diff) by
# spline order, 3 to 10, with 10 interior knots on [0, 1]: best of five runs
# of as many matrices as fill about a tenth of a second.  The cost grows
# polynomially with the order (each distinct integral of the recursion is
# computed once).
#
# Run from the package root after installing: Rscript bench/penalty.R
suppressMessages(library(orvane))

time_penalty <- function(ord, K = 10) {
  t <- c(rep(0, ord), seq_len(K) / (K + 1), rep(1, ord))
  nj <- ord + K
  one <- function() .C(orvane:::C_cMakePenalty2diff, P = double(nj * nj),
                       as.double(t), as.integer(ord), as.integer(K))
  reps <- 1
  while (system.time(for (i in seq_len(reps)) one())[["elapsed"]] < 0.1) reps <- reps * 4
  best <- Inf
  for (r in 1:5) {
    best <- min(best, system.time(for (i in seq_len(reps)) one())[["elapsed"]] / reps)
  }
  best
}

for (ord in 3:10) {
  cat(sprintf("order %2d: %.3g ms a matrix\n", ord, 1e3 * time_penalty(ord)))
}
