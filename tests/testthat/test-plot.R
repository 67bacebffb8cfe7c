test_that("plot() draws traces and densities for each chain and returns the fit", {
  d <- sim_data(n = 100, seed = 14)
  fit <- withr::with_seed(14, veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 80, burn_in = 20,
                                     chains = 2, verbose = FALSE))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  res <- withVisible(plot(fit))
  expect_false(res$visible)
  expect_identical(res$value, fit)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
  expect_error(plot(fit, variables = "Beta_Y"), "'variables' has no draws called 'Beta_Y'.", fixed = TRUE)
  short <- veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 2, burn_in = 1, verbose = FALSE)
  expect_error(plot(short), "plot() needs at least 2 kept draws per chain.", fixed = TRUE)
})
