# The pointwise log-likelihood of the three equations, and loo(), waic(),
# logLik(), posterior_predict() and pp_check() built on it.

loglik_frame <- function(n = 120, seed = 40) {
  withr::with_seed(seed, {
    d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), h1 = rnorm(n), w = runif(n, 20, 60),
                    f = factor(sample(c("a", "b", "c"), n, TRUE)))
    d$x <- 5 + d$g1 - 0.5 * d$g2 + rnorm(n)
    d$z <- 3 + d$h1 + 0.5 * (d$f == "b") + rnorm(n)
    d$y <- 2 + 0.5 * d$x + 0.2 * d$x * d$z + 0.01 * d$w - 0.3 * (d$f == "c") + rnorm(n)
  })
  d
}

# The draws of a fit as a draws x variable matrix, the chains one after another.
pooled_draws <- function(fit) {
  matrix(fit$draws, ncol = dim(fit$draws)[3], dimnames = list(NULL, dimnames(fit$draws)$variable))
}

# The log-likelihood of every observation at every kept draw, written out
# draw by draw with dnorm() from the columns of the data frame and the named
# draws of the fit: Beta_X, Beta_XZ, Beta_Z (and Pi_X, Pi_Z when kept) from
# its draws, the other blocks from parameter_draws, whose columns are laid
# out as coef()'s. Each observation's three equations at that draw's own
# parameters.
direct_log_lik <- function(fit, d) {
  a <- pooled_draws(fit)
  p <- fit$parameter_draws
  co <- names(coef(fit))
  block <- function(name) {
    cols <- sub("^[^[]*\\[(.*)\\]$", "\\1", grep(paste0("^", name, "\\["), co, value = TRUE))
    m <- if (!is.null(p[[name]])) p[[name]] else a[, paste0(name, "[", cols, "]"), drop = FALSE]
    colnames(m) <- cols
    m
  }
  Pi_X <- block("Pi_X")
  Pi_Z <- block("Pi_Z")
  A <- lapply(c(x = "Alpha_X", z = "Alpha_Z", y = "Alpha_Y"), block)
  # The value of a covariate column of the fit in the data frame.
  column <- function(name) {
    if (name == "(Intercept)") return(rep(1, nrow(d)))
    if (name %in% names(d)) return(d[[name]])
    lev <- sub("^f", "", name)
    as.numeric(d$f == lev)
  }
  t(vapply(seq_len(nrow(a)), function(s) {
    cov <- function(eq) Reduce(`+`, lapply(colnames(A[[eq]]), function(j) A[[eq]][s, j] * column(j)))
    x_fit <- Pi_X[s, "g1"] * d$g1 + Pi_X[s, "g2"] * d$g2 + cov("x")
    z_fit <- Pi_Z[s, "h1"] * d$h1 + cov("z")
    y_mean <- a[s, "Beta_X"] * x_fit + a[s, "Beta_XZ"] * x_fit * z_fit + a[s, "Beta_Z"] * z_fit + cov("y")
    dnorm(d$x, x_fit, sqrt(p$sigma_X_sq[s]), log = TRUE) + dnorm(d$z, z_fit, sqrt(p$sigma_Z_sq[s]), log = TRUE) +
      dnorm(d$y, y_mean, sqrt(p$sigma_Y_sq[s]), log = TRUE)
  }, numeric(nrow(d))))
}

test_that("the pointwise log-likelihood of every draw sums to the loglik the sampler recorded for it", {
  d <- loglik_frame()
  cases <- expand.grid(standardize = c(TRUE, FALSE), keep_first_stage = c(TRUE, FALSE),
                       covariates = c("", " + w", " + w + f"), path = c("direct", "moments"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    chains <- 1L + i %% 3L
    f <- stats::as.formula(paste0("y ~ x * z", case$covariates, " | g1 + g2 | h1"))
    fit <- withr::with_options(list(VELTRO.path = case$path), withr::with_seed(i, quiet_fit(
      f, data = d, n_iter = 45, burn_in = 20, chains = chains, standardize = case$standardize,
      keep_first_stage = case$keep_first_stage)))
    label <- paste(c(names(case), "chains"), c(unlist(case), chains), collapse = ", ")
    expect_identical(unique(fit$path), case$path, label = label)
    ll <- log_lik(fit)
    expect_identical(dim(ll), c(25L * chains, nrow(d)), label = label)
    expect_identical(attr(ll, "chain"), rep(seq_len(chains), each = 25L), label = label)
    recorded <- as.vector(fit$draws[, , "loglik"])
    expect_gt(sd(recorded), 0, label = label)
    expect_equal(rowSums(ll), recorded, tolerance = 1e-9, label = label)
    # Each chain's draws of every block average to that chain's posterior
    # means, which the sampler formed from its running sums.
    for (k in seq_len(chains)) {
      at <- attr(ll, "chain") == k
      m <- fit$means[[k]]
      for (b in c("Alpha_X", "Alpha_Z", "Alpha_Y", "sigma_X_sq", "sigma_Y_sq", if (!case$keep_first_stage) "Pi_Z")) {
        expect_equal(unname(colMeans(as.matrix(fit$parameter_draws[[b]])[at, , drop = FALSE])), unname(m[[b]]),
                     tolerance = 1e-9, label = paste(label, b, "chain", k))
      }
    }
  }
  # Matrix calls with the data as given: without covariates, and with a
  # covariate but no constant column, where mu has draws of its own.
  for (V in list(NULL, cbind(w = d$w))) {
    fit <- withr::with_seed(9, quiet_fit(d$x, d$z, d$y, cbind(g1 = d$g1), cbind(h1 = d$h1), V = V, n_iter = 30,
                                         burn_in = 10, chains = 2, standardize = FALSE))
    expect_equal(rowSums(log_lik(fit)), as.vector(fit$draws[, , "loglik"]), tolerance = 1e-10)
    if (!is.null(V)) {
      expect_length(fit$parameter_draws$mu, 40L)
      expect_equal(mean(fit$parameter_draws$mu[1:20]), fit$means[[1]]$mu, tolerance = 1e-10)
    }
  }
})

test_that("log_lik() is the written-out likelihood draw by draw, whatever its blocks, and loo() and waic() read it", {
  skip_if_not_installed("loo")
  d <- loglik_frame(n = 80, seed = 41)
  for (kfs in c(TRUE, FALSE)) {
    fit <- withr::with_seed(41, quiet_fit(y ~ x * z + w + f | g1 + g2 | h1, data = d, n_iter = 60, burn_in = 20,
                                          chains = 2, keep_first_stage = kfs))
    direct <- direct_log_lik(fit, d)
    ll <- log_lik(fit)
    expect_equal(ll, direct, tolerance = 1e-10, ignore_attr = TRUE)
    expect_identical(attr(ll, "chain"), rep(1:2, each = 40))
    blocks <- withr::with_options(list(VELTRO.loglik_cells = 7), log_lik(fit))
    expect_identical(blocks, ll)
    expect_identical(log_lik(fit, draws = c(3, 45)), ll[c(3, 45), , drop = FALSE] |> structure(chain = c(1L, 2L)))
  }
  r_eff <- loo::relative_eff(exp(direct), chain_id = rep(1:2, each = 40))
  expected <- suppressWarnings(loo::loo(direct, r_eff = r_eff))
  got <- suppressWarnings(loo::loo(fit))
  expect_s3_class(got, "psis_loo")
  expect_equal(got$estimates, expected$estimates, tolerance = 1e-10)
  expect_equal(got$pointwise[, "elpd_loo"], expected$pointwise[, "elpd_loo"], tolerance = 1e-10)
  # Past the size limit, one observation at a time: the same answer.
  by_row <- withr::with_options(list(VELTRO.loo_cells = 0), suppressWarnings(loo::loo(fit)))
  expect_equal(by_row$estimates, expected$estimates, tolerance = 1e-8)
  expect_equal(suppressWarnings(loo::waic(fit))$estimates, suppressWarnings(loo::waic(direct))$estimates,
               tolerance = 1e-10)
  expect_equal(withr::with_options(list(VELTRO.loo_cells = 0), suppressWarnings(loo::waic(fit)))$estimates,
               suppressWarnings(loo::waic(direct))$estimates, tolerance = 1e-8)
  expect_equal(suppressWarnings(loo::loo(fit, r_eff = 1))$estimates, suppressWarnings(loo::loo(direct))$estimates, tolerance = 1e-10)
})

test_that("logLik() is the likelihood at the posterior means, with the count of parameters", {
  d <- loglik_frame(n = 90, seed = 42)
  fit <- withr::with_seed(42, quiet_fit(y ~ x * z + w | g1 + g2 | h1, data = d, n_iter = 60, burn_in = 20, chains = 2))
  m <- coef(fit)
  x_fit <- m[["Alpha_X[(Intercept)]"]] + m[["Alpha_X[w]"]] * d$w + m[["Pi_X[g1]"]] * d$g1 + m[["Pi_X[g2]"]] * d$g2
  z_fit <- m[["Alpha_Z[(Intercept)]"]] + m[["Alpha_Z[w]"]] * d$w + m[["Pi_Z[h1]"]] * d$h1
  y_mean <- m[["Alpha_Y[(Intercept)]"]] + m[["Alpha_Y[w]"]] * d$w + m[["Beta_X"]] * x_fit +
    m[["Beta_XZ"]] * x_fit * z_fit + m[["Beta_Z"]] * z_fit
  expected <- sum(dnorm(d$x, x_fit, sqrt(m[["sigma_X_sq"]]), log = TRUE)) +
    sum(dnorm(d$z, z_fit, sqrt(m[["sigma_Z_sq"]]), log = TRUE)) +
    sum(dnorm(d$y, y_mean, sqrt(m[["sigma_Y_sq"]]), log = TRUE))
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(as.numeric(ll), expected, tolerance = 1e-10)
  # x: 2 instruments, intercept and w, variance; z: 1, 2, 1; y: 3 causal, 2, 1.
  expect_identical(attr(ll, "df"), 15L)
  expect_identical(attr(ll, "nobs"), 90L)
  expect_equal(AIC(fit), -2 * expected + 2 * 15, tolerance = 1e-10)
})

test_that("posterior_predict() draws the outcome around each draw's mean; pp_check() plots it in the outcome's name", {
  d <- loglik_frame(n = 70, seed = 43)
  fit <- withr::with_seed(43, quiet_fit(y ~ x * z | g1 + g2 | h1, data = d, n_iter = 50, burn_in = 20, chains = 2,
                                        keep_first_stage = TRUE))
  pick <- c(2, 31, 60)
  yrep <- withr::with_seed(7, posterior_predict(fit, draws = pick))
  expect_identical(dim(yrep), c(3L, 70L))
  # The outcome's part of the log-likelihood at the same draws gives the mean
  # and sd of each replicate; the normal deviates are R's, in order.
  lp <- loglik_pieces(fit, "test")
  f <- fitted_rows(lp, seq_len(70), pick)
  e <- withr::with_seed(7, matrix(rnorm(3 * 70), 3))
  expect_equal(yrep, f$y + f$sd[, "y"] * e, tolerance = 1e-12)
  expect_equal(f$sd[, "y"], sqrt(fit$parameter_draws$sigma_Y_sq[pick]))
  expect_equal(f$y[, 5], drop(f$x[, 5] * fit$draws[, , "Beta_X"][pick] + f$x[, 5] * f$z[, 5] * fit$draws[, , "Beta_XZ"][pick] +
                                f$z[, 5] * fit$draws[, , "Beta_Z"][pick] + fit$parameter_draws$Alpha_Y[pick, 1]))
  expect_equal(f$x[, 5], drop(pooled_draws(fit)[pick, c("Pi_X[g1]", "Pi_X[g2]")] %*% c(d$g1[5], d$g2[5]) +
                                fit$parameter_draws$Alpha_X[pick, 1]))
  # With one draw per chain the mean is the plug-in of that chain's means.
  one <- withr::with_seed(44, quiet_fit(y ~ x * z | g1 + g2 | h1, data = d, n_iter = 21, burn_in = 20, chains = 1))
  f1 <- fitted_rows(loglik_pieces(one, "test"), seq_len(70), 1L)
  expect_equal(drop(f1$y), fitted(one), tolerance = 1e-10)
  expect_equal(drop(f1$x), fitted(one, type = "X"), tolerance = 1e-10)
  skip_if_not_installed("bayesplot")
  p <- withr::with_seed(8, bayesplot::pp_check(fit, ndraws = 10))
  expect_s3_class(p, "ggplot")
  expect_identical(p$labels$x, "y")
  expect_s3_class(bayesplot::pp_check(fit, type = "stat", stat = "sd", ndraws = 5), "ggplot")
  a <- as.array(fit, names = "data")
  expect_identical(dimnames(a)[[3]][1:3], c("x", "x:z", "z"))
  expect_identical(unname(a), unname(as.array(fit)))
  expect_s3_class(bayesplot::mcmc_areas(a, pars = c("x", "x:z")), "ggplot")
})

test_that("the methods refuse, naming the argument, what they cannot compute", {
  d <- loglik_frame(n = 60, seed = 45)
  fit <- withr::with_seed(45, quiet_fit(y ~ x * z | g1 | h1, data = d, n_iter = 30, burn_in = 10, chains = 1))
  bare <- withr::with_seed(45, quiet_fit(y ~ x * z | g1 | h1, data = d, n_iter = 30, burn_in = 10, chains = 1,
                                         model = FALSE))
  # A fit without its rows keeps no draws for a likelihood it cannot evaluate.
  expect_null(bare$parameter_draws)
  expect_named(fit$parameter_draws, c("Pi_X", "Pi_Z", "Alpha_X", "Alpha_Z", "Alpha_Y", "sigma_X_sq", "sigma_Z_sq",
                                      "sigma_Y_sq"))
  bare_matrix <- withr::with_seed(45, quiet_fit(d$x, d$z, d$y, cbind(g1 = d$g1), cbind(h1 = d$h1), n_iter = 30,
                                                burn_in = 10, chains = 2, model = FALSE))
  expect_null(bare_matrix$parameter_draws)
  from_moments <- withr::with_seed(45, quiet_fit(veltro_moments(y ~ x * z | g1 | h1, d), n_iter = 30, burn_in = 10,
                                                 chains = 1))
  expect_null(from_moments$parameter_draws)
  cases <- list(
    list(quote(log_lik(bare)), "The rows of this fit were not kept (model = FALSE), so log_lik() cannot"),
    list(quote(logLik(bare)), "so logLik() cannot"),
    list(quote(posterior_predict(bare)), "so posterior_predict() cannot"),
    list(quote(log_lik(fit, draws = 21)), "'draws' must be indices of kept draws, whole numbers from 1 to 20; got 21."),
    list(quote(posterior_predict(fit, draws = 0.5)), "'draws' must be indices of kept draws"),
    list(quote(posterior_predict(fit, newdata = d)), "'newdata' must be NULL"),
    list(quote(as.array(fit, names = "labels")), "'names' must be one of \"model\", \"data\"")
  )
  if (requireNamespace("loo", quietly = TRUE)) {
    cases <- c(cases, list(list(quote(loo::loo(fit, r_eff = -1)), "'r_eff' must be TRUE, 1 or a vector"),
                           list(quote(loo::loo(bare)), "so loo() and waic() cannot")))
  }
  if (requireNamespace("bayesplot", quietly = TRUE)) {
    cases <- c(cases, list(list(quote(bayesplot::pp_check(fit, type = "nonesuch")), "'type' must name one of bayesplot's ppc_ functions"),
                           list(quote(bayesplot::pp_check(fit, ndraws = 0)), "'ndraws' must be a single whole number")))
  }
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
})
