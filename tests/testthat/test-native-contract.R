# The native routine's door: registration, argument conversion, the argument
# checks in their order, and the set-up's failures and random draws.

test_that("the .Call routines are registered, the sampler's with 24 arguments, and nothing else is found", {
  routines <- getDLLRegisteredRoutines("VELTRO")
  expect_equal(routines$.Call$`_VELTRO_veltro_gibbs`$numParameters, 24L)
  expect_equal(routines$.Call$`_VELTRO_veltro_gibbs_one`$numParameters, 25L)
  expect_equal(routines$.Call$`_VELTRO_veltro_gibbs_chains`$numParameters, 27L)
  expect_setequal(names(routines$.Call),
                  paste0("_VELTRO_", c("veltro_gibbs", "veltro_gibbs_moments", "veltro_gibbs_one",
                                       "veltro_gibbs_moments_one", "veltro_moments_rows",
                                       "veltro_moments_first_pass", "veltro_moments_second_pass",
                                       "veltro_moments_basis", "veltro_moments_rebase", "veltro_gibbs_chains",
                                       "veltro_gibbs_moments_chains", "veltro_stream_variates", "veltro_normal_scores",
                                       "veltro_folded_scores", "veltro_mean_autocovariances")))
  expect_length(routines$.C, 0L)
  expect_length(routines$.External, 0L)
  expect_false(getLoadedDLLs()[["VELTRO"]][["dynamicLookup"]])

  args <- unname(gibbs_args())
  expect_error(do.call(.Call, c(list(VELTRO:::`_VELTRO_veltro_gibbs`), args[-24])),
               "Incorrect number of arguments (23), expecting 24", fixed = TRUE)
  expect_error(do.call(.Call, c(list(VELTRO:::`_VELTRO_veltro_gibbs`), args, list(1))),
               "Incorrect number of arguments (25), expecting 24", fixed = TRUE)
})

test_that("the argument checks report the first failing check in their order", {
  d <- sim_data(n = 6)
  one_row <- lapply(d, function(m) m[1, , drop = FALSE])
  msg <- c(
    "'X', 'Z' and 'Y' must be n x 1 matrices with n >= 2.",
    "All inputs must have the same number of rows.",
    "'G', 'H' and 'V' must each have at least one column.",
    "Require n_iter >= 1 and 0 <= burn_in < n_iter.",
    "'thin' must be an integer >= 1.",
    "'nu1' must lie strictly between 0 and 1.",
    "'a_sigma', 'b_sigma', 'a_rho' and 'b_rho' must be positive.",
    "The g scales must be positive and 'ridge' non-negative."
  )
  cases <- list(
    list(1, one_row),
    list(1, list(X = cbind(d$X, d$X))),
    list(1, list(Y = d$Y[, c(1, 1)])),
    list(1, c(one_row, list(thin = 0L))),   # several bad: the first check wins
    list(2, list(H = d$H[-1, , drop = FALSE])),
    list(2, list(Z = d$Z[-1, , drop = FALSE], thin = 0L)),
    list(3, list(G = d$G[, 0, drop = FALSE])),
    list(3, list(V = d$V[, 0, drop = FALSE], nu1 = 2)),
    list(4, list(n_iter = 0L, burn_in = 0L)),
    list(4, list(n_iter = 10L, burn_in = 10L)),
    list(4, list(burn_in = -1L)),
    list(4, list(n_iter = -5L, burn_in = -1L, thin = 0L)),
    list(5, list(thin = 0L)),
    list(5, list(thin = -3L, nu1 = 0)),
    list(6, list(nu1 = 1)),
    list(6, list(nu1 = 0)),
    list(6, list(nu1 = NaN)),
    list(7, list(b_rho = 0)),
    list(7, list(a_sigma = NaN)),
    list(7, list(b_sigma = -1, g_xz = 0)),
    list(8, list(g_xz = 0)),
    list(8, list(g_beta = NaN)),
    list(8, list(g_pi_x = -Inf)),
    list(8, list(ridge = -1e-9))
  )
  for (case in cases) {
    args <- do.call(gibbs_args, c(list(data = d), case[[2]]))
    expect_error(call_native(args), msg[case[[1]]], fixed = TRUE,
                 label = paste(names(case[[2]]), collapse = ", "))
  }
})

test_that("boundary values on the valid side of each check run", {
  d <- sim_data(n = 6)
  cases <- list(
    list(data = lapply(d, function(m) m[1:2, , drop = FALSE]), ridge = 1e-6),
    list(n_iter = 1L, burn_in = 0L),
    list(nu1 = 0.5),
    list(ridge = 0, thin = 100L)
  )
  for (case in cases) {
    if (is.null(case$data)) case$data <- d
    res <- quiet_stderr(call_native(do.call(gibbs_args, case)))
    expect_length(res, 22L)
  }
})

test_that("arguments are converted as R's own coercions do", {
  skip_if_debug_build()
  d <- sim_data()
  base <- gibbs_args(d)

  plain <- base
  plain$X <- drop(d$X)
  expect_error(call_native(plain), "Not a matrix.", fixed = TRUE)

  as_text <- base
  as_text$Y <- matrix(as.character(d$Y), ncol = 1)
  expect_error(call_native(as_text),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)

  long <- base
  long$n_iter <- c(20L, 30L)
  expect_error(call_native(long), "Expecting a single value: [extent=2].", fixed = TRUE)
  long$n_iter <- integer(0)
  expect_error(call_native(long), "Expecting a single value: [extent=0].", fixed = TRUE)

  # An integer G is used as doubles, and a double n_iter as an int.
  as_int <- base
  as_int$G <- matrix(as.integer(round(d$G * 3)), nrow(d$G))
  as_dbl <- as_int
  storage.mode(as_dbl$G) <- "double"
  as_int$n_iter <- 20
  expect_identical(withr::with_seed(3, call_native(as_int)),
                   withr::with_seed(3, call_native(as_dbl)))
})

test_that("'verbose' switches progress lines on as 1 or TRUE and off as 0 or FALSE", {
  for (on in list(TRUE, 1L, 1, 2.5)) {
    args <- gibbs_args(n_iter = 1000L, burn_in = 0L, verbose = on)
    expect_output(call_native(args), "^Iteration 1000 / 1000 completed\\.$")
  }
  for (off in list(FALSE, 0L, 0)) {
    args <- gibbs_args(n_iter = 1000L, burn_in = 0L, verbose = off)
    expect_silent(call_native(args))
  }
})

test_that("a singular V'V fails before any random number is drawn", {
  d <- sim_data()
  d$V[, 2] <- 0
  args <- gibbs_args(d, ridge = 0, init_sd = 0.5)
  set.seed(11)
  before <- rng_state()
  expect_error(call_native(args),
               "Numerical failure inverting the V'V matrix. Check for collinear instruments or covariates, or increase 'ridge'.",
               fixed = TRUE)
  expect_identical(rng_state(), before)

  args$ridge <- 1e-6
  expect_length(quiet_stderr(call_native(args)), 22L)
})

test_that("the random start draws exactly two normals, and none when init_sd <= 0", {
  # A zero column of G with no ridge makes the first block of the first
  # iteration fail before it draws: what the call consumed is the set-up's.
  d <- sim_data()
  d$G[, 1] <- 0
  expect_rng_after <- function(init_sd, draws) {
    set.seed(5)
    expect_error(quiet_stderr(call_native(gibbs_args(d, init_sd = init_sd))), "Pi_X precision")
    after <- rng_state()
    set.seed(5)
    draws()
    expect_identical(after, rng_state())
  }
  expect_rng_after(0, function() NULL)
  expect_rng_after(-1, function() NULL)
  expect_rng_after(NaN, function() NULL)
  expect_rng_after(0.1, function() rnorm(2))
})

test_that("a random start puts the first normal on Beta_X and the second on Beta_XZ", {
  # The two start values enter the first sweep differently (Beta_X alone in
  # x_slope at z_fit = 0, Beta_XZ in z_slope), so the reference, which takes
  # Beta_X first, only agrees if the native start does the same.
  args <- gibbs_args(n_iter = 1L, burn_in = 0L, init_sd = 1)
  set.seed(8)
  native <- drop_path(call_native(args))
  set.seed(8)
  reference <- do.call(ref_gibbs, args)
  expect_equal(native, reference, tolerance = 1e-9)
})

test_that("gamma_init starts the slab when non-zero and the spike when zero", {
  # In the first sweep the spike/slab scale enters only the sigma_Y_sq rate
  # through the start pair; the reference shows which component was used.
  for (g0 in c(-1L, 0L, 2L)) {
    args <- gibbs_args(n_iter = 3L, burn_in = 0L, gamma_init = g0, init_sd = 2)
    set.seed(21)
    native <- drop_path(call_native(args))
    set.seed(21)
    expect_equal(native, do.call(ref_gibbs, args), tolerance = 1e-9, label = paste("gamma_init", g0))
  }
  args <- gibbs_args(n_iter = 3L, burn_in = 0L, init_sd = 2)
  spike <- withr::with_seed(21, call_native(modifyList(args, list(gamma_init = 0L))))
  slab <- withr::with_seed(21, call_native(modifyList(args, list(gamma_init = 5L))))
  expect_false(identical(spike$Beta_X_draws, slab$Beta_X_draws))
})

test_that("R's random state keeps the draws made before a failure", {
  d <- sim_data()
  d$H[, 2] <- 0
  args <- gibbs_args(d, ridge = 0)
  set.seed(9)
  expect_error(quiet_stderr(call_native(args)), "Pi_Z precision")
  after_failure <- rng_state()
  # The X equation of the first sweep drew MVN(p_G), MVN(p_V) and a gamma variate.
  set.seed(9)
  ref_randn(ncol(d$G))
  ref_randn(ncol(d$V))
  rgamma(1, shape = args$a_sigma + (nrow(d$X) + ncol(d$G) + ncol(d$V)) / 2)
  expect_identical(after_failure, rng_state())
})
