# The defaults of veltro() in factorial Mendelian randomisation at biobank
# scale (bench/designs.R's sim_biobank(): n = 300,000, 30 and 25 allele-count
# variants, first-stage F about 25 and 20, age, sex and five principal
# components, a confounder, a weakly identified interaction), with a true
# effect of x at the mean of z of 0.6 and of 0, beside 2SLS. For each data
# set: the PIP, the chains' PIPs and changes of gamma, the effect of x at the
# mean of z (model-averaged and given inclusion) with its 95% interval, and
# 2SLS's estimate of the same effect (the interaction instrumented by the
# product of the two first-stage fits of the variants, the usual single
# product instrument with this many variants). The collapsed update of gamma
# (the default) and the joint update of the pair alone are run on the first
# data sets for the behaviour of gamma.
#   Rscript bench/biobank.R
# VELTRO_BIOBANK_SETS (default 20) data sets per effect, VELTRO_BIOBANK_JOINT
# (default 6) of them also with update = "joint"; VELTRO_BIOBANK_CORES
# (default 3) fits at once, each on 4 threads.
source("bench/common.R")
source("bench/designs.R")

sets <- as.integer(Sys.getenv("VELTRO_BIOBANK_SETS", "20"))
joint_sets <- as.integer(Sys.getenv("VELTRO_BIOBANK_JOINT", "6"))
cores <- as.integer(Sys.getenv("VELTRO_BIOBANK_CORES", "3"))
options(VELTRO.threads = 4L)

tasks <- expand.grid(rep = seq_len(sets), effect = c(0.6, 0))
tasks$seed <- 5000L + tasks$rep

# The effect of x at z = m and its se from 2SLS: b_X + m b_XZ.
tsls_effect <- function(d) {
  fit_of <- function(target, inst) drop(inst %*% qr.coef(qr(cbind(1, inst, d$V)), target)[1L + seq_len(ncol(inst))])
  product <- fit_of(d$X, d$G) * fit_of(d$Z, d$H)
  fit <- tsls(d$Y, d$X, d$Z, cbind(d$G, d$H, product), d$V)
  w <- c(1, d$z_mean)
  est <- sum(w * fit$coef[c("x", "x:z")])
  se <- sqrt(drop(t(w) %*% fit$cov[c("x", "x:z"), c("x", "x:z")] %*% w))
  c(tsls_effect = est, tsls_se = se)
}

measures <- function(fit, d, prefix) {
  g <- fit$draws[, , "gamma"]
  eff <- fit$draws[, , "Beta_X"] + fit$draws[, , "Beta_XZ"] * d$z_mean
  slab <- eff[g == 1]
  changes <- colSums(abs(diff(g)))
  q <- stats::quantile(eff, c(0.025, 0.975), names = FALSE)
  qs <- if (length(slab) > 1L) stats::quantile(slab, c(0.025, 0.975), names = FALSE) else c(NA, NA)
  out <- c(pip = mean(g), chain_pip_min = min(colMeans(g)), chain_pip_max = max(colMeans(g)),
           changes_min = min(changes), changes_max = max(changes),
           estimate = mean(eff), lo = q[1], hi = q[2],
           slab_effect = if (length(slab)) mean(slab) else NA, slab_lo = qs[1], slab_hi = qs[2],
           slab_draws = length(slab), trapped = trapped(fit)[["trapped"]],
           rhat_max = max(fit$diagnostics$convergence[, "rhat"], na.rm = TRUE), warnings = length(fit$warnings))
  stats::setNames(out, paste0(prefix, names(out)))
}

one <- function(k) {
  t <- tasks[k, ]
  d <- sim_biobank(seed = t$seed, effect = t$effect)
  started <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, d$V, verbose = FALSE))
  seconds <- proc.time()[["elapsed"]] - started
  out <- c(rep = t$rep, effect = t$effect, seconds = seconds,
           F_x = fit$diagnostics$first_stage["X", "F"], F_z = fit$diagnostics$first_stage["Z", "F"],
           measures(fit, d, ""), tsls_effect(d))
  if (t$rep <= joint_sets) {
    joint <- suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, d$V, verbose = FALSE, update = "joint"))
    out <- c(out, measures(joint, d, "joint_"))
  }
  out
}

started <- Sys.time()
raw <- parallel::mclapply(seq_len(nrow(tasks)), one, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(raw, inherits, logical(1), "try-error")
if (any(failed)) stop("Some fits failed: ", conditionMessage(attr(raw[[which(failed)[1L]]], "condition")))
cols <- unique(unlist(lapply(raw, names)))
raw <- as.data.frame(do.call(rbind, lapply(raw, function(r) r[cols])))
names(raw) <- cols
wall <- as.numeric(difftime(Sys.time(), started, units = "mins"))
saveRDS(raw, file.path("bench", "results", "biobank.rds"))

# The effect print() leads with: given inclusion when the inclusion
# probability lies between 0.05 and 0.95, averaged over it otherwise.
printed <- function(r) ifelse(r$pip > 0.05 & r$pip < 0.95, r$slab_effect, r$estimate)
summary_of <- function(r, truth) {
  data.frame(
    effect = truth, sets = nrow(r), F_x = stats::median(r$F_x), F_z = stats::median(r$F_z),
    pip_mean = mean(r$pip), pip_ge_0.8 = mean(r$pip >= 0.8), pip_ge_0.95 = mean(r$pip >= 0.95),
    pip_ge_0.5 = mean(r$pip >= 0.5),
    cover = mean(r$lo <= truth & r$hi >= truth),
    slab_cover = mean(r$slab_lo <= truth & r$slab_hi >= truth, na.rm = TRUE),
    within_0.1_of_tsls = mean(abs(printed(r) - r$tsls_effect) <= 0.1),
    mean_gap_tsls = mean(abs(printed(r) - r$tsls_effect)),
    printed_bias = mean(printed(r)) - truth, tsls_bias = mean(r$tsls_effect) - truth,
    tsls_cover = mean(abs(r$tsls_effect - truth) <= 1.96 * r$tsls_se),
    tsls_z = stats::median(r$tsls_effect / r$tsls_se),
    chain_pip_spread_max = max(r$chain_pip_max - r$chain_pip_min),
    changes_min = min(r$changes_min), trapped = sum(r$trapped), rhat_max = max(r$rhat_max),
    seconds = stats::median(r$seconds))
}
tab <- rbind(summary_of(raw[raw$effect == 0.6, ], 0.6), summary_of(raw[raw$effect == 0, ], 0))
print(tab, row.names = FALSE)
j <- raw[!is.na(raw$joint_pip), ]
gamma_tab <- data.frame(effect = j$effect, rep = j$rep,
                        collapsed_changes = paste(j$changes_min, j$changes_max, sep = "-"),
                        collapsed_chain_pips = sprintf("%.2f-%.2f", j$chain_pip_min, j$chain_pip_max),
                        joint_changes = paste(j$joint_changes_min, j$joint_changes_max, sep = "-"),
                        joint_chain_pips = sprintf("%.2f-%.2f", j$joint_chain_pip_min, j$joint_chain_pip_max))
print(gamma_tab, row.names = FALSE)

md <- c("# Factorial MR at biobank scale (`bench/biobank.R`)", "",
        sprintf(paste0("%d data sets per effect, n = 300,000, 30 + 25 allele-count variants, age, sex and five ",
                       "principal components, a confounder; defaults of `veltro()` (4 chains of 5,000 ",
                       "iterations, 1,000 burn-in). Measured on %s, %.1f minutes."),
                sets, format(Sys.Date()), wall), "",
        "The effect of x at the mean of z (model-averaged interval `cover`, given inclusion `slab_cover`); ",
        "`within_0.1_of_tsls`, `mean_gap_tsls`: the share of data sets whose printed effect (given inclusion ",
        "when 0.05 < PIP < 0.95, as print() leads with it, else averaged) lies within 0.1 of 2SLS's, and the mean ",
        "distance; `printed_bias`, `tsls_bias`: mean error of each; `chain_pip_spread_max`: the largest spread of the four ",
        "chains' PIPs; `changes_min`: the fewest changes of gamma in a chain's 4,000 kept draws.", "",
        knitr_table(tab), "",
        "Changes of gamma per chain (fewest-most) and the chains' PIPs, default collapsed update against the ",
        "joint update of the pair alone, on the same data sets:", "",
        knitr_table(gamma_tab))
writeLines(md, file.path("bench", "results", "biobank.md"))
cat(sprintf("\n%d fits in %.1f minutes\n", nrow(raw), wall))
