# Designs of the estimator and trapped-chain benchmarks, and the measures
# taken from one fit.

# Three instruments per exposure and a confounder u of x, z and y, with
# y = effect x_fit + effect / 2 x_fit z_fit - 0.3 z_fit + u + e. The
# instrument coefficients are scaled so that the first-stage partial R^2 is
# 3 F / (n + 3 F), a partial F of about F at this n. x and z have mean 0, so
# Beta_X is the effect of x at the mean of z.
sim_design <- function(n, F, effect, seed) {
  set.seed(seed)
  R2 <- 3 * F / (n + 3 * F)
  G <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("g", 1:3)))
  H <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("h", 1:3)))
  u <- rnorm(n)
  # Variances of the parts of x and z that the instruments do not explain.
  rest_x <- 0.8^2 + 1
  rest_z <- 0.5^2 + 1
  pi_x <- c(0.6, 0.4, -0.3)
  pi_z <- c(0.5, -0.4, 0.3)
  pi_x <- pi_x / sqrt(sum(pi_x^2)) * sqrt(R2 / (1 - R2) * rest_x)
  pi_z <- pi_z / sqrt(sum(pi_z^2)) * sqrt(R2 / (1 - R2) * rest_z)
  x_fit <- drop(G %*% pi_x)
  z_fit <- drop(H %*% pi_z)
  X <- x_fit + 0.8 * u + rnorm(n)
  Z <- z_fit + 0.5 * u + rnorm(n)
  Y <- effect * x_fit + effect / 2 * x_fit * z_fit - 0.3 * z_fit + u + rnorm(n)
  list(X = X, Z = Z, Y = Y, G = G, H = H,
       truth = c(Beta_X = effect, Beta_XZ = effect / 2, Beta_Z = -0.3))
}

# A fit has a trapped chain when a chain's mean log-likelihood lies far below
# the best chain's, or its mean of a causal coefficient far from the others'
# (the rule behind the fit's own warning).
trapped <- function(fit) {
  far <- VELTRO:::distant_chains(fit$diagnostics)
  c(trapped = length(far) > 0L, trapped_loglik = !is.null(far$loglik),
    trapped_beta = any(c("Beta_X", "Beta_XZ", "Beta_Z") %in% names(far)))
}

# Posterior mean, sd and 95% interval of the causal coefficients, and the
# inclusion probability, from the pooled draws.
posterior_measures <- function(fit) {
  out <- c(pip = mean(fit$draws[, , "gamma"]))
  for (v in c("Beta_X", "Beta_XZ", "Beta_Z")) {
    d <- fit$draws[, , v]
    q <- stats::quantile(d, c(0.025, 0.975), names = FALSE)
    out[paste0(v, c("_mean", "_sd", "_lo", "_hi"))] <- c(mean(d), stats::sd(d), q)
  }
  out
}
