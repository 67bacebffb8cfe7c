# What an optimised BLAS changes: the native iteration under the BLAS R was
# built with and under OpenBLAS (single-threaded), each in a fresh R process,
# alternately, in one run. OpenBLAS is loaded with LD_PRELOAD, so nothing on
# the machine is switched. Debian: apt-get install libopenblas0-pthread.
#   Rscript bench/blas.R [path to OpenBLAS's libblas.so.3]
source("bench/common.R")
needs("callr")
openblas <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(openblas)) openblas <- "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3"
if (!file.exists(openblas)) {
  message("OpenBLAS not found at ", openblas, ": nothing to compare.")
  quit(status = 0L)
}

time_with <- function(preload, n, p_G, iters) {
  env <- c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1")
  if (nzchar(preload)) env <- c(env, LD_PRELOAD = preload)
  callr::r(function(n, p_G, iters) {
    source("bench/common.R")
    a <- native_args(bench_data(n, p_G = p_G), iters)
    c(seconds = system.time(run_native(a))[["elapsed"]] / iters, blas = utils::sessionInfo()$BLAS,
      loaded = paste(grep("blas", readLines("/proc/self/maps"), value = TRUE)[1]))
  }, list(n = n, p_G = p_G, iters = iters), env = env, wd = getwd())
}

grid <- expand.grid(p_G = c(3, 30, 100), n = c(5000, 50000))
rows <- lapply(seq_len(nrow(grid)), function(i) {
  n <- grid$n[i]
  p_G <- grid$p_G[i]
  iters <- max(20L, as.integer(2e7 / (n * (p_G + 8))))
  t <- replicate(3, c(reference = as.numeric(time_with("", n, p_G, iters)[["seconds"]]),
                      openblas = as.numeric(time_with(openblas, n, p_G, iters)[["seconds"]])))
  med <- apply(t, 1, stats::median)
  data.frame(n = n, p_G = p_G, reference_ms = med[["reference"]] * 1e3, openblas_ms = med[["openblas"]] * 1e3,
             speed_up = med[["reference"]] / med[["openblas"]])
})
write_result(do.call(rbind, rows), "blas",
             "Milliseconds per iteration (median of 3 alternating runs); speed_up = reference / OpenBLAS, one thread.")
