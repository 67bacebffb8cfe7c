# The cost of keeping, per kept draw, every parameter of the likelihood
# (keep_parameters = TRUE of the several-chain routines, as veltro() runs
# them for a fit that keeps its rows) against keeping only the draws the
# sampler always keeps: the time of four chains (of n_iter iterations, a
# fifth of them burn-in) on four threads, and the size of their result lists. The
# calls with and without alternate, five times each, in this process; the
# table gives the medians and their ratio. The moments path runs from a
# moments object formed once, so that only the chains are timed.
#   Rscript bench/parameter-draws.R
source("bench/common.R")

designs <- data.frame(path = c("direct", "moments", "moments"), n = c(2000, 2e5, 2e5), p = c(3, 3, 50),
                      n_iter = c(5000L, 50000L, 5000L))
K <- 4L
streams <- lapply(seq_len(K), function(k) c(11L, 12L, k - 1L))
reps <- 5L
rows <- list()
for (i in seq_len(nrow(designs))) {
  ds <- designs[i, ]
  d <- bench_data(ds$n, p_G = ds$p, p_H = ds$p, p_V = 3)
  a <- native_args(d, ds$n_iter, burn_in = ds$n_iter / 5L)
  a$gamma_init <- rep(1L, K)
  controls <- function(keep) list(path = ds$path, keep_parameters = keep)
  call <- if (ds$path == "direct") {
    ca <- unname(chains_args(a))
    function(keep) do.call(VELTRO:::veltro_gibbs_chains, c(ca, list(streams, K, controls(keep))))
  } else {
    m <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 4L, FALSE)
    obj <- c(list(n = m$n, p_G = ncol(d$G), p_H = ncol(d$H), p_V = ncol(d$V)), m[c("T", "M2", "T4", "M3y")])
    ma <- c(list(obj), unname(chains_args(a)[-(1:6)]))
    function(keep) do.call(VELTRO:::veltro_gibbs_moments_chains, c(ma, list(streams, K, controls(keep))))
  }
  t_without <- t_with <- numeric(reps)
  for (r in seq_len(reps)) {
    invisible(gc())
    t_without[r] <- system.time(without <- call(FALSE))[["elapsed"]]
    invisible(gc())
    t_with[r] <- system.time(with <- call(TRUE))[["elapsed"]]
  }
  same <- identical(lapply(with, function(x) {
    x$parameter_draws <- NULL
    x
  }), without)
  kept <- K * with[[1]]$n_keep
  size_without <- as.numeric(object.size(without))
  size_with <- as.numeric(object.size(with))
  rows[[i]] <- data.frame(path = ds$path, n = ds$n, p_G = ds$p, p_H = ds$p, p_V = 3L, n_iter = ds$n_iter,
                          without_s = stats::median(t_without), with_s = stats::median(t_with),
                          time_ratio = stats::median(t_with) / stats::median(t_without),
                          without_mb = size_without / 2^20, with_mb = size_with / 2^20,
                          size_ratio = size_with / size_without,
                          extra_bytes_per_draw = (size_with - size_without) / kept,
                          rest_identical = same)
}
tab <- do.call(rbind, rows)
write_result(tab, "parameter-draws",
             c("Four chains on four threads, burn_in = n_iter / 5 (16,000 kept draws for n_iter = 5000), each call with",
               "keep_parameters FALSE and TRUE alternating, five times each; medians of the elapsed times.",
               "Sizes: object.size() of the four result lists. extra_bytes_per_draw: the added bytes per kept",
               "draw, 8 (p_G + p_H + 3 p_V + 3) and the lists' headers. rest_identical: the result lists without",
               "parameter_draws are those of keep_parameters = FALSE."))
