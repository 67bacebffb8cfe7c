# Compares two builds of VELTRO side by side in one run: each is installed in
# its own library, and the two are timed alternately, each in a fresh R
# process, so that the machine's load falls on both alike. Reports the
# median time per iteration of each (without the fixed cost of a call) and
# their ratio (after / before). A third
# argument sets the path in both ("direct" or "moments"; the option
# VELTRO.path of older builds, the control 'path' of newer ones; builds
# without either ignore it); without it each build takes its own default.
# A fourth sets the update of gamma in the second build only
# ("conditional", "joint" or "collapsed"), to time that update of gamma
# against the conditional one of the first build; "joint,collapsed" sets the
# first build's and the second's.
# With VELTRO_COMPARE_ROUTINE=streams in the environment it times the
# several-chain routine (veltro_gibbs_chains) with one chain on its stream
# instead of the 24-argument routine on R's generator, and with
# VELTRO_COMPARE_NAME=<name> it writes the table to bench/results/<name>.md;
# VELTRO_COMPARE_ITERS sets the least number of iterations of a timed call
# (4000 by default); VELTRO_COMPARE_CLOCK=cpu times the process's CPU time
# (user and system) instead of the elapsed time, which a loaded machine
# disturbs more; VELTRO_COMPARE_REPS the number of alternating runs of each
# build (5 by default).
#   R CMD INSTALL --library=/tmp/before .   (on the old commit)
#   R CMD INSTALL --library=/tmp/after .    (on the new one)
#   Rscript bench/compare.R /tmp/before /tmp/after [direct|moments|auto] [joint]
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) %in% 2:4)
libs <- c(before = args[[1]], after = args[[2]])
path <- if (length(args) >= 3L && args[[3]] != "auto") args[[3]] else NULL
# "joint,collapsed" sets the first build's update and the second's.
update <- list(before = NULL, after = NULL)
if (length(args) == 4L) {
  both <- strsplit(args[[4]], ",", fixed = TRUE)[[1]]
  update <- if (length(both) == 2L) list(before = both[[1]], after = both[[2]]) else list(before = NULL, after = both[[1]])
}
source("bench/common.R")
needs("callr")

# Seconds per iteration of one build, without the call's fixed cost: the
# difference between a call of 'iters' iterations and a call of one.
routine <- Sys.getenv("VELTRO_COMPARE_ROUTINE", "gibbs")
clock <- Sys.getenv("VELTRO_COMPARE_CLOCK", "elapsed")
reps <- as.integer(Sys.getenv("VELTRO_COMPARE_REPS", "5"))
time_build <- function(lib, n, iters, update = NULL) {
  callr::r(function(d, a, iters, path, update, routine, clock) {
    library(VELTRO)
    options(VELTRO.path = path, VELTRO.update = update)
    if (routine == "streams") {
      # A chain's stream as the build takes it: the key and index of the
      # xoshiro256++ streams, or (builds before them) a L'Ecuyer-CMRG seed.
      stream <- if (exists("veltro_stream_variates", asNamespace("VELTRO"))) c(1L, 2L, 0L) else {
        RNGkind("L'Ecuyer-CMRG")
        set.seed(1)
        s <- .Random.seed
        RNGkind("default")
        s
      }
      a <- c(a, list(seeds = list(stream), threads = 1L))
    }
    f <- if (routine == "streams") VELTRO:::veltro_gibbs_chains else VELTRO:::veltro_gibbs
    # Builds whose several-chain routine takes the path and the update as
    # controls (and the prior settings as a list) run there, on R's generator
    # for the 24-argument routine's chain; older builds read the options.
    if ("control_list" %in% names(formals(VELTRO:::veltro_gibbs_chains))) {
      seeds <- if (routine == "streams") a$seeds
      controls <- list(path = if (is.null(path)) "direct" else path,
                       update = if (is.null(update)) "conditional" else update)
      a <- c(a[1:9], list(a[10:20]), a[21:24], list(seeds, 1L, controls))
      f <- VELTRO:::veltro_gibbs_chains
    }
    seconds <- function(k) {
      a[[7L]] <- as.integer(k)
      t <- system.time(do.call(f, unname(a)))
      if (clock == "cpu") t[["user.self"]] + t[["sys.self"]] else t[["elapsed"]]
    }
    t1 <- seconds(1L)
    (seconds(iters) - t1) / (iters - 1)
  }, list(d = NULL, a = native_args(bench_data(n), 1L), iters = iters, path = path, update = update,
          routine = routine, clock = clock),
  libpath = c(lib, .libPaths()))
}

rows <- lapply(c(500, 5000, 50000), function(n) {
  iters <- as.integer(max(2e7 / n, as.numeric(Sys.getenv("VELTRO_COMPARE_ITERS", "4000"))))
  times <- replicate(reps, vapply(names(libs), function(b) time_build(libs[[b]], n, iters, update[[b]]),
                               numeric(1)))
  med <- apply(times, 1, stats::median)
  data.frame(n = n, before_us = med[["before"]] * 1e6, after_us = med[["after"]] * 1e6,
             ratio = med[["after"]] / med[["before"]])
})
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
name <- Sys.getenv("VELTRO_COMPARE_NAME")
if (nzchar(name)) {
  write_result(tab, name, c(sprintf("Routine: %s; path: %s; update (after): %s; before: %s, after: %s.", routine,
                                    if (is.null(path)) "each build's default" else path,
                                    if (is.null(update$after)) "default" else update$after, libs[["before"]],
                                    libs[["after"]]),
                            sprintf(paste("Microseconds per iteration (%s time), medians of %d alternating fresh-process runs",
                                          "of each build, calls of at least %s iterations; load average %s."),
                                    clock, reps, Sys.getenv("VELTRO_COMPARE_ITERS", "4000"),
                            tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                                     error = function(e) "unknown"))))
}
