# Time per iteration of the native sampler against a plain-R sampler of the
# same full conditionals (the test suite's reference transcription), measured
# side by side in one run, at n = 500, 5,000 and 50,000.
#   Rscript bench/speed.R
source("bench/common.R")
source("tests/testthat/helper-reference.R")

rows <- lapply(c(500, 5000, 50000), function(n) {
  d <- bench_data(n)
  native_iter <- if (n <= 5000) 4000 else 1000
  r_iter <- if (n <= 5000) 200 else 50
  a_native <- native_args(d, native_iter)
  a_r <- native_args(d, r_iter)
  m <- bench::mark(native = run_native(a_native), plain_R = do.call(ref_gibbs, a_r),
                   iterations = 3, check = FALSE, memory = FALSE)
  per <- as.numeric(m$median) / c(native_iter, r_iter)
  data.frame(n = n, native_ms_per_1000 = per[1] * 1e6, plain_R_ms_per_1000 = per[2] * 1e6,
             speed_up = per[2] / per[1])
})
write_result(do.call(rbind, rows), "speed",
             "Milliseconds per 1,000 iterations (median of 3 runs); speed_up = plain R / native.")
