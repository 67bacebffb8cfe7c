# Writes bench/results/traps.md from the results that bench/traps.R saved:
# a paragraph and a compact table for the README first, then the set-up.
#   Rscript bench/traps-report.R
if (!exists("knitr_table")) source("bench/common.R")
res <- readRDS(file.path("bench", "results", "traps.rds"))
raw <- res$fits
labels <- c(readme = "README's (n = 1,500, new data set per fit)",
            weak = "F = 10, n = 1,000, effect 0.5 (new data set per fit)",
            card = "card: lwage ~ educ * exper + black (same data, new seed per fit)")
setting_labels <- c(old = "previous", new = "today's", old_start_0 = "previous, pair started at 0",
                    new_start_sd_1 = "today's, pair started with sd 1")
tab <- do.call(rbind, lapply(split(raw, list(raw$setting, raw$design), drop = TRUE), function(r) {
  data.frame(design_key = r$design[1], design = labels[[r$design[1]]], defaults = r$setting[1], fits = nrow(r),
             trapped = sum(r$trapped), by_loglik = sum(r$trapped_loglik), by_means = sum(r$trapped_beta),
             rhat_warning = sum(r$rhat_warning),
             worst_loglik_gap = max(r$loglik_gap), widest_beta_x = max(r$beta_x_hi - r$beta_x_lo))
}))
tab <- tab[order(match(tab$design_key, names(labels)), match(tab$defaults, names(setting_labels))), ]
print(tab[, -1], row.names = FALSE)
big <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
cell <- function(design, setting) tab[tab$design_key == design & tab$defaults == setting, ]
count <- function(design, setting) {
  r <- cell(design, setting)
  sprintf("%s of %s", big(r$trapped), big(r$fits))
}
old_readme <- raw[raw$design == "readme" & raw$setting == "old" & raw$trapped == 1, ]
new_any <- sum(tab$trapped[tab$defaults == "new"])
main <- tab$defaults %in% c("old", "new")
paragraph <- sprintf(paste0(
  "**Trapped chains** (`bench/traps.R`). A chain is trapped when its mean log-likelihood lies more than ",
  "max(10, 3 sd) below the best chain's, or its mean of a causal coefficient more than 3 within-chain sd from the ",
  "other chains' (the rule behind the fit's own warning). With the previous defaults (the causal pair of every ",
  "chain started at random with sd 1 on the standardised scale, gamma drawn given the pair, nu1 = 0.001) %s fits ",
  "of the README's design had a trapped chain%s; with today's (every chain's pair started at 0, the joint update, ",
  "nu1 = 0.01 / g_xz) %s. Over the three designs below, today's defaults trapped %s of %s fits, the previous ones ",
  "%s of %s. %s the previous update and spike with the pair started at 0 trapped %s of the ",
  "README's fits and %s of card's, today's update and spike with the previous random start %s and %s. ",
  "Every fit ran 4 chains of 5,000 iterations; all settings saw the same data sets and seeds."),
  count("readme", "old"),
  if (nrow(old_readme) > 0L) sprintf(" (log-likelihood up to %s below the others', chains' means of Beta_X up to %s apart)",
                                     format(round(max(old_readme$loglik_gap)), big.mark = ","),
                                     formatC(max(old_readme$beta_x_hi - old_readme$beta_x_lo), digits = 2, format = "f")) else "",
  count("readme", "new"), big(new_any), big(sum(tab$fits[tab$defaults == "new"])),
  big(sum(tab$trapped[tab$defaults == "old"])), big(sum(tab$fits[tab$defaults == "old"])),
  if (sum(tab$trapped[tab$defaults == "old_start_0"]) == 0 && sum(tab$trapped[tab$defaults == "new_start_sd_1"]) > 0)
    "The start is what matters:" else "Changing the start alone:",
  count("readme", "old_start_0"), count("card", "old_start_0"),
  count("readme", "new_start_sd_1"), count("card", "new_start_sd_1"))

compact <- data.frame(design = tab$design, defaults = unname(setting_labels[tab$defaults]),
                      fits = big(tab$fits), `trapped fits` = big(tab$trapped),
                      `by log-likelihood` = big(tab$by_loglik), `by chains' means` = big(tab$by_means),
                      `R-hat warning` = big(tab$rhat_warning), check.names = FALSE)
full <- tab[, setdiff(names(tab), "design_key")]
lines <- c("# traps", "", paragraph, "", knitr_table(compact), "",
           "## Set-up", "",
           paste0("Run ", format(res$finished, "%Y-%m-%d %H:%M"),
                  " on ", parallel::detectCores(), " cores (", res$cores, " used, one fit per core, the chains of a ",
                  "fit one after another; other work shared the machine); ", blas_info(),
                  sprintf("; %s fits in %.1f minutes.", big(nrow(raw)), res$wall_minutes)),
           "",
           paste("Previous defaults: veltro(..., update = \"conditional\", init_sd = 1, prior = veltro_prior(nu1 = 0.001)).",
                 "Today's: veltro(...). Designs: the README's (tests/testthat/helper-fits.R readme_data(), n = 1,500,",
                 "a new data set and seed per fit); F = 10, n = 1,000, true effect 0.5 (bench/designs.R, a new data",
                 "set per fit); wooldridge's card, lwage ~ educ * exper + black | nearc4 + nearc2 | age + I(age^2),",
                 "the same data and a new seed per fit. 'pair started at 0' / 'with sd 1': init_sd = 0 / 1 with the",
                 "rest of those defaults. 'R-hat warning': fits warned of an R-hat above 1.01.",
                 "'worst loglik gap': the largest distance between the chains' mean log-likelihoods in a fit;",
                 "'widest Beta_X': the largest distance between the chains' means of Beta_X (data units).",
                 "Raw results per fit: traps.rds."),
           "", knitr_table(full))
writeLines(lines, file.path("bench", "results", "traps.md"))
cat(paragraph, "\n")
cat("\nwritten to", file.path("bench", "results", "traps.md"), "\n")
