# Coverage of the 95% intervals where bench/estimator.R measured it near the
# target of 0.93 with 200 data sets (F = 100, n = 200,000, true effect 0.5:
# Beta_XZ 0.925, Monte Carlo se about 0.018): 400 more data sets of the same
# design, with seeds after those of bench/estimator.R, and the coverage over
# all 600 with its Monte Carlo standard error.
#   Rscript bench/estimator-coverage.R
# VELTRO_EST_CORES (default 6) sets the cores.
source("bench/common.R")
needs(c("AER", "posterior"))
source("bench/designs.R")

cores <- as.integer(Sys.getenv("VELTRO_EST_CORES", "6"))
F <- 100
n <- 200000
effect <- 0.5
reps <- 201:600
truth <- c(Beta_X = effect, Beta_XZ = effect / 2, Beta_Z = -0.3)

started <- Sys.time()
more <- parallel::mclapply(reps, function(rep) {
  d <- sim_design(n, F, effect, 1e6 * F + n + rep)
  fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, verbose = FALSE))
  v <- posterior_measures(fit)
  c(rep = rep, trapped(fit), stats::setNames(v, paste0("veltro_", names(v))))
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(more, inherits, logical(1), "try-error")
if (any(failed)) stop("Some fits failed: ", conditionMessage(attr(more[[which(failed)[1L]]], "condition")))
more <- as.data.frame(do.call(rbind, more))
wall <- as.numeric(difftime(Sys.time(), started, units = "mins"))

first <- readRDS(file.path("bench", "results", "estimator.rds"))
first <- first[first$F == F & first$n == n & first$effect == effect, ]
cols <- intersect(names(first), names(more))
all <- rbind(first[, cols], more[, cols])

cover <- function(r, v) r[[paste0("veltro_", v, "_lo")]] <= truth[[v]] & r[[paste0("veltro_", v, "_hi")]] >= truth[[v]]
table <- do.call(rbind, lapply(names(truth), function(v) {
  c200 <- cover(first, v)
  c600 <- cover(all, v)
  data.frame(coef = v, cover_first_200 = mean(c200), cover_all = mean(c600), sets = length(c600),
             mc_se = sqrt(mean(c600) * (1 - mean(c600)) / length(c600)))
}))
table$trapped_fits <- sum(all$trapped)
write_result(table, "estimator-coverage", c(
  "",
  sprintf(paste("F = %g, n = %s, true Beta_X = %g (Beta_XZ = %g, Beta_Z = -0.3): coverage of the 95%% intervals",
                "of the defaults of veltro() over the 200 data sets of bench/estimator.R and over those and %d more",
                "(seeds after theirs); mc_se is the Monte Carlo standard error over all of them; %d fits in %.1f",
                "minutes on %d cores."),
          F, format(n, big.mark = ","), effect, effect / 2, length(reps), length(reps), wall, cores)))
