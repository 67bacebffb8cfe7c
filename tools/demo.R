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
set.seed(2026)
n <- 2000
G <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("snp_x", 1:3)))
H <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("snp_z", 1:3)))
x_fit <- drop(G %*% c(0.6, 0.4, -0.3))
z_fit <- drop(H %*% c(0.5, -0.4, 0.3))
X <- x_fit + rnorm(n)
Z <- z_fit + rnorm(n)
Y <- 0.5 * x_fit + 0.25 * x_fit * z_fit - 0.3 * z_fit + rnorm(n)

cat("True effects: Beta_X = 0.5, Beta_XZ = 0.25, Beta_Z = -0.3\n\n")
fit <- veltro(X, Z, Y, G, H, n_iter = 4000, burn_in = 1000, chains = 2, verbose = FALSE)
print(fit)
cat("\n")
print(summary(fit))
