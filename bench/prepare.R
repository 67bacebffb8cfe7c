# The preparation of a fit (the checks of the data, the first-stage
# strength, the assumption checks, the standardisation and the causal prior
# scale) of two builds side by side in one run, each installed in its own
# library and run alternately in fresh R processes:
# 1. the draws of veltro() on the direct and the moments path, the same data
#    and seed in both builds: the largest difference of a causal draw in
#    units of its posterior sd, and whether gamma's draws are the same;
# 2. the time of a direct-path veltro() of 2 iterations with 100 instruments
#    per exposure at n = 50,000 (the preparation, nearly all of the call),
#    medians of VELTRO_PREPARE_REPS (3) runs of each, and their ratio.
#   R CMD INSTALL --library=/tmp/before .   (on the old commit)
#   R CMD INSTALL --library=/tmp/after .    (on the new one)
#   Rscript bench/prepare.R /tmp/before /tmp/after
source("bench/common.R")
libs <- two_builds()
needs("callr")
reps <- as.integer(Sys.getenv("VELTRO_PREPARE_REPS", "3"))

in_build <- function(lib, f, a) callr::r(f, a, libpath = c(lib, .libPaths()))

# 1. The draws of each build.
draws_of <- function(d, path, n_iter, burn_in) {
  library(VELTRO)
  options(VELTRO.path = path)
  set.seed(7)
  fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, d$V, n_iter = n_iter, burn_in = burn_in, chains = 2,
                                 verbose = FALSE))
  list(draws = fit$draws, path = unique(fit$path))
}
designs <- list(list(n = 500, p = 3), list(n = 5000, p = 3), list(n = 2000, p = 10))
draw_rows <- list()
for (des in designs) {
  d <- bench_data(des$n, p_G = des$p, p_H = des$p, seed = 21)
  for (path in c("direct", "moments")) {
    out <- lapply(libs, in_build, f = draws_of, a = list(d = d, path = path, n_iter = 1500, burn_in = 500))
    b <- out$before$draws
    a <- out$after$draws
    causal <- c("Beta_X", "Beta_XZ", "Beta_Z")
    diff_sd <- max(vapply(causal, function(v) max(abs(a[, , v] - b[, , v])) / stats::sd(b[, , v]), 0))
    draw_rows[[length(draw_rows) + 1L]] <- data.frame(
      n = des$n, instruments = des$p, path = out$after$path, path_before = out$before$path,
      max_causal_diff_in_sd = signif(diff_sd, 3), gamma_same = identical(a[, , "gamma"], b[, , "gamma"]))
  }
}
draw_tab <- do.call(rbind, draw_rows)
print(draw_tab, row.names = FALSE)

# 2. The preparation with 100 instruments per exposure.
prep_time <- function(d) {
  library(VELTRO)
  options(VELTRO.path = "direct")
  set.seed(1)
  t <- system.time(suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, d$V, n_iter = 2, burn_in = 1, chains = 1,
                                           verbose = FALSE)))
  t[["elapsed"]]
}
wide <- bench_data(50000, p_G = 100, p_H = 100, seed = 22)
times <- replicate(reps, vapply(libs, in_build, numeric(1), f = prep_time, a = list(d = wide)))
med <- apply(times, 1, stats::median)
time_tab <- data.frame(n = 50000, instruments = 100, iterations = 2, before_s = signif(med[["before"]], 3),
                       after_s = signif(med[["after"]], 3), ratio = signif(med[["after"]] / med[["before"]], 3))
print(time_tab, row.names = FALSE)

note <- sprintf("Before: %s, after: %s; %d threads; load average %s.", libs[["before"]], libs[["after"]],
                VELTRO:::resolve_threads(),
                tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                         error = function(e) "unknown"))
write_result(draw_tab, "prepare-draws",
             c(note, "veltro() of 2 chains, 1,500 iterations (500 burn-in), seed 7, options(VELTRO.path) forced."))
write_result(time_tab, "prepare",
             c(note, sprintf(paste("A direct-path veltro() of 1 chain and 2 iterations: elapsed seconds of the whole",
                                   "call, medians of %d alternating fresh-process runs of each build."), reps)))
