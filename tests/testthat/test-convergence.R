# convergence_stats() against posterior's rhat(), ess_bulk() and ess_tail()
# on the same matrices: values, NAs and the warning of a capped ESS, given
# when posterior gives its own.

ar1_draws <- function(n, chains, phi, shift = 0) {
  x <- matrix(0, n, chains)
  x[1L, ] <- rnorm(chains)
  for (i in 2:n) x[i, ] <- phi * x[i - 1L, ] + sqrt(1 - phi^2) * rnorm(chains)
  x + rep(rep_len(shift, chains), each = n)
}

# Values with their warnings, the warnings collected rather than raised.
with_warnings <- function(expr) {
  seen <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

test_that("convergence_stats() gives posterior's R-hat, bulk ESS and tail ESS", {
  cases <- withr::with_seed(11, {
    spike <- function(n, chains) {
      x <- ar1_draws(n, chains, 0.5)
      x[matrix(runif(n * chains) < 0.6, n)] <- 0
      x
    }
    set_at <- function(x, i, j, v) { x[i, j] <- v; x }
    list(
      ar_4_chains = ar1_draws(4000, 4, 0.9),
      ar_1_chain = ar1_draws(4000, 1, 0.9),
      ar_2_chains_odd = ar1_draws(1001, 2, 0.5),
      sticky = ar1_draws(2000, 4, 0.995),
      sticky_1_chain = ar1_draws(1999, 1, 0.995),
      antithetic = ar1_draws(1000, 4, -0.95),
      heavy_tails = matrix(rt(4000, df = 1), 1000),
      distant_chain = ar1_draws(500, 4, 0.5, shift = c(0, 0, 0, 5)),
      stuck_chain = cbind(ar1_draws(400, 3, 0.5), 0),
      chains_constant_apart = matrix(rep(1:4, each = 50), 50),
      constant = matrix(1.5, 100, 4),
      constant_1_chain = matrix(2, 99, 1),
      nearly_constant = matrix(1e-20 * rnorm(400), 100),
      missing = set_at(ar1_draws(100, 4, 0.5), 3, 2, NA),
      missing_middle = set_at(ar1_draws(101, 4, 0.5), 51, 2, NA),
      not_a_number = set_at(ar1_draws(100, 2, 0.5), 10, 1, NaN),
      infinite = set_at(ar1_draws(100, 4, 0.5), 5, 3, -Inf),
      mostly_infinite = set_at(ar1_draws(100, 4, 0.5), 1:60, 1:4, Inf),
      spike_at_zero = spike(1000, 4),
      spike_odd_1_chain = spike(1001, 1),
      signed_zeros = set_at(spike(200, 4), 1:100, 1, -0),
      discrete = matrix(sample(0:3, 2000, replace = TRUE), 500),
      two_values_alternating = matrix(rep(0:1, 200), 100),
      two_values_halves = matrix(rep(0:1, each = 200), 100),
      rare_event = matrix(rbinom(4000, 1, 0.02), 1000),
      iterations_3 = ar1_draws(3, 4, 0.5),
      iterations_4 = ar1_draws(4, 4, 0.5),
      iterations_5 = ar1_draws(5, 2, 0.5),
      iterations_7 = ar1_draws(7, 1, 0.5),
      iterations_11 = ar1_draws(11, 4, 0.2),
      iterations_12 = ar1_draws(12, 3, 0.2)
    )
  })
  capped <- character(0)
  for (name in names(cases)) {
    d <- cases[[name]]
    expected <- with_warnings(c(rhat = if (ncol(d) > 1L) posterior::rhat(d) else NA_real_,
                                ess_bulk = posterior::ess_bulk(d), ess_tail = posterior::ess_tail(d)))
    got <- with_warnings(convergence_stats(d))
    expect_equal(got$value, expected$value, tolerance = 1e-10, label = name)
    # A capped size warns, in its own words, exactly when posterior's does.
    expect_identical(length(got$warnings) > 0L, length(expected$warnings) > 0L, label = name)
    if (length(got$warnings) > 0L) {
      capped <- c(capped, name)
      expect_match(got$warnings, "^The effective sample size is capped at [0-9.e+]+ \\(the number of draws",
                   all = TRUE, label = name)
    }
  }
  expect_true("antithetic" %in% capped)
})

test_that("the chains' mean autocovariances by FFT are the direct sums at every lag", {
  x <- withr::with_seed(3, matrix(rnorm(300), 50) + rep(1:6, each = 50))
  direct <- function(y) {
    yc <- sweep(y, 2L, colMeans(y))
    vapply(0:49, function(k) mean(colSums(yc[1:(50 - k), , drop = FALSE] * yc[(1 + k):50, , drop = FALSE])) / 50, 0)
  }
  ac <- mean_autocovariances(list(x[, 1:2], x[, 3:6]), 50L)
  expect_equal(ac$acov, list(direct(x[, 1:2]), direct(x[, 3:6])), tolerance = 1e-12)
  expect_equal(ac$var_means, c(stats::var(colMeans(x[, 1:2])), stats::var(colMeans(x[, 3:6]))))
})
