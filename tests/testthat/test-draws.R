test_that("draws conversions keep chains, iterations and variable names", {
  d <- sim_data(n = 80, seed = 13)
  fit <- withr::with_seed(13, veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 60, burn_in = 20, thin = 4,
                                     chains = 2, keep_first_stage = TRUE, verbose = FALSE))
  a <- posterior::as_draws_array(fit)
  expect_identical(dim(a), c(10L, 2L, 11L))
  expect_identical(posterior::variables(a),
                   c("Beta_X", "Beta_XZ", "Beta_Z", "gamma", "mu", "loglik",
                     "Pi_X[G1]", "Pi_X[G2]", "Pi_X[G3]", "Pi_Z[H1]", "Pi_Z[H2]"))
  expect_identical(unname(unclass(a)[, 2, "Beta_XZ"]), fit$chains[[2]]$Beta_XZ_draws)
  expect_identical(unname(unclass(a)[, 1, "Pi_Z[H2]"]), fit$chains[[1]]$Pi_Z_draws[, 2])

  df <- as_draws_df(fit)
  expect_s3_class(df, "draws_df")
  expect_identical(posterior::ndraws(df), 20L)

  skip_if_not_installed("coda")
  m <- coda::as.mcmc.list(fit)
  expect_length(m, 2L)
  expect_identical(coda::thin(m), 4)
  expect_identical(stats::start(m[[1]]), 24)
  expect_identical(stats::end(m[[1]]), 60)
  expect_identical(as.vector(m[[2]][, "Beta_X"]), fit$chains[[2]]$Beta_X_draws)
})

test_that("a fit with no kept draw still converts, to zero draws", {
  d <- sim_data()
  fit <- veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 10, burn_in = 5, thin = 6, verbose = FALSE)
  expect_identical(dim(posterior::as_draws_array(fit))[1:2], c(0L, 1L))
})
