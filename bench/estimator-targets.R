# The targets of the defaults at n = 1,000 and 10,000 with more data sets
# than bench/estimator.R, so that a share near its bar is told from Monte
# Carlo error: first-stage F of 10, 30 and 100, a true effect of 0.5 and of 0
# (bench/designs.R's sim_design(), the seeds of bench/estimator.R, so that
# its data sets are the first ones here). Reports each share with its
# binomial standard error.
#   Rscript bench/estimator-targets.R
# VELTRO_TARGET_SETS (default 600) data sets per design, VELTRO_TARGET_CORES
# (default 8) fits at once, each on 2 threads.
source("bench/common.R")
source("bench/designs.R")
sets <- as.integer(Sys.getenv("VELTRO_TARGET_SETS", "600"))
cores <- as.integer(Sys.getenv("VELTRO_TARGET_CORES", "8"))
options(VELTRO.threads = 2L)

designs <- expand.grid(effect = c(0.5, 0), n = c(1000, 10000), F = c(10, 30, 100))
tasks <- design_tasks(designs, sets)

one <- function(k) {
  t <- tasks[k, ]
  d <- sim_design(t$n, t$F, t$effect, t$seed)
  fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, verbose = FALSE))
  m <- posterior_measures(fit)
  c(design = t$design, pip = m[["pip"]], lo = m[["Beta_X_lo"]], hi = m[["Beta_X_hi"]],
    trapped = trapped(fit)[["trapped"]])
}
started <- Sys.time()
raw <- parallel::mclapply(seq_len(nrow(tasks)), one, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(raw, inherits, logical(1), "try-error")
if (any(failed)) stop("Some fits failed: ", conditionMessage(attr(raw[[which(failed)[1L]]], "condition")))
raw <- as.data.frame(do.call(rbind, raw))
wall <- as.numeric(difftime(Sys.time(), started, units = "mins"))

share <- function(x) sprintf("%.1f%% (se %.1f)", 100 * mean(x), 100 * sqrt(mean(x) * (1 - mean(x)) / length(x)))
tab <- do.call(rbind, lapply(split(raw, raw$design), function(r) {
  g <- designs[r$design[1], ]
  data.frame(F = g$F, n = g$n, effect = g$effect, sets = nrow(r),
             pip_ge_0.95 = share(r$pip >= 0.95), pip_le_0.05 = share(r$pip <= 0.05),
             pip_ge_0.5 = share(r$pip >= 0.5),
             cover_Beta_X = share(r$lo <= g$effect & r$hi >= g$effect), trapped = sum(r$trapped))
}))
tab <- tab[order(tab$F, tab$n, -tab$effect), ]
print(tab, row.names = FALSE)
md <- c("# The defaults' targets with more data sets (`bench/estimator-targets.R`)", "",
        sprintf(paste0("%d data sets per design (the first %s those of bench/estimator.R), defaults of veltro(); ",
                       "shares with their binomial standard errors. %s, %.1f minutes on %d cores."),
                sets, "200", format(Sys.Date()), wall, cores), "",
        knitr_table(tab))
writeLines(md, file.path("bench", "results", "estimator-targets.md"))
