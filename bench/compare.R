# Compares two builds of VELTRO side by side in one run: each is installed in
# its own library, and the two are timed alternately, each in a fresh R
# process, so that the machine's load falls on both alike. Reports the
# median time per iteration of each (without the fixed cost of a call) and
# their ratio (after / before). A third
# argument sets options(VELTRO.path) in both ("direct" or "moments"; builds
# without the option ignore it); without it each build takes its own default.
# A fourth sets options(VELTRO.update) in the second build only
# ("conditional", "joint" or "collapsed"), to time that update of gamma
# against the conditional one of the first build; "joint,collapsed" sets the
# first build's and the second's.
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
time_build <- function(lib, n, iters, update = NULL) {
  callr::r(function(d, a, iters, path, update) {
    library(VELTRO)
    options(VELTRO.path = path, VELTRO.update = update)
    seconds <- function(k) {
      a$n_iter <- as.integer(k)
      system.time(do.call(VELTRO:::veltro_gibbs, unname(a)))[["elapsed"]]
    }
    t1 <- seconds(1L)
    (seconds(iters) - t1) / (iters - 1)
  }, list(d = NULL, a = native_args(bench_data(n), 1L), iters = iters, path = path, update = update),
  libpath = c(lib, .libPaths()))
}

rows <- lapply(c(500, 5000, 50000), function(n) {
  iters <- as.integer(max(2e7 / n, as.numeric(Sys.getenv("VELTRO_COMPARE_MIN_ITERS", "4000"))))
  times <- replicate(5, vapply(names(libs), function(b) time_build(libs[[b]], n, iters, update[[b]]),
                               numeric(1)))
  med <- apply(times, 1, stats::median)
  data.frame(n = n, before_us = med[["before"]] * 1e6, after_us = med[["after"]] * 1e6,
             ratio = med[["after"]] / med[["before"]])
})
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
