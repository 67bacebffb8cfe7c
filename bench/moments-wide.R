# Many instruments: the pass that forms the moments with T4 split by columns
# over the threads, 100 instruments each (one thread against all of them);
# the pass with 10 instruments each, this build against the previous one
# (VELTRO_BASELINE_LIB); and a default veltro() call with 100 instruments
# each at n = 5e5, which now takes the moments path. All in one run:
#   VELTRO_BASELINE_LIB=/path/to/library/of/previous/VELTRO Rscript bench/moments-wide.R
# BENCH_QUICK=1 leaves out the default call.
source("bench/common.R")
needs(c("callr"))
baseline <- Sys.getenv("VELTRO_BASELINE_LIB", "")
quick <- nzchar(Sys.getenv("BENCH_QUICK", ""))
cores <- parallel::detectCores()

# The pass alone, in a fresh process of the given library, best of 'reps'.
pass_time <- function(lib, n, p, threads, reps) {
  callr::r(function(n, p, threads, reps) {
    source("bench/common.R")
    d <- bench_data(n, p_G = p, p_H = p, p_V = 3)
    V <- d$V[, -1L, drop = FALSE]
    X <- drop(d$X); Z <- drop(d$Z); Y <- drop(d$Y)
    min(replicate(reps, system.time(VELTRO:::veltro_moments_rows(X, Z, Y, d$G, d$H, V, threads, FALSE))[["elapsed"]]))
  }, list(n = n, p = p, threads = threads, reps = reps), libpath = c(lib, .libPaths()), wd = getwd())
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)
this <- .libPaths()[1L]

one <- pass_time(this, 2e4, 100L, 1L, 1L)
all <- pass_time(this, 2e4, 100L, cores, 1L)
add(case = "pass, 100 instruments each", n = 2e4, build = "this", threads = c(1L, cores), seconds = c(one, all),
    ratio = c(1, one / all), note = c("", "speed-up over one thread"))

if (nzchar(baseline)) {
  now <- pass_time(this, 5e5, 10L, cores, 3L)
  before <- pass_time(baseline, 5e5, 10L, cores, 3L)
  add(case = "pass, 10 instruments each", n = 5e5, build = c("previous", "this"), threads = cores,
      seconds = c(before, now), ratio = c(1, now / before), note = c("", "time against the previous build"))
}

if (!quick) {
  call <- callr::r(function() {
    source("bench/common.R")
    d <- bench_data(5e5, p_G = 100, p_H = 100, p_V = 3)
    V <- d$V[, -1L, drop = FALSE]
    t <- system.time(fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, V, verbose = FALSE)))[["elapsed"]]
    c(seconds = t, moments = as.numeric(all(fit$path == "moments")))
  }, libpath = .libPaths(), wd = getwd())
  add(case = "default veltro(), 100 instruments each", n = 5e5, build = "this", threads = cores,
      seconds = call[["seconds"]], ratio = NA,
      note = if (call[["moments"]] == 1) "moments path, 4 chains" else "direct path, 4 chains")
}

tab <- do.call(rbind, rows)
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
write_result(tab, "moments-wide", c(
  "The pass forming the moments (both passes over the rows, bench_data() with 2 covariates), best of 1 at",
  "100 instruments each and of 3 at 10 each; a default veltro() call (5,000 iterations, 4 chains) timed whole.",
  sprintf("Load average at the end of the run: %s.", load)))
