# The warnings of a fit whose answer is not to be trusted: each is raised by
# a small fixture that shows its cause, and none by a sound fit.

warnings_of <- function(expr) {
  w <- character(0)
  withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  w
}

test_that("a sound fit raises no warning and prints none", {
  d <- readme_data()
  fit <- withr::with_seed(40, expect_no_warning(
    veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 3000, burn_in = 1000, verbose = FALSE)))
  expect_identical(fit$warnings, character(0))
  expect_false(any(grepl("Warnings:", capture.output(print(fit)), fixed = TRUE)))
})

test_that("each kind of untrustworthy fit is named by its own warning", {
  d <- readme_data(n = 400, seed = 41)
  noise <- withr::with_seed(42, matrix(rnorm(4000), 4000))
  big <- readme_data(n = 4000, seed = 43)
  cases <- list(
    "chains that have not mixed" = list(
      quote(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 40, burn_in = 0, init_sd = 20, chains = 4)),
      "R-hat above 1.01 for Beta_X"),
    "a short chain" = list(
      quote(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 300, burn_in = 100, chains = 1)),
      "Bulk or tail effective sample size below 400 for Beta_X"),
    "a sticky spike under the conditional update" = list(
      quote(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 600, burn_in = 100, chains = 2,
                   prior = veltro_prior(nu1 = 1e-6), update = "conditional")),
      "The chains disagree about the inclusion indicator gamma (inclusion probabilities 1.00, 0.00 by chain)"),
    "instruments that explain nothing" = list(
      quote(veltro(big$X, big$Z, big$Y, noise, big$H, n_iter = 300, burn_in = 100, chains = 2)),
      c("Weak instruments: the first-stage partial F of X is below 10",
        "The causal prior scales d_X, d_XZ are near zero"))
  )
  for (name in names(cases)) {
    w <- withr::with_seed(44, warnings_of(fit <- eval(cases[[name]][[1]])))
    for (expected in cases[[name]][[2]]) {
      expect_true(any(startsWith(w, expected)), label = paste(name, ":", expected, "in", paste(w, collapse = " | ")))
    }
    expect_identical(fit$warnings, w)
    expect_true(any(grepl("Warnings:", capture.output(print(fit)), fixed = TRUE)), label = name)
  }
})

test_that("an indicator that switches only a few times is called sticky", {
  diag <- list(n_keep = 1000, labels = list(), convergence = matrix(c(1, 1000, 1000), 3, 3, byrow = TRUE,
                                                                     dimnames = list(c("Beta_X", "Beta_XZ", "Beta_Z"), c("rhat", "ess_bulk", "ess_tail"))),
               gamma_switches = c(0, 3), gamma_by_chain = c(1, 0.97),
               first_stage = matrix(c(50, 50), 2, 1, dimnames = list(c("X", "Z"), "F")),
               prior_scale = c(d_X = 0.3, d_XZ = 0.1, d_Z = 0.3))
  w <- trust_warnings(diag)
  expect_length(w, 1L)
  expect_match(w, "gamma changed state only 3 times in chain 2", fixed = TRUE)
  diag$gamma_switches <- c(0, 12)
  expect_identical(trust_warnings(diag), character(0))
})

# A draws array of K chains of well-mixed normal draws, which the cases below
# then spoil one way each.
mixed_draws <- function(K = 4, n = 500, seed = 50) {
  withr::with_seed(seed, {
    vars <- c("Beta_X", "Beta_XZ", "Beta_Z", "gamma", "loglik")
    a <- array(rnorm(n * K * 5), c(n, K, 5), dimnames = list(NULL, NULL, vars))
    a[, , "gamma"] <- rbinom(n * K, 1, 0.6)
    a[, , "loglik"] <- -1000 + 2 * a[, , "loglik"]
    a
  })
}

test_that("chains in a distant mode, stuck indicators and few chains are named even when R-hat is quiet", {
  fs <- matrix(c(50, 50), 2, 1, dimnames = list(c("X", "Z"), "F"))
  scale <- c(d_X = 0.3, d_XZ = 0.1, d_Z = 0.3)
  warn <- function(draws, probs = NULL) {
    trust_warnings(fit_diagnostics(draws, fs, scale, list(), probs))
  }
  expect_identical(warn(mixed_draws(), matrix(0.6, 500, 4)), character(0))

  # Two chains that agree with each other but not with the other two, so that
  # the pooled spread hides them from R-hat less than from their own sds.
  shifted <- mixed_draws()
  shifted[, 3:4, "Beta_XZ"] <- shifted[, 3:4, "Beta_XZ"] + 5
  expect_match(warn(shifted), "The chains' means of Beta_XZ fall into 2 groups up to 5.", fixed = TRUE, all = FALSE)
  expect_match(warn(shifted), "(chains 1, 2 | 3, 4)", fixed = TRUE, all = FALSE)
  # One chain of two far from the other: R-hat is high too, and the gap says by how much.
  two <- mixed_draws(K = 2)
  two[, 2, "Beta_X"] <- two[, 2, "Beta_X"] - 7
  expect_match(warn(two), "fall into 2 groups up to 6.", fixed = TRUE, all = FALSE)
  expect_match(warn(two), "(chains 2 | 1)", fixed = TRUE, all = FALSE)
  # A log-likelihood far below the best chain's, whatever the coefficients.
  low <- mixed_draws()
  low[, 2, "loglik"] <- low[, 2, "loglik"] - 137
  expect_match(warn(low), "The log-likelihood of chain 2 lies 137 below", fixed = TRUE, all = FALSE)
  # An indicator that never moved while its draws' probabilities say it should.
  stuck <- mixed_draws()
  stuck[, 1, "gamma"] <- 1
  probs <- matrix(0.6, 500, 4)
  w <- warn(stuck, probs)
  expect_match(w, "gamma never changed state in chain 1, where the probabilities of its draws expected 200 changes",
               fixed = TRUE, all = FALSE)
  # Nearly sure inclusion: no change is expected, so none is missed.
  probs[, 1] <- 1 - 1e-6
  expect_false(any(grepl("never changed", warn(stuck, probs))))

  expect_length(trust_notes(fit_diagnostics(mixed_draws(K = 4), fs, scale, list())), 0L)
  expect_match(trust_notes(fit_diagnostics(mixed_draws(K = 2), fs, scale, list())),
               "With 2 chains a distant mode of the posterior may go unseen", fixed = TRUE)
})
