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
    "a sticky spike" = list(
      quote(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 600, burn_in = 100, chains = 2,
                   prior = veltro_prior(nu1 = 1e-6))),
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
