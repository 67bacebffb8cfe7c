# Time per iteration of the native sampler against a plain-R sampler of the
# same full conditionals (the test suite's reference transcription), measured
# side by side in one run, at n = 500, 5,000 and 50,000. The same run times
# the arithmetic floor of one sweep (floor.cpp: the BLAS work and element-wise
# passes no sampler of these conditionals can avoid); plain R / floor is the
# largest speed-up any sampler built on that work could show on this BLAS.
#   Rscript bench/speed.R
# Under OpenBLAS (loaded with LD_PRELOAD, see blas.R) the table is written to
# speed-openblas.md instead:
#   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3 \
#     OPENBLAS_NUM_THREADS=1 Rscript bench/speed.R
source("bench/common.R")
needs(c("Rcpp", "RcppArmadillo"))
source("bench/plain_r_sampler.R")
Rcpp::sourceCpp("bench/floor.cpp")

rows <- lapply(c(500, 5000, 50000), function(n) {
  d <- bench_data(n)
  native_iter <- if (n <= 5000) 4000 else 1000
  r_iter <- if (n <= 5000) 200 else 50
  a_native <- native_args(d, native_iter)
  a_r <- native_args(d, r_iter)
  m <- bench::mark(native = run_native(a_native),
                   floor = floor_sweeps(d$G, d$H, d$V, drop(d$X), drop(d$Z), drop(d$Y), native_iter),
                   plain_R = do.call(plain_r_gibbs, a_r),
                   iterations = 5, check = FALSE, memory = FALSE, filter_gc = FALSE)
  per <- as.numeric(m$median) / c(native_iter, native_iter, r_iter)
  data.frame(n = n, native_ms_per_1000 = per[1] * 1e6, floor_ms_per_1000 = per[2] * 1e6,
             plain_R_ms_per_1000 = per[3] * 1e6, speed_up = per[3] / per[1],
             floor_speed_up = per[3] / per[2])
})
name <- if (openblas_loaded()) "speed-openblas" else "speed"
write_result(do.call(rbind, rows), name,
             paste("Milliseconds per 1,000 iterations (median of 5 runs); speed_up = plain R / native;",
                   "floor_speed_up = plain R / floor, the bound for any sampler doing the floor's work."))
