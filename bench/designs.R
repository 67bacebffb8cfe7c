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

# The data sets of the designs (rows of F, n and effect), 'sets' of each,
# with the seeds of bench/estimator.R: the first data sets of a design are
# the same in every script that draws them.
design_tasks <- function(designs, sets) {
  tasks <- do.call(rbind, lapply(seq_len(nrow(designs)), function(i) {
    data.frame(design = i, designs[i, ], rep = seq_len(sets), row.names = NULL)
  }))
  tasks$seed <- 1e6 * tasks$F + tasks$n + tasks$rep
  tasks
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
# inclusion probability, from the pooled draws (model-averaged); the same
# for Beta_X given inclusion (the draws with gamma = 1) with their number,
# and the changes of gamma per chain (fewest and most).
posterior_measures <- function(fit) {
  g <- fit$draws[, , "gamma"]
  changes <- colSums(abs(diff(g)))
  out <- c(pip = mean(g), chain_pip_range = diff(range(colMeans(g))),
           changes_min = min(changes), changes_max = max(changes), slab_draws = sum(g == 1))
  for (v in c("Beta_X", "Beta_XZ", "Beta_Z")) {
    d <- fit$draws[, , v]
    q <- stats::quantile(d, c(0.025, 0.975), names = FALSE)
    out[paste0(v, c("_mean", "_sd", "_lo", "_hi"))] <- c(mean(d), stats::sd(d), q)
  }
  slab <- fit$draws[, , "Beta_X"][g == 1]
  q <- if (length(slab) > 1L) stats::quantile(slab, c(0.025, 0.975), names = FALSE) else c(NA, NA)
  out[paste0("Beta_X_slab", c("_mean", "_lo", "_hi"))] <- c(if (length(slab)) mean(slab) else NA, q)
  out
}

# A factorial Mendelian-randomisation design at biobank scale: allele counts
# (0, 1, 2) of p_G variants for x and p_H for z, with minor-allele
# frequencies between 0.1 and 0.5; age, sex and five principal components as
# covariates of all three equations; a confounder u of x, z and y. The
# variants' coefficients give first-stage partial F of about F_x and F_z.
# z has mean 3, and the effect of x at the mean of z is 'effect':
#   y = b_X x_fit + b_XZ x_fit z_fit + b_Z z_fit + V a_Y + u + e,
# with b_XZ = 'interaction' (weakly identified: x_fit varies little) and
# b_X = effect - 3 b_XZ.
sim_biobank <- function(n = 3e5, p_G = 30, p_H = 25, F_x = 25, F_z = 20, effect = 0.6,
                        interaction = 0.05, seed = 1) {
  set.seed(seed)
  counts <- function(p) {
    maf <- stats::runif(p, 0.1, 0.5)
    M <- matrix(stats::rbinom(n * p, 2L, rep(maf, each = n)), n, p)
    storage.mode(M) <- "double"
    M
  }
  G <- counts(p_G)
  H <- counts(p_H)
  colnames(G) <- paste0("gx", seq_len(p_G))
  colnames(H) <- paste0("gz", seq_len(p_H))
  V <- cbind(age = stats::runif(n, 40, 70), sex = stats::rbinom(n, 1L, 0.5),
             matrix(stats::rnorm(n * 5), n, dimnames = list(NULL, paste0("pc", 1:5))))
  u <- stats::rnorm(n)
  scaled_fit <- function(M, F, rest) {
    R2 <- ncol(M) * F / (n + ncol(M) * F)
    f <- drop(scale(M, scale = FALSE) %*% stats::rnorm(ncol(M)))
    f / stats::sd(f) * sqrt(R2 / (1 - R2) * rest)
  }
  cov_x <- drop(V %*% c(0.02, 0.3, 0.1, -0.1, 0, 0.05, 0))
  cov_z <- drop(V %*% c(0.01, -0.2, 0, 0.1, 0.05, 0, 0))
  x_fit <- 25 + scaled_fit(G, F_x, 0.8^2 + 1) + cov_x
  z_fit <- 3 + scaled_fit(H, F_z, 0.5^2 + 1) + cov_z - mean(cov_z)
  X <- x_fit + 0.8 * u + stats::rnorm(n)
  Z <- z_fit + 0.5 * u + stats::rnorm(n)
  b_XZ <- interaction
  b_X <- effect - b_XZ * mean(z_fit)
  Y <- 120 + b_X * x_fit + b_XZ * x_fit * z_fit - 0.3 * z_fit + drop(V %*% c(0.3, 2, 0, 0, 0.5, 0, 0)) +
    3 * u + 3 * stats::rnorm(n)
  list(X = X, Z = Z, Y = Y, G = G, H = H, V = V, z_mean = mean(Z),
       truth = c(effect_at_mean = effect, Beta_X = b_X, Beta_XZ = b_XZ, Beta_Z = -0.3))
}

# Two-stage least squares of y on [1, x, z, x z, V] with the instruments
# [1, inst, V]: the coefficients (X_hat'X_hat)^-1 X_hat'y, X_hat the projection
# of the regressors on the instruments, with the usual homoskedastic
# variance s^2 (X_hat'X_hat)^-1, s^2 from the structural residuals
# y - X b over n - k. Returns the coefficients and the covariance of
# (x, x:z, z).
tsls <- function(y, x, z, inst, V = NULL) {
  X <- cbind(1, x = x, z = z, `x:z` = x * z, V)
  Zm <- cbind(1, inst, V)
  qz <- qr(Zm)
  X_hat <- qr.fitted(qz, X)
  qx <- qr(X_hat)
  b <- qr.coef(qx, y)
  names(b) <- colnames(X)
  e <- y - drop(X %*% b)
  s2 <- sum(e^2) / (length(y) - ncol(X))
  R <- qr.R(qx)
  Rinv <- backsolve(R, diag(ncol(X)))
  cov <- s2 * tcrossprod(Rinv)
  dimnames(cov) <- list(colnames(X)[qx$pivot], colnames(X)[qx$pivot])
  keep <- c("x", "x:z", "z")
  list(coef = b[keep], cov = cov[keep, keep])
}
