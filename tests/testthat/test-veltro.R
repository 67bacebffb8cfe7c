# veltro(): checks of the user's arguments, missing values, and how it drives
# the native chain (one chain on R's stream, several through future.apply).

fit_args <- function(d = sim_data(), ...) {
  modifyList(list(X = d$X, Z = d$Z, Y = d$Y, G = d$G, H = d$H, V = d$V,
                  n_iter = 30, burn_in = 10, verbose = FALSE), list(...))
}

test_that("bad arguments fail before the native call with a message naming the argument", {
  d <- sim_data()
  df_G <- as.data.frame(d$G)
  df_G$V2 <- letters[seq_len(nrow(d$G))]
  inf_G <- d$G
  inf_G[3, 2] <- Inf
  cases <- list(
    list(list(X = NULL), "'X' is required."),
    list(list(X = as.character(d$X)), "'X' must be a numeric vector or one-column matrix; got a character vector of length 60."),
    list(list(Z = factor(round(d$Z))), "'Z' must be a numeric vector or one-column matrix; got a factor."),
    list(list(Y = cbind(d$Y, d$Y)), "'Y' must be a single column; got a matrix with 2 columns."),
    list(list(X = data.frame(a = 1:60, b = 1:60)), "'X' must be a single column; got a data frame with 2 columns."),
    list(list(G = df_G), "'G' must have numeric columns only; column 'V2' is character."),
    list(list(H = list(1, 2)), "'H' must be a numeric matrix or data frame; got a list of length 2."),
    list(list(V = matrix(TRUE, 60, 1)), "'V' must be a numeric matrix or data frame; got a logical array of dimension 60 x 1."),
    list(list(V = d$V[-1, ]), "All inputs must have the same number of rows: 'X' has 60, 'V' has 59."),
    list(list(G = inf_G), "'G' has a non-finite value (Inf) in row 3."),
    list(list(Y = replace(d$Y, 7, -Inf)), "'Y' has a non-finite value (-Inf) in row 7."),
    list(list(Z = replace(d$Z, 4, NA)), "'Z' has a missing value in row 4; use na_action = \"omit\""),
    list(list(H = replace(d$H, 5, NaN)), "'H' has a missing value in row 5;"),
    list(list(n_iter = 2.5), "'n_iter' must be a single whole number between 1 and 2147483647; got 2.5."),
    list(list(n_iter = 0), "'n_iter' must be a single whole number between 1"),
    list(list(n_iter = 3e9), "'n_iter' must be a single whole number between 1 and 2147483647; got 3e+09."),
    list(list(n_iter = c(10, 20)), "got a double vector of length 2."),
    list(list(n_iter = "100"), "'n_iter' must be a single whole number between 1 and 2147483647; got \"100\"."),
    list(list(burn_in = 30), "'burn_in' must be smaller than 'n_iter' (30); got 30."),
    list(list(burn_in = -1), "'burn_in' must be a single whole number between 0"),
    list(list(thin = 0), "'thin' must be a single whole number between 1"),
    list(list(ridge = -1e-9), "'ridge' must be a single finite number >= 0; got -1e-09."),
    list(list(ridge = NaN), "'ridge' must be a single finite number >= 0; got NaN."),
    list(list(gamma_init = 2), "'gamma_init' must be 0 or 1; got 2."),
    list(list(init_sd = -1), "'init_sd' must be a single finite number >= 0; got -1."),
    list(list(init_sd = Inf), "'init_sd' must be a single finite number >= 0; got Inf."),
    list(list(verbose = NA), "'verbose' must be TRUE or FALSE; got NA."),
    list(list(keep_first_stage = "yes"), "'keep_first_stage' must be TRUE or FALSE; got \"yes\"."),
    list(list(chains = 0), "'chains' must be a single whole number between 1 and 1000; got 0."),
    list(list(prior = list(a_sigma = 1)), "'prior' must come from veltro_prior(); got a list of length 1."),
    list(list(na_action = "drop"), "'arg' should be one of"),
    list(list(X = d$X[1], Z = d$Z[1], Y = d$Y[1], G = d$G[1, , drop = FALSE], H = d$H[1, , drop = FALSE],
              V = d$V[1, , drop = FALSE]), "At least 2 complete rows are needed; got 1.")
  )
  for (case in cases) {
    args <- do.call(fit_args, c(list(d = d), case[[1]]))
    if ("X" %in% names(case[[1]]) && is.null(case[[1]]$X)) args$X <- NULL
    set.seed(1)
    before <- rng_state()
    expect_error(do.call(veltro, args), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
    expect_identical(rng_state(), before)
  }
  expect_error(veltro(Z = d$Z, Y = d$Y, G = d$G, H = d$H), "'X' is required.", fixed = TRUE)
  expect_error(veltro(d$X, d$Z, d$Y, d$G), "'H' is required.", fixed = TRUE)
})

test_that("one chain runs on R's own stream, exactly as the native routine", {
  d <- sim_data()
  set.seed(42)
  fit <- do.call(veltro, fit_args(d, init_sd = 0.5, gamma_init = 0, ridge = 1e-8))
  set.seed(42)
  n <- nrow(d$X)
  raw <- call_native(gibbs_args(d, n_iter = 30L, burn_in = 10L, thin = 1L, a_sigma = 0.01, b_sigma = 0.01, nu1 = 0.001,
                                init_sd = 0.5, gamma_init = 0L, ridge = 1e-8))
  expect_identical(fit$chains[[1]], raw)
  expect_s3_class(fit, "veltro")
  expect_identical(fit$dims, c(n = 60L, p_G = 3L, p_H = 2L, p_V = 2L))
})

test_that("vectors, one-column matrices and data frames give the same fit", {
  d <- sim_data()
  set.seed(3)
  a <- do.call(veltro, fit_args(d))
  set.seed(3)
  b <- do.call(veltro, fit_args(d, X = drop(d$X), Z = data.frame(z = d$Z),
                                G = as.data.frame(d$G), V = as.data.frame(d$V)))
  expect_identical(a$chains, b$chains)
  expect_identical(b$colnames$G, c("V1", "V2", "V3"))
  expect_identical(a$colnames$G, c("G1", "G2", "G3"))
})

test_that("the default V is a column of ones named (Intercept)", {
  d <- sim_data()
  set.seed(4)
  a <- do.call(veltro, fit_args(d, V = NULL))
  set.seed(4)
  b <- do.call(veltro, fit_args(d, V = matrix(1, 60, 1)))
  expect_identical(a$chains, b$chains)
  expect_identical(a$colnames$V, "(Intercept)")
  expect_true(a$constant_in_V)
})

test_that("na_action = 'omit' drops incomplete rows across all inputs and says how many", {
  d <- sim_data()
  holes <- d
  holes$X[2] <- NA
  holes$G[5, 3] <- NaN
  holes$V[5, 2] <- NA
  holes$Y[9] <- NA
  set.seed(6)
  expect_message(fit <- do.call(veltro, fit_args(holes, na_action = "omit")), "Dropped 3 incomplete rows of 60.",
                 fixed = TRUE)
  expect_identical(fit$n_dropped, 3L)
  expect_identical(fit$dims[["n"]], 57L)
  keep <- -c(2, 5, 9)
  complete <- lapply(d, function(m) m[keep, , drop = FALSE])
  set.seed(6)
  expect_identical(fit$chains, do.call(veltro, fit_args(complete))$chains)
})

test_that("several chains are reproducible from set.seed() and differ from each other", {
  skip_if_not_installed("future.apply")
  d <- sim_data()
  set.seed(7)
  a <- do.call(veltro, fit_args(d, chains = 4))
  set.seed(7)
  b <- do.call(veltro, fit_args(d, chains = 4))
  expect_identical(a$chains, b$chains)
  expect_length(a$chains, 4L)
  draws <- vapply(a$chains, function(ch) ch$Beta_X_draws, numeric(20))
  expect_equal(anyDuplicated(t(draws)), 0L)
})
