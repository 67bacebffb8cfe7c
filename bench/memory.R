# Peak resident memory of a run at n = 400,000 against the size of the data R
# holds. The sampler reads the six matrices in place; beyond them it copies
# the three data columns and, in set-up only, the two joined designs of the
# first-stage fits, and it forms the working vectors of one iteration.
#   Rscript bench/memory.R
source("bench/common.R")
needs("callr")
n <- 400000
res <- callr::r(function(n) {
  source("bench/common.R")
  d <- bench_data(n)
  a <- native_args(d, 50L)
  rss <- function(key) as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE))) / 1024
  gc(reset = TRUE)
  before <- rss("VmRSS")
  fit <- run_native(a)
  c(data_mb = as.numeric(object.size(d)) / 2^20, before_mb = before, peak_mb = rss("VmHWM"))
}, list(n = n), libpath = .libPaths(), wd = getwd())
tab <- data.frame(n = n, data_mb = res[["data_mb"]], rss_before_mb = res[["before_mb"]],
                  peak_mb = res[["peak_mb"]], peak_over_before_mb = res[["peak_mb"]] - res[["before_mb"]],
                  extra_over_data = (res[["peak_mb"]] - res[["before_mb"]]) / res[["data_mb"]])
write_result(tab, "memory", paste("p_G = p_H = 3, p_V = 2, 50 iterations. A column of n doubles is",
                                  format(n * 8 / 2^20, digits = 3), "MB."))
