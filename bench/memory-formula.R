# Peak resident memory above the data of a default veltro() call, formula
# (with double and with integer instruments) and matrix calls, as the "memory" rows of bench/moments.R measure it (a fresh R
# process per call; the data built, the peak reset, then the call; the peak
# read from VmHWM of /proc/self/status), with this build and, where given, a
# previous build side by side: the builds alternate, each configuration
# repeated, and the median is reported.
#   VELTRO_BASELINE_LIB=/path/to/library/of/previous/VELTRO Rscript bench/memory-formula.R
# BENCH_N (default 5e6) sets the number of rows, BENCH_REPEATS (default 3) the repeats.
source("bench/common.R")
needs("callr")
baseline <- Sys.getenv("VELTRO_BASELINE_LIB", "")
n <- as.numeric(Sys.getenv("BENCH_N", "5e6"))
repeats <- as.integer(Sys.getenv("BENCH_REPEATS", "3"))
libs <- c(this = .libPaths()[1L])
if (nzchar(baseline)) libs <- c(libs, previous = baseline)

# 'call': "formula", "formula, integer instruments" (the instruments as
# integer counts, as genotypes are often stored) or "matrix".
peak_call <- function(lib, n, call) {
  callr::r(function(n, call) {
    source("bench/common.R")
    formula <- call != "matrix"
    cd <- call_data(n, 3L, formula)
    data_mb <- cd$mb
    if (formula) df <- cd$df else list2env(cd$m, environment())
    rm(cd)
    if (call == "formula, integer instruments") {
      for (v in c("g1", "g2", "g3", "h1", "h2", "h3")) df[[v]] <- as.integer(round(2 * df[[v]]))
      data_mb <- as.numeric(object.size(df)) / 2^20
    }
    invisible(gc())
    before <- proc_status("VmRSS")
    writeLines("5", "/proc/self/clear_refs")  # resets the peak
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(if (formula) {
      veltro(y ~ x * z + v1 + v2 | g1 + g2 + g3 | h1 + h2 + h3, data = df, chains = 4, verbose = FALSE)
    } else {
      veltro(X, Z, Y, G, H, V, chains = 4, verbose = FALSE)
    })
    total <- proc.time()[["elapsed"]] - t0
    c(total_s = total, data_mb = data_mb, peak_above_data = (proc_status("VmHWM") - before) / data_mb,
      fit_over_data = as.numeric(object.size(fit)) / 2^20 / data_mb)
  }, list(n = n, call = call), libpath = c(lib, .libPaths()), wd = getwd())
}

runs <- list()
calls <- c("formula", "formula, integer instruments", "matrix")
for (r in seq_len(repeats)) for (call in calls) for (b in names(libs)) {
  runs[[length(runs) + 1L]] <- data.frame(build = b, call = call, repeat_no = r, t(peak_call(libs[[b]], n, call)))
}
runs <- do.call(rbind, runs)
tab <- do.call(rbind, lapply(split(runs, list(runs$call, runs$build), drop = TRUE), function(s) {
  data.frame(build = s$build[1L], call = s$call[1L], n = n, p = 3L, chains = 4L, runs = nrow(s),
             total_s = stats::median(s$total_s), data_mb = s$data_mb[1L],
             peak_above_data = stats::median(s$peak_above_data),
             peak_min = min(s$peak_above_data), peak_max = max(s$peak_above_data),
             fit_over_data = stats::median(s$fit_over_data))
}))
tab <- tab[order(tab$build != "this", match(tab$call, calls)), ]
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
write_result(tab, "memory-formula", c(
  sprintf("Default calls (n_iter = 5000, burn_in = 1000, 4 chains), bench_data() with 3 instruments each and two covariates; %d runs per row, builds alternating, medians (peak_min, peak_max: the range).", repeats),
  "peak_above_data = (peak RSS - RSS holding the data) / data size; fit_over_data = object.size(fit) / data size.",
  "'previous' is the build of VELTRO_BASELINE_LIB.",
  sprintf("Load average at the end of the run: %s.", load)))
