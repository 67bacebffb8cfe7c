# Fits of veltro() for the tests of the R layer.

# The vignette's example: three instruments for each exposure and an
# unobserved confounder u of both exposures and the outcome, with a known
# interaction (Beta_X = 0.5, Beta_XZ = 0.25, Beta_Z = -0.3 at x = z = 0).
readme_data <- function(n = 1500, seed = 2026) {
  withr::with_seed(seed, {
    G <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("g", 1:3)))
    H <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("h", 1:3)))
    u <- rnorm(n)
    x_fit <- drop(G %*% c(0.6, 0.4, -0.3))
    z_fit <- drop(H %*% c(0.5, -0.4, 0.3))
    X <- x_fit + 0.8 * u + rnorm(n)
    Z <- z_fit + 0.5 * u + rnorm(n)
    Y <- 0.5 * x_fit + 0.25 * x_fit * z_fit - 0.3 * z_fit + u + rnorm(n)
  })
  list(X = X, Z = Z, Y = Y, G = G, H = H)
}

# A fit whose warnings are not the point of the test.
quiet_fit <- function(...) suppressWarnings(veltro(..., verbose = FALSE))

# The same data as a data frame, with a covariate and a factor.
sim_frame <- function(n = 300, seed = 21) {
  withr::with_seed(seed, {
    d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), h1 = rnorm(n), h2 = rnorm(n),
                    age = runif(n, 20, 70), site = factor(sample(c("a", "b", "c"), n, TRUE)))
    x_fit <- 12 + d$g1 - 0.5 * d$g2 + 0.02 * d$age
    z_fit <- 3 + 0.8 * d$h1 + 0.4 * d$h2 + 0.3 * (d$site == "b")
    d$x <- x_fit + rnorm(n)
    d$z <- z_fit + rnorm(n)
    d$y <- 2 + 0.5 * x_fit + 0.3 * x_fit * z_fit - 0.2 * z_fit + 0.01 * d$age - 0.4 * (d$site == "c") + rnorm(n)
  })
  d
}

# The arguments of a short matrix call of veltro() on the data d; any of
# them can be overridden by name.
fit_args <- function(d = sim_data(), ...) {
  modifyList(list(X = d$X, Z = d$Z, Y = d$Y, G = d$G, H = d$H, V = d$V,
                  n_iter = 30, burn_in = 10, chains = 1, verbose = FALSE), list(...))
}
