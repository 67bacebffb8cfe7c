# The plain-R sampler that the benchmarks time against the native one: a
# transcription of the full conditionals, written from the model, that
# consumes R's generator in the same order as the native chain and forms each
# fitted vector once per iteration. (The test suite's reference transcription
# in tests/testthat/helper-reference.R states each conditional as a function
# of its own, which is clearer for the tests and about 15% slower; timing
# against it would flatter the native sampler.)
# The draws themselves (Armadillo's normal variates, the guarded inversion,
# the draw from a precision) are the test suite's.
source("tests/testthat/helper-reference.R")

# Full conditional of an exposure block beta: in its exposure equation as
# A beta (variance sE), in the outcome as s * (A beta) (variance sY), prior
# N(0, g sE (A'A)^-1).
plain_r_block <- function(A, s, g, sE, sY, ridge, tE, tY, label) {
  As <- A * s
  P <- (1 / g + 1) / sE * crossprod(A) + crossprod(As) / sY + diag(ridge, ncol(A))
  b <- crossprod(A, tE) / sE + crossprod(As, tY) / sY
  ref_precision_draw(P, b, label)
}

plain_r_gibbs <- function(X, Z, Y, G, H, V, n_iter, burn_in, thin, a_sigma, b_sigma,
                      a_rho, b_rho, nu1, g_pi_x, g_alpha, g_pi_z, g_beta, g_xz,
                      ridge, gamma_init, init_sd, verbose, keep_first_stage) {
  x <- drop(X); z <- drop(Z); y <- drop(Y)
  n <- length(x); pG <- ncol(G); pH <- ncol(H); pV <- ncol(V)
  popvar <- function(v) mean((v - mean(v))^2)

  K <- ref_inverse(crossprod(V) + diag(ridge, pV), "V'V")
  Pi_X <- numeric(pG); Alpha_X <- numeric(pV)
  Pi_Z <- numeric(pH); Alpha_Z <- numeric(pV); Alpha_Y <- numeric(pV)
  sX <- popvar(x); sZ <- popvar(z); sY <- popvar(y)
  gamma <- as.integer(gamma_init != 0)
  bx <- 0; bxz <- 0
  if (init_sd > 0) {
    bx <- rnorm(1, 0, init_sd)
    bxz <- rnorm(1, 0, init_sd)
  }
  fit_first_stage <- function(W, t) {
    W %*% solve(crossprod(W) + diag(ridge, ncol(W)), crossprod(W, t))
  }
  x_hat <- drop(fit_first_stage(cbind(G, V), x))
  z_hat <- drop(fit_first_stage(cbind(H, V), z))
  d <- c(d_X = sum(x_hat^2), d_XZ = sum((x_hat * z_hat)^2), d_Z = sum(z_hat^2)) + ridge
  mu <- 0; bz <- 0; rho <- 0.5

  keep <- if (burn_in + thin <= n_iter) seq(burn_in + thin, n_iter, by = thin) else integer(0)
  draws <- matrix(0, length(keep), 6,
                  dimnames = list(NULL, c("Beta_X", "Beta_XZ", "Beta_Z", "gamma", "mu", "loglik")))
  PiX_draws <- matrix(0, length(keep), pG); PiZ_draws <- matrix(0, length(keep), pH)
  sums <- list(Pi_X = 0, Alpha_X = 0, Pi_Z = 0, Alpha_Z = 0, Beta_X = 0, Beta_XZ = 0,
               Beta_Z = 0, Alpha_Y = 0, mu = 0, sigma_X_sq = 0, sigma_Z_sq = 0,
               sigma_Y_sq = 0, gamma = 0, rho = 0)
  k <- 0L

  for (iter in seq_len(n_iter)) {
    # X equation, with the outcome slope in x_fit from last sweep's Z fit
    z_fit <- drop(H %*% Pi_Z + V %*% Alpha_Z)
    slope <- bx + bxz * z_fit
    y_rest <- y - mu - bz * z_fit - drop(V %*% Alpha_Y)
    Pi_X <- plain_r_block(G, slope, g_pi_x, sX, sY, ridge, x - V %*% Alpha_X,
                               y_rest - slope * drop(V %*% Alpha_X), "Pi_X precision")
    Alpha_X <- plain_r_block(V, slope, g_alpha, sX, sY, ridge, x - G %*% Pi_X,
                                  y_rest - slope * drop(G %*% Pi_X), "Alpha_X precision")
    e_X <- x - drop(G %*% Pi_X + V %*% Alpha_X)
    Q <- sum(Pi_X * crossprod(G, G %*% Pi_X)) / g_pi_x + sum(Alpha_X * crossprod(V, V %*% Alpha_X)) / g_alpha
    sX <- 1 / rgamma(1, a_sigma + (n + pG + pV) / 2, rate = b_sigma + (sum(e_X^2) + Q) / 2)

    # Z equation, with the slope in z_fit from this sweep's X fit
    x_fit <- drop(G %*% Pi_X + V %*% Alpha_X)
    slope <- bz + bxz * x_fit
    y_rest <- y - mu - bx * x_fit - drop(V %*% Alpha_Y)
    Pi_Z <- plain_r_block(H, slope, g_pi_z, sZ, sY, ridge, z - V %*% Alpha_Z,
                               y_rest - slope * drop(V %*% Alpha_Z), "Pi_Z precision")
    Alpha_Z <- plain_r_block(V, slope, g_alpha, sZ, sY, ridge, z - H %*% Pi_Z,
                                  y_rest - slope * drop(H %*% Pi_Z), "Alpha_Z precision")
    e_Z <- z - drop(H %*% Pi_Z + V %*% Alpha_Z)
    Q <- sum(Pi_Z * crossprod(H, H %*% Pi_Z)) / g_pi_z + sum(Alpha_Z * crossprod(V, V %*% Alpha_Z)) / g_alpha
    sZ <- 1 / rgamma(1, a_sigma + (n + pH + pV) / 2, rate = b_sigma + (sum(e_Z^2) + Q) / 2)

    # Outcome equation, the causal pair held at its old value
    z_fit <- drop(H %*% Pi_Z + V %*% Alpha_Z)
    xz_fit <- x_fit * z_fit
    causal <- bx * x_fit + bxz * xz_fit
    prec_mu <- n + 1 / n
    mu <- rnorm(1, sum(y - causal - bz * z_fit - V %*% Alpha_Y) / prec_mu, sqrt(sY / prec_mu))
    w <- g_alpha / (g_alpha + 1)
    Alpha_Y <- ref_mvnrnd(w * K %*% crossprod(V, y - mu - causal - bz * z_fit), w * sY * K)
    prec_bz <- d[["d_Z"]] / g_beta + sum(z_fit^2)
    r <- y - mu - causal - drop(V %*% Alpha_Y)
    bz <- rnorm(1, sum(z_fit * r) / prec_bz, sqrt(sY / prec_bz))
    s <- g_xz * if (gamma == 1) 1 else nu1
    r <- y - mu - causal - bz * z_fit - drop(V %*% Alpha_Y)
    rate <- b_sigma + (sum(r^2) + mu^2 / n + (d[["d_X"]] * bx^2 + d[["d_XZ"]] * bxz^2) / s +
                         d[["d_Z"]] * bz^2 / g_beta + sum(Alpha_Y * crossprod(V, V %*% Alpha_Y)) / g_alpha) / 2
    sY <- 1 / rgamma(1, a_sigma + (n + pV + 4) / 2, rate = rate)

    # Causal pair, then gamma, then rho
    U <- cbind(x_fit, xz_fit)
    r <- y - mu - bz * z_fit - drop(V %*% Alpha_Y)
    P <- diag(d[c("d_X", "d_XZ")]) / s + crossprod(U) + diag(ridge, 2)
    pair <- ref_precision_draw(P, crossprod(U, r), "causal-block precision", sY)
    bx <- pair[1]; bxz <- pair[2]
    q <- d[["d_X"]] * bx^2 + d[["d_XZ"]] * bxz^2
    lw1 <- -q / (2 * g_xz * sY) + log(rho)
    lw0 <- -q / (2 * g_xz * sY * nu1) + log(1 - rho) - log(nu1)
    p <- 1 / (1 + exp(lw0 - lw1))
    p <- if (!is.finite(p)) 0.5 else min(max(p, 1e-12), 1 - 1e-12)
    gamma <- rbinom(1, 1, p)
    rho <- rbeta(1, a_rho + gamma, b_rho + 1 - gamma)

    if (iter %in% keep) {
      k <- k + 1L
      e_Y <- y - mu - bx * x_fit - bxz * xz_fit - bz * z_fit - drop(V %*% Alpha_Y)
      loglik <- sum(dnorm(e_X, 0, sqrt(sX), log = TRUE)) + sum(dnorm(e_Z, 0, sqrt(sZ), log = TRUE)) +
        sum(dnorm(e_Y, 0, sqrt(sY), log = TRUE))
      draws[k, ] <- c(bx, bxz, bz, gamma, mu, loglik)
      PiX_draws[k, ] <- Pi_X
      PiZ_draws[k, ] <- Pi_Z
      now <- list(Pi_X = Pi_X, Alpha_X = Alpha_X, Pi_Z = Pi_Z, Alpha_Z = Alpha_Z, Beta_X = bx,
                  Beta_XZ = bxz, Beta_Z = bz, Alpha_Y = Alpha_Y, mu = mu, sigma_X_sq = sX,
                  sigma_Z_sq = sZ, sigma_Y_sq = sY, gamma = gamma, rho = rho)
      sums <- Map(`+`, sums, now)
    }
  }

  ref_result(sums, k, draws, d, pG, pH, pV,
             if (keep_first_stage) list(Pi_X = PiX_draws, Pi_Z = PiZ_draws))
}
