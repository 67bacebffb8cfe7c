# Simulates a small data set from the model: two exposures on their own
# instruments and shared covariates, and an outcome on the fitted exposures
# with an interaction. Returns the six matrices of the native routine.
sim_data <- function(n = 60, p_G = 3, p_H = 2, p_V = 2, seed = 1,
                     beta = c(X = 0.5, XZ = 0.3, Z = -0.4)) {
  withr::with_seed(seed, {
    G <- matrix(rnorm(n * p_G), n, p_G)
    H <- matrix(rnorm(n * p_H), n, p_H)
    V <- cbind(1, matrix(rnorm(n * (p_V - 1)), n, p_V - 1))
    x_fit <- G %*% seq(1, 0.5, length.out = p_G) + V %*% rep(0.2, p_V)
    z_fit <- H %*% seq(-0.8, 0.6, length.out = p_H) + V %*% rep(-0.1, p_V)
    X <- x_fit + rnorm(n)
    Z <- z_fit + rnorm(n)
    Y <- 1 + beta[["X"]] * x_fit + beta[["XZ"]] * x_fit * z_fit +
      beta[["Z"]] * z_fit + V %*% rep(0.3, p_V) + rnorm(n)
  })
  list(X = X, Z = Z, Y = Y, G = G, H = H, V = V)
}

# The 24 arguments of the native routine, in order, with workable defaults;
# any of them can be overridden by name.
gibbs_args <- function(data = sim_data(), ...) {
  n <- nrow(data$X)
  args <- c(data, list(
    n_iter = 20L, burn_in = 5L, thin = 1L,
    a_sigma = 2, b_sigma = 1, a_rho = 1, b_rho = 1, nu1 = 0.01,
    g_pi_x = n, g_alpha = n, g_pi_z = n, g_beta = n, g_xz = n,
    ridge = 0, gamma_init = 1L, init_sd = 0, verbose = FALSE,
    keep_first_stage = FALSE
  ))
  over <- list(...)
  stopifnot(all(names(over) %in% names(args)))
  args[names(over)] <- over
  args
}

# Calls the registered routine directly, with positional arguments.
call_native <- function(args) {
  do.call(.Call, c(list(VELTRO:::`_VELTRO_veltro_gibbs`), unname(args)))
}

# The state of R's generator, or NULL when none has been created yet.
rng_state <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

# Runs 'expr' with Armadillo's console warnings (singular first-stage solves)
# kept out of the test output.
quiet_stderr <- function(expr) {
  utils::capture.output(value <- expr, type = "message")
  value
}

# Rcpp aborts instead of throwing on an uncoercible argument when the package
# is compiled without NDEBUG, as a development load (pkgload) does; installed
# builds always define it.
skip_if_debug_build <- function() {
  skip_if(pkgload::is_dev_package("VELTRO"), "Rcpp aborts on uncoercible arguments in debug builds")
}

# Hostile columns: means of 1e4 with sd 1, scales from 1e-4 to 1e4, a
# constant covariate and a near-collinear pair of instruments.
hostile_frame <- function(n, seed) {
  withr::with_seed(seed, {
    d <- data.frame(g1 = 1e4 + rnorm(n), g3 = 1e4 * rnorm(n), h1 = 1e-4 * rnorm(n), h2 = 5e3 + rnorm(n),
                    age = 1e4 + rnorm(n), k = 7)
    d$g2 <- d$g1 + 1e-2 * rnorm(n)
    d$x <- 0.5 * (d$g1 - 1e4) + 0.4 * (d$g2 - 1e4) + 1e-4 * d$g3 + 1e3 + rnorm(n)
    d$z <- 2e3 * d$h1 - 0.3 * (d$h2 - 5e3) + 2e3 + rnorm(n)
    d$y <- 0.5 * d$x + 1e-3 * d$x * d$z - 0.3 * d$z + 0.2 * (d$age - 1e4) + rnorm(n)
  })
  d
}

# An in-memory SQLite database holding the data frames of 'tables' under
# their names, closed when the calling test ends.
local_sqlite <- function(tables = list(), env = parent.frame()) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  withr::defer(DBI::dbDisconnect(con), envir = env)
  for (name in names(tables)) DBI::dbWriteTable(con, name, tables[[name]])
  con
}
