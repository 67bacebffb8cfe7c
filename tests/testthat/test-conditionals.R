# Every full conditional the reference chain draws from, checked against the
# model's log joint density (helper-logjoint.R): with every other parameter
# held, the log density of a block's conditional and the log joint differ by
# a constant over values of the block. The native chain reproduces the
# reference draw for draw, so a term misread alike in both is caught here.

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

test_that("the reference's prior scales at ridge = 0 are the model's least-squares ones", {
  args <- conditional_args()
  expect_equal(do.call(ref_fixed, args)$d, model_prior_scales(args), tolerance = 1e-10)
})

test_that("every block's conditional differs from the log joint by a constant", {
  args <- conditional_args()
  fx <- do.call(ref_fixed, args)
  d <- model_prior_scales(args)
  withr::local_seed(31)
  for (gamma in 0:1) {
    for (state in 1:2) {
      st <- random_state(fx, gamma)
      for (block in names(ref_conditionals)) {
        cond <- ref_conditionals[[block]](st, fx)
        values <- block_values(cond)
        log_cond <- vapply(values, function(v) ref_log_density(cond, v), 0)
        log_full <- vapply(values, function(v) log_joint(ref_set_block(st, block, v), args, d), 0)
        gap <- log_cond - log_full
        expect_lt(max(abs(gap - gap[1])), 1e-8 * max(abs(c(log_cond, log_full))),
                  label = sprintf("spread of log conditional - log joint of %s (gamma = %d, state %d)",
                                  block, gamma, state))
      }
    }
  }
})

test_that("gamma's log-odds are those of the log joint, at small and large causal pairs", {
  args <- conditional_args()
  fx <- do.call(ref_fixed, args)
  d <- model_prior_scales(args)
  withr::local_seed(32)
  for (size in c(0, 0.05, 0.2, 1)) {
    st <- random_state(fx, 1L)
    st$Beta_X <- size * rnorm(1)
    st$Beta_XZ <- size * rnorm(1)
    cond <- ref_conditionals$gamma(st, fx)
    joint_odds <- log_joint(modifyList(st, list(gamma = 1L)), args, d) -
      log_joint(modifyList(st, list(gamma = 0L)), args, d)
    expect_equal(cond$log_odds, joint_odds, tolerance = 1e-10, label = paste("log-odds at pair size", size))
    expected_prob <- min(max(plogis(joint_odds), 1e-12), 1 - 1e-12)
    expect_equal(cond$prob, expected_prob, tolerance = 1e-10, label = paste("probability at pair size", size))
  }
})

test_that("the joint update's log-odds of gamma are those of the model with the causal pair integrated out", {
  args <- conditional_args()
  fx <- do.call(ref_fixed, args)
  d <- model_prior_scales(args)
  withr::local_seed(33)
  # The outcome given everything but the pair: y - mu - Beta_Z z_fit - V Alpha_Y'
  # = U b + e with b ~ N(0, s sigma_Y_sq D^-1), so the residual is
  # N(0, sigma_Y_sq (I + s U D^-1 U')), an n-dimensional normal.
  marginal <- function(st, s) {
    x_fit <- drop(args$G %*% st$Pi_X + args$V %*% st$Alpha_X)
    z_fit <- drop(args$H %*% st$Pi_Z + args$V %*% st$Alpha_Z)
    U <- cbind(x_fit, x_fit * z_fit)
    r <- drop(args$Y) - st$mu - st$Beta_Z * z_fit - drop(args$V %*% st$Alpha_Y)
    cov <- st$sigma_Y_sq * (diag(length(r)) + s * U %*% diag(1 / d[c("d_X", "d_XZ")]) %*% t(U))
    log_mvn(r, cov)
  }
  for (trial in 1:4) {
    st <- random_state(fx, 1L)
    if (trial > 2) st$Beta_Z <- 3 * st$Beta_Z  # the pair's values never enter
    cond <- ref_gamma_marginal(st, fx)
    expected <- (marginal(st, args$g_xz) + log(st$rho)) -
      (marginal(st, args$nu1 * args$g_xz) + log(1 - st$rho))
    expect_equal(cond$log_odds, expected, tolerance = 1e-9, label = paste("marginal log-odds, state", trial))
    expect_equal(cond$prob, plogis(expected), tolerance = 1e-9)
  }
})
