# Fixtures of the checks of the full conditionals against the log joint
# density: settings, random states and values of a block. Used by
# test-conditionals.R and bench/exactness.R.

# Settings away from the defaults, so that every prior term weighs enough to
# be seen; a spike wide enough (nu1 = 0.2) that gamma's probability stays
# inside its clamps, and neither scale of the causal pair (g_xz = 7 and
# nu1 g_xz = 1.4) equal to 1, where a lost division by it would not show.
conditional_args <- function() {
  gibbs_args(sim_data(n = 30, p_G = 3, p_H = 2, p_V = 2, seed = 11),
             nu1 = 0.2, g_pi_x = 4, g_alpha = 3, g_pi_z = 6, g_beta = 2, g_xz = 7,
             a_sigma = 1.5, b_sigma = 0.7, a_rho = 2, b_rho = 3)
}

# A random, plausible value of every parameter.
random_state <- function(fx, gamma) {
  list(Pi_X = rnorm(fx$pG, 0.5, 0.5), Alpha_X = rnorm(fx$pV, 0, 0.5),
       sigma_X_sq = runif(1, 0.5, 2),
       Pi_Z = rnorm(fx$pH, -0.3, 0.5), Alpha_Z = rnorm(fx$pV, 0, 0.5),
       sigma_Z_sq = runif(1, 0.5, 2),
       mu = rnorm(1, 1, 0.5), Alpha_Y = rnorm(fx$pV, 0, 0.5), Beta_Z = rnorm(1, 0, 0.5),
       sigma_Y_sq = runif(1, 0.5, 2),
       Beta_X = rnorm(1, 0, 0.2), Beta_XZ = rnorm(1, 0, 0.2),
       gamma = gamma, rho = runif(1, 0.2, 0.8))
}

# k random values of a block, spread over a few standard deviations of its
# conditional (both values for gamma).
block_values <- function(cond, k = 5) {
  gaussian <- function(mean, cov) {
    L <- t(chol(cov))
    lapply(seq_len(k), function(i) drop(mean) + 2 * drop(L %*% rnorm(length(mean))))
  }
  switch(cond$type,
    precision = gaussian(solve(cond$precision, cond$rhs), cond$scale * solve(cond$precision)),
    covariance = gaussian(cond$mean, cond$cov),
    normal = as.list(cond$mean + 2 * cond$sd * rnorm(k)),
    "inverse gamma" = as.list(cond$rate / cond$shape * exp(rnorm(k, 0, 0.3))),
    bernoulli = list(0L, 1L),
    beta = as.list(runif(k, 0.05, 0.95))
  )
}
