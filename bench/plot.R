# Time to draw plot() of a fit with 1,000,000 kept draws in each of 4 chains,
# to a PNG and to a PDF file. The fit is a real 4-chain fit of a small data
# set whose kept draws are then replaced by simulated ones of the full length
# (autocorrelated normal draws for the continuous variables, and a 0/1
# indicator that switches in runs for gamma), so that building it takes
# seconds instead of running the sampler for 4 million iterations. Also
# times draws_array() alone, the part of plot() that copies every draw.
#   Rscript bench/plot.R
source("bench/common.R")
n_keep <- as.integer(Sys.getenv("VELTRO_PLOT_DRAWS", "1000000"))
chains <- 4L

d <- bench_data(200)
set.seed(1)
fit <- veltro(d$X, d$Z, d$Y, d$G, d$H, d$V, n_iter = 300, burn_in = 100, chains = chains,
              verbose = FALSE)

ar1 <- function(n, mean, sd, phi = 0.9) {
  e <- stats::filter(rnorm(n, sd = sd * sqrt(1 - phi^2)), phi, method = "recursive")
  mean + as.numeric(e)
}
long_draws <- function(v, n) {
  if (is.matrix(v)) return(vapply(seq_len(ncol(v)), function(j) long_draws(v[, j], n), numeric(n)))
  if (all(v == 0 | v == 1)) return(as.numeric(ar1(n, 0, 1, phi = 0.99) > stats::qnorm(0.3)))
  ar1(n, mean(v), max(stats::sd(v), 1e-3))
}
fit$chains <- lapply(fit$chains, function(ch) {
  for (nm in grep("_draws$", names(ch), value = TRUE)) ch[[nm]] <- long_draws(ch[[nm]], n_keep)
  ch$n_keep <- n_keep
  ch
})
fit$settings$n_iter <- fit$settings$burn_in + fit$settings$thin * n_keep
a <- VELTRO:::draws_array(fit)
stopifnot(dim(a)[1:2] == c(n_keep, chains))
cat(sprintf("fit: %d chains x %d kept draws of %d variables (%s)\n", chains, n_keep, dim(a)[3],
            paste(dimnames(a)$variable, collapse = ", ")))
rm(a)

out <- tempfile()
m <- bench::mark(
  draws_array = VELTRO:::draws_array(fit),
  plot_png = {
    grDevices::png(paste0(out, ".png"), width = 1200, height = 1000)
    plot(fit)
    grDevices::dev.off()
  },
  plot_pdf = {
    grDevices::pdf(paste0(out, ".pdf"), width = 10, height = 9)
    plot(fit)
    grDevices::dev.off()
  },
  iterations = 3, check = FALSE, filter_gc = FALSE)
sizes <- file.size(paste0(out, c(".png", ".pdf")))
tab <- data.frame(expression = as.character(m$expression),
                  median_s = as.numeric(m$median), max_s = vapply(m$time, function(t) max(as.numeric(t)), 1),
                  mem_alloc_mb = as.numeric(m$mem_alloc) / 2^20,
                  file_kb = c(NA, sizes / 1024))
write_result(tab, "plot",
             sprintf(paste("plot() of a fit with %d chains x %s kept draws (simulated draws in a real fit),",
                           "3 runs each; draws_array() is the copy of every draw that plot() starts with."),
                     chains, format(n_keep, big.mark = ",")))
