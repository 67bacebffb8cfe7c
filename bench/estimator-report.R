# Writes bench/results/estimator.md from the tables that bench/estimator.R
# saved: the issue's targets for the defaults, each with its measured value,
# then the full tables.
#   Rscript bench/estimator-report.R
if (!exists("knitr_table")) source("bench/common.R")
res <- readRDS(file.path("bench", "results", "estimator-tables.rds"))
det <- res$detection
est <- res$estimates
prn <- res$printed
pct <- function(x) paste0(formatC(100 * x, digits = 1, format = "f"), "%")
at <- function(tab, F, effect) tab[tab$F == F & tab$effect == effect, ]
listing <- function(x) paste(x, collapse = ", ")
ns <- sort(unique(det$n))
big <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

target <- function(what, values, ok) {
  data.frame(target = what, measured = values, met = if (ok) "yes" else "no")
}
x_cover <- est[est$coef == "Beta_X", ]
targets <- rbind(
  target("F = 10, true 0.5: PIP <= 0.05 in at most 5% of data sets, at every n",
         listing(pct(at(det, 10, 0.5)$pip_le_0.05)), all(at(det, 10, 0.5)$pip_le_0.05 <= 0.05)),
  target("F = 10, true 0.5: model-averaged coverage of Beta_X >= 0.88, at every n",
         listing(formatC(at(x_cover, 10, 0.5)$cover, digits = 3, format = "f")),
         all(at(x_cover, 10, 0.5)$cover >= 0.88)),
  target("F = 30, true 0.5: PIP >= 0.95 in >= 70%, at every n",
         listing(pct(at(det, 30, 0.5)$pip_ge_0.95)), all(at(det, 30, 0.5)$pip_ge_0.95 >= 0.7)),
  target("F = 100, true 0.5: PIP >= 0.95 in 100%",
         listing(pct(at(det, 100, 0.5)$pip_ge_0.95)), all(at(det, 100, 0.5)$pip_ge_0.95 == 1)),
  target("F = 100, no effect: PIP <= 0.05 in >= 93%",
         listing(pct(at(det, 100, 0)$pip_le_0.05)), all(at(det, 100, 0)$pip_le_0.05 >= 0.93)),
  target("no effect, any F: PIP >= 0.95 in 0%",
         listing(pct(det$pip_ge_0.95[det$effect == 0])), all(det$pip_ge_0.95[det$effect == 0] == 0)),
  target("no effect, any F: PIP >= 0.5 in <= 3%",
         listing(pct(det$pip_ge_0.5[det$effect == 0])), all(det$pip_ge_0.5[det$effect == 0] <= 0.03)),
  target("no trapped chain", as.character(sum(det$trapped)), sum(det$trapped) == 0),
  target("identification warning silent at F = 30 and 100",
         listing(pct(det$warn_identified[det$F >= 30])), all(det$warn_identified[det$F >= 30] == 0))
)

lines <- c(
  "# The defaults of veltro() as an estimator (`bench/estimator.R`)", "",
  sprintf(paste0("Three instruments per exposure and a confounder of x, z and y (Beta_X = effect, Beta_XZ = ",
                 "effect / 2, Beta_Z = -0.3, x and z of mean 0, so that Beta_X is the effect of x at the mean ",
                 "of z); first-stage partial F of about 10, 30 and 100; n = %s; true effects 0.5, 0.05 and 0; ",
                 "%s data sets per design at n <= 10,000 and %s at n = 200,000, each fitted with the defaults ",
                 "of `veltro()` (g_xz = d_X, the collapsed update, 4 chains of 5,000 iterations) and with 2SLS ",
                 "(the interaction instrumented by the nine products of the instruments). %.1f minutes on %d ",
                 "cores, %s."),
          listing(big(ns)), res$sets, res$sets_big, res$wall_minutes, res$cores, format(Sys.Date())),
  "", "## Targets", "", knitr_table(targets), "",
  "## Detection", "",
  paste0("`pip_*`: share of data sets with the PIP in that range; `tsls_detect`: 2SLS's joint Wald test of ",
         "(Beta_X, Beta_XZ) = 0 rejects at 5%; `slab_cover_X`: coverage of Beta_X's 95% interval given ",
         "inclusion; `chain_pip_range`: median spread of the four chains' PIPs; `changes_min`: median of the ",
         "fewest changes of gamma in a chain; `warn_identified`, `warn_sticky`: share of fits with the ",
         "warning that a coefficient of the pair is barely identified, or that gamma is sticky."),
  "", knitr_table(det), "",
  "## The effect of x as print() leads with it", "",
  paste0("Given inclusion when 0.05 < PIP < 0.95 (`in_band`: share of such data sets), averaged over ",
         "inclusion otherwise, against 2SLS; `excludes_0`: the 95% interval excludes 0."),
  "", knitr_table(prn), "",
  "## Model-averaged estimates of every causal coefficient", "", knitr_table(est))
writeLines(lines, file.path("bench", "results", "estimator.md"))
cat("written to bench/results/estimator.md\n")
print(targets, row.names = FALSE)
