# The warnings of a fit whose answer is not to be trusted: each is raised by
# a small fixture that shows its cause, and none by a sound fit.

squash <- function(lines) gsub("\\s+", " ", paste(lines, collapse = " "))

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
  expect_false(any(grepl("at fit time", capture.output(print(fit)), fixed = TRUE)))
  expect_false(any(grepl("Warnings:", capture.output(print(summary(fit))), fixed = TRUE)))
})

test_that("each kind of untrustworthy fit is named by its own warning", {
  d <- readme_data(n = 400, seed = 41)
  noise <- withr::with_seed(42, matrix(rnorm(4000), 4000))
  big <- readme_data(n = 4000, seed = 43)
  cases <- list(
    "chains that have not mixed" = list(
      quote(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 40, burn_in = 0, init_sd = 20, chains = 4,
                   update = "conditional")),
      "R-hat above 1.01 for Beta_X"),
    "a short chain" = list(
      quote(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 300, burn_in = 100, chains = 1)),
      "Bulk or tail effective sample size below 400 for Beta_X"),
    "a sticky spike under the conditional update" = list(
      quote(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 600, burn_in = 100, chains = 2,
                   prior = veltro_prior(nu1 = 1e-6), update = "conditional")),
      c("The chains disagree about the inclusion indicator gamma (inclusion probabilities 1.00, 0.00 by chain)",
        "The chains disagree about the inclusion indicator gamma (inclusion probabilities 1.00, 0.00 by chain): gamma moves too rarely for the chains to agree (with update = \"conditional\" a narrow spike keeps gamma where it is); run longer, or use the default update = \"collapsed\".")),
    "instruments that explain nothing" = list(
      quote(veltro(big$X, big$Z, big$Y, noise, big$H, n_iter = 300, burn_in = 100, chains = 2)),
      c("Weak instruments: the first-stage partial F of X is below 10",
        "The data barely identify Beta_X and Beta_XZ: given inclusion, their posterior sd are more than half their slab prior sd"))
  )
  for (name in names(cases)) {
    w <- withr::with_seed(44, warnings_of(fit <- eval(cases[[name]][[1]])))
    for (expected in cases[[name]][[2]]) {
      expect_true(any(startsWith(w, expected)), label = paste(name, ":", expected, "in", paste(w, collapse = " | ")))
    }
    expect_identical(fit$warnings, w)
    # Raised once at fit time; print() points to them in one line, summary()
    # repeats every one in full.
    printed <- capture.output(print(fit))
    pointer <- sprintf("%d warning%s at fit time: see fit$warnings or summary(fit)", length(w),
                       if (length(w) == 1L) "" else "s")
    expect_identical(sum(printed == pointer), 1L, label = name)
    expect_false(any(grepl("Warnings:", printed, fixed = TRUE)), label = name)
    summarised <- paste(capture.output(print(summary(fit))), collapse = " ")
    expect_true(grepl("Warnings:", summarised, fixed = TRUE), label = name)
    for (one in w) {
      expect_true(grepl(squash(one), squash(summarised), fixed = TRUE), label = paste(name, ":", one))
    }
  }
})

test_that("an indicator is called sticky when it changes state far less often than its draws expect", {
  conv <- matrix(c(1, 1000, 1000), 3, 3, byrow = TRUE,
                 dimnames = list(c("Beta_X", "Beta_XZ", "Beta_Z"), c("rhat", "ess_bulk", "ess_tail")))
  base <- list(n_keep = 1000, labels = list(), convergence = conv, gamma_by_chain = c(0.5, 0.45),
               first_stage = matrix(c(50, 50), 2, 1, dimnames = list(c("X", "Z"), "F")),
               prior_scale = c(d_X = 0.3, d_XZ = 0.1, d_Z = 0.3))
  warn <- function(switches, expected, update = "collapsed", pip = c(0.5, 0.45)) {
    trust_warnings(modifyList(base, list(gamma_switches = switches, gamma_expected_switches = expected,
                                         update = update, gamma_by_chain = pip)))
  }
  # Observed against expected changes of state (from the draws' probabilities):
  # few changes are healthy when few are expected, sticky when many are.
  cases <- list(
    list(switches = c(2, 3), expected = c(2.5, 3.1), sticky = NULL),
    list(switches = c(0, 1), expected = c(0.4, 0.9), sticky = NULL),
    list(switches = c(40, 3), expected = c(45, 38), sticky = "changed state 3 times in chain 2, where the probabilities of its draws expected 38"),
    list(switches = c(0, 30), expected = c(12, 33), sticky = "changed state 0 times in chain 1, where the probabilities of its draws expected 12")
  )
  for (case in cases) {
    w <- warn(case$switches, case$expected)
    if (is.null(case$sticky)) {
      expect_identical(w, character(0), label = paste("switches", paste(case$switches, collapse = ", ")))
    } else {
      expect_length(w, 1L)
      expect_match(w, case$sticky, fixed = TRUE)
      expect_match(w, "inclusion probability is not reliable; run longer.", fixed = TRUE)
    }
  }
  # The joint update's text points to the collapsed one.
  expect_match(warn(c(40, 3), c(45, 38), update = "joint"), "run longer, or use the default update = \"collapsed\"",
               fixed = TRUE)
  # Without the probabilities (the conditional update) a chain is sticky when it
  # changed state fewer than 5 times while it spent real time in each state.
  expect_match(warn(c(10, 3), c(NA, NA), update = "conditional", pip = c(0.5, 0.45)),
               "changed state 3 times in chain 2 (with update = \"conditional\" a narrow spike", fixed = TRUE)
  expect_identical(warn(c(1, 3), c(NA, NA), update = "conditional", pip = c(0.001, 0.005)), character(0))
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
  expect_match(w, "gamma changed state 0 times in chain 1, where the probabilities of its draws expected 200",
               fixed = TRUE, all = FALSE)
  # Nearly sure inclusion: no change is expected, so none is missed.
  probs[, 1] <- 1 - 1e-6
  expect_false(any(grepl("changed state 0 times", warn(stuck, probs))))

  # A coefficient whose posterior given inclusion (sd about 1 here) is nearly as
  # wide as its slab prior is called unidentified; one much narrower is not.
  ident <- function(slab_sd) {
    trust_warnings(fit_diagnostics(mixed_draws(), fs, scale, list(Beta_XZ = "x:z"), matrix(0.6, 500, 4),
                                   slab_sd = slab_sd))
  }
  expect_identical(ident(c(Beta_X = 10, Beta_XZ = 8)), character(0))
  w <- ident(c(Beta_X = 10, Beta_XZ = 1.2))
  expect_length(w, 1L)
  expect_match(w, "The data barely identify Beta_XZ (x:z): given inclusion, its posterior sd is more than half its slab prior sd (0.8",
               fixed = TRUE)

  expect_length(trust_notes(fit_diagnostics(mixed_draws(K = 4), fs, scale, list())), 0L)
  expect_match(trust_notes(fit_diagnostics(mixed_draws(K = 2), fs, scale, list())),
               "With 2 chains a distant mode of the posterior may go unseen", fixed = TRUE)
})
