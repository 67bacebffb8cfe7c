# veltro() from vectors and matrices: checks of the user's arguments and data,
# missing values, and how it drives the native chain (one chain on R's
# stream, several on streams of their own with spread starts).

test_that("bad arguments and unusable data fail before the native call with a message naming them", {
  d <- sim_data()
  df_G <- as.data.frame(d$G)
  df_G$V2 <- letters[seq_len(nrow(d$G))]
  df_V <- data.frame(site = factor(rep(c("a", "b"), 30)))
  inf_G <- d$G
  inf_G[3, 2] <- Inf
  big_G <- d$G
  big_G[9, 3] <- 1e160
  tiny_V <- d$V
  tiny_V[, 2] <- tiny_V[, 2] * 1e-170
  collinear_G <- cbind(d$G, d$G[, 1] - 2 * d$G[, 2])
  colnames(collinear_G) <- c("g1", "g2", "g3", "g4")
  cases <- list(
    list(list(X = NULL), "'X' is required."),
    list(list(X = as.character(d$X)), "'X' must be a numeric vector or one-column matrix; got a character vector of length 60."),
    list(list(Z = factor(round(d$Z))), "'Z' must be a numeric vector or one-column matrix; got a factor."),
    list(list(Y = cbind(d$Y, d$Y)), "'Y' must be a single column; got a matrix with 2 columns."),
    list(list(X = data.frame(a = 1:60, b = 1:60)), "'X' must be a single column; got a data frame with 2 columns."),
    list(list(G = df_G), "'G' must have numeric columns only; column 'V2' is a character variable: expand it with model.matrix()"),
    list(list(V = df_V), "'V' must have numeric columns only; column 'site' is a factor (with 2 levels): expand it with model.matrix() or use the formula interface"),
    list(list(H = list(1, 2)), "'H' must be a numeric matrix or data frame; got a list of length 2."),
    list(list(V = matrix(TRUE, 60, 1)), "'V' must be a numeric matrix or data frame; got a logical array of dimension 60 x 1: expand it"),
    list(list(V = d$V[-1, ]), "All inputs must have the same number of rows: 'X' has 60, 'V' has 59."),
    list(list(G = inf_G), "Column 'G2' of 'G' has a non-finite value (Inf) in row 3."),
    list(list(V = data.frame(when = as.Date("2020-01-01") + 1:60)),
         "'V' must have numeric columns only; column 'when' is a Date: convert it to numbers first"),
    list(list(V = as.Date("2020-01-01") + 1:60), "'V' must be a numeric matrix or data frame; got a Date vector of length 60."),
    list(list(G = big_G), paste("Column 'G3' of 'G' has values too large for the sampler's arithmetic: 1e+160 in row 9.",
                                "Their squares overflow double precision")),
    list(list(V = tiny_V), paste("Column 'V2' of 'V' varies too little for the sampler's arithmetic: its values differ",
                                 "from their mean by at most")),
    list(list(init_sd = 1e200), "'init_sd' must be at most 1e100; got 1e+200. Starting values of the causal pair of about 1e154 or more have squares that overflow"),
    list(list(Y = replace(d$Y, 7, -Inf)), "'Y' has a non-finite value (-Inf) in row 7."),
    list(list(Z = replace(d$Z, 4, NA)), "'Z' has a missing value in row 4; use na_action = \"omit\""),
    list(list(H = replace(d$H, 65, NaN)), "'H' (column 'H2') has a missing value in row 5;"),
    list(list(na_action = "drop"), "'na_action' must be \"fail\" or \"omit\" (or na.fail / na.omit); got \"drop\"."),
    list(list(n_iter = 2.5), "'n_iter' must be a single whole number between 1 and 2147483647; got 2.5."),
    list(list(n_iter = 0), "'n_iter' must be a single whole number between 1"),
    list(list(n_iter = 3e9), "'n_iter' must be a single whole number between 1 and 2147483647; got 3e+09."),
    list(list(n_iter = c(10, 20)), "got a double vector of length 2."),
    list(list(n_iter = "100"), "'n_iter' must be a single whole number between 1 and 2147483647; got \"100\"."),
    list(list(burn_in = 30), "'burn_in' must be smaller than 'n_iter' (30); got 30."),
    list(list(burn_in = -1), "'burn_in' must be a single whole number between 0"),
    list(list(thin = 0), "'thin' must be a single whole number between 1"),
    list(list(thin = 21), "'thin' must be at most n_iter - burn_in (20), so that at least one draw is kept; got 21."),
    list(list(ridge = -1e-9), "'ridge' must be a single finite number >= 0; got -1e-09."),
    list(list(ridge = NaN), "'ridge' must be a single finite number >= 0; got NaN."),
    list(list(standardize = NA), "'standardize' must be TRUE or FALSE; got NA."),
    list(list(gamma_init = 2), "'gamma_init' must be 0, 1 or NULL; got 2."),
    list(list(init_sd = -1), "'init_sd' must be a single finite number >= 0; got -1."),
    list(list(init_sd = Inf), "'init_sd' must be a single finite number >= 0; got Inf."),
    list(list(verbose = NA), "'verbose' must be TRUE or FALSE; got NA."),
    list(list(keep_first_stage = "yes"), "'keep_first_stage' must be TRUE or FALSE; got \"yes\"."),
    list(list(chains = 0), "'chains' must be a single whole number between 1 and 1000; got 0."),
    list(list(prior = list(a_sigma = 1)), "'prior' must come from veltro_prior(); got a list of length 1."),
    list(list(iterations = 10), "Unknown argument to veltro(): 'iterations'."),
    # The internal entry points take these by name; veltro() does not.
    list(list(.moments = list(n = 60)), "Unknown argument to veltro(): '.moments'."),
    list(list(.labels = list(Beta_X = "a"), .rows = 1:60), "Unknown arguments to veltro(): '.labels', '.rows'."),
    list(list(Y = rep(3, 60)), "'Y' is constant (every value is 3): the model needs a varying outcome."),
    list(list(X = rep(0, 60)), "'X' is constant (every value is 0): the model needs a varying exposure."),
    list(list(G = collinear_G), "Column 'g4' of 'G' is collinear with the intercept and the other instruments and covariates; drop it, or set 'ridge' > 0."),
    list(list(H = cbind(d$H, h3 = 5)), "Column 'h3' of 'H' is collinear with the intercept"),
    list(list(V = cbind(d$V, w = d$V[, 2] * 3)), "Column 'w' of 'V' is collinear with the intercept"),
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
  # A ridge makes collinear instruments usable.
  expect_s3_class(quiet_fit(d$X, d$Z, d$Y, collinear_G, d$H, n_iter = 20, burn_in = 5, chains = 1,
                            ridge = 1e-6), "veltro")
})

test_that("with standardize = FALSE one chain is exactly the native routine on the data as given", {
  d <- sim_data()
  set.seed(42)
  fit <- suppressWarnings(do.call(veltro, fit_args(d, init_sd = 0.5, gamma_init = 0, ridge = 1e-8,
                                                   standardize = FALSE, update = "conditional",
                                                   prior = veltro_prior(nu1 = 0.001, g_xz = 60))))
  set.seed(42)
  raw <- call_native(gibbs_args(d, n_iter = 30L, burn_in = 10L, thin = 1L, a_sigma = 0.01, b_sigma = 0.01,
                                nu1 = 0.001, init_sd = 0.5, gamma_init = 0L, ridge = 1e-8))
  expect_identical(fit$chains[[1]], raw)
  expect_identical(fit$update, "conditional")
  # The default update is the collapsed one, with the slab's g scale d_X of
  # the data as given and the spike set from it.
  set.seed(42)
  collapsed <- suppressWarnings(do.call(veltro, fit_args(d, standardize = FALSE)))
  d_X <- collapsed$prior$g_xz
  set.seed(42)
  raw_collapsed <- call_chain(gibbs_args(d, n_iter = 30L, burn_in = 10L, a_sigma = 0.01, b_sigma = 0.01,
                                         g_xz = d_X, nu1 = 0.01 / d_X), update = "collapsed")
  expect_identical(collapsed$chains[[1]], raw_collapsed)
  expect_equal(d_X, raw_collapsed$prior_scale[["d_X"]], tolerance = 1e-10)
  expect_identical(collapsed$update, "collapsed")
  expect_identical(attr(fit$chains, "scale"), "data")
  expect_identical(unname(fit$draws[, 1, "Beta_XZ"]), raw$Beta_XZ_draws)
  expect_identical(fit$dims, c(n = 60L, p_G = 3L, p_H = 2L, p_V = 2L))
  # The default V is then a column of ones.
  set.seed(4)
  a <- suppressWarnings(do.call(veltro, fit_args(d, V = NULL, standardize = FALSE)))
  set.seed(4)
  b <- suppressWarnings(do.call(veltro, fit_args(d, V = matrix(1, 60, 1), standardize = FALSE)))
  expect_identical(a$chains, b$chains)
})

test_that("by default the native routine sees standardised data with an intercept column", {
  d <- sim_data()
  set.seed(43)
  fit <- suppressWarnings(do.call(veltro, fit_args(d)))
  std <- function(v) (v - mean(v)) / sd(v)
  Vs <- cbind(1, std(d$V[, 2]))
  # The slab's default g scale: the squared length of the least-squares fit of
  # the standardised X on its instruments and the covariates.
  d_X <- sum(stats::lm.fit(cbind(apply(d$G, 2, std), Vs), std(d$X))$fitted.values^2)
  expect_equal(fit$prior$g_xz, d_X, tolerance = 1e-10)
  set.seed(43)
  raw <- call_chain(gibbs_args(
    list(X = as.matrix(std(d$X)), Z = as.matrix(std(d$Z)), Y = as.matrix(std(d$Y)),
         G = apply(d$G, 2, std), H = apply(d$H, 2, std), V = Vs),
    n_iter = 30L, burn_in = 10L, a_sigma = 0.01, b_sigma = 0.01, g_xz = d_X, nu1 = 0.01 / d_X),
    update = "collapsed")
  expect_equal(fit$chains[[1]], raw, tolerance = 1e-8)
  expect_identical(attr(fit$chains, "scale"), "standardised")
  # The constant column of V is the intercept and is dropped.
  expect_identical(fit$colnames$V, "V2")
  expect_identical(fit$dropped_constant, "V1")
})

test_that("na_action drops incomplete rows across all inputs and says how many, in R's words too", {
  d <- sim_data()
  holes <- d
  holes$X[2] <- NA
  holes$G[5, 3] <- NaN
  holes$V[5, 2] <- NA
  holes$Y[9] <- NA
  keep <- -c(2, 5, 9)
  complete <- lapply(d, function(m) m[keep, , drop = FALSE])
  set.seed(6)
  ref <- suppressWarnings(do.call(veltro, fit_args(complete)))
  for (action in list("omit", "na.omit", stats::na.omit)) {
    set.seed(6)
    expect_message(fit <- suppressWarnings(do.call(veltro, fit_args(holes, na_action = action))),
                   "Dropped 3 incomplete rows of 60.", fixed = TRUE)
    expect_identical(fit$n_dropped, 3L)
    expect_identical(nobs(fit), 57L)
    expect_identical(fit$chains, ref$chains)
  }
  expect_error(do.call(veltro, fit_args(holes, na_action = stats::na.fail)), "'X' has a missing value in row 2",
               fixed = TRUE)
})

test_that("the settings of every interface are veltro()'s, with its defaults", {
  f <- as.list(formals(VELTRO:::veltro.default))
  g <- as.list(formals(VELTRO:::veltro_settings))
  expect_identical(f[names(g)], g)
  expect_identical(setdiff(names(f), names(g)), c("X", "Z", "Y", "G", "H", "V"))
  s <- VELTRO:::veltro_settings()
  expect_identical(s[c("na_action", "update")], list(na_action = "fail", update = "collapsed"))
  # A moments object is fitted by its own interface only.
  m <- veltro_moments(y ~ x * z | g1 | h1, data = sim_frame(n = 80), verbose = FALSE)
  expect_error(veltro(m, .moments = m), "Unknown argument to veltro(): '.moments'.", fixed = TRUE)
})

test_that("several chains are reproducible, spread their starts and show their progress as they run", {
  d <- sim_data()
  set.seed(7)
  a <- suppressWarnings(do.call(veltro, fit_args(d, chains = 4)))
  set.seed(7)
  b <- suppressWarnings(do.call(veltro, fit_args(d, chains = 4)))
  expect_identical(a$chains, b$chains)
  expect_identical(a$settings$gamma_init, c(1L, 0L, 1L, 0L))
  expect_identical(a$settings$init_sd, rep(0, 4))
  draws <- vapply(a$chains, function(ch) ch$Beta_X_draws, numeric(20))
  expect_equal(anyDuplicated(t(draws)), 0L)
  # The user's own start holds for every chain.
  set.seed(7)
  c1 <- suppressWarnings(do.call(veltro, fit_args(d, chains = 2, gamma_init = 1, init_sd = 0.5)))
  expect_identical(c1$settings$gamma_init, c(1L, 1L))
  expect_identical(c1$settings$init_sd, c(0.5, 0.5))
  # Several chains leave R's own generator as the two draws of their
  # streams' key would.
  set.seed(7)
  invisible(sample.int(.Machine$integer.max, 2L, replace = TRUE))
  after_key <- rng_state()
  set.seed(7)
  suppressWarnings(do.call(veltro, fit_args(d, chains = 2)))
  expect_identical(rng_state(), after_key)

})

# What veltro(verbose = TRUE) prints, with the wall time between two progress
# lines given to the internal fit ('seconds'), and the matrices of 'd'.
verbose_lines <- function(d, chains, seconds, n_iter) {
  settings <- VELTRO:::veltro_settings(n_iter = n_iter, burn_in = 100, chains = chains, verbose = TRUE)
  source <- VELTRO:::rows_source(d$X, d$Z, d$Y, d$G, d$H, d$V[, 2, drop = FALSE], "fail")
  capture.output(invisible(suppressWarnings(VELTRO:::fit_veltro(source, settings, progress_seconds = seconds))))
}

test_that("a verbose fit prints a line at most every period, with the time left, and its time at the end", {
  d <- sim_data()
  cases <- expand.grid(runner = c("one chain", "threads", "parallel plan"), seconds = c(1e6, 1e-9),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    if (cs$runner == "parallel plan") {
      skip_if_not_installed("future")
      old <- future::plan(future::multisession, workers = 2)
    }
    chains <- if (cs$runner == "one chain") 1L else 2L
    # Chains on threads are watched from the calling thread every 20 ms: a
    # run long enough to be seen running there.
    n_iter <- if (cs$runner == "threads") 50000L else 2000L
    out <- verbose_lines(d, chains, cs$seconds, n_iter)
    if (cs$runner == "parallel plan") future::plan(old)
    label <- sprintf("%s, a line every %g s", cs$runner, cs$seconds)
    done <- sprintf("^%s of %s iterations in [0-9.]+( min [0-9]+)? s\\.$",
                    if (chains == 1L) "1 chain" else "2 chains", format(n_iter, big.mark = ","))
    expect_match(out[length(out)], done, label = label)
    if (cs$seconds > 1) {
      # A fit faster than the period: its last line alone.
      expect_length(out, 1L)
    } else {
      progress <- sprintf("^(Chain [12]: )?Iteration [0-9]+ / %d, about [0-9]+ s left\\.$", n_iter)
      expect_true(all(grepl(progress, out[-length(out)])), label = paste(c(label, out), collapse = "\n"))
      if (cs$runner != "parallel plan") expect_gt(length(out), 1L, label = label)
    }
  }
})

test_that("chains in parallel workers give the same fit and relay their progress by chain", {
  skip_on_cran()
  skip_if_not_installed("future")
  d <- sim_data()
  set.seed(8)
  seq_fit <- suppressWarnings(do.call(veltro, fit_args(d, chains = 2, n_iter = 2000, burn_in = 100)))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(8)
  out <- capture.output(par_fit <- suppressWarnings(do.call(veltro, fit_args(d, chains = 2, n_iter = 2000,
                                                                             burn_in = 100, verbose = TRUE))))
  expect_identical(par_fit$chains, seq_fit$chains)
  expect_match(out[length(out)], "^2 chains of 2,000 iterations in [0-9.]+ s\\.$")
  expect_true(all(grepl("^Chain [12]: Iteration [0-9]+ / 2000, about [0-9]+ s left\\.$", out[-length(out)])))
})
