# A default formula call of veltro() against veltro_moments() of the same
# formula and data alone, at n = 10 million rows (3 instruments per exposure,
# 2 covariates: the moments path), in two builds side by side in one run:
# each build in fresh R processes, alternately, that make the same data and
# time both calls (the order alternating too). Reports the medians of
# VELTRO_FORMULA_REPS (3) runs and the ratio of the fit to the moments.
#   Rscript bench/formula-call.R /tmp/before /tmp/after
source("bench/common.R")
libs <- two_builds()
needs("callr")
reps <- as.integer(Sys.getenv("VELTRO_FORMULA_REPS", "3"))
n <- as.numeric(Sys.getenv("VELTRO_FORMULA_N", "1e7"))

one_run <- function(n, fit_first) {
  suppressPackageStartupMessages(library(VELTRO))
  set.seed(1)
  d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), g3 = rnorm(n), h1 = rnorm(n), h2 = rnorm(n), h3 = rnorm(n),
                  age = rnorm(n), w = rnorm(n))
  d$x <- d$g1 - 0.5 * d$g2 + 0.3 * d$g3 + rnorm(n)
  d$z <- d$h1 + 0.4 * d$h2 - 0.3 * d$h3 + rnorm(n)
  d$y <- 0.5 * d$x + 0.2 * d$x * d$z + 0.1 * d$age + rnorm(n)
  f <- y ~ x * z + age + w | g1 + g2 + g3 | h1 + h2 + h3
  fit_time <- function() system.time(suppressWarnings(veltro(f, data = d, verbose = FALSE)))[["elapsed"]]
  moments_time <- function() system.time(veltro_moments(f, d))[["elapsed"]]
  if (fit_first) {
    t_fit <- fit_time()
    t_mom <- moments_time()
  } else {
    t_mom <- moments_time()
    t_fit <- fit_time()
  }
  c(moments = t_mom, fit = t_fit)
}

runs <- list()
for (r in seq_len(reps)) {
  for (b in names(libs)) {
    t <- callr::r(one_run, list(n = n, fit_first = r %% 2L == 0L), libpath = c(libs[[b]], .libPaths()))
    runs[[length(runs) + 1L]] <- data.frame(build = b, rep = r, moments_s = t[["moments"]], fit_s = t[["fit"]])
  }
}
all_runs <- do.call(rbind, runs)
tab <- do.call(rbind, lapply(names(libs), function(b) {
  x <- all_runs[all_runs$build == b, ]
  data.frame(build = b, n = n, veltro_moments_s = stats::median(x$moments_s), veltro_formula_s = stats::median(x$fit_s),
             ratio = stats::median(x$fit_s / x$moments_s))
}))
write_result(tab, "formula-call",
             c(sprintf("Before: %s, after: %s; %d alternating fresh-process runs of each build; %d threads; load average %s.",
                       libs[["before"]], libs[["after"]], reps, VELTRO:::resolve_threads(),
                       tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                                error = function(e) "unknown")),
               paste("Elapsed seconds of veltro_moments(f, d) and of a default veltro(f, data = d) (4 chains of 5,000",
                     "iterations on the moments path), medians; ratio the median of the per-run ratios.")))
