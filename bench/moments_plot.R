# The figure of bench/results/moments.md: the wall time of default calls,
# split into preparation, forming the moments and sampling, against the
# previous build's call.
#   Rscript bench/moments_plot.R
lines <- readLines(file.path("bench", "results", "moments.md"))
rows <- grep("^\\|", lines, value = TRUE)
cells <- lapply(strsplit(rows, "\\|"), function(r) trimws(r[-1L]))
tab <- as.data.frame(do.call(rbind, cells[-(1:2)]), stringsAsFactors = FALSE)
names(tab) <- cells[[1L]]
num <- c("n", "p", "chains", "total_s", "moments_s", "sampling_s")
for (v in num) tab[[v]] <- suppressWarnings(as.numeric(tab[[v]]))
calls <- tab[tab$case == "default call", ]
this <- calls[calls$build == "this", ]
prev <- calls[calls$build == "previous", ]
label <- function(d) sprintf("n = %s\n%g instruments", format(d$n, big.mark = ",", scientific = FALSE), d$p)
split <- rbind(preparation = pmax(this$total_s - this$moments_s - this$sampling_s, 0),
               moments = this$moments_s, sampling = this$sampling_s)
colnames(split) <- label(this)
grDevices::png(file.path("bench", "results", "moments.png"), width = 900, height = 480, res = 110)
op <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
graphics::barplot(split, col = c("grey70", "steelblue", "darkorange"), ylab = "seconds",
                  main = "Default call, this build", legend.text = TRUE,
                  args.legend = list(x = "topleft", bty = "n", cex = 0.8), cex.names = 0.75)
if (nrow(prev) > 0L) {
  both <- merge(this, prev, by = c("n", "p"), suffixes = c("_this", "_previous"))
  m <- rbind(previous = both$total_s_previous, this = both$total_s_this)
  colnames(m) <- label(both)
  graphics::barplot(m, beside = TRUE, log = "y", col = c("grey40", "steelblue"), ylab = "seconds (log scale)",
                    main = "Whole call, two builds", cex.names = 0.75)
  graphics::legend("topleft", legend = rownames(m), fill = c("grey40", "steelblue"), bty = "n", cex = 0.8)
}
graphics::par(op)
invisible(grDevices::dev.off())
cat("written to bench/results/moments.png\n")
