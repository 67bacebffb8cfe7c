test_that("veltro_prior() has documented defaults: g scales n, the slab's d_X", {
  p <- veltro_prior()
  expect_s3_class(p, "veltro_prior")
  expect_identical(p[c("a_sigma", "b_sigma", "a_rho", "b_rho")],
                   list(a_sigma = 0.01, b_sigma = 0.01, a_rho = 1, b_rho = 1))
  expect_null(p$nu1)
  expect_null(p$g_xz)
  expect_output(print(p), "g scales: g_pi_x = n, g_alpha = n, g_pi_z = n, g_beta = n, g_xz = d_X", fixed = TRUE)
  expect_output(print(p), "spike factor nu1: 0.01 / g_xz", fixed = TRUE)

  d <- sim_data()
  fit <- quiet_fit(d$X, d$Z, d$Y, d$G, d$H, d$V, n_iter = 5, burn_in = 0, chains = 1,
                   prior = veltro_prior(g_beta = 7))
  expect_identical(unlist(fit$prior[c("g_pi_x", "g_alpha", "g_pi_z", "g_beta")]),
                   c(g_pi_x = 60, g_alpha = 60, g_pi_z = 60, g_beta = 7))
  # The slab's g scale is d_X, the squared length of the first-stage fit of X
  # on the sampler's scale, as the sampler forms it.
  expect_equal(fit$prior$g_xz, fit$chains[[1]]$prior_scale[["d_X"]], tolerance = 1e-10)
  expect_lt(fit$prior$g_xz, 60)
  # The spike follows the slab's g scale: its sd a tenth of the posterior sd;
  # a spike factor given is taken as given.
  expect_identical(fit$prior$nu1, 0.01 / fit$prior$g_xz)
  given <- quiet_fit(d$X, d$Z, d$Y, d$G, d$H, d$V, n_iter = 5, burn_in = 0, chains = 1,
                     prior = veltro_prior(g_xz = 60))
  expect_identical(given$prior[c("g_xz", "nu1")], list(g_xz = 60, nu1 = 0.01 / 60))
  expect_identical(resolve_prior(veltro_prior(g_xz = 500), 60)$nu1, 0.01 / 500)
  expect_identical(resolve_prior(veltro_prior(g_xz = 1e-3), 60)$nu1, 0.5)
  expect_identical(resolve_prior(veltro_prior(nu1 = 0.2), 60)$nu1, 0.2)
})

test_that("veltro_prior() rejects settings outside their range, naming them", {
  cases <- list(
    list(list(a_sigma = 0), "'a_sigma' must be a single finite number > 0; got 0."),
    list(list(b_sigma = -1), "'b_sigma' must be a single finite number > 0; got -1."),
    list(list(a_rho = NA), "'a_rho' must be a single finite number > 0; got NA."),
    list(list(b_rho = Inf), "'b_rho' must be a single finite number > 0; got Inf."),
    list(list(nu1 = 1), "'nu1' must be a single number strictly between 0 and 1, or NULL; got 1."),
    list(list(nu1 = c(0.1, 0.2)), "'nu1' must be a single number strictly between 0 and 1, or NULL; got a double vector of length 2."),
    list(list(g_xz = 0), "'g_xz' must be a single finite number > 0; got 0."),
    list(list(g_pi_x = "n"), "'g_pi_x' must be a single finite number > 0; got \"n\".")
  )
  for (case in cases) {
    expect_error(do.call(veltro_prior, case[[1]]), case[[2]], fixed = TRUE)
  }
})
