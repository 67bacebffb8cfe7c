# Writes bench/results/estimator.md from the tables that bench/estimator.R
# saved (and, when bench/estimator-slab.R has run, its refits with gamma
# held in the slab): a paragraph and compact tables for the README first,
# then the full tables.
#   Rscript bench/estimator-report.R
if (!exists("knitr_table")) source("bench/common.R")
res <- readRDS(file.path("bench", "results", "estimator-tables.rds"))
det <- res$detection
est <- res$estimates
slab_path <- file.path("bench", "results", "estimator-slab.rds")
slab <- if (file.exists(slab_path)) readRDS(slab_path)

pct <- function(x) sub("\\.0%", "%", sprintf("%.1f%%", 100 * x))
sig <- function(x) formatC(x, digits = 2, format = "fg")
num <- function(x, d = 3) formatC(x, digits = d, format = "f")
range_of <- function(x, d = 3) if (diff(range(x)) == 0) num(x[1], d) else paste(num(min(x), d), "to", num(max(x), d))
listing <- function(x) paste(x, collapse = ", ")
big <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
pick <- function(tab, F = NULL, n = NULL, effect = NULL, coef = NULL) {
  keep <- rep(TRUE, nrow(tab))
  if (!is.null(F)) keep <- keep & tab$F == F
  if (!is.null(n)) keep <- keep & tab$n %in% n
  if (!is.null(effect)) keep <- keep & tab$effect == effect
  if (!is.null(coef)) keep <- keep & tab$coef == coef
  tab[keep, ]
}
ns <- sort(unique(det$n))
strong_x <- pick(est, 100, effect = 0.5, coef = "Beta_X")
strong_xz <- pick(est, 100, effect = 0.5, coef = "Beta_XZ")
small_x <- pick(est, 100, effect = 0.05, coef = "Beta_X")
weak <- pick(det, 10, effect = 0.5)
weak_x <- pick(est, 10, effect = 0.5, coef = "Beta_X")
z_cover <- pick(est, coef = "Beta_Z")
raw <- readRDS(file.path("bench", "results", "estimator.rds"))
z34 <- raw[raw$F == 10 & raw$effect == 0.5 & abs(raw$tsls_Beta_X_mean / raw$tsls_Beta_X_sd - 3.5) <= 0.5, ]
z34 <- stats::aggregate(veltro_pip ~ n, z34, mean)
null_cover <- pick(est, 100, effect = 0)
null_cover <- null_cover$cover[null_cover$coef != "Beta_Z"]
bias_ratio <- abs(strong_x$bias) / strong_x$post_sd

paragraph <- c(
  sprintf(paste0(
    "**The defaults as an estimator** (`bench/estimator.R`). Data sets simulated with three instruments per exposure ",
    "and a confounder of x, z and y (Beta_X = effect, Beta_XZ = effect / 2, Beta_Z = -0.3, x and z of mean 0), ",
    "a first-stage partial F of about 10 or 100, n = %s and true effects 0.5, 0.05 and 0, %s data sets per design, ",
    "each fitted with the defaults of `veltro()` (4 chains of 5,000 iterations) and with 2SLS (`AER::ivreg`, the ",
    "interaction instrumented by the nine products of the instruments). %s of the %s fits had a trapped chain. With ",
    "F = 100 and a true effect of 0.5 the PIP was at least 0.95 in %s of the data sets at n = %s; under no effect it ",
    "was at most 0.05 in %s (F = 100) and %s (F = 10). Beta_X's bias was %s of its posterior sd at n = 1,000 and ",
    "10,000 (Monte Carlo se of that ratio about %s), and the 95%% intervals of Beta_X and Beta_XZ covered the truth ",
    "in %s and %s of the data sets at the three n (2SLS: %s and %s), and %s under no effect; at ",
    "n = 200,000 the interaction is barely identified (at a fixed F its information falls as 1/n: Beta_XZ's ",
    "posterior sd was %s, 2SLS's %s with a bias of %s toward 0). Beta_Z's intervals ",
    "covered %s with F = 100 and %s with F = 10 (2SLS: %s): the model takes the three error terms as independent, ",
    "so a confounder of x, z and y makes Beta_Z's posterior somewhat too narrow."),
    listing(big(ns)), listing(unique(det$sets)), big(sum(det$trapped)), big(sum(det$sets)),
    listing(pct(pick(det, 100, effect = 0.5)$pip_ge_0.95)), listing(big(ns)),
    listing(pct(pick(det, 100, effect = 0)$pip_le_0.05)), listing(pct(pick(det, 10, effect = 0)$pip_le_0.05)),
    listing(num(bias_ratio[strong_x$n <= 10000], 2)),
    num(mean(strong_x$bias_se / strong_x$post_sd), 2),
    listing(num(strong_x$cover, 3)), listing(num(strong_xz$cover, 3)),
    listing(num(strong_x$tsls_cover, 3)), listing(num(strong_xz$tsls_cover, 3)),
    if (all(null_cover == 1)) "in every data set" else paste("in", range_of(null_cover)),
    num(strong_xz$post_sd[strong_xz$n == 200000], 2), num(strong_xz$tsls_se[strong_xz$n == 200000], 2),
    num(strong_xz$tsls_bias[strong_xz$n == 200000], 2),
    range_of(pick(z_cover, 100)$cover), range_of(pick(z_cover, 10)$cover), range_of(z_cover$tsls_cover)),
  "",
  sprintf(paste0(
    "What the PIP and the intervals do not do. An effect small against its own posterior sd is treated as zero: ",
    "with F = 100 a true Beta_X of 0.05 lies about %s posterior sd from 0, its PIP averaged %s, and the intervals, ",
    "which then sit on the spike at 0, covered Beta_X in %s of the data sets (2SLS: %s)%s. With weak instruments ",
    "(F = 10) an effect of 0.5 had a mean PIP of %s at n = %s, where 2SLS's joint Wald test of (Beta_X, Beta_XZ) = 0 ",
    "detected it in %s; the draws in the spike pulled Beta_X's mean to a bias of %s and its coverage to %s (2SLS: %s). ",
    "The slab's scale g_xz = n makes the Bayes factor pay about log n for the same strength of evidence, so at a fixed ",
    "first-stage F the PIP of an effect the same number of standard errors from 0 falls as n grows: with F = 10 and ",
    "2SLS z-statistics of Beta_X between 3 and 4 the mean PIP was %s at n = %s."),
    num(0.05 / mean(strong_x$post_sd), 1), listing(sig(pick(det, 100, effect = 0.05)$pip_mean)), listing(pct(small_x$cover)), listing(pct(small_x$tsls_cover)),
    if (is.null(slab)) "" else sprintf("; refitted with gamma held in the slab, the same intervals covered Beta_X in %s (n = %s; `bench/estimator-slab.R`)",
                                       listing(pct(slab$slab_cover[slab$coef == "Beta_X"])),
                                       listing(big(slab$n[slab$coef == "Beta_X"]))),
    listing(num(weak$pip_mean, 3)), listing(big(weak$n)), listing(pct(weak$tsls_detect)),
    listing(num(weak_x$bias, 2)), listing(num(weak_x$cover, 2)), listing(num(weak_x$tsls_cover, 3)),
    listing(sig(z34$veltro_pip)), listing(big(z34$n)))
)

both <- function(a, b, d = 3) paste(num(a, d), "/", num(b, d))
compact_detection <- data.frame(
  F = det$F, n = big(det$n), effect = det$effect, `mean PIP` = num(det$pip_mean),
  `PIP >= 0.95` = pct(det$pip_ge_0.95), `PIP <= 0.05` = pct(det$pip_le_0.05),
  `2SLS detects` = pct(det$tsls_detect), check.names = FALSE)
ex <- pick(est, coef = "Beta_X")
exz <- pick(est, coef = "Beta_XZ")
ez <- pick(est, coef = "Beta_Z")
compact_estimates <- data.frame(
  F = ex$F, n = big(ex$n), effect = ex$effect,
  `Beta_X bias` = both(ex$bias, ex$tsls_bias), `Beta_X RMSE` = both(ex$rmse, ex$tsls_rmse),
  `Beta_X cover` = both(ex$cover, ex$tsls_cover), `Beta_XZ cover` = both(exz$cover, exz$tsls_cover),
  `Beta_Z cover` = both(ez$cover, ez$tsls_cover), check.names = FALSE)

full <- est
full$n <- big(full$n)
names(full) <- c("F", "n", "effect", "coef", "bias", "bias se", "RMSE", "mean posterior sd", "coverage",
                 "2SLS bias", "2SLS RMSE", "2SLS mean se", "2SLS coverage")
full_det <- det
full_det$n <- big(full_det$n)
names(full_det) <- c("F", "n", "effect", "data sets", "median F of x", "mean PIP", "PIP >= 0.95", "PIP <= 0.05",
                     "2SLS detects", "fits with a trapped chain")

lines <- c("# estimator", "", paragraph, "",
           "Detection: the share of data sets with PIP >= 0.95 and <= 0.05, and of 2SLS's joint Wald tests of (Beta_X, Beta_XZ) = 0 rejecting at 5%.", "",
           knitr_table(compact_detection), "",
           "Estimates: VELTRO (posterior mean, 95% central interval) / 2SLS (Wald interval); bias and RMSE in data units, coverage of the 95% intervals.", "",
           knitr_table(compact_estimates), "",
           "## Set-up and full tables", "",
           paste0("Run ", format(file.mtime(file.path("bench", "results", "estimator-tables.rds")), "%Y-%m-%d %H:%M"),
                  " on ", parallel::detectCores(), " cores (", res$cores, " used, one fit per core, the chains of a ",
                  "fit one after another; other work shared the machine); ", blas_info(),
                  sprintf("; %d fits in %.1f minutes.", sum(det$sets), res$wall_minutes)),
           "",
           paste("Design (bench/designs.R): G and H three standard normal instruments each, u ~ N(0, 1),",
                 "x = G pi_x + 0.8 u + e_x, z = H pi_z + 0.5 u + e_z, y = effect x_fit + effect / 2 x_fit z_fit",
                 "- 0.3 z_fit + u + e_y, with pi_x and pi_z scaled so that the first-stage partial R^2 is",
                 "3 F / (n + 3 F). Truth in data units: the simulated coefficients. The three effects of a design",
                 "share their data sets' seeds. VELTRO: defaults of veltro() (matrix interface, 4 chains x 5,000",
                 "iterations, 1,000 burn-in, joint update of gamma, nu1 = 0.01 / g_xz); estimate = posterior mean of",
                 "the pooled draws, interval = their 2.5% and 97.5% quantiles, PIP = mean of gamma. A trapped",
                 "chain: VELTRO:::distant_chains() (a chain's mean log-likelihood more than max(10, 3 sd) below the",
                 "best chain's, or its mean of a causal coefficient more than 3 within-chain sd from the others').",
                 "2SLS: AER::ivreg(y ~ x * z | G, H and the nine products g_i h_j), homoskedastic Wald intervals.",
                 "'bias se' is the Monte Carlo standard error of the bias. Raw results per data set: estimator.rds."),
           "", knitr_table(full_det), "", knitr_table(full))
if (!is.null(slab)) {
  s <- slab
  s$n <- big(s$n)
  lines <- c(lines, "", "### Gamma held in the slab (bench/estimator-slab.R)", "",
             paste("F = 100, true effect 0.05: the same data sets refitted with veltro_prior(a_rho = 1e6, b_rho = 1)",
                   "and gamma_init = 1, so that gamma stays in the slab; coverage of the 95% intervals against the",
                   "defaults' and 2SLS's on the same data sets."), "", knitr_table(s))
}
writeLines(lines, file.path("bench", "results", "estimator.md"))
cat(paragraph, sep = "\n\n")
cat("\nwritten to", file.path("bench", "results", "estimator.md"), "\n")
