# Why the 95% intervals of the defaults miss a small true effect: the designs
# of bench/estimator.R with F = 100 and a true effect of 0.05 (0.7 posterior
# sd from 0), refitted on the same data sets with gamma held in the slab (a
# prior of rho concentrated at 1: veltro_prior(a_rho = 1e6, b_rho = 1)). The
# coverage of the slab's intervals against the defaults' shows whether the
# spike or the interval is at fault.
#   Rscript bench/estimator-slab.R
# VELTRO_SLAB_SETS (default 100) data sets per design, VELTRO_SLAB_CORES (6).
# The table goes into bench/results/estimator.md (bench/estimator-report.R).
source("bench/common.R")
source("bench/designs.R")
sets <- as.integer(Sys.getenv("VELTRO_SLAB_SETS", "100"))
cores <- as.integer(Sys.getenv("VELTRO_SLAB_CORES", "6"))
raw_path <- file.path("bench", "results", "estimator.rds")
if (!file.exists(raw_path)) stop("Run bench/estimator.R first: ", raw_path, " is missing.", call. = FALSE)
raw <- readRDS(raw_path)
vars <- c("Beta_X", "Beta_XZ", "Beta_Z")

tasks <- expand.grid(rep = seq_len(sets), n = c(1000, 10000))
tasks$seed <- 1e6 * 100 + tasks$n + tasks$rep
one <- function(k) {
  t <- tasks[k, ]
  d <- sim_design(t$n, 100, 0.05, t$seed)
  fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, verbose = FALSE, gamma_init = 1,
                                 prior = veltro_prior(a_rho = 1e6, b_rho = 1)))
  c(n = t$n, seed = t$seed, posterior_measures(fit))
}
slab <- as.data.frame(do.call(rbind, parallel::mclapply(seq_len(nrow(tasks)), one, mc.cores = cores)))
covered <- function(r, prefix, v, true) mean(r[[paste0(prefix, v, "_lo")]] <= true & r[[paste0(prefix, v, "_hi")]] >= true)
truth <- c(Beta_X = 0.05, Beta_XZ = 0.025, Beta_Z = -0.3)
table <- do.call(rbind, lapply(split(slab, slab$n), function(s) {
  r <- raw[raw$F == 100 & raw$effect == 0.05 & raw$seed %in% s$seed, ]
  do.call(rbind, lapply(vars, function(v) {
    data.frame(n = s$n[1], coef = v, data_sets = nrow(s),
               default_pip = mean(r$veltro_pip), default_cover = covered(r, "veltro_", v, truth[[v]]),
               default_sd = mean(r[[paste0("veltro_", v, "_sd")]]),
               slab_pip = mean(s$pip), slab_cover = covered(s, "", v, truth[[v]]),
               slab_sd = mean(s[[paste0(v, "_sd")]]),
               slab_bias = mean(s[[paste0(v, "_mean")]]) - truth[[v]],
               tsls_cover = covered(r, "tsls_", v, truth[[v]]))
  }))
}))
saveRDS(table, file.path("bench", "results", "estimator-slab.rds"))
print(table, row.names = FALSE)
source(file.path("bench", "estimator-report.R"))
