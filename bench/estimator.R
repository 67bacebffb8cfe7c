# The defaults of veltro() as an estimator, side by side with two-stage least
# squares: designs with a first-stage partial F of about 10, 30 and 100, n =
# 1,000, 10,000 and 200,000, and a true effect of 0.5, 0.05 or 0 (Beta_X =
# effect, Beta_XZ = effect / 2, Beta_Z = -0.3 throughout; bench/designs.R).
# For each design: the inclusion probability, and the bias, RMSE and coverage
# of the 95% intervals of Beta_X, Beta_XZ and Beta_Z over many data sets;
# for 2SLS (bench/designs.R's tsls(), the interaction instrumented by the nine
# products of the instruments) the same, with its Wald intervals, and as its "detection"
# the joint Wald test of (Beta_X, Beta_XZ) = 0 at 5%. Also the fits with a
# trapped chain. Each data set has its own seed (the same data sets, up to
# the effect, in the three effects of a design); the fits run in parallel
# over data sets, the chains of a fit one after another.
#   Rscript bench/estimator.R
# VELTRO_EST_SETS (default 150) sets the data sets per design at n <= 10,000,
# VELTRO_EST_SETS_BIG (default 100) at n = 200,000; VELTRO_EST_CORES
# (default 6) the cores.
source("bench/common.R")
needs("posterior")
source("bench/designs.R")

sets <- as.integer(Sys.getenv("VELTRO_EST_SETS", "150"))
sets_big <- as.integer(Sys.getenv("VELTRO_EST_SETS_BIG", "100"))
cores <- as.integer(Sys.getenv("VELTRO_EST_CORES", "6"))
options(VELTRO.threads = 2L)
vars <- c("Beta_X", "Beta_XZ", "Beta_Z")

designs <- expand.grid(effect = c(0.5, 0.05, 0), n = c(1000, 10000, 200000), F = c(10, 30, 100))
designs$sets <- ifelse(designs$n >= 200000, sets_big, sets)
tasks <- do.call(rbind, lapply(seq_len(nrow(designs)), function(i) {
  data.frame(design = i, designs[i, c("F", "n", "effect")], rep = seq_len(designs$sets[i]), row.names = NULL)
}))
# One seed per data set of a design (F, n), shared by its three effects.
tasks$seed <- 1e6 * tasks$F + tasks$n + tasks$rep
tasks <- tasks[order(-tasks$n, tasks$design, tasks$rep), ]

# 2SLS with product instruments: the interaction instrumented by the nine
# products of the instruments of x and z (bench/designs.R's tsls()).
two_sls <- function(d) {
  P <- do.call(cbind, lapply(1:3, function(i) d$G[, i] * d$H))
  fit <- tsls(d$Y, d$X, d$Z, cbind(d$G, d$H, P))
  b <- fit$coef
  V <- fit$cov
  se <- sqrt(diag(V))
  wald <- drop(crossprod(b[1:2], solve(V[1:2, 1:2], b[1:2])))
  out <- c(detect = stats::pchisq(wald, 2, lower.tail = FALSE) < 0.05)
  z <- stats::qnorm(0.975)
  for (k in 1:3) {
    out[paste0(vars[k], c("_mean", "_sd", "_lo", "_hi"))] <- c(b[k], se[k], b[k] - z * se[k], b[k] + z * se[k])
  }
  out
}

one <- function(k) {
  t <- tasks[k, ]
  d <- sim_design(t$n, t$F, t$effect, t$seed)
  started <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, verbose = FALSE))
  seconds <- proc.time()[["elapsed"]] - started
  fs <- fit$diagnostics$first_stage[, "F"]
  v <- posterior_measures(fit)
  s <- two_sls(d)
  w <- fit$warnings
  c(design = t$design, rep = t$rep, seed = t$seed, F_x = fs[["X"]], F_z = fs[["Z"]],
    trapped(fit), n_warnings = length(w), seconds = seconds,
    warn_identified = any(startsWith(w, "The data barely identify")),
    warn_sticky = any(grepl("gamma changed state|disagree about the inclusion", w)),
    stats::setNames(v, paste0("veltro_", names(v))), stats::setNames(s, paste0("tsls_", names(s))))
}

started <- Sys.time()
raw <- parallel::mclapply(seq_len(nrow(tasks)), one, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(raw, inherits, logical(1), "try-error")
if (any(failed)) stop("Some fits failed: ", conditionMessage(attr(raw[[which(failed)[1L]]], "condition")))
raw <- as.data.frame(do.call(rbind, raw))
raw <- merge(raw, cbind(design = seq_len(nrow(designs)), designs[, c("F", "n", "effect")]), by = "design")
wall <- as.numeric(difftime(Sys.time(), started, units = "mins"))
saveRDS(raw, file.path("bench", "results", "estimator.rds"), compress = "xz")

truth <- function(effect) c(Beta_X = effect, Beta_XZ = effect / 2, Beta_Z = -0.3)
measure <- function(r, method, v, true) {
  est <- r[[paste0(method, "_", v, "_mean")]]
  c(bias = mean(est) - true, bias_se = stats::sd(est) / sqrt(length(est)),
    rmse = sqrt(mean((est - true)^2)), sd = mean(r[[paste0(method, "_", v, "_sd")]]),
    coverage = mean(r[[paste0(method, "_", v, "_lo")]] <= true & r[[paste0(method, "_", v, "_hi")]] >= true))
}

detection <- do.call(rbind, lapply(split(raw, raw$design), function(r) {
  data.frame(F = r$F[1], n = r$n[1], effect = r$effect[1], sets = nrow(r),
             F_x = stats::median(r$F_x),
             pip_mean = mean(r$veltro_pip), pip_ge_0.95 = mean(r$veltro_pip >= 0.95),
             pip_ge_0.5 = mean(r$veltro_pip >= 0.5), pip_le_0.05 = mean(r$veltro_pip <= 0.05),
             tsls_detect = mean(r$tsls_detect),
             slab_cover_X = mean(r$veltro_Beta_X_slab_lo <= r$effect[1] & r$veltro_Beta_X_slab_hi >= r$effect[1],
                                 na.rm = TRUE),
             chain_pip_range = stats::median(r$veltro_chain_pip_range),
             changes_min = stats::median(r$veltro_changes_min),
             trapped = sum(r$trapped), warned = mean(r$n_warnings > 0),
             warn_identified = mean(r$warn_identified), warn_sticky = mean(r$warn_sticky))
}))
# Beta_X as print() leads with it: given inclusion when 0.05 < PIP < 0.95,
# averaged otherwise (x and z have mean 0, so Beta_X is the effect of x at
# the mean of z).
printed <- do.call(rbind, lapply(split(raw, raw$design), function(r) {
  band <- r$veltro_pip > 0.05 & r$veltro_pip < 0.95
  est <- ifelse(band, r$veltro_Beta_X_slab_mean, r$veltro_Beta_X_mean)
  lo <- ifelse(band, r$veltro_Beta_X_slab_lo, r$veltro_Beta_X_lo)
  hi <- ifelse(band, r$veltro_Beta_X_slab_hi, r$veltro_Beta_X_hi)
  true <- r$effect[1]
  data.frame(F = r$F[1], n = r$n[1], effect = true, in_band = mean(band),
             bias = mean(est) - true, rmse = sqrt(mean((est - true)^2)),
             cover = mean(lo <= true & hi >= true), excludes_0 = mean(lo > 0 | hi < 0),
             tsls_bias = mean(r$tsls_Beta_X_mean) - true,
             tsls_rmse = sqrt(mean((r$tsls_Beta_X_mean - true)^2)),
             tsls_cover = mean(r$tsls_Beta_X_lo <= true & r$tsls_Beta_X_hi >= true),
             tsls_excludes_0 = mean(r$tsls_Beta_X_lo > 0 | r$tsls_Beta_X_hi < 0))
}))
estimates <- do.call(rbind, lapply(split(raw, raw$design), function(r) {
  do.call(rbind, lapply(vars, function(v) {
    tv <- truth(r$effect[1])[[v]]
    a <- measure(r, "veltro", v, tv)
    b <- measure(r, "tsls", v, tv)
    data.frame(F = r$F[1], n = r$n[1], effect = r$effect[1], coef = v,
               bias = a[["bias"]], bias_se = a[["bias_se"]], rmse = a[["rmse"]], post_sd = a[["sd"]],
               cover = a[["coverage"]], tsls_bias = b[["bias"]], tsls_rmse = b[["rmse"]],
               tsls_se = b[["sd"]], tsls_cover = b[["coverage"]])
  }))
}))
detection <- detection[order(detection$F, detection$n, -detection$effect), ]
printed <- printed[order(printed$F, printed$n, -printed$effect), ]
estimates <- estimates[order(estimates$F, estimates$n, -estimates$effect, match(estimates$coef, vars)), ]
print(detection, row.names = FALSE)
print(estimates, row.names = FALSE)
print(printed, row.names = FALSE)
saveRDS(list(detection = detection, estimates = estimates, printed = printed, wall_minutes = wall,
             sets = sets, sets_big = sets_big, cores = cores),
        file.path("bench", "results", "estimator-tables.rds"))
cat(sprintf("\n%d fits in %.1f minutes on %d cores\n", nrow(raw), wall, cores))
source(file.path("bench", "estimator-report.R"))
