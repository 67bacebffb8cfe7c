# The draws of a fit in posterior's and coda's formats.

test_that("every posterior format and summarise_draws() work on a fit, in the data's units", {
  d <- sim_data(n = 80, seed = 13)
  fit <- withr::with_seed(13, quiet_fit(d$X, d$Z, d$Y, d$G, d$H, n_iter = 60, burn_in = 20, thin = 4,
                                        chains = 2, keep_first_stage = TRUE))
  a <- posterior::as_draws(fit)
  expect_s3_class(a, "draws_array")
  expect_identical(dim(a), c(10L, 2L, 10L))
  expect_identical(posterior::variables(a),
                   c("Beta_X", "Beta_XZ", "Beta_Z", "gamma", "loglik",
                     "Pi_X[G1]", "Pi_X[G2]", "Pi_X[G3]", "Pi_Z[H1]", "Pi_Z[H2]"))
  expect_identical(unname(unclass(a)[, 2, "Beta_XZ"]), unname(fit$draws[, 2, "Beta_XZ"]))
  # Back on the sampler's scale, the interaction is the native draw times s_x s_z / s_y.
  st <- fit$standardization
  expect_equal(unname(unclass(a)[, 1, "Beta_XZ"]) * st$scale$x * st$scale$z / st$scale$y,
               fit$chains[[1]]$Beta_XZ_draws, tolerance = 1e-12)
  expect_equal(unname(unclass(a)[, 1, "Pi_Z[H2]"]) * st$scale$H[[2]] / st$scale$z,
               fit$chains[[1]]$Pi_Z_draws[, 2], tolerance = 1e-12)

  formats <- list(posterior::as_draws_array, posterior::as_draws_df, posterior::as_draws_matrix,
                  posterior::as_draws_list, posterior::as_draws_rvars)
  for (f in formats) {
    x <- f(fit)
    expect_identical(posterior::ndraws(x), 20L)
    expect_identical(posterior::nchains(x), 2L)
  }
  s <- posterior::summarise_draws(fit)
  expect_identical(s$variable, posterior::variables(a))

  skip_if_not_installed("coda")
  m <- coda::as.mcmc.list(fit)
  expect_length(m, 2L)
  expect_identical(coda::thin(m), 4)
  expect_identical(stats::start(m[[1]]), 24)
  expect_identical(stats::end(m[[1]]), 60)
  expect_identical(as.vector(m[[2]][, "Beta_X"]), unname(fit$draws[, 2, "Beta_X"]))
})

test_that("bayesplot's mcmc functions take the draws", {
  skip_if_not_installed("bayesplot")
  d <- sim_data(n = 80, seed = 14)
  fit <- withr::with_seed(14, quiet_fit(d$X, d$Z, d$Y, d$G, d$H, n_iter = 60, burn_in = 20, chains = 2))
  expect_s3_class(bayesplot::mcmc_trace(as_draws_df(fit), pars = c("Beta_X", "Beta_XZ")), "ggplot")
})
