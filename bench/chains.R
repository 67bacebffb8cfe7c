# The cost of four chains against one in a default veltro() call, at
# n = 500,000 with ten instruments per exposure and two covariates, the
# chains on threads of the R process: with the default thread count (the
# cores), with 2 threads (a two-core machine) and with 1 thread. Each call
# runs in a fresh R process; the 1-chain and 4-chain calls alternate, five
# times each, and the table gives the medians and their ratio.
#   Rscript bench/chains.R
source("bench/common.R")
needs("callr")

one_call <- function(chains, threads) {
  callr::r(function(chains, threads) {
    source("bench/common.R")
    d <- bench_data(5e5, p_G = 10, p_H = 10, p_V = 3)
    V <- d$V[, -1L, drop = FALSE]
    X <- drop(d$X)
    Z <- drop(d$Z)
    Y <- drop(d$Y)
    if (!is.na(threads)) options(VELTRO.threads = threads)
    invisible(gc())
    system.time(suppressWarnings(veltro(X, Z, Y, d$G, d$H, V, chains = chains, verbose = FALSE)))[["elapsed"]]
  }, list(chains = chains, threads = threads), libpath = .libPaths(), wd = getwd())
}

reps <- 5L
rows <- list()
for (threads in c(NA, 2L, 1L)) {
  t1 <- t4 <- numeric(reps)
  for (r in seq_len(reps)) {
    t1[r] <- one_call(1L, threads)
    t4[r] <- one_call(4L, threads)
  }
  rows[[length(rows) + 1L]] <- data.frame(
    threads = if (is.na(threads)) sprintf("default (%d)", VELTRO:::resolve_threads()) else as.character(threads),
    one_chain_s = stats::median(t1), four_chains_s = stats::median(t4),
    ratio = stats::median(t4) / stats::median(t1))
}
tab <- do.call(rbind, rows)
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
write_result(tab, "chains", c("Default calls (n_iter = 5000, burn_in = 1000) at n = 500,000, ten instruments per exposure,",
                              "two covariates; medians of five calls in fresh processes, the 1- and 4-chain calls alternating.",
                              "The thread count sets both the pass that forms the moments and the chains.",
                              sprintf("Load average at the end of the run: %s.", load)))
