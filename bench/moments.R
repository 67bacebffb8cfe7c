# Default veltro() calls that read the data once: wall time split into
# preparation, forming the moments and sampling; the 4-chain call against the
# 1-chain call; the threaded pass against one thread; peak resident memory
# above the data; the size of the fit. Every configuration runs in a fresh
# R process, this build and, where given, a build of the previous version
# side by side in the same run:
#   VELTRO_BASELINE_LIB=/path/to/library/of/previous/VELTRO Rscript bench/moments.R
# BENCH_QUICK=1 runs the smaller configurations only.
source("bench/common.R")
needs(c("callr", "Formula"))
baseline <- Sys.getenv("VELTRO_BASELINE_LIB", "")
quick <- nzchar(Sys.getenv("BENCH_QUICK", ""))
libs <- c(this = .libPaths()[1L])
if (nzchar(baseline)) libs <- c(libs, previous = baseline)

# One default call in a fresh process: the data are read from a file, the
# process's peak memory reset, then the call timed; with the moments path
# also the pass that forms the moments alone and the chains from them.
one_call <- function(lib, n, p, chains, formula, threads = NULL, split = FALSE, model = TRUE, workers = 0L) {
  callr::r(function(n, p, chains, formula, threads, split, model, workers) {
    source("bench/common.R")
    if (workers > 0L) {
      # Workers started (and VELTRO loaded in them) before the call is timed.
      future::plan(future::multisession, workers = workers)
      invisible(future::value(lapply(seq_len(workers), function(i) future::future(requireNamespace("VELTRO")))))
    }
    cd <- call_data(n, p, formula)
    data_mb <- cd$mb
    if (formula) df <- cd$df else list2env(cd$m, environment())
    rm(cd)
    if (!is.null(threads)) options(VELTRO.threads = threads)
    invisible(gc())
    before <- proc_status("VmRSS")
    try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)  # resets the peak
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(if (formula) {
      f <- stats::as.formula(paste("y ~ x * z + v1 + v2 |", paste(colnames(df)[4:(3 + p)], collapse = " + "), "|",
                                   paste(colnames(df)[(4 + p):(3 + 2 * p)], collapse = " + ")))
      if (model) veltro(f, data = df, chains = chains, verbose = FALSE) else
        veltro(f, data = df, chains = chains, verbose = FALSE, model = FALSE)
    } else {
      if (model) veltro(X, Z, Y, G, H, V, chains = chains, verbose = FALSE) else
        veltro(X, Z, Y, G, H, V, chains = chains, verbose = FALSE, model = FALSE)
    })
    total <- proc.time()[["elapsed"]] - t0
    peak <- proc_status("VmHWM")
    out <- c(total_s = total, data_mb = data_mb, peak_above_data = (peak - before) / data_mb,
             fit_over_data = as.numeric(object.size(fit)) / 2^20 / data_mb,
             fit_mb = as.numeric(object.size(fit)) / 2^20,
             moments_s = NA, sampling_s = NA)
    if (split && !formula && exists("veltro_moments", asNamespace("VELTRO"))) {
      th <- VELTRO:::resolve_threads()
      out[["moments_s"]] <- system.time(m <- VELTRO:::from_columns(list(X = X, Z = Z, Y = Y, G = G, H = H, V = V),
                                                                    th, FALSE, "bench"))[["elapsed"]]
      out[["sampling_s"]] <- system.time(suppressWarnings(veltro(m, chains = chains, verbose = FALSE)))[["elapsed"]]
    }
    out
  }, list(n = n, p = p, chains = chains, formula = formula, threads = threads, split = split, model = model,
         workers = workers),
  libpath = c(lib, .libPaths()), wd = getwd())
}

rows <- list()
add <- function(label, build, n, p, chains, formula, res) {
  rows[[length(rows) + 1L]] <<- data.frame(case = label, build = build, n = n, p = p, chains = chains,
                                           call = if (formula) "formula" else "matrix", t(res))
}

# 1. Four chains against one at n = 500,000 with ten instruments each: under
#    the default (sequential) plan, where this build runs the chains on
#    threads of the R process (the default thread count, and one thread),
#    and on four workers of a multisession plan.
for (b in names(libs)) for (cfg in list(list("4 vs 1 chain, default", 0L, NULL), list("4 vs 1 chain, one thread", 0L, 1L),
                                        list("4 vs 1 chain, 4 workers", 4L, NULL))) for (k in c(1L, 4L)) {
  add(cfg[[1]], b, 5e5, 10L, k, FALSE, one_call(libs[[b]], 5e5, 10L, k, FALSE, threads = cfg[[3]], workers = cfg[[2]]))
}
# 2. A default call at n = 1e6 and 1e7 (three instruments each) and at 1e6
#    with thirty each, split into preparation, moments and sampling.
big <- if (quick) list(c(1e6, 3)) else list(c(1e6, 3), c(1e7, 3), c(1e6, 30))
for (cfg in big) {
  add("default call", "this", cfg[1], cfg[2], 4L, FALSE, one_call(libs[["this"]], cfg[1], cfg[2], 4L, FALSE, split = TRUE))
  if ("previous" %in% names(libs) && !(cfg[2] == 30)) {
    add("default call", "previous", cfg[1], cfg[2], 4L, FALSE, one_call(libs[["previous"]], cfg[1], cfg[2], 4L, FALSE))
  }
}
# 3. Peak memory and the fit's size, matrix and formula calls, and without the rows.
nm <- if (quick) 1e6 else 5e6
for (b in names(libs)) for (formula in c(FALSE, TRUE)) {
  add("memory", b, nm, 3L, 4L, formula, one_call(libs[[b]], nm, 3L, 4L, formula))
}
for (n in c(1e6, 2e6)) add("model = FALSE", "this", n, 3L, 4L, TRUE, one_call(libs[["this"]], n, 3L, 4L, TRUE, model = FALSE))
tab <- do.call(rbind, rows)

# 4. The threaded pass over the rows: 1, 2, 4 and 8 threads (median of 3).
pass <- callr::r(function(quick) {
  source("bench/common.R")
  n <- if (quick) 2e6 else 1e7
  d <- bench_data(n, p_G = 3, p_H = 3, p_V = 3)
  V <- d$V[, -1L, drop = FALSE]
  X <- drop(d$X); Z <- drop(d$Z); Y <- drop(d$Y)
  t(vapply(c(1L, 2L, 4L, 8L), function(th) {
    s <- replicate(3, system.time(VELTRO:::veltro_moments_rows(X, Z, Y, d$G, d$H, V, th, FALSE))[["elapsed"]])
    c(n = n, threads = th, seconds = stats::median(s))
  }, numeric(3)))
}, list(quick = quick), libpath = .libPaths(), wd = getwd())
pass <- as.data.frame(pass)
pass$speed_up <- pass$seconds[1L] / pass$seconds

load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
note <- c("Default calls (n_iter = 5000, burn_in = 1000, 4 chains unless said), bench_data() with two covariates;",
          "times in seconds; peak_above_data = (peak RSS - RSS holding the data) / data size;",
          "fit_over_data = object.size(fit) / data size. 'previous' is the build of VELTRO_BASELINE_LIB.",
          sprintf("Load average at the end of the run: %s.", load))
write_result(tab, "moments", note)
write_result(pass, "moments-threads", c("The pass that forms the moments (both passes over the rows), median of 3, three instruments each.",
                                        sprintf("Load average at the end of the run: %s.", load)))
