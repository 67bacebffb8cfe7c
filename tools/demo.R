# VELTRO's main job on a fresh machine: installs what is missing, builds and
# installs the package from this checkout, fits the model to data simulated
# with a known interaction, and prints the fit and its summary.
local({
  root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), ".."))
  setwd(root)
  lib <- system2("Rscript", "tools/install-deps.R", stdout = TRUE)
  lib <- lib[length(lib)]
  .libPaths(c(lib, .libPaths()))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "INSTALL", shQuote(paste0("--library=", lib)), "."),
                                  stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(log, "status"))) {
    writeLines(log)
    stop("R CMD INSTALL failed")
  }
})

library(VELTRO)
# The example of the vignette "Getting started": three instruments for each
# exposure and an unobserved confounder u of both exposures and the outcome.
set.seed(2026)
n <- 1500
G <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("g", 1:3)))
H <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("h", 1:3)))
u <- rnorm(n)
x_fit <- drop(G %*% c(0.6, 0.4, -0.3))
z_fit <- drop(H %*% c(0.5, -0.4, 0.3))
X <- x_fit + 0.8 * u + rnorm(n)
Z <- z_fit + 0.5 * u + rnorm(n)
Y <- 0.5 * x_fit + 0.25 * x_fit * z_fit - 0.3 * z_fit + u + rnorm(n)

cat("Simulated effects: Beta_X = 0.5, Beta_XZ = 0.25, Beta_Z = -0.3\n\n")
fit <- veltro(X, Z, Y, G, H, n_iter = 3000, burn_in = 1000, chains = 4, init_sd = 0.1, verbose = FALSE)
print(fit)
cat("\n")
print(summary(fit))
