# VELTRO's main job on a fresh machine: installs what is missing, builds and
# installs the package from a clean copy of this checkout (so that no object
# file of an earlier build, in this tree or elsewhere, enters the build),
# fits the model to data simulated with a known interaction, and prints the
# fit and its summary.
local({
  root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), ".."))
  setwd(root)
  lib <- system2("Rscript", "tools/install-deps.R", stdout = TRUE)
  if (!is.null(attr(lib, "status"))) stop("tools/install-deps.R failed")
  lib <- lib[length(lib)]
  .libPaths(c(lib, .libPaths()))
  copy <- file.path(tempfile("veltro-demo-"), "VELTRO")
  files <- list.files(root, recursive = TRUE)
  files <- files[!grepl("^\\.git/|\\.(o|so|dll)$", files)]
  for (d in unique(dirname(files))) dir.create(file.path(copy, d), recursive = TRUE, showWarnings = FALSE)
  stopifnot(all(file.copy(file.path(root, files), file.path(copy, files))))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "INSTALL", "--preclean", shQuote(paste0("--library=", lib)),
                                    shQuote(copy)),
                                  stdout = TRUE, stderr = TRUE))
  unlink(dirname(copy), recursive = TRUE)
  if (!is.null(attr(log, "status"))) {
    writeLines(log)
    stop("R CMD INSTALL failed")
  }
})

library(VELTRO)
# The example of the README: three instruments for each exposure and an
# unobserved confounder u of both exposures and the outcome.
set.seed(2026)
n <- 1500
d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), g3 = rnorm(n),
                h1 = rnorm(n), h2 = rnorm(n), h3 = rnorm(n))
u <- rnorm(n)
x_fit <- 0.6 * d$g1 + 0.4 * d$g2 - 0.3 * d$g3
z_fit <- 0.5 * d$h1 - 0.4 * d$h2 + 0.3 * d$h3
d$x <- x_fit + 0.8 * u + rnorm(n)
d$z <- z_fit + 0.5 * u + rnorm(n)
d$y <- 0.5 * x_fit + 0.25 * x_fit * z_fit - 0.3 * z_fit + u + rnorm(n)

cat("Simulated effects: Beta_X = 0.5, Beta_XZ = 0.25, Beta_Z = -0.3\n\n")
fit <- veltro(y ~ x * z | g1 + g2 + g3 | h1 + h2 + h3, data = d, n_iter = 3000, burn_in = 1000,
              verbose = FALSE)
print(fit)
cat("\n")
print(summary(fit))
