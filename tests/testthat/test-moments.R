# The moments path against the direct path: the same chain from the same
# seed, the switch between them and the option that forces either, the
# accuracy of the moments on hostile data, and the failures both share.

# Double-double arithmetic (Dekker's exact products, Knuth's exact sums): a
# value is hi + lo, about 32 significant digits, for an extended-precision
# evaluation of the log-likelihood in R.
dd <- function(a) list(hi = a, lo = 0 * a)
dd_norm <- function(s, e) {
  hi <- s + e
  list(hi = hi, lo = e - (hi - s))
}
dd_two_sum <- function(a, b) {
  s <- a + b
  bb <- s - a
  list(hi = s, lo = (a - (s - bb)) + (b - bb))
}
dd_split <- function(a) {
  c <- 134217729 * a
  hi <- c - (c - a)
  list(hi = hi, lo = a - hi)
}
dd_two_prod <- function(a, b) {
  p <- a * b
  A <- dd_split(a)
  B <- dd_split(b)
  list(hi = p, lo = ((A$hi * B$hi - p) + A$hi * B$lo + A$lo * B$hi) + A$lo * B$lo)
}
dd_add <- function(x, y) {
  s <- dd_two_sum(x$hi, y$hi)
  dd_norm(s$hi, s$lo + x$lo + y$lo)
}
dd_sub <- function(x, y) dd_add(x, list(hi = -y$hi, lo = -y$lo))
dd_mul <- function(x, y) {
  p <- dd_two_prod(x$hi, y$hi)
  dd_norm(p$hi, p$lo + x$hi * y$lo + x$lo * y$hi)
}
dd_scale <- function(x, b) dd_mul(x, dd(rep(b, length(x$hi))))
dd_matvec <- function(A, b) {
  out <- dd(numeric(nrow(A)))
  for (k in seq_along(b)) out <- dd_add(out, dd_two_prod(A[, k], rep(b[[k]], nrow(A))))
  out
}
dd_sum_squares <- function(x) {
  sq <- dd_mul(x, x)
  sum(sq$hi) + sum(sq$lo)
}

# The log-likelihood of the state kept by a run with n_keep = 1 (whose means
# are that state), in double-double; 'scale' is the size of its residual terms.
dd_loglik <- function(d, r) {
  n <- nrow(d$X)
  x_fit <- dd_add(dd_matvec(d$G, r$Pi_X_mean), dd_matvec(d$V, r$Alpha_X_mean))
  z_fit <- dd_add(dd_matvec(d$H, r$Pi_Z_mean), dd_matvec(d$V, r$Alpha_Z_mean))
  fit <- dd_add(dd_add(dd_scale(x_fit, r$Beta_X_mean), dd_scale(dd_mul(x_fit, z_fit), r$Beta_XZ_mean)),
                dd_add(dd_scale(z_fit, r$Beta_Z_mean), dd_matvec(d$V, r$Alpha_Y_mean)))
  rss <- c(dd_sum_squares(dd_sub(dd(drop(d$X)), x_fit)),
           dd_sum_squares(dd_sub(dd(drop(d$Z)), z_fit)),
           dd_sum_squares(dd_sub(dd_sub(dd(drop(d$Y)), dd(rep(r$mu_mean, n))), fit)))
  s2 <- c(r$sigma_X_sq_mean, r$sigma_Z_sq_mean, r$sigma_Y_sq_mean)
  terms <- rss / (2 * s2)
  list(loglik = sum(-n / 2 * (log(2 * pi) + log(s2)) - terms), scale = sum(terms))
}

# Columns with means of 1e3 to 8e3 and sd 1, scales from 1e-4 to 1e4, pairs
# collinear up to 'delta', and a constant column in V.
hostile_data <- function(n, seed, delta) {
  withr::with_seed(seed, {
    g1 <- 1e3 + rnorm(n)
    G <- cbind(g1, g1 + delta * rnorm(n), 1e4 * rnorm(n))
    h1 <- 8e3 + rnorm(n)
    H <- cbind(h1, 1e-4 * rnorm(n), h1 + delta * rnorm(n))
    V <- cbind(1, 5e3 + rnorm(n), 1e-4 * rnorm(n))
    x_fit <- 0.5 * (g1 - 1e3) + 0.4 * (G[, 2] - 1e3) + 1e-4 * G[, 3] + 0.1 * (V[, 2] - 5e3) + 1e3
    z_fit <- -0.3 * (h1 - 8e3) + 2e3 * H[, 2] + 0.2 * (H[, 3] - 8e3) + 1e3 * V[, 3] + 1e3
    X <- x_fit + rnorm(n)
    Z <- z_fit + rnorm(n)
    Y <- 0.5 * x_fit + 1e-3 * x_fit * z_fit - 0.3 * z_fit + 0.2 * V[, 2] + rnorm(n)
  })
  list(X = matrix(X), Z = matrix(Z), Y = matrix(Y), G = G, H = H, V = V)
}

# Runs the routine on the given path from the given seed.
run_path <- function(path, args, seed) {
  set.seed(seed)
  res <- quiet_stderr(call_chain(args, path = path))
  list(res = res, rng = rng_state())
}

test_that("the two paths give the same chain and leave the same seed", {
  d1 <- sim_data(n = 40, p_G = 1, p_H = 1, p_V = 1, seed = 2)
  d3 <- sim_data(n = 50, p_G = 3, p_H = 4, p_V = 2, seed = 3)
  weak <- sim_data(n = 80, p_G = 3, p_H = 2, p_V = 2, seed = 4, beta = c(X = 0.05, XZ = 0.02, Z = -0.4))
  shifted <- sim_data(n = 200, p_G = 2, p_H = 3, p_V = 3, seed = 5)
  # Large means beside V's constant column make the precisions ill-conditioned:
  # rounding then moves the chain by ~1e-9 relative (the direct path run on the
  # same rows in another order moves as far), and ~1e-4 with means ten times as large.
  shifted$G <- shifted$G + 1e2
  shifted$H <- shifted$H + 4e2
  shifted$V[, 2:3] <- shifted$V[, 2:3] + 1e3
  shifted$X <- shifted$X + 2e2
  shifted$Y <- shifted$Y + 5e2
  configs <- list(
    list(tol = 1e-9, args = list(data = d1)),
    list(tol = 1e-9, args = list(data = d1, init_sd = 0.3, gamma_init = 0L, keep_first_stage = TRUE)),
    list(tol = 1e-9, switches = TRUE, args = list(data = weak, nu1 = 0.3, g_xz = 2)),
    list(tol = 1e-9, args = list(data = d3, burn_in = 100L, thin = 7L, keep_first_stage = TRUE)),
    list(tol = 1e-9, args = list(data = d3, init_sd = 0.5, ridge = 0.1)),
    list(tol = 1e-9, args = list(data = d3, nu1 = 0.2, g_xz = 5, g_beta = 2, g_pi_x = 3, g_pi_z = 7,
                                 g_alpha = 11, a_sigma = 0.5, b_sigma = 3, a_rho = 2, b_rho = 0.5)),
    list(tol = 1e-6, args = list(data = shifted, init_sd = 0.1))
  )
  for (i in seq_along(configs)) {
    args <- do.call(gibbs_args, c(configs[[i]]$args, list(n_iter = 300L)))
    if (is.null(configs[[i]]$args$burn_in)) args$burn_in <- 0L
    direct <- run_path("direct", args, 40 + i)
    moments <- run_path("moments", args, 40 + i)
    label <- paste("configuration", i)
    expect_identical(c(attr(direct$res, "path"), attr(moments$res, "path")), c("direct", "moments"))
    expect_equal(drop_path(moments$res), drop_path(direct$res), tolerance = configs[[i]]$tol, label = label)
    expect_identical(moments$rng, direct$rng, label = paste("R's seed after", label))
    expect_identical(moments$res$gamma_draws, direct$res$gamma_draws, label = label)
    if (isTRUE(configs[[i]]$switches)) {
      expect_gt(sum(diff(direct$res$gamma_draws) != 0), 10)
    }
  }
})

test_that("the routines take the path they are given, the direct one by default", {
  path_taken <- function(data, ...) {
    attr(call_chain(gibbs_args(data, n_iter = 2L, burn_in = 0L), ...), "path")
  }
  small <- sim_data(n = 50, p_G = 3, p_H = 3, p_V = 2)
  large <- sim_data(n = 20000, p_G = 3, p_H = 3, p_V = 2)
  # Which path costs less is veltro()'s to judge: the routines never switch
  # by themselves, and the 24-argument routine runs the direct path at any n.
  expect_identical(attr(call_native(gibbs_args(large, n_iter = 2L, burn_in = 0L)), "path"), "direct")
  expect_identical(path_taken(large), "direct")
  expect_identical(path_taken(small, path = "moments"), "moments")
  expect_identical(path_taken(large, path = "direct"), "direct")
  expect_identical(path_taken(large, path = "moments"), "moments")

  for (bad in list("auto", "fast", "Moments", NA_character_, c("direct", "moments"), 1, TRUE)) {
    expect_error(call_chain(gibbs_args(), path = bad),
                 "'path' must be \"direct\" or \"moments\".", fixed = TRUE,
                 label = deparse(bad))
  }
  # The argument checks come first.
  expect_error(call_chain(gibbs_args(thin = 0L), path = "fast"), "'thin' must be", fixed = TRUE)
})

test_that("the moments path on the rows forms the moments of a moments object, on any number of threads", {
  d <- sim_data(n = 3000, p_G = 3, p_H = 2, p_V = 2, seed = 12)
  m <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 3L, FALSE)
  obj <- c(list(n = m$n, p_G = ncol(d$G), p_H = ncol(d$H), p_V = ncol(d$V)), m[c("T", "M2", "T4", "M3y")])
  args <- gibbs_args(d, n_iter = 40L, burn_in = 10L, init_sd = 0.2)
  streams <- list(c(3L, 4L, 0L), c(3L, 4L, 1L))
  args$gamma_init <- c(1L, 0L)
  from_object <- lapply(call_moments_chains(obj, args, streams, 1L, update = "collapsed"), drop_path)
  on_one <- call_chains(args, streams, 1L, path = "moments", update = "collapsed")
  expect_identical(attr(on_one[[1]], "path"), "moments")
  for (threads in c(2L, 5L)) {
    expect_identical(call_chains(args, streams, threads, path = "moments", update = "collapsed"), on_one,
                     label = paste(threads, "threads"))
  }
  # The same tensors, and everything fixed for the run formed from them in
  # both: the same chain.
  expect_identical(lapply(on_one, drop_path), from_object)
})

test_that("the moments path falls back to the direct one when the columns cannot be whitened", {
  d <- sim_data(n = 600, p_G = 3, p_H = 3, p_V = 2, seed = 6)
  d$G[, 3] <- d$G[, 1] - 2 * d$G[, 2]   # exactly collinear, usable only with a ridge
  args <- gibbs_args(d, n_iter = 30L, ridge = 0.01, init_sd = 0.2)
  forced <- run_path("moments", args, 7)
  direct <- run_path("direct", args, 7)
  expect_identical(attr(forced$res, "path"), "direct")
  expect_identical(forced, direct)
})

test_that("on hostile data both paths evaluate the residual sums of squares to 1e-10", {
  # The log-likelihood of a kept state is a sum of the three equations'
  # residual sums of squares, the quantities where cancellation bites first
  # (the outcome's involves x_fit o z_fit, whose raw fourth moments lose every
  # digit when columns have means of 1e3 to 1e4). Both paths are checked
  # against a double-double evaluation at the very state each of them kept.
  for (delta in c(1e-2, 1e-3)) {
    d <- hostile_data(20000, seed = 8, delta = delta)
    args <- gibbs_args(d, n_iter = 4L, burn_in = 3L, thin = 1L, init_sd = 0.01)
    for (path in c("direct", "moments")) {
      res <- run_path(path, args, 9)$res
      expect_identical(attr(res, "path"), path)
      exact <- dd_loglik(d, res)
      expect_lt(abs(res$loglik_draws - exact$loglik) / exact$scale, 1e-10,
                label = paste(path, "path, collinearity", delta))
    }
  }
})

test_that("both paths end with the same error on a non-finite draw or a failed inversion", {
  huge <- sim_data()
  huge$Y <- huge$Y * 1e200   # sigma_Y_sq starts infinite: mu has no finite draw
  zero_G <- sim_data()
  zero_G$G[, 2] <- 0
  zero_H <- sim_data()
  zero_H$H[, 1] <- 0
  cases <- list(
    list(huge, "Non-finite draw of mu in iteration 1."),
    list(zero_G, "Numerical failure inverting the Pi_X precision matrix."),
    list(zero_H, "Numerical failure inverting the Pi_Z precision matrix.")
  )
  for (case in cases) {
    for (path in c("direct", "moments")) {
      expect_error(quiet_stderr(call_chain(gibbs_args(case[[1]]), path = path)), case[[2]],
                   fixed = TRUE, label = path)
    }
  }
})
