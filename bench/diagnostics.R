# The convergence diagnostics of one coefficient in a fit: posterior's rhat(),
# ess_bulk() and ess_tail() on an iterations x chains matrix of draws, against
# the package's convergence_stats(), which gives the same three values from
# one sort of the split draws and one batch of FFTs (in C++). AR(1) draws with
# autocorrelation 0.9, 4000 iterations, 4 chains and 1 chain (posterior's
# R-hat is not called with one chain, as in a fit), and 4 chains of draws
# exactly zero 60% of the time (the spike of the conditional path).
#   Rscript bench/diagnostics.R
source("bench/common.R")
needs("posterior")

ar1 <- function(n, chains, phi) {
  x <- matrix(0, n, chains)
  x[1L, ] <- rnorm(chains)
  for (i in 2:n) x[i, ] <- phi * x[i - 1L, ] + sqrt(1 - phi^2) * rnorm(chains)
  x
}
set.seed(1)
spike <- ar1(4000, 4, 0.9)
spike[matrix(runif(length(spike)) < 0.6, nrow(spike))] <- 0
cases <- list("AR(1) 0.9, 4000 x 4" = ar1(4000, 4, 0.9), "AR(1) 0.9, 4000 x 1" = ar1(4000, 1, 0.9),
              "AR(1) 0.9, 60% zeros, 4000 x 4" = spike)

three_calls <- function(d) {
  c(rhat = if (ncol(d) > 1L) posterior::rhat(d) else NA_real_,
    ess_bulk = posterior::ess_bulk(d), ess_tail = posterior::ess_tail(d))
}
rows <- lapply(names(cases), function(name) {
  d <- cases[[name]]
  a <- three_calls(d)
  b <- VELTRO:::convergence_stats(d)
  # Five rounds of a second each, so that a change in the machine's load
  # falls on both sides; the medians of the rounds' medians.
  t <- apply(vapply(seq_len(5L), function(r) {
    m <- bench::mark(posterior = three_calls(d), convergence_stats = VELTRO:::convergence_stats(d),
                     check = function(x, y) isTRUE(all.equal(x, y, tolerance = 1e-10)),
                     memory = FALSE, min_time = 1, min_iterations = 20)
    as.numeric(m$median) * 1000
  }, numeric(2)), 1L, stats::median)
  data.frame(draws = name, posterior_ms = t[1L], convergence_stats_ms = t[2L], ratio = t[1L] / t[2L],
             max_rel_diff = sprintf("%.1e", max(abs(a - b) / abs(a), na.rm = TRUE)))
})
tab <- do.call(rbind, rows)
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
write_result(tab, "diagnostics",
             c(sprintf("posterior %s; medians of five rounds of bench::mark (1 s each side, memory profiling off).",
                       utils::packageVersion("posterior")),
               "ratio: posterior's time over convergence_stats'; max_rel_diff: largest relative difference of the three values.",
               sprintf("Load average at the end of the run: %s.", load)))
