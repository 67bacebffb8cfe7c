# Every full conditional the reference chain draws from, checked against the
# model's log joint density (helper-logjoint.R): with every other parameter
# held, the log density of a block's conditional and the log joint differ by
# a constant over values of the block. The native chain reproduces the
# reference draw for draw, so a term misread alike in both is caught here.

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

test_that("the collapsed update's gamma and outcome block are those of the model with the block integrated out", {
  args <- conditional_args()
  fx <- do.call(ref_fixed, args)
  d <- model_prior_scales(args)
  withr::local_seed(34)
  # Given the first stages and sigma_Y_sq, y is an n-dimensional normal with
  # the block integrated out (helper-logjoint.R).
  marginal <- function(st, s) log_outcome_marginal(st, args, d, s)
  for (trial in 1:4) {
    st <- random_state(fx, trial %% 2L)
    # The outcome coefficients' values never enter the collapsed log-odds.
    if (trial > 2) st[c("mu", "Beta_Z", "Beta_X")] <- list(5, -3, 2)
    cond <- ref_gamma_collapsed(st, fx)
    expected <- (marginal(st, args$g_xz) + log(st$rho)) -
      (marginal(st, args$nu1 * args$g_xz) + log(1 - st$rho))
    expect_equal(cond$log_odds, expected, tolerance = 1e-9, label = paste("collapsed log-odds, state", trial))
    expect_equal(cond$prob, plogis(expected), tolerance = 1e-9)

    block <- ref_outcome_block(st, fx)
    values <- block_values(block)
    log_cond <- vapply(values, function(v) ref_log_density(block, v), 0)
    log_full <- vapply(values, function(v) log_joint(ref_set_block(st, "outcome_block", v), args, d), 0)
    gap <- log_cond - log_full
    expect_lt(max(abs(gap - gap[1])), 1e-8 * max(abs(c(log_cond, log_full))),
              label = sprintf("spread of log conditional - log joint of the outcome block, state %d", trial))
  }
})
