# The methods of a fit: coefficients, intervals, covariance, summaries,
# printing, fitted values and predictions, on a fit of several chains.

small_fit <- function(chains = 3, ...) {
  d <- sim_frame(n = 200, seed = 12)
  withr::with_seed(12, quiet_fit(y ~ x * z + age | g1 + g2 | h1 + h2, data = d, n_iter = 400, burn_in = 100,
                                 chains = chains, ...))
}

test_that("coef(), confint(), vcov() and nobs() read the draws in the data's units", {
  fit <- small_fit()
  pooled <- matrix(fit$draws[, , c("Beta_X", "Beta_XZ", "Beta_Z")], ncol = 3)
  expect_identical(names(coef(fit, "causal")), c("Beta_X", "Beta_XZ", "Beta_Z"))
  expect_equal(unname(coef(fit, "causal")), colMeans(pooled), tolerance = 1e-12)
  all <- coef(fit)
  expect_true(all(c("Pi_X[g1]", "Pi_Z[h2]", "Alpha_X[(Intercept)]", "Alpha_Y[age]", "sigma_Y_sq", "gamma", "rho")
                  %in% names(all)))
  expect_false("mu" %in% names(all))

  ci <- confint(fit, level = 0.9)
  expect_identical(dimnames(ci), list(c("Beta_X", "Beta_XZ", "Beta_Z"), c("5 %", "95 %")))
  expect_equal(ci["Beta_XZ", "95 %"], unname(quantile(pooled[, 2], 0.95)))
  expect_identical(rownames(confint(fit, parm = "gamma")), "gamma")
  expect_error(confint(fit, parm = "mu"), "'parm' has no draws called 'mu'", fixed = TRUE)
  expect_error(confint(fit, level = 95), "'level' must be a single number strictly between 0 and 1; got 95.",
               fixed = TRUE)

  v <- vcov(fit)
  expect_identical(dimnames(v), list(c("Beta_X", "Beta_XZ", "Beta_Z"), c("Beta_X", "Beta_XZ", "Beta_Z")))
  expect_equal(unname(v), cov(pooled))
  expect_identical(nobs(fit), 200L)
})

test_that("summary() is posterior's on the causal draws and gamma, at the asked probability", {
  fit <- small_fit()
  s <- summary(fit, prob = 0.8)
  expect_s3_class(s, "summary.veltro")
  expect_identical(s$draws$variable, c("Beta_X", "Beta_XZ", "Beta_Z", "gamma"))
  expected <- posterior::summarise_draws(posterior::subset_draws(posterior::as_draws_array(fit),
                                                                 variable = c("Beta_X", "Beta_XZ", "Beta_Z", "gamma")),
                                         "mean", "sd", "rhat", "ess_bulk", "ess_tail", "mcse_mean")
  for (col in c("mean", "sd", "rhat", "ess_bulk", "ess_tail", "mcse_mean")) {
    expect_equal(s$draws[[col]], expected[[col]], label = col)
  }
  expect_equal(s$draws$q90[2], unname(quantile(as.vector(fit$draws[, , "Beta_XZ"]), 0.9)))
  expect_error(summary(fit, prob = 1), "'prob' must be a single number strictly between 0 and 1", fixed = TRUE)
})

test_that("printing uses significant digits, whole ESS, and fits 80 columns", {
  d <- sim_frame(n = 200, seed = 13)
  d$y <- d$y * 1e-4
  fit <- withr::with_seed(13, quiet_fit(y ~ x * z + age | g1 + g2 | h1 + h2, data = d, n_iter = 400,
                                        burn_in = 100, chains = 2))
  out <- capture.output(res <- withVisible(print(fit)))
  expect_false(res$visible)
  expect_identical(res$value, fit)
  expect_lte(max(nchar(out)), 80L)
  expect_true(any(grepl("2 chains x 300 kept draws (n_iter = 400, burn_in = 100, thin = 1)", out, fixed = TRUE)))
  row <- out[grepl("^Beta_XZ ", out)]
  mean_xz <- coef(fit)[["Beta_XZ"]]
  expect_match(row, format(signif(mean_xz, 3)), fixed = TRUE)
  expect_true(any(grepl("First-stage partial F", out, fixed = TRUE)))

  out <- capture.output(print(summary(fit)))
  expect_lte(max(nchar(out)), 80L)
  ess_row <- strsplit(trimws(out[grepl("^Beta_X ", out)][2]), " +")[[1]]
  expect_match(ess_row[length(ess_row)], "^[0-9]+$")
  expect_false(any(grepl("^mu ", out)))
  expect_true(any(grepl("^ +mcse +rhat +ess_bulk +ess_tail$", out)))
})

test_that("fitted(), residuals() and predict() are plug-in values at the posterior means", {
  fit <- small_fit(chains = 2)
  d <- fit$model
  m <- coef(fit)
  x_fit <- m[["Alpha_X[(Intercept)]"]] + m[["Pi_X[g1]"]] * d$g1 + m[["Pi_X[g2]"]] * d$g2 + m[["Alpha_X[age]"]] * d$age
  z_fit <- m[["Alpha_Z[(Intercept)]"]] + m[["Pi_Z[h1]"]] * d$h1 + m[["Pi_Z[h2]"]] * d$h2 + m[["Alpha_Z[age]"]] * d$age
  y_fit <- m[["Alpha_Y[(Intercept)]"]] + m[["Beta_X"]] * x_fit + m[["Beta_XZ"]] * x_fit * z_fit +
    m[["Beta_Z"]] * z_fit + m[["Alpha_Y[age]"]] * d$age
  expect_equal(fitted(fit, type = "X"), x_fit, tolerance = 1e-12)
  expect_equal(fitted(fit), y_fit, tolerance = 1e-12)
  expect_equal(residuals(fit, type = "Z"), d$z - z_fit, tolerance = 1e-12)
  expect_equal(residuals(fit), d$y - y_fit, tolerance = 1e-12)
  # The exposures are not needed for a prediction.
  new <- d[1:5, c("g1", "g2", "h1", "h2", "age")]
  expect_equal(predict(fit, newdata = new), y_fit[1:5], tolerance = 1e-12)
  expect_equal(predict(fit), y_fit, tolerance = 1e-12)
  # The plug-in fit lies close to the data: the residuals of X are those of a good first stage.
  expect_lt(abs(mean(residuals(fit, "X"))), 0.1)

  dm <- sim_data()
  mfit <- quiet_fit(dm$X, dm$Z, dm$Y, dm$G, dm$H, n_iter = 40, burn_in = 10, chains = 1)
  expect_length(fitted(mfit), 60L)
  expect_error(predict(mfit, newdata = data.frame(a = 1)), "needs a fit from the formula interface", fixed = TRUE)
  expect_error(formula(mfit), "has no formula", fixed = TRUE)
})

test_that("update() refits both interfaces with new iterations, and a formula fit with a new formula", {
  d <- sim_frame(n = 120, seed = 61)
  fit <- withr::with_seed(61, suppressWarnings(veltro(y ~ x * z | g1 | h1, data = d, n_iter = 40, burn_in = 10,
                                                      chains = 1, verbose = FALSE)))
  longer <- suppressWarnings(update(fit, n_iter = 60))
  expect_identical(longer$settings$n_iter, 60L)
  expect_identical(dim(longer$draws)[1], 50L)
  expect_identical(formula(longer), formula(fit))
  more <- suppressWarnings(update(fit, . ~ . + age | . + g2 | ., burn_in = 20))
  expect_identical(colnames(fit_rows(more)$G), c("g1", "g2"))
  expect_identical(colnames(fit_rows(more)$V), "age")
  expect_identical(more$settings$burn_in, 20L)
  expect_identical(more$settings$n_iter, 40L)
  expect_identical(update(fit, chains = 2, evaluate = FALSE)[[1]], quote(veltro))
  # NULL drops an argument of the call, and is passed where the call has none.
  expect_null(update(longer, n_iter = NULL, evaluate = FALSE)$n_iter)
  with_null <- update(fit, V = NULL, evaluate = FALSE)
  expect_true("V" %in% names(with_null))
  expect_null(with_null$V)

  G <- cbind(g1 = d$g1)
  H <- cbind(h1 = d$h1)
  m <- withr::with_seed(62, suppressWarnings(veltro(d$x, d$z, d$y, G, H, n_iter = 40, burn_in = 10, chains = 1,
                                                     verbose = FALSE)))
  m2 <- suppressWarnings(update(m, n_iter = 50, chains = 2))
  expect_identical(dim(m2$draws)[1:2], c(40L, 2L))
  expect_identical(colnames(fit_rows(m2)$G), "g1")
  expect_error(update(m, . ~ . | . | .), "'formula.' applies to a fit from the formula interface", fixed = TRUE)
})

test_that("tidy() and glance() read the fit's draws and diagnostics", {
  fit <- small_fit(chains = 2)
  td <- tidy(fit, conf.level = 0.9)
  expect_identical(names(td), c("term", "parameter", "estimate", "std.error", "conf.low", "conf.high", "rhat", "ess"))
  expect_identical(td$term, c("x", "x:z", "z"))
  expect_identical(td$parameter, c("Beta_X", "Beta_XZ", "Beta_Z"))
  pooled <- matrix(fit$draws[, , c("Beta_X", "Beta_XZ", "Beta_Z")], ncol = 3)
  expect_equal(td$estimate, colMeans(pooled), tolerance = 1e-12)
  expect_equal(td$std.error, apply(pooled, 2, sd), tolerance = 1e-12)
  expect_equal(td$conf.low, apply(pooled, 2, quantile, 0.05, names = FALSE), tolerance = 1e-12)
  conv <- fit$diagnostics$convergence
  expect_equal(td$ess, unname(pmin(conv[, "ess_bulk"], conv[, "ess_tail"])))
  expect_equal(td$rhat, unname(conv[, "rhat"]))
  gl <- glance(fit)
  expect_identical(names(gl), c("nobs", "chains", "draws", "pip", "partial_F_x", "partial_F_z", "n_dropped"))
  expect_identical(gl$nobs, 200L)
  expect_identical(gl$draws, 600L)
  expect_identical(gl$chains, 2L)
  expect_identical(gl$pip, round(mean(fit$draws[, , "gamma"]), 3))
  expect_identical(gl$partial_F_x, round(unname(fit$diagnostics$first_stage["X", "F"]), 2))
  expect_identical(gl$partial_F_z, round(unname(fit$diagnostics$first_stage["Z", "F"]), 2))
})

test_that("as.array() gives bayesplot the fit itself", {
  fit <- small_fit(chains = 2)
  a <- as.array(fit)
  expect_identical(dim(a), dim(fit$draws))
  expect_identical(dimnames(a)[[3]], dimnames(fit$draws)$variable)
  expect_identical(unname(a[, 2, "Beta_XZ"]), unname(fit$draws[, 2, "Beta_XZ"]))
  skip_if_not_installed("bayesplot")
  p <- bayesplot::mcmc_trace(fit, pars = c("Beta_X", "Beta_XZ"))
  expect_s3_class(p, "ggplot")
  expect_setequal(as.character(unique(p$data$parameter)), c("Beta_X", "Beta_XZ"))
  expect_identical(nrow(p$data), 2L * length(a[, , "Beta_X"]))
})

test_that("prior_summary() gives every prior in the data's units, and print() the width of the spike", {
  d <- readme_data(n = 400, seed = 61)
  fit <- withr::with_seed(62, quiet_fit(d$X, d$Z, d$Y, d$G, d$H, n_iter = 400, burn_in = 100, chains = 2))
  big <- withr::with_seed(62, quiet_fit(d$X, d$Z, 1000 * d$Y + 7, d$G, d$H, n_iter = 400, burn_in = 100,
                                        chains = 2))
  ps <- prior_summary(fit)
  expect_s3_class(ps, "veltro_prior_summary")
  row <- function(p, par, kind) p[p$parameter == par & startsWith(p$prior, kind), ]
  # The spike is sqrt(nu1) times the slab for the interaction, on both scales.
  for (col in c("sd_standardised", "sd_data")) {
    expect_equal(row(ps, "Beta_XZ", "spike")[[col]] / row(ps, "Beta_XZ", "slab")[[col]], sqrt(fit$prior$nu1))
  }
  # Units of the outcome move the data-unit scales and nothing else.
  ps_big <- prior_summary(big)
  expect_equal(ps_big$sd_standardised, ps$sd_standardised, tolerance = 1e-8)
  causal <- ps$parameter %in% c("Beta_X", "Beta_XZ", "Beta_Z")
  expect_equal(ps_big$sd_data[causal], 1000 * ps$sd_data[causal], tolerance = 1e-8)
  expect_equal(ps_big$sd_data[ps$parameter == "sigma_Y_sq"], 1e6 * ps$sd_data[ps$parameter == "sigma_Y_sq"],
               tolerance = 1e-8)
  expect_output(print(ps), "spike, nu1 g_xz = 0.01", fixed = TRUE)
  squash <- function(lines) gsub("\\s+", " ", paste(lines, collapse = " "))
  out <- squash(capture.output(print(fit)))
  # The spike's width is that of the effect of X at the mean of Z: on the
  # standardised scale Beta_X alone, in data units times sd(Y) / sd(X).
  per_unit <- stats::sd(d$Y) / stats::sd(d$X)
  width <- format_signif(row(ps, "Beta_X", "spike")$sd_standardised * per_unit, 2)
  expect_match(out, sprintf("Effects of X smaller than about %s per unit of X at the mean of Z", width),
               fixed = TRUE)
  slab <- format_signif(row(ps, "Beta_X", "slab")$sd_standardised * per_unit, 2)
  expect_match(squash(capture.output(print(ps))),
               sprintf("Under inclusion, effects of X of about %s per unit of X at the mean of Z are a priori plausible (g_xz = d_X",
                       slab), fixed = TRUE)
  expect_match(out, "With 2 chains a distant mode of the posterior may go unseen", fixed = TRUE)
  expect_match(squash(capture.output(print(summary(fit)))), "are treated as zero", fixed = TRUE)
})

test_that("intervals given inclusion use the draws in the slab only, and print() shows them when gamma is uncertain", {
  d <- readme_data(n = 300, seed = 63)
  fit <- withr::with_seed(64, quiet_fit(d$X, d$Z, d$Y, d$G, d$H, n_iter = 300, burn_in = 100, chains = 2))
  # A fit whose gamma draws are half in the slab and half in the spike.
  fit$draws[, 1, "gamma"] <- rep(0:1, length.out = dim(fit$draws)[1L])
  slab <- fit$draws[, , "gamma"] == 1
  bx <- fit$draws[, , "Beta_X"][slab]
  # Fewer than 400 draws in the slab: the interval comes with a warning that
  # says how to get more.
  expect_warning(ci <- confint(fit, "Beta_X", level = 0.9, given_inclusion = TRUE),
                 sprintf("rest on only %d draws with gamma = 1.*update\\(fit, gamma_init = 1", length(bx)))
  expect_equal(unname(ci[1, ]), unname(quantile(bx, c(0.05, 0.95))))
  expect_equal(unname(confint(fit, "Beta_X")[1, ]), unname(quantile(fit$draws[, , "Beta_X"], c(0.025, 0.975))))
  expect_error(confint(fit, given_inclusion = NA), "'given_inclusion'", fixed = TRUE)
  out <- capture.output(print(fit))
  expect_true(any(startsWith(out, sprintf("Given inclusion (gamma = 1, %d draws)", sum(slab)))))
  fit$draws[, , "gamma"] <- 1
  expect_false(any(startsWith(capture.output(print(fit)), "Given inclusion")))
  expect_no_warning(confint(fit, given_inclusion = TRUE))
})
