# The native iteration against the arithmetic floor of one sweep (floor.cpp:
# the weighted cross-products, matrix-vector products and element-wise work,
# with no draws and no inversions), in the same process, for n from 1,000 to
# 400,000 and p_G from 2 to 100. Shows how the cost grows with n and p. The
# native time per iteration leaves out the set-up (cross-products and
# first-stage fits, done once per call): it is the difference between a run
# of k + 1 iterations and a run of 1, divided by k.
#   Rscript bench/floor.R
source("bench/common.R")
needs(c("Rcpp", "RcppArmadillo"))
Rcpp::sourceCpp("bench/floor.cpp")

grid <- expand.grid(p_G = c(2, 10, 100), n = c(1000, 5000, 20000, 100000, 400000))
rows <- lapply(seq_len(nrow(grid)), function(i) {
  n <- grid$n[i]
  p_G <- grid$p_G[i]
  d <- bench_data(n, p_G = p_G)
  iters <- max(5L, as.integer(2e7 / (n * (p_G + 8))))
  a <- native_args(d, iters + 1L)
  a1 <- native_args(d, 1L)
  m <- bench::mark(native = run_native(a), setup = run_native(a1),
                   floor = floor_sweeps(d$G, d$H, d$V, drop(d$X), drop(d$Z), drop(d$Y), iters),
                   iterations = 5, check = FALSE, memory = FALSE)
  t <- as.numeric(m$median)
  per <- c((t[1] - t[2]) / iters, t[3] / iters)
  data.frame(n = n, p_G = p_G, native_us_per_iter = per[1] * 1e6, floor_us_per_iter = per[2] * 1e6,
             ratio = per[1] / per[2], native_ns_per_row = per[1] * 1e9 / n)
})
write_result(do.call(rbind, rows), "floor",
             "Microseconds per iteration (median of 5 runs); ratio = native / floor; p_H = 3, p_V = 2.")
