# How the defaults' targets move with the slab's scale: g_xz = c * d_X for a
# few factors c, on the designs of bench/estimator-targets.R at n = 1,000
# (the same seeds, so c = 1 is the default fit there). A wider slab (c > 1)
# pays more for an effect it does not see, which lowers the inclusion
# probability under no effect and also under a real one; the table shows
# whether one factor meets every bar at once.
#   Rscript bench/slab-frontier.R
# VELTRO_TARGET_SETS (default 600) data sets per design, VELTRO_TARGET_CORES
# (default 14) fits at once, each on 1 thread.
source("bench/common.R")
source("bench/designs.R")
sets <- as.integer(Sys.getenv("VELTRO_TARGET_SETS", "600"))
cores <- as.integer(Sys.getenv("VELTRO_TARGET_CORES", "14"))
factors <- c(0.5, 0.7, 1, 1.4, 2)
options(VELTRO.threads = 1L)

designs <- data.frame(F = c(10, 10, 30, 100), effect = c(0.5, 0, 0.5, 0), n = 1000)
tasks <- design_tasks(designs, sets)

one <- function(k) {
  t <- tasks[k, ]
  d <- sim_design(t$n, t$F, t$effect, t$seed)
  fit1 <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, verbose = FALSE))
  d_X <- fit1$prior$g_xz
  vapply(factors, function(cf) {
    fit <- if (cf == 1) fit1 else suppressWarnings(
      veltro(d$X, d$Z, d$Y, d$G, d$H, verbose = FALSE, prior = veltro_prior(g_xz = cf * d_X)))
    mean(fit$draws[, , "gamma"])
  }, numeric(1))
}
started <- Sys.time()
raw <- parallel::mclapply(seq_len(nrow(tasks)), one, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(raw, inherits, logical(1), "try-error")
if (any(failed)) stop("Some fits failed: ", conditionMessage(attr(raw[[which(failed)[1L]]], "condition")))
pip <- do.call(rbind, raw)
wall <- as.numeric(difftime(Sys.time(), started, units = "mins"))

share <- function(x) sprintf("%.1f%% (se %.1f)", 100 * mean(x), 100 * sqrt(mean(x) * (1 - mean(x)) / length(x)))
bars <- list(
  list(design = 1, what = "F = 10, effect 0.5: PIP <= 0.05", bar = "<= 5%", f = function(p) p <= 0.05),
  list(design = 2, what = "F = 10, no effect: PIP >= 0.5", bar = "<= 3%", f = function(p) p >= 0.5),
  list(design = 2, what = "F = 10, no effect: PIP >= 0.95", bar = "0%", f = function(p) p >= 0.95),
  list(design = 3, what = "F = 30, effect 0.5: PIP >= 0.95", bar = ">= 70%", f = function(p) p >= 0.95),
  list(design = 4, what = "F = 100, no effect: PIP <= 0.05", bar = ">= 93%", f = function(p) p <= 0.05))
tab <- do.call(rbind, lapply(bars, function(b) {
  rows <- tasks$design == b$design
  cells <- vapply(seq_along(factors), function(j) share(b$f(pip[rows, j])), character(1))
  names(cells) <- sprintf("c = %g", factors)
  data.frame(target = b$what, bar = b$bar, t(cells), check.names = FALSE)
}))
print(tab, row.names = FALSE)
saveRDS(list(tasks = tasks, pip = pip, factors = factors), file.path("bench", "results", "slab-frontier.rds"))
md <- c("# The targets against the slab's scale (`bench/slab-frontier.R`)", "",
        sprintf(paste0("g_xz = c * d_X, %d data sets per design at n = 1,000 (those of ",
                       "bench/estimator-targets.R), defaults otherwise; shares with their binomial ",
                       "standard errors. %s, %.1f minutes on %d cores."), sets, format(Sys.Date()), wall, cores),
        "", knitr_table(tab))
writeLines(md, file.path("bench", "results", "slab-frontier.md"))
