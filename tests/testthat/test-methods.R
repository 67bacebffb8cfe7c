# print(), summary() and coef() of a fit.

small_fit <- function(chains = 2, ...) {
  d <- sim_data(n = 200, seed = 12)
  withr::with_seed(12, veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 400, burn_in = 100,
                              chains = chains, verbose = FALSE, ...))
}

test_that("summary() diagnostics are posterior's on the same draws", {
  fit <- small_fit(chains = 3)
  s <- summary(fit)
  expect_s3_class(s, "summary.veltro")
  expect_identical(s$draws$variable, c("Beta_X", "Beta_XZ", "Beta_Z", "mu", "gamma"))

  draws <- posterior::subset_draws(posterior::as_draws_array(fit),
                                   variable = c("Beta_X", "Beta_XZ", "Beta_Z", "mu", "gamma"))
  expected <- posterior::summarise_draws(draws, "mean", "sd", "rhat", "ess_bulk", "ess_tail", "mcse_mean")
  for (col in c("mean", "sd", "rhat", "ess_bulk", "ess_tail", "mcse_mean")) {
    expect_equal(s$draws[[col]], expected[[col]], label = col)
  }
  beta_x <- c(fit$chains[[1]]$Beta_X_draws, fit$chains[[2]]$Beta_X_draws, fit$chains[[3]]$Beta_X_draws)
  expect_equal(s$draws$q97.5[1], unname(quantile(beta_x, 0.975)))

  out <- capture.output(res <- print(s))
  expect_identical(res, s)
  expect_true(any(grepl("^ *Beta_XZ ", out)))
  expect_true(any(grepl("'mu' is identified only together with its coefficient", out, fixed = TRUE)))
})

test_that("print() is compact, shows the causal rows and returns the fit invisibly", {
  fit <- small_fit()
  out <- capture.output(res <- withVisible(print(fit)))
  expect_false(res$visible)
  expect_identical(res$value, fit)
  expect_true(any(grepl("2 chains x 300 kept draws (n_iter = 400, burn_in = 100, thin = 1)", out, fixed = TRUE)))
  expect_identical(sum(grepl("^Beta_(X|XZ|Z) ", out)), 3L)
  expect_true(any(grepl("Posterior inclusion probability", out, fixed = TRUE)))
})

test_that("coef() averages the chains' posterior means under the data's column names", {
  fit <- small_fit()
  all <- coef(fit)
  expect_identical(names(coef(fit, "causal")), c("Beta_X", "Beta_XZ", "Beta_Z"))
  expect_true(all(c("Pi_X[G1]", "Pi_Z[H2]", "Alpha_Y[(Intercept)]", "gamma", "rho") %in% names(all)))
  expect_equal(all[["Beta_XZ"]], mean(c(fit$chains[[1]]$Beta_XZ_mean, fit$chains[[2]]$Beta_XZ_mean)))
  expect_equal(all[["Pi_X[G2]"]], mean(c(fit$chains[[1]]$Pi_X_mean[2], fit$chains[[2]]$Pi_X_mean[2])))
})
