# The complete chain against the plain-R transcription of its conditionals,
# the chain's invariants, the labelled failures inside the loop, the shape of
# the result list, and recovery of known effects.

test_that("the reference transcription of Armadillo's normal draw matches a direct call", {
  skip_on_cran()
  skip_if_not_installed("RcppArmadillo")
  draw <- quiet_stderr(Rcpp::cppFunction(
    "arma::vec draw(arma::vec m, arma::mat S) { return arma::mvnrnd(m, S); }",
    depends = "RcppArmadillo"
  ))
  S <- crossprod(matrix(c(2, 1, 0.5, 0, 1, 0.3, 0, 0, 1.5), 3)) + diag(3)
  for (p in 1:3) {
    m <- seq_len(p) / 2
    Sp <- S[seq_len(p), seq_len(p), drop = FALSE]
    set.seed(100 + p)
    direct <- draw(m, Sp)
    after_direct <- rng_state()
    set.seed(100 + p)
    expect_equal(drop(direct), ref_mvnrnd(m, Sp), tolerance = 1e-12)
    expect_identical(rng_state(), after_direct)
  }
})

test_that("both paths of the native chain reproduce the reference from the same seed", {
  d1 <- sim_data(n = 40, p_G = 1, p_H = 1, p_V = 1, seed = 2)
  d3 <- sim_data(n = 50, p_G = 3, p_H = 4, p_V = 2, seed = 3)
  configs <- list(
    list(data = d1),
    list(data = d1, init_sd = 0.3, gamma_init = 0L, keep_first_stage = TRUE),
    list(data = d3),
    list(data = d3, init_sd = 0.5, keep_first_stage = TRUE, thin = 3L),
    list(data = d3, gamma_init = 0L, n_iter = 25L, burn_in = 0L, thin = 1L, ridge = 0.1),
    list(data = d3, n_iter = 10L, burn_in = 5L, thin = 6L, keep_first_stage = TRUE),
    list(data = d3, n_iter = 10L, burn_in = 3L, thin = 3L, nu1 = 0.2, g_xz = 5, g_beta = 2,
         g_pi_x = 3, g_pi_z = 7, g_alpha = 11, a_sigma = 0.5, b_sigma = 3, a_rho = 2, b_rho = 0.5)
  )
  for (update in c("conditional", "joint", "collapsed")) {
    for (path in c("direct", "moments")) {
      for (i in seq_along(configs)) {
        label <- paste(update, "update,", path, "path, configuration", i)
        args <- do.call(gibbs_args, configs[[i]])
        set.seed(1000 + i)
        native <- call_chain(args, path = path, update = update)
        native_rng <- rng_state()
        set.seed(1000 + i)
        reference <- do.call(ref_gibbs, c(args, list(update = update)))
        expect_identical(attr(native, "path"), path, label = label)
        expect_equal(drop_path(native), reference, tolerance = 1e-9, label = label)
        expect_identical(native_rng, rng_state(), label = paste("R's seed after the", label))
      }
    }
  }
})

test_that("the same seed gives the same result, and the records do not change the chain", {
  full <- gibbs_args(n_iter = 40L, burn_in = 0L, thin = 1L, init_sd = 0.2, keep_first_stage = TRUE)
  run <- function(...) {
    set.seed(77)
    res <- call_native(modifyList(full, list(...)))
    list(res = res, rng = rng_state())
  }
  a <- run()
  expect_identical(run(), a)

  variants <- list(
    list(burn_in = 10L, thin = 3L),
    list(burn_in = 5L, thin = 4L),   # thin does not divide the 35 iterations after the burn-in
    list(burn_in = 39L),
    list(verbose = TRUE),
    list(keep_first_stage = FALSE, thin = 7L)
  )
  for (v in variants) {
    b <- if (isTRUE(v$verbose)) {
      suppressMessages(utils::capture.output(out <- do.call(run, v)))
      out
    } else {
      do.call(run, v)
    }
    burn <- if (is.null(v$burn_in)) 0L else v$burn_in
    thin <- if (is.null(v$thin)) 1L else v$thin
    kept <- seq(burn + thin, 40L, by = thin)
    for (nm in c("Beta_X_draws", "Beta_XZ_draws", "Beta_Z_draws", "gamma_draws", "mu_draws", "loglik_draws")) {
      expect_identical(b$res[[nm]], a$res[[nm]][kept], label = paste(nm, deparse(v)))
    }
    expect_identical(b$res$n_keep, length(kept))
    if (!is.null(b$res$Pi_X_draws)) {
      expect_identical(b$res$Pi_X_draws, a$res$Pi_X_draws[kept, , drop = FALSE])
    }
    expect_identical(b$rng, a$rng)
  }
})

test_that("a zero column with no ridge fails with the label of the block that inverts it", {
  cases <- list(G = "Pi_X precision", H = "Pi_Z precision", V = "V'V")
  # The second column and the last: a zero pivot that no later column exposes.
  for (m in names(cases)) for (j in c(2L, ncol(sim_data()[[m]]))) {
    d <- sim_data()
    d[[m]][, j] <- 0
    expect_error(quiet_stderr(call_native(gibbs_args(d, ridge = 0))),
                 sprintf("Numerical failure inverting the %s matrix.", cases[[m]]), fixed = TRUE,
                 label = paste(m, "column", j))
    res <- quiet_stderr(call_native(gibbs_args(d, ridge = 1e-6)))
    expect_true(all(is.finite(res$Beta_X_draws)), label = paste("ridge rescues a zero column in", m))
  }
})

test_that("the result list has its names, types and shapes", {
  d <- sim_data(p_G = 1, p_H = 3, p_V = 2)
  base_names <- c("Pi_X_mean", "Alpha_X_mean", "Pi_Z_mean", "Alpha_Z_mean", "Beta_X_mean",
                  "Beta_XZ_mean", "Beta_Z_mean", "Alpha_Y_mean", "mu_mean", "sigma_X_sq_mean",
                  "sigma_Z_sq_mean", "sigma_Y_sq_mean", "gamma_mean", "rho_mean", "n_keep",
                  "Beta_X_draws", "Beta_XZ_draws", "Beta_Z_draws", "gamma_draws", "mu_draws",
                  "loglik_draws", "prior_scale")
  shape_of <- function(x) if (is.null(dim(x))) length(x) else dim(x)

  res <- call_native(gibbs_args(d, n_iter = 10L, burn_in = 3L, thin = 3L))
  expect_named(res, base_names)
  expect_identical(res$n_keep, 2L)
  expect_equal(lapply(res[1:4], shape_of), list(Pi_X_mean = c(1L, 1L), Alpha_X_mean = c(1L, 2L),
                                                Pi_Z_mean = c(1L, 3L), Alpha_Z_mean = c(1L, 2L)))
  expect_identical(dim(res$Alpha_Y_mean), c(1L, 2L))
  for (nm in base_names[16:21]) {
    expect_type(res[[nm]], "double")
    expect_null(dim(res[[nm]]))
    expect_length(res[[nm]], 2L)
  }
  expect_equal(res$Beta_X_mean, mean(res$Beta_X_draws))
  expect_equal(res$gamma_mean, mean(res$gamma_draws))
  expect_true(all(res$gamma_draws %in% c(0, 1)))
  expect_named(res$prior_scale, c("d_X", "d_XZ", "d_Z"))

  with_first <- call_native(gibbs_args(d, n_iter = 10L, burn_in = 3L, thin = 3L, keep_first_stage = TRUE))
  expect_named(with_first, c(base_names, "Pi_X_draws", "Pi_Z_draws"))
  expect_identical(dim(with_first$Pi_Z_draws), c(2L, 3L))
  expect_equal(with_first$Pi_Z_mean, matrix(colMeans(with_first$Pi_Z_draws), 1))

  none <- call_native(gibbs_args(d, n_iter = 10L, burn_in = 5L, thin = 6L, keep_first_stage = TRUE))
  expect_identical(none$n_keep, 0L)
  means <- unlist(none[c(1:14)])
  expect_true(all(means == 0))
  for (nm in base_names[16:21]) expect_identical(none[[nm]], numeric(0))
  expect_identical(dim(none$Pi_X_draws), c(0L, 1L))
  expect_identical(dim(none$Pi_Z_draws), c(0L, 3L))
  expect_true(all(none$prior_scale > 0))
})

test_that("the prior scales are the squared norms of the first-stage ridge fits", {
  d <- sim_data()
  res <- call_native(gibbs_args(d, n_iter = 1L, burn_in = 0L, ridge = 0.5))
  fit <- function(W, t) drop(W %*% solve(crossprod(W) + diag(0.5, ncol(W)), crossprod(W, t)))
  x_hat <- fit(cbind(d$G, d$V), d$X)
  z_hat <- fit(cbind(d$H, d$V), d$Z)
  expect_equal(res$prior_scale,
               c(d_X = sum(x_hat^2), d_XZ = sum((x_hat * z_hat)^2), d_Z = sum(z_hat^2)) + 0.5,
               tolerance = 1e-12)
})

test_that("progress lines come every 1000 iterations and only then", {
  expect_silent(call_native(gibbs_args(n_iter = 999L, verbose = TRUE)))
  out <- utils::capture.output(res <- call_native(gibbs_args(n_iter = 2500L, verbose = TRUE)))
  expect_identical(out, c("Iteration 1000 / 2500 completed.", "Iteration 2000 / 2500 completed."))
})

test_that("the posterior recovers known effects and the inclusion of the causal pair", {
  skip_on_cran()
  n <- 3000
  beta <- c(X = 0.5, XZ = 0.3, Z = -0.4)
  d <- sim_data(n = n, p_G = 3, p_H = 3, p_V = 2, seed = 10, beta = beta)
  set.seed(10)
  res <- call_native(gibbs_args(d, n_iter = 3000L, burn_in = 1000L))
  for (b in names(beta)) {
    draws <- res[[paste0("Beta_", b, "_draws")]]
    expect_lt(abs(mean(draws) - beta[[b]]) / sd(draws), 4, label = paste("z-score of Beta_", b))
  }
  expect_gt(res$gamma_mean, 0.95)

  null_pair <- sim_data(n = n, p_G = 3, p_H = 3, p_V = 2, seed = 11, beta = c(X = 0, XZ = 0, Z = -0.4))
  set.seed(11)
  res0 <- call_native(gibbs_args(null_pair, n_iter = 3000L, burn_in = 1000L))
  expect_lt(res0$gamma_mean, 0.5)
  expect_lt(abs(res0$Beta_Z_mean + 0.4) / sd(res0$Beta_Z_draws), 4)
})

test_that("the update of gamma is chosen by its control, reported, and refused when unknown", {
  args <- gibbs_args(n_iter = 5L, burn_in = 0L)
  expect_identical(attr(call_native(args), "update"), "conditional")
  expect_null(attr(call_native(args), "gamma_probability"))
  for (update in c("joint", "collapsed")) {
    res <- call_chain(args, update = update)
    expect_identical(attr(res, "update"), update)
    expect_length(attr(res, "gamma_probability"), 5L)
  }
  for (bad in list("Joint", NA_character_, 1, c("joint", "joint"))) {
    expect_error(call_chain(args, update = bad),
                 "'update' must be \"conditional\", \"joint\" or \"collapsed\".",
                 fixed = TRUE)
  }
})

test_that("with a narrow spike the joint update moves gamma where the conditional one cannot", {
  data <- sim_data(n = 200, p_G = 2, p_H = 2, p_V = 1, seed = 8, beta = c(X = 0.5, XZ = 0.25, Z = -0.3))
  args <- gibbs_args(data, n_iter = 400L, burn_in = 100L, nu1 = 1e-6, gamma_init = 0L)
  set.seed(9)
  stuck <- call_native(args)
  set.seed(9)
  joint <- call_chain(args, update = "joint")
  expect_identical(sum(stuck$gamma_draws), 0)
  expect_gt(mean(joint$gamma_draws), 0.99)
  expect_gt(mean(attr(joint, "gamma_probability")), 0.99)
  expect_gt(joint$Beta_X_mean, 0.3)
  # No effect at all: the same narrow spike is chosen, and its draws shrink to 0.
  null <- sim_data(n = 200, p_G = 2, p_H = 2, p_V = 1, seed = 8, beta = c(X = 0, XZ = 0, Z = -0.3))
  set.seed(10)
  none <- call_chain(gibbs_args(null, n_iter = 400L, burn_in = 100L, nu1 = 1e-6), update = "joint")
  expect_lt(mean(none$gamma_draws), 0.1)
})

test_that("keeping the draws of every parameter changes neither the chain nor the rest of the result list", {
  d <- sim_data(p_G = 2, p_H = 3, p_V = 2)
  m <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 1L, FALSE)
  obj <- c(list(n = m$n, p_G = ncol(d$G), p_H = ncol(d$H), p_V = ncol(d$V)), m[c("T", "M2", "T4", "M3y")])
  streams <- list(c(7L, 8L, 0L), c(7L, 8L, 1L))
  cases <- expand.grid(routine = c("one", "moments object", "chains", "moments object chains"),
                       path = c("direct", "moments"), update = c("conditional", "collapsed"),
                       keep_first_stage = c(FALSE, TRUE), stringsAsFactors = FALSE)
  cases <- cases[!(grepl("moments object", cases$routine) & cases$path == "direct"), ]
  blocks <- c("Alpha_X", "Alpha_Z", "Alpha_Y", "sigma_X_sq", "sigma_Z_sq", "sigma_Y_sq")
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(unlist(cs), collapse = ", ")
    args <- gibbs_args(d, n_iter = 30L, burn_in = 6L, thin = 3L, init_sd = 0.3, keep_first_stage = cs$keep_first_stage)
    several <- grepl("chains", cs$routine)
    # One chain on R's generator (no streams), or two on their streams.
    if (several) args$gamma_init <- c(1L, 0L)
    seeds <- if (several) streams
    run <- function(keep) {
      set.seed(5)
      controls <- c(list(path = cs$path, update = cs$update), if (!is.na(keep)) list(keep_parameters = keep))
      res <- if (grepl("moments object", cs$routine)) {
        do.call(call_moments_chains, c(list(obj, args, seeds, 2L), controls))
      } else {
        do.call(call_chains, c(list(args, seeds, 2L), controls))
      }
      list(res = res, rng = rng_state())
    }
    ref <- run(NA)
    expect_identical(run(FALSE), ref, label = label)
    every <- run(TRUE)
    expect_identical(every$rng, ref$rng, label = label)
    for (k in seq_along(ref$res)) {
      r <- every$res[[k]]
      expect_identical(names(r), c(names(ref$res[[k]]), "parameter_draws"), label = label)
      pd <- r$parameter_draws
      r$parameter_draws <- NULL
      expect_identical(r, ref$res[[k]], label = label)
      expect_named(pd, c(if (!cs$keep_first_stage) c("Pi_X", "Pi_Z"), blocks))
      pi_z <- if (cs$keep_first_stage) r$Pi_Z_draws else pd$Pi_Z
      expect_identical(dim(pi_z), c(8L, 3L), label = label)
      expect_identical(dim(pd$Alpha_Y), c(8L, 2L), label = label)
      expect_length(pd$sigma_Z_sq, 8L)
      # The draws average to the means of the running sums.
      for (b in c(blocks, if (!cs$keep_first_stage) c("Pi_X", "Pi_Z"))) {
        expect_equal(unname(colMeans(as.matrix(pd[[b]]))), as.vector(r[[paste0(b, "_mean")]]), tolerance = 1e-12,
                     label = paste(label, b))
      }
      expect_true(all(pd$sigma_X_sq > 0 & pd$sigma_Y_sq > 0))
      expect_false(any(duplicated(pd$sigma_Y_sq)), label = label)
    }
  }
})
