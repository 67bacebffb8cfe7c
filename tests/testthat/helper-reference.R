# A plain-R transcription of the sampler's full conditionals, written from the
# model, that consumes R's generator in the same order as the native chain.
# It exists only to check the native code: same seed, same chain. Each block's
# full conditional comes from one function of ref_conditionals, which the chain
# calls before every draw and test-conditionals.R checks against the model's
# log joint density.

# Armadillo's normal variates as RcppArmadillo binds them to R (what
# arma::randn gives in the native chain on R's thread, which this emulates
# to reproduce that chain): the polar method of Marsaglia and Bray (1964,
# SIAM Review 6) on R's uniforms, filled in pairs, with a single last value
# for an odd length. The pairs scale a uniform on (0, RAND_MAX) back to (0, 1).
ref_randn <- function(p) {
  rand_max <- 2147483647
  out <- numeric(p)
  i <- 1L
  while (i < p) {
    repeat {
      t1 <- 2 * runif(1, 0, rand_max) * (1 / rand_max) - 1
      t2 <- 2 * runif(1, 0, rand_max) * (1 / rand_max) - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    k <- sqrt((-2 * log(w)) / w)
    out[i] <- t1 * k
    out[i + 1L] <- t2 * k
    i <- i + 2L
  }
  if (i == p) {
    repeat {
      t1 <- 2 * runif(1) - 1
      t2 <- 2 * runif(1) - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    out[i] <- t1 * sqrt((-2 * log(w)) / w)
  }
  out
}

# One multivariate normal draw: mean + L e with L the lower Cholesky factor
# of the covariance.
ref_mvnrnd <- function(mean, cov) {
  drop(mean) + drop(t(chol(cov)) %*% ref_randn(length(mean)))
}

ref_inverse <- function(P, label) {
  R <- tryCatch(chol(P), error = function(e) NULL)
  if (is.null(R)) {
    stop(sprintf("Numerical failure inverting the %s matrix. Check for collinear instruments or covariates, or increase 'ridge'.", label), call. = FALSE)
  }
  chol2inv(R)
}

# Draw from N(P^-1 b, c P^-1).
ref_precision_draw <- function(P, b, label, c = 1) {
  Sigma <- ref_inverse(P, label)
  ref_mvnrnd(Sigma %*% b, c * Sigma)
}

# Every update of the chain asks one function for its full conditional and then
# draws from what it returns. A conditional is a small list: its `type` and the
# numbers that fix the distribution.
#   "precision":     N(P^-1 b, c P^-1) from `precision` P, `rhs` b and `scale` c,
#                    with the `label` its inversion failure names;
#   "covariance":    N(`mean`, `cov`);
#   "normal":        a scalar N(`mean`, `sd`^2);
#   "inverse gamma": `shape` and `rate`;
#   "bernoulli":     `prob`, with the `log_odds` it came from;
#   "beta":          `shape1` and `shape2`.
# The same list gives the draw (ref_draw) and the log density (ref_log_density),
# so what the chain samples from is what the model checks read.

ref_draw <- function(cond) {
  switch(cond$type,
    precision = ref_precision_draw(cond$precision, cond$rhs, cond$label, cond$scale),
    covariance = ref_mvnrnd(cond$mean, cond$cov),
    normal = rnorm(1, cond$mean, cond$sd),
    "inverse gamma" = 1 / rgamma(1, cond$shape, rate = cond$rate),
    bernoulli = rbinom(1, 1, cond$prob),
    beta = rbeta(1, cond$shape1, cond$shape2),
    stop("unknown conditional type ", cond$type)
  )
}

ref_log_density <- function(cond, value) {
  switch(cond$type,
    precision = {
      P <- cond$precision
      dev <- drop(value) - drop(solve(P, cond$rhs))
      -length(dev) / 2 * log(2 * pi * cond$scale) + sum(log(diag(chol(P)))) -
        sum(dev * (P %*% dev)) / (2 * cond$scale)
    },
    covariance = {
      R <- chol(cond$cov)
      u <- backsolve(R, drop(value) - drop(cond$mean), transpose = TRUE)
      -length(u) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(u^2) / 2
    },
    normal = dnorm(value, cond$mean, cond$sd, log = TRUE),
    "inverse gamma" = cond$shape * log(cond$rate) - lgamma(cond$shape) -
      (cond$shape + 1) * log(value) - cond$rate / value,
    bernoulli = dbinom(value, 1, cond$prob, log = TRUE),
    beta = dbeta(value, cond$shape1, cond$shape2, log = TRUE),
    stop("unknown conditional type ", cond$type)
  )
}

# Full conditional of an exposure block beta: in its exposure equation as
# A beta (variance sE), in the outcome as s * (A beta) (variance sY), prior
# N(0, g sE (A'A)^-1).
ref_exposure_block <- function(A, s, g, sE, sY, ridge, tE, tY, label) {
  As <- A * s
  P <- (1 / g + 1) / sE * crossprod(A) + crossprod(As) / sY + diag(ridge, ncol(A))
  b <- crossprod(A, tE) / sE + crossprod(As, tY) / sY
  list(type = "precision", precision = P, rhs = b, scale = 1, label = label)
}

# The two exposure equations are one conditional over different blocks: what
# names each equation's data and parameters, its slope coefficient in the
# outcome, and the other equation it meets there.
ref_equations <- list(
  X = list(t = "x", A = "G", Pi = "Pi_X", Alpha = "Alpha_X", sigma = "sigma_X_sq",
           g_pi = "g_pi_x", beta = "Beta_X", other = "Z"),
  Z = list(t = "z", A = "H", Pi = "Pi_Z", Alpha = "Alpha_Z", sigma = "sigma_Z_sq",
           g_pi = "g_pi_z", beta = "Beta_Z", other = "X")
)

# The fitted mean of one exposure equation.
ref_fit <- function(eq, st, fx) {
  e <- ref_equations[[eq]]
  drop(fx[[e$A]] %*% st[[e$Pi]] + fx$V %*% st[[e$Alpha]])
}

# Instruments (block "Pi") or covariates (block "Alpha") of one exposure
# equation. The outcome mean is linear in this equation's fit with slope
# beta + Beta_XZ * (the other equation's fit); t_Y is what is left of y once
# every term not carrying this block is taken out.
ref_exposure_conditional <- function(eq, block, st, fx,
                                     other_fit = ref_fit(ref_equations[[eq]]$other, st, fx)) {
  e <- ref_equations[[eq]]
  o <- ref_equations[[e$other]]
  slope <- st[[e$beta]] + st$Beta_XZ * other_fit
  y_rest <- fx$y - st$mu - st[[o$beta]] * other_fit - drop(fx$V %*% st$Alpha_Y)
  if (block == "Pi") {
    A <- fx[[e$A]]; g <- fx[[e$g_pi]]; rest <- fx$V %*% st[[e$Alpha]]
  } else {
    A <- fx$V; g <- fx$g_alpha; rest <- fx[[e$A]] %*% st[[e$Pi]]
  }
  ref_exposure_block(A, slope, g, st[[e$sigma]], st$sigma_Y_sq, fx$ridge, fx[[e$t]] - rest,
                     y_rest - slope * drop(rest), paste(e[[block]], "precision"))
}

# Error variance of one exposure equation: its residuals and the g-prior
# quadratic forms of its two blocks.
ref_exposure_variance <- function(eq, st, fx) {
  e <- ref_equations[[eq]]
  A <- fx[[e$A]]; Pi <- st[[e$Pi]]; Alpha <- st[[e$Alpha]]
  res <- fx[[e$t]] - drop(A %*% Pi + fx$V %*% Alpha)
  Q <- sum(Pi * crossprod(A, A %*% Pi)) / fx[[e$g_pi]] +
    sum(Alpha * crossprod(fx$V, fx$V %*% Alpha)) / fx$g_alpha
  list(type = "inverse gamma", shape = fx$a_sigma + (fx$n + ncol(A) + fx$pV) / 2,
       rate = fx$b_sigma + (sum(res^2) + Q) / 2)
}

# The fitted exposures of the outcome equation and the causal fit C, with the
# causal pair held at its value in the state.
ref_outcome_fits <- function(st, fx) {
  x_fit <- drop(fx$G %*% st$Pi_X + fx$V %*% st$Alpha_X)
  z_fit <- drop(fx$H %*% st$Pi_Z + fx$V %*% st$Alpha_Z)
  xz_fit <- x_fit * z_fit
  list(x_fit = x_fit, z_fit = z_fit, xz_fit = xz_fit,
       causal = st$Beta_X * x_fit + st$Beta_XZ * xz_fit)
}

# Prior scale of the causal pair: the slab's g_xz, or nu1 times it in the spike.
ref_pair_scale <- function(st, fx) fx$g_xz * if (st$gamma == 1) 1 else fx$nu1

ref_outcome_conditional <- list(
  mu = function(st, fx, f = ref_outcome_fits(st, fx)) {
    prec_mu <- fx$n + 1 / fx$n
    list(type = "normal",
         mean = sum(fx$y - f$causal - st$Beta_Z * f$z_fit - fx$V %*% st$Alpha_Y) / prec_mu,
         sd = sqrt(st$sigma_Y_sq / prec_mu))
  },
  Alpha_Y = function(st, fx, f = ref_outcome_fits(st, fx)) {
    w <- fx$g_alpha / (fx$g_alpha + 1)
    list(type = "covariance",
         mean = w * fx$K %*% crossprod(fx$V, fx$y - st$mu - f$causal - st$Beta_Z * f$z_fit),
         cov = w * st$sigma_Y_sq * fx$K)
  },
  Beta_Z = function(st, fx, f = ref_outcome_fits(st, fx)) {
    prec_bz <- fx$d[["d_Z"]] / fx$g_beta + sum(f$z_fit^2)
    r <- fx$y - st$mu - f$causal - drop(fx$V %*% st$Alpha_Y)
    list(type = "normal", mean = sum(f$z_fit * r) / prec_bz, sd = sqrt(st$sigma_Y_sq / prec_bz))
  },
  # The prior terms of mu, Alpha_Y, Beta_Z and the causal pair all carry
  # sigma_Y_sq, hence the 4 scalar coefficients in the shape.
  sigma_Y_sq = function(st, fx, f = ref_outcome_fits(st, fx)) {
    s <- ref_pair_scale(st, fx)
    d <- fx$d
    bx <- st$Beta_X; bxz <- st$Beta_XZ; bz <- st$Beta_Z; Alpha_Y <- st$Alpha_Y
    r <- fx$y - st$mu - f$causal - bz * f$z_fit - drop(fx$V %*% Alpha_Y)
    rate <- fx$b_sigma + (sum(r^2) + st$mu^2 / fx$n + (d[["d_X"]] * bx^2 + d[["d_XZ"]] * bxz^2) / s +
                            d[["d_Z"]] * bz^2 / fx$g_beta +
                            sum(Alpha_Y * crossprod(fx$V, fx$V %*% Alpha_Y)) / fx$g_alpha) / 2
    list(type = "inverse gamma", shape = fx$a_sigma + (fx$n + fx$pV + 4) / 2, rate = rate)
  },
  causal_pair = function(st, fx, f = ref_outcome_fits(st, fx)) {
    s <- ref_pair_scale(st, fx)
    U <- cbind(f$x_fit, f$xz_fit)
    r <- fx$y - st$mu - st$Beta_Z * f$z_fit - drop(fx$V %*% st$Alpha_Y)
    P <- diag(fx$d[c("d_X", "d_XZ")]) / s + crossprod(U) + diag(fx$ridge, 2)
    list(type = "precision", precision = P, rhs = crossprod(U, r), scale = st$sigma_Y_sq,
         label = "causal-block precision")
  },
  # Log densities of the pair under the slab and the spike plus the log prior
  # weights; -log(nu1) is the ratio of the two normalising constants.
  gamma = function(st, fx, f = NULL) {
    q <- fx$d[["d_X"]] * st$Beta_X^2 + fx$d[["d_XZ"]] * st$Beta_XZ^2
    lw1 <- -q / (2 * fx$g_xz * st$sigma_Y_sq) + log(st$rho)
    lw0 <- -q / (2 * fx$g_xz * st$sigma_Y_sq * fx$nu1) + log(1 - st$rho) - log(fx$nu1)
    p <- 1 / (1 + exp(lw0 - lw1))
    p <- if (!is.finite(p)) 0.5 else min(max(p, 1e-12), 1 - 1e-12)
    list(type = "bernoulli", prob = p, log_odds = lw1 - lw0)
  },
  rho = function(st, fx, f = NULL) {
    list(type = "beta", shape1 = fx$a_rho + st$gamma, shape2 = fx$b_rho + 1 - st$gamma)
  }
)

# Each conditional takes the state, the fixed quantities and, as its third
# argument f, what the blocks of its stage share (formed from the state when
# left out): the other exposure's fit for an exposure equation, the fits and
# the causal fit for the outcome. The full conditional of every block, in the
# order of one sweep:
ref_conditionals <- c(
  list(
    Pi_X = function(st, fx, f = ref_fit("Z", st, fx)) ref_exposure_conditional("X", "Pi", st, fx, f),
    Alpha_X = function(st, fx, f = ref_fit("Z", st, fx)) ref_exposure_conditional("X", "Alpha", st, fx, f),
    sigma_X_sq = function(st, fx, f = NULL) ref_exposure_variance("X", st, fx),
    Pi_Z = function(st, fx, f = ref_fit("X", st, fx)) ref_exposure_conditional("Z", "Pi", st, fx, f),
    Alpha_Z = function(st, fx, f = ref_fit("X", st, fx)) ref_exposure_conditional("Z", "Alpha", st, fx, f),
    sigma_Z_sq = function(st, fx, f = NULL) ref_exposure_variance("Z", st, fx)
  ),
  ref_outcome_conditional
)

# What a stage's blocks share is formed when its first block comes up, and
# stays valid through the stage: the Z fit through the X equation (whose blocks
# do not move it), the X fit through the Z equation, and the outcome's fits
# with the causal pair of the previous sweep until the pair is drawn (gamma and
# rho do not read them).
ref_stage_start <- list(
  Pi_X = function(st, fx) ref_fit("Z", st, fx),
  Pi_Z = function(st, fx) ref_fit("X", st, fx),
  mu = ref_outcome_fits
)

# The parameters a block holds: its own name, except the causal pair and the
# outcome block of the collapsed update.
ref_block_params <- function(block) {
  switch(block,
         causal_pair = c("Beta_X", "Beta_XZ"),
         outcome_block = c("mu", "Alpha_Y", "Beta_Z", "Beta_X", "Beta_XZ"),
         block)
}

ref_set_block <- function(st, block, value) {
  params <- ref_block_params(block)
  if (block == "outcome_block") {
    value <- drop(value)
    pV <- length(st$Alpha_Y)
    st$mu <- value[1L]
    st$Alpha_Y <- value[1L + seq_len(pV)]
    st[c("Beta_Z", "Beta_X", "Beta_XZ")] <- as.list(value[pV + 2:4])
  } else if (length(params) == 1L) {
    st[[params]] <- value
  } else {
    for (j in seq_along(params)) st[[params[j]]] <- value[[j]]
  }
  st
}

# What stays fixed for a run: the data columns and designs, the dimensions, the
# settings, K = (V'V + ridge I)^-1 and the prior scales d_X, d_XZ, d_Z from
# the first-stage ridge fits.
ref_fixed <- function(X, Z, Y, G, H, V, a_sigma, b_sigma, a_rho, b_rho, nu1, g_pi_x,
                      g_alpha, g_pi_z, g_beta, g_xz, ridge, ...) {
  x <- drop(X); z <- drop(Z); y <- drop(Y)
  pV <- ncol(V)
  K <- ref_inverse(crossprod(V) + diag(ridge, pV), "V'V")
  fit_first_stage <- function(W, t) {
    W %*% solve(crossprod(W) + diag(ridge, ncol(W)), crossprod(W, t))
  }
  x_hat <- drop(fit_first_stage(cbind(G, V), x))
  z_hat <- drop(fit_first_stage(cbind(H, V), z))
  d <- c(d_X = sum(x_hat^2), d_XZ = sum((x_hat * z_hat)^2), d_Z = sum(z_hat^2)) + ridge
  list(x = x, z = z, y = y, G = G, H = H, V = V, n = length(x), pG = ncol(G), pH = ncol(H),
       pV = pV, K = K, d = d, a_sigma = a_sigma, b_sigma = b_sigma, a_rho = a_rho,
       b_rho = b_rho, nu1 = nu1, g_pi_x = g_pi_x, g_alpha = g_alpha, g_pi_z = g_pi_z,
       g_beta = g_beta, g_xz = g_xz, ridge = ridge)
}

ref_gibbs <- function(X, Z, Y, G, H, V, n_iter, burn_in, thin, a_sigma, b_sigma,
                      a_rho, b_rho, nu1, g_pi_x, g_alpha, g_pi_z, g_beta, g_xz,
                      ridge, gamma_init, init_sd, verbose, keep_first_stage,
                      update = "conditional") {
  sweep <- ref_sweep(update)
  conditionals <- ref_conditionals
  stage_start <- ref_stage_start
  if (update == "joint") conditionals$gamma <- ref_gamma_marginal
  if (update == "collapsed") {
    conditionals$gamma <- ref_gamma_collapsed
    conditionals$outcome_block <- ref_outcome_block
    names(stage_start)[names(stage_start) == "mu"] <- "sigma_Y_sq"
  }
  fx <- ref_fixed(X, Z, Y, G, H, V, a_sigma, b_sigma, a_rho, b_rho, nu1, g_pi_x,
                  g_alpha, g_pi_z, g_beta, g_xz, ridge)
  popvar <- function(v) mean((v - mean(v))^2)
  st <- list(Pi_X = numeric(fx$pG), Alpha_X = numeric(fx$pV), sigma_X_sq = popvar(fx$x),
             Pi_Z = numeric(fx$pH), Alpha_Z = numeric(fx$pV), sigma_Z_sq = popvar(fx$z),
             mu = 0, Alpha_Y = numeric(fx$pV), Beta_Z = 0, sigma_Y_sq = popvar(fx$y),
             Beta_X = 0, Beta_XZ = 0, gamma = as.integer(gamma_init != 0), rho = 0.5)
  if (init_sd > 0) {
    st$Beta_X <- rnorm(1, 0, init_sd)
    st$Beta_XZ <- rnorm(1, 0, init_sd)
  }

  keep <- if (burn_in + thin <= n_iter) seq(burn_in + thin, n_iter, by = thin) else integer(0)
  draws <- matrix(0, length(keep), 6,
                  dimnames = list(NULL, c("Beta_X", "Beta_XZ", "Beta_Z", "gamma", "mu", "loglik")))
  PiX_draws <- matrix(0, length(keep), fx$pG); PiZ_draws <- matrix(0, length(keep), fx$pH)
  sums <- list(Pi_X = 0, Alpha_X = 0, Pi_Z = 0, Alpha_Z = 0, Beta_X = 0, Beta_XZ = 0,
               Beta_Z = 0, Alpha_Y = 0, mu = 0, sigma_X_sq = 0, sigma_Z_sq = 0,
               sigma_Y_sq = 0, gamma = 0, rho = 0)
  gamma_probs <- numeric(length(keep))
  k <- 0L

  for (iter in seq_len(n_iter)) {
    # Every block in turn from its full conditional given the newest rest;
    # the outcome's blocks see the causal pair of the previous sweep.
    for (block in sweep) {
      if (block %in% names(stage_start)) f <- stage_start[[block]](st, fx)
      cond <- conditionals[[block]](st, fx, f)
      st <- ref_set_block(st, block, ref_draw(cond))
      if (block == "gamma") gamma_prob <- cond$prob
    }

    if (iter %in% keep) {
      k <- k + 1L
      # f still holds this sweep's fitted exposures (not its causal fit).
      e_X <- fx$x - f$x_fit
      e_Z <- fx$z - f$z_fit
      e_Y <- fx$y - st$mu - st$Beta_X * f$x_fit - st$Beta_XZ * f$xz_fit - st$Beta_Z * f$z_fit -
        drop(fx$V %*% st$Alpha_Y)
      loglik <- sum(dnorm(e_X, 0, sqrt(st$sigma_X_sq), log = TRUE)) +
        sum(dnorm(e_Z, 0, sqrt(st$sigma_Z_sq), log = TRUE)) +
        sum(dnorm(e_Y, 0, sqrt(st$sigma_Y_sq), log = TRUE))
      draws[k, ] <- c(st$Beta_X, st$Beta_XZ, st$Beta_Z, st$gamma, st$mu, loglik)
      gamma_probs[k] <- gamma_prob
      PiX_draws[k, ] <- st$Pi_X
      PiZ_draws[k, ] <- st$Pi_Z
      sums <- Map(`+`, sums, st[names(sums)])
    }
  }

  out <- ref_result(sums, k, draws, fx$d, fx$pG, fx$pH, fx$pV,
                    if (keep_first_stage) list(Pi_X = PiX_draws, Pi_Z = PiZ_draws))
  attr(out, "update") <- update
  if (update != "conditional") attr(out, "gamma_probability") <- gamma_probs
  out
}

# The order of the blocks in one sweep. The conditional update draws the
# causal pair and then gamma given it; the joint update draws gamma with the
# pair integrated out and then the pair given gamma.
ref_sweep <- function(update) {
  blocks <- names(ref_conditionals)
  if (update == "joint") {
    at <- match(c("causal_pair", "gamma"), blocks)
    blocks[at] <- c("gamma", "causal_pair")
  }
  if (update == "collapsed") {
    first_stages <- blocks[seq_len(match("mu", blocks) - 1L)]
    blocks <- c(first_stages, "sigma_Y_sq", "gamma", "outcome_block", "rho")
  }
  blocks
}

# gamma's full conditional with the causal pair integrated out: the outcome
# residual without the pair, r = y - mu - Beta_Z z_fit - V Alpha_Y', is
# N(0, sigma_Y_sq (I + s U D^-1 U')) under the prior scale s of the pair. The
# Gaussian integral in closed form, with P_s = D / s + U'U + ridge I and
# b = U'r, leaves log m(s) = -log s - log det(P_s) / 2 + b'P_s^-1 b / (2 sigma_Y_sq)
# up to terms common to both values of gamma.
ref_gamma_marginal <- function(st, fx, f = ref_outcome_fits(st, fx)) {
  U <- cbind(f$x_fit, f$xz_fit)
  r <- fx$y - st$mu - st$Beta_Z * f$z_fit - drop(fx$V %*% st$Alpha_Y)
  b <- crossprod(U, r)
  log_m <- function(s) {
    P <- diag(fx$d[c("d_X", "d_XZ")]) / s + crossprod(U) + diag(fx$ridge, 2)
    -log(s) - as.numeric(determinant(P)$modulus) / 2 + sum(b * solve(P, b)) / (2 * st$sigma_Y_sq)
  }
  log_odds <- log_m(fx$g_xz) - log_m(fx$nu1 * fx$g_xz) + log(st$rho) - log(1 - st$rho)
  list(type = "bernoulli", prob = plogis(log_odds), log_odds = log_odds)
}

# The outcome design W = [1, V, z_fit, x_fit, x_fit o z_fit] and its
# coefficients' prior precision Lambda_s (without sigma_Y_sq) under the pair's
# prior scale s: beta = (mu, Alpha_Y, Beta_Z, Beta_X, Beta_XZ) ~
# N(0, sigma_Y_sq Lambda_s^-1).
ref_outcome_design <- function(st, fx, s) {
  f <- ref_outcome_fits(st, fx)
  W <- cbind(1, fx$V, f$z_fit, f$x_fit, f$xz_fit)
  pV <- fx$pV
  Lambda <- matrix(0, pV + 4, pV + 4)
  Lambda[1, 1] <- 1 / fx$n
  Lambda[1 + seq_len(pV), 1 + seq_len(pV)] <- crossprod(fx$V) / fx$g_alpha
  Lambda[pV + 2, pV + 2] <- fx$d[["d_Z"]] / fx$g_beta
  Lambda[pV + 3, pV + 3] <- fx$d[["d_X"]] / s
  Lambda[pV + 4, pV + 4] <- fx$d[["d_XZ"]] / s
  list(W = W, precision = Lambda + crossprod(W) + diag(fx$ridge, pV + 4))
}

# gamma's full conditional with the whole outcome block integrated out: y is
# N(0, sigma_Y_sq (I + W Lambda_s^-1 W')) given gamma, the first stages and
# sigma_Y_sq, so with A_s = Lambda_s + W'W + ridge I and b = W'y,
# log m(s) = -log s - log det(A_s) / 2 + b'A_s^-1 b / (2 sigma_Y_sq) up to
# terms common to both values of gamma.
ref_gamma_collapsed <- function(st, fx, f = NULL) {
  log_m <- function(s) {
    sys <- ref_outcome_design(st, fx, s)
    b <- crossprod(sys$W, fx$y)
    -log(s) - as.numeric(determinant(sys$precision)$modulus) / 2 +
      sum(b * solve(sys$precision, b)) / (2 * st$sigma_Y_sq)
  }
  log_odds <- log_m(fx$g_xz) - log_m(fx$nu1 * fx$g_xz) + log(st$rho) - log(1 - st$rho)
  list(type = "bernoulli", prob = plogis(log_odds), log_odds = log_odds)
}

# The outcome block (mu, Alpha_Y, Beta_Z, Beta_X, Beta_XZ) given gamma, the
# first stages and sigma_Y_sq: N(A_s^-1 W'y, sigma_Y_sq A_s^-1).
ref_outcome_block <- function(st, fx, f = NULL) {
  sys <- ref_outcome_design(st, fx, ref_pair_scale(st, fx))
  list(type = "precision", precision = sys$precision, rhs = crossprod(sys$W, fx$y),
       scale = st$sigma_Y_sq, label = "outcome-block precision")
}

# The result list of a chain, as the native routine builds it: the means of
# the running sums over max(k, 1) kept iterations, the kept draws, the prior
# scales and, when given, the first-stage draws.
ref_result <- function(sums, k, draws, d, pG, pH, pV, first_stage = NULL) {
  m <- max(k, 1L)
  means <- lapply(sums, function(v) v / m)
  row_of <- function(v, p) matrix(if (length(v) == p) v else rep(v, p), 1, p)
  out <- list(
    Pi_X_mean = row_of(means$Pi_X, pG), Alpha_X_mean = row_of(means$Alpha_X, pV),
    Pi_Z_mean = row_of(means$Pi_Z, pH), Alpha_Z_mean = row_of(means$Alpha_Z, pV),
    Beta_X_mean = means$Beta_X, Beta_XZ_mean = means$Beta_XZ, Beta_Z_mean = means$Beta_Z,
    Alpha_Y_mean = row_of(means$Alpha_Y, pV), mu_mean = means$mu,
    sigma_X_sq_mean = means$sigma_X_sq, sigma_Z_sq_mean = means$sigma_Z_sq,
    sigma_Y_sq_mean = means$sigma_Y_sq, gamma_mean = means$gamma, rho_mean = means$rho,
    n_keep = k,
    Beta_X_draws = unname(draws[, "Beta_X"]), Beta_XZ_draws = unname(draws[, "Beta_XZ"]),
    Beta_Z_draws = unname(draws[, "Beta_Z"]), gamma_draws = unname(draws[, "gamma"]),
    mu_draws = unname(draws[, "mu"]), loglik_draws = unname(draws[, "loglik"]),
    prior_scale = d
  )
  if (!is.null(first_stage)) {
    out$Pi_X_draws <- first_stage$Pi_X
    out$Pi_Z_draws <- first_stage$Pi_Z
  }
  out
}
