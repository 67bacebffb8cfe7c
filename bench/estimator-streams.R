# One design of bench/estimator.R rerun on this build, whose chains draw from
# xoshiro256++ streams instead of the earlier L'Ecuyer-CMRG ones: the same
# data sets (the same seeds), veltro()'s defaults, and VELTRO's rows of the
# estimator table beside those of the earlier run (bench/results/estimator.rds).
# The chains' random numbers differ, so the estimates of a data set differ
# by Monte Carlo error of the chains: the table gives the two runs' bias,
# RMSE, coverage and inclusion probability, and the differences of the
# posterior means data set by data set in units of the posterior sd.
#   Rscript bench/estimator-streams.R [F] [n] [effect]   (default 100 10000 0.5)
source("bench/common.R")
needs("posterior")
source("bench/designs.R")

args <- commandArgs(trailingOnly = TRUE)
F <- if (length(args) >= 1L) as.numeric(args[[1]]) else 100
n <- if (length(args) >= 2L) as.numeric(args[[2]]) else 10000
effect <- if (length(args) >= 3L) as.numeric(args[[3]]) else 0.5
cores <- as.integer(Sys.getenv("VELTRO_EST_CORES", "6"))
vars <- c("Beta_X", "Beta_XZ", "Beta_Z")

earlier <- readRDS(file.path("bench", "results", "estimator.rds"))
earlier <- earlier[earlier$F == F & earlier$n == n & earlier$effect == effect, ]
if (nrow(earlier) == 0L) stop("bench/results/estimator.rds has no design F = ", F, ", n = ", n, ", effect = ", effect)
earlier <- earlier[order(earlier$rep), ]

started <- Sys.time()
now <- parallel::mclapply(seq_len(nrow(earlier)), function(i) {
  d <- sim_design(n, F, effect, earlier$seed[i])
  fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, verbose = FALSE))
  v <- posterior_measures(fit)
  c(rep = earlier$rep[i], trapped(fit), stats::setNames(v, paste0("veltro_", names(v))))
}, mc.cores = cores, mc.preschedule = FALSE)
now <- as.data.frame(do.call(rbind, now))
wall <- as.numeric(difftime(Sys.time(), started, units = "mins"))
stopifnot(identical(now$rep, earlier$rep))

truth <- c(Beta_X = effect, Beta_XZ = effect / 2, Beta_Z = -0.3)
rows <- do.call(rbind, lapply(vars, function(v) {
  one <- function(r) {
    est <- r[[paste0("veltro_", v, "_mean")]]
    c(bias = mean(est) - truth[[v]], bias_se = stats::sd(est) / sqrt(length(est)),
      rmse = sqrt(mean((est - truth[[v]])^2)), post_sd = mean(r[[paste0("veltro_", v, "_sd")]]),
      cover = mean(r[[paste0("veltro_", v, "_lo")]] <= truth[[v]] & r[[paste0("veltro_", v, "_hi")]] >= truth[[v]]))
  }
  a <- one(earlier)
  b <- one(now)
  shift <- (now[[paste0("veltro_", v, "_mean")]] - earlier[[paste0("veltro_", v, "_mean")]]) /
    earlier[[paste0("veltro_", v, "_sd")]]
  data.frame(coef = v, bias_before = a[["bias"]], bias_now = b[["bias"]], bias_se = a[["bias_se"]],
             rmse_before = a[["rmse"]], rmse_now = b[["rmse"]], post_sd_before = a[["post_sd"]],
             post_sd_now = b[["post_sd"]], cover_before = a[["cover"]], cover_now = b[["cover"]],
             shift_median = stats::median(abs(shift)), shift_max = max(abs(shift)))
}))
pip <- data.frame(coef = "PIP", bias_before = mean(earlier$veltro_pip), bias_now = mean(now$veltro_pip))
print(rows, row.names = FALSE)
cat(sprintf("mean PIP: before %.4f, now %.4f; trapped fits: before %d, now %d\n", mean(earlier$veltro_pip),
            mean(now$veltro_pip), sum(earlier$trapped), sum(now$trapped)))
write_result(rows, "estimator-streams", c(
  "",
  sprintf(paste("Design F = %g, n = %g, effect = %g of bench/estimator.R (bench/designs.R), its %d data sets with",
                "the same seeds; veltro()'s defaults (4 chains x 5,000 iterations on threads). 'before': the",
                "earlier run's fits (chains on L'Ecuyer-CMRG streams, bench/results/estimator.rds); 'now': this",
                "build (xoshiro256++ streams). bias_se: the Monte Carlo standard error of the bias over data sets.",
                "shift: the difference of a data set's two posterior means in units of its earlier posterior sd",
                "(median and largest |shift| over data sets; chains of 4 x 4,000 kept draws give a Monte Carlo",
                "sd of a posterior mean of about 0.01 to 0.03 posterior sd). Mean PIP before %.4f, now %.4f;",
                "trapped fits before %d, now %d. %.1f minutes on %d cores."),
          F, n, effect, nrow(earlier), mean(earlier$veltro_pip), mean(now$veltro_pip), sum(earlier$trapped),
          sum(now$trapped), wall, cores)))
