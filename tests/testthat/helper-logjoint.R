# The model's log joint density, log p(x, z, y, every parameter), written from
# the statement of the model and its priors, apart from the sampler's code:
#   x ~ N(x_fit, sigma_X_sq I),  x_fit = G Pi_X' + V Alpha_X'
#   z ~ N(z_fit, sigma_Z_sq I),  z_fit = H Pi_Z' + V Alpha_Z'
#   y ~ N(mu + Beta_X x_fit + Beta_XZ x_fit z_fit + Beta_Z z_fit + V Alpha_Y', sigma_Y_sq I)
#   Pi_X ~ N(0, g_pi_x sigma_X_sq (G'G)^-1),   Alpha_X ~ N(0, g_alpha sigma_X_sq (V'V)^-1)
#   Pi_Z ~ N(0, g_pi_z sigma_Z_sq (H'H)^-1),   Alpha_Z ~ N(0, g_alpha sigma_Z_sq (V'V)^-1)
#   mu ~ N(0, n sigma_Y_sq),                   Alpha_Y ~ N(0, g_alpha sigma_Y_sq (V'V)^-1)
#   Beta_Z ~ N(0, g_beta sigma_Y_sq / d_Z)
#   (Beta_X, Beta_XZ) ~ N(0, s sigma_Y_sq diag(d_X, d_XZ)^-1), s = g_xz (gamma = 1) or nu1 g_xz
#   gamma ~ Bernoulli(rho),  rho ~ Beta(a_rho, b_rho)
#   sigma_X_sq, sigma_Z_sq, sigma_Y_sq ~ inverse gamma(a_sigma, b_sigma)
# ridge is not part of the model. d_X, d_XZ and d_Z are constants of the data:
# the squared lengths of the least-squares fits x_hat of x on [G V], z_hat of z
# on [H V], and of their product x_hat * z_hat.

log_mvn <- function(v, cov) {
  R <- chol(cov)
  u <- backsolve(R, v, transpose = TRUE)
  -length(v) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(u^2) / 2
}

log_inverse_gamma <- function(v, shape, rate) {
  shape * log(rate) - lgamma(shape) - (shape + 1) * log(v) - rate / v
}

model_prior_scales <- function(data) {
  x_hat <- stats::lm.fit(cbind(data$G, data$V), drop(data$X))$fitted.values
  z_hat <- stats::lm.fit(cbind(data$H, data$V), drop(data$Z))$fitted.values
  c(d_X = sum(x_hat^2), d_XZ = sum((x_hat * z_hat)^2), d_Z = sum(z_hat^2))
}

# theta: the parameters by name; args: the data and settings as the native
# routine takes them (gibbs_args()); d: model_prior_scales() of the data.
log_joint <- function(theta, args, d) {
  x <- drop(args$X); z <- drop(args$Z); y <- drop(args$Y)
  G <- args$G; H <- args$H; V <- args$V
  n <- length(y)
  x_fit <- drop(G %*% theta$Pi_X + V %*% theta$Alpha_X)
  z_fit <- drop(H %*% theta$Pi_Z + V %*% theta$Alpha_Z)
  y_mean <- theta$mu + theta$Beta_X * x_fit + theta$Beta_XZ * x_fit * z_fit +
    theta$Beta_Z * z_fit + drop(V %*% theta$Alpha_Y)
  sX <- theta$sigma_X_sq; sZ <- theta$sigma_Z_sq; sY <- theta$sigma_Y_sq
  s <- if (theta$gamma == 1) args$g_xz else args$nu1 * args$g_xz

  likelihood <- sum(dnorm(x, x_fit, sqrt(sX), log = TRUE)) +
    sum(dnorm(z, z_fit, sqrt(sZ), log = TRUE)) +
    sum(dnorm(y, y_mean, sqrt(sY), log = TRUE))
  coefficients <- log_mvn(theta$Pi_X, args$g_pi_x * sX * solve(crossprod(G))) +
    log_mvn(theta$Alpha_X, args$g_alpha * sX * solve(crossprod(V))) +
    log_mvn(theta$Pi_Z, args$g_pi_z * sZ * solve(crossprod(H))) +
    log_mvn(theta$Alpha_Z, args$g_alpha * sZ * solve(crossprod(V))) +
    dnorm(theta$mu, 0, sqrt(n * sY), log = TRUE) +
    log_mvn(theta$Alpha_Y, args$g_alpha * sY * solve(crossprod(V))) +
    dnorm(theta$Beta_Z, 0, sqrt(args$g_beta * sY / d[["d_Z"]]), log = TRUE) +
    log_mvn(c(theta$Beta_X, theta$Beta_XZ), s * sY * diag(1 / d[c("d_X", "d_XZ")]))
  inclusion <- dbinom(theta$gamma, 1, theta$rho, log = TRUE) +
    dbeta(theta$rho, args$a_rho, args$b_rho, log = TRUE)
  variances <- log_inverse_gamma(sX, args$a_sigma, args$b_sigma) +
    log_inverse_gamma(sZ, args$a_sigma, args$b_sigma) +
    log_inverse_gamma(sY, args$a_sigma, args$b_sigma)
  likelihood + coefficients + inclusion + variances
}

# log p(y | first stages, sigma_Y_sq, s) with the whole outcome block
# (mu, Alpha_Y, Beta_Z, Beta_X, Beta_XZ) integrated out under its prior at the
# pair's scale s: y = W beta + e, beta ~ N(0, sigma_Y_sq Sigma_s), so y is
# N(0, sigma_Y_sq (I + W Sigma_s W')), W = [1, V, z_fit, x_fit, x_fit z_fit].
log_outcome_marginal <- function(theta, args, d, s) {
  x_fit <- drop(args$G %*% theta$Pi_X + args$V %*% theta$Alpha_X)
  z_fit <- drop(args$H %*% theta$Pi_Z + args$V %*% theta$Alpha_Z)
  W <- cbind(1, args$V, z_fit, x_fit, x_fit * z_fit)
  pV <- ncol(args$V)
  Sigma <- matrix(0, pV + 4, pV + 4)
  Sigma[1, 1] <- nrow(W)
  Sigma[1 + seq_len(pV), 1 + seq_len(pV)] <- args$g_alpha * solve(crossprod(args$V))
  Sigma[pV + 2, pV + 2] <- args$g_beta / d[["d_Z"]]
  Sigma[pV + 3:4, pV + 3:4] <- s * diag(1 / d[c("d_X", "d_XZ")])
  log_mvn(drop(args$Y), theta$sigma_Y_sq * (diag(nrow(W)) + W %*% Sigma %*% t(W)))
}
