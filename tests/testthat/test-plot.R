# plot(): which variables, what each panel shows, and that it renders.

plot_fit <- function(chains = 2, n_iter = 80, burn_in = 20, thin = 1, ...) {
  d <- sim_data(n = 100, seed = 14)
  withr::with_seed(14, quiet_fit(d$X, d$Z, d$Y, d$G, d$H, n_iter = n_iter, burn_in = burn_in,
                                 thin = thin, chains = chains, ...))
}

test_that("the default variables are the fit's declared set, else all but mu, loglik and Pi_", {
  available <- c("educ", "educ:exper", "exper", "gamma", "mu", "loglik", "Pi_X[g1]", "Pi_Z[h1]")
  cases <- list(
    list(fit = list(), pars = NULL, want = c("educ", "educ:exper", "exper", "gamma")),
    list(fit = list(plot_pars = c("educ:exper", "gamma")), pars = NULL, want = c("educ:exper", "gamma")),
    list(fit = list(plot_pars = "gamma"), pars = c("mu", "Pi_X[g1]"), want = c("mu", "Pi_X[g1]")),
    list(fit = list(), pars = c("exper", "exper"), want = "exper")
  )
  for (case in cases) {
    expect_identical(select_plot_pars(case$fit, case$pars, available), case$want)
  }

  fit <- plot_fit(keep_first_stage = TRUE)
  vars <- dimnames(draws_array(fit))$variable
  shown <- names(plot_data(fit))
  expect_true("gamma" %in% shown)
  expect_false(any(c("mu", "loglik") %in% shown))
  expect_false(any(startsWith(shown, "Pi_")))
  expect_setequal(shown, setdiff(vars, c("mu", "loglik", grep("^Pi_", vars, value = TRUE))))
})

test_that("plot() names the argument at fault", {
  fit <- plot_fit()
  short <- plot_fit(chains = 1, n_iter = 2, burn_in = 1)
  cases <- list(
    list(call = quote(plot(fit, pars = "Beta_Y")), msg = "'pars' has no draws called 'Beta_Y'; the fit has 'Beta_X'"),
    list(call = quote(plot(fit, variables = "Beta_Y")), msg = "'variables' has no draws called 'Beta_Y'"),
    list(call = quote(plot(fit, pars = "gamma", variables = "gamma")), msg = "Give 'pars' or its former name 'variables', not both."),
    list(call = quote(plot(fit, pars = 1)), msg = "'pars' must be a character vector of variable names; got 1."),
    list(call = quote(plot(fit, pars = character(0))), msg = "'pars' must be a character vector of variable names"),
    list(call = quote(plot(fit, alpha = 2)), msg = "'alpha' must be a single number between 0 and 1; got 2."),
    list(call = quote(plot(fit, max_points = 1)), msg = "'max_points' must be a single whole number between 2"),
    list(call = quote(plot(short)), msg = "plot() needs at least 2 kept draws per chain.")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "error")
    expect_true(startsWith(conditionMessage(err), case$msg), label = conditionMessage(err))
    expect_null(conditionCall(err))
  }
})

test_that("display thinning keeps at most the cap, evenly spaced, with the first and last draw", {
  cases <- expand.grid(n = c(1, 7, 100, 1999, 2000, 2001, 1e6), cap = c(2, 3, 2000))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    cap <- cases$cap[i]
    idx <- display_index(n, cap)
    label <- sprintf("n = %g, cap = %g", n, cap)
    expect_identical(length(idx), as.integer(min(n, cap)), label = label)
    expect_equal(c(idx[1], idx[length(idx)]), c(1, n), label = label)
    if (length(idx) > 2L) {
      gaps <- diff(idx)
      expect_lte(max(gaps) - min(gaps), 1, label = label)
      expect_gte(min(gaps), 1, label = label)
    }
  }
})

test_that("an indicator is shown as each chain's running mean over all its draws", {
  draws <- withr::with_seed(3, cbind(rbinom(5000, 1, 0.2), rbinom(5000, 1, 0.7), rep(0, 5000)))
  iterations <- 100 + 2 * seq_len(5000)
  p <- plot_panel(draws, iterations, max_points = 400)
  idx <- display_index(5000, 400)
  expect_identical(p$kind, "inclusion")
  expect_equal(p$iteration, iterations[idx])
  for (k in 1:3) expect_equal(p$values[, k], cumsum(draws[, k])[idx] / idx)
  expect_equal(p$overall, mean(draws))
  expect_null(p$density)

  cont <- withr::with_seed(4, matrix(rnorm(2 * 25000), ncol = 2))
  q <- plot_panel(cont, seq_len(25000), max_points = 400)
  expect_identical(q$kind, "trace")
  expect_identical(q$values, cont[display_index(25000, 400), ])
  expect_identical(vapply(q$density, function(d) d$n, integer(1)), c(10000L, 10000L))
})

test_that("a fit's panels carry its iteration numbers and show gamma as an inclusion probability", {
  fit <- plot_fit(chains = 3, n_iter = 300, burn_in = 40, thin = 2)
  a <- draws_array(fit)
  panels <- plot_data(fit, max_points = 50)
  n_keep <- dim(a)[1L]
  expect_identical(panels$gamma$kind, "inclusion")
  expect_equal(panels$gamma$values[, 2], (cumsum(a[, 2, "gamma"]) / seq_len(n_keep))[display_index(n_keep, 50)])
  others <- setdiff(names(panels), "gamma")
  expect_gt(length(others), 0L)
  for (v in others) {
    expect_identical(panels[[v]]$kind, "trace", label = v)
    expect_equal(panels[[v]]$iteration, 40 + 2 * display_index(n_keep, 50), label = v)
    expect_length(panels[[v]]$density, 3L)
  }
})

test_that("a plot of a multi-chain fit renders and leaves the device's layout as it was", {
  fit <- plot_fit(chains = 3)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(1, 2))
  res <- withVisible(plot(fit, col = c("black", "red", "blue"), lwd = 2))
  expect_false(res$visible)
  expect_identical(res$value, fit)
  expect_identical(graphics::par("mfrow"), c(1L, 2L))
  expect_silent(plot(fit, variables = "gamma"))
  expect_silent(plot(plot_fit(chains = 1)))
})
