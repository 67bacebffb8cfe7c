# Chains on streams of their own: the streams' variates follow their
# distributions and the streams are independent; each chain is the same
# whatever the number of threads, whichever thread runs it, and under a
# parallel plan; the several-chain routines draw nothing from R's generator.

# The stream 'index' of the key (high, low).
stream <- function(index, key = c(123456L, 7890L)) c(as.integer(key), as.integer(index))
variates <- function(kind, n, a = 0, b = 0, index = 0L, key = c(123456L, 7890L), Sigma = diag(1)) {
  VELTRO:::veltro_stream_variates(stream(index, key), kind, as.integer(n), a, b, Sigma)
}

test_that("a stream's variates follow their distributions", {
  # Kolmogorov-Smirnov tests of 1e5 draws each (bench/streams.R runs 1e6),
  # on streams fixed here: a p-value below 1e-4 is a fault, not chance. A
  # gamma of shape 1 is the exponential, a beta(1, 1) the uniform.
  n <- 1e5
  cases <- list(
    list("normal", 1.5, 2, function(x) pnorm(x, 1.5, 2)),
    list("normal", -3, 1e-3, function(x) pnorm(x, -3, 1e-3)),
    list("gamma", 0.3, 1, function(x) pgamma(x, shape = 0.3)),
    list("gamma", 1, 2, function(x) pexp(x, rate = 0.5)),
    list("gamma", 2.5, 0.5, function(x) pgamma(x, shape = 2.5, scale = 0.5)),
    list("gamma", 30, 1, function(x) pgamma(x, shape = 30)),
    list("gamma", 300, 0.01, function(x) pgamma(x, shape = 300, scale = 0.01)),
    list("gamma", 2.5e5, 1, function(x) pgamma(x, shape = 2.5e5)),
    list("beta", 1, 1, function(x) punif(x)),
    list("beta", 0.5, 0.5, function(x) pbeta(x, 0.5, 0.5)),
    list("beta", 0.2, 3, function(x) pbeta(x, 0.2, 3)),
    list("beta", 2, 1, function(x) pbeta(x, 2, 1)),
    list("beta", 3, 40, function(x) pbeta(x, 3, 40))
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    x <- variates(cs[[1]], n, cs[[2]], cs[[3]], index = i)
    label <- sprintf("%s(%g, %g)", cs[[1]], cs[[2]], cs[[3]])
    expect_true(all(is.finite(x)), label = label)
    expect_gt(suppressWarnings(stats::ks.test(x, cs[[4]])$p.value), 1e-4, label = label)
  }
  # Bernoulli and binomial draws: chi-square against their probabilities.
  for (cs in list(list(1, 0.2), list(1, 0.9), list(1, 0.5), list(10, 0.3), list(40, 0.97))) {
    x <- variates("binomial", n, cs[[1]], cs[[2]], index = 50L)
    support <- 0:cs[[1]]
    expected <- dbinom(support, cs[[1]], cs[[2]]) * n
    keep <- expected >= 5
    observed <- tabulate(x + 1, cs[[1]] + 1)
    expect_identical(sum(observed), as.integer(n))
    stat <- sum((observed[keep] - expected[keep])^2 / expected[keep]) +
      if (any(!keep)) (sum(observed[!keep]) - sum(expected[!keep]))^2 / max(sum(expected[!keep]), 1) else 0
    expect_gt(pchisq(stat, sum(keep) - (all(keep)), lower.tail = FALSE), 1e-4,
              label = sprintf("binomial(%g, %g)", cs[[1]], cs[[2]]))
  }
  # The edges of the parameters, and values outside them.
  expect_identical(variates("normal", 3, 2, 0), rep(2, 3))
  expect_identical(variates("gamma", 2, 0, 1), c(0, 0))
  expect_identical(variates("binomial", 3, 1, 0), rep(0, 3))
  expect_identical(variates("binomial", 3, 1, 1), rep(1, 3))
  for (bad in list(list("normal", 0, -1), list("normal", NaN, 1), list("gamma", -1, 1), list("gamma", 1, NaN),
                   list("beta", 0, 1), list("beta", 1, Inf), list("binomial", 1.5, 0.5), list("binomial", 1, 1.2))) {
    expect_true(is.nan(variates(bad[[1]], 1, bad[[2]], bad[[3]])), label = paste(bad, collapse = " "))
  }
  expect_error(variates("cauchy", 1), "Unknown kind of draw 'cauchy'.", fixed = TRUE)
})

test_that("the streams of a key, and of keys one bit apart, are independent", {
  n <- 1e5
  z <- vapply(0:3, function(j) variates("normal", n, 0, 1, index = j), numeric(n))
  other <- cbind(variates("normal", n, 0, 1, key = c(123456L, 7891L)),
                 variates("normal", n, 0, 1, key = c(123457L, 7890L)))
  all_z <- cbind(z, other)
  r <- cor(all_z)
  # Under independence each correlation is about N(0, 1 / n): 5 sd.
  expect_lt(max(abs(r[upper.tri(r)])), 5 / sqrt(n))
  # Nor does a stream run ahead of another: the correlations at lags 1 to 3.
  lagged <- vapply(1:3, function(l) cor(z[-(1:l), 1], z[1:(n - l), 2]), 0)
  expect_lt(max(abs(lagged)), 5 / sqrt(n))
  # The same stream again is the same numbers, and the first draws of
  # different streams differ.
  expect_identical(variates("normal", 10, 0, 1, index = 2L), z[1:10, 3])
  expect_false(anyDuplicated(all_z[1, ]) > 0)
})

test_that("the multivariate normal on a stream has the covariance, also a singular one", {
  n <- 20000L
  A <- matrix(c(2, 0.5, -0.3, 0.5, 1, 0.2, -0.3, 0.2, 0.5), 3)
  x <- matrix(variates("mvn", n, Sigma = A, index = 7L), ncol = 3, byrow = TRUE)
  # The quadratic form of each draw is chi-square with 3 degrees of freedom.
  q <- rowSums((x %*% solve(A)) * x)
  expect_gt(stats::ks.test(q, "pchisq", df = 3)$p.value, 1e-4)
  expect_equal(cov(x), A, tolerance = 0.05)
  # A covariance of rank 2 (its Cholesky factor fails at the second pivot):
  # the draws have that covariance and lie in its column space.
  S <- matrix(c(1, 1, 0, 1, 1, 0, 0, 0, 4), 3)
  y <- matrix(variates("mvn", n, Sigma = S, index = 8L), ncol = 3, byrow = TRUE)
  expect_equal(max(abs(y[, 1] - y[, 2])), 0, tolerance = 1e-12)
  expect_equal(cov(y), S, tolerance = 0.05)
  expect_error(variates("mvn", 1L, Sigma = matrix(c(1, 2, 2, 1), 2)),
               "The covariance matrix of a multivariate normal draw (2 rows) is not positive semi-definite.",
               fixed = TRUE)
})

test_that("each chain is the same on 1, 2 or 15 threads and in a call of its own on R's thread", {
  d <- sim_data(n = 80)
  K <- 3L
  streams <- lapply(seq_len(K), function(k) stream(k - 1L, key = c(-5L, 99L)))
  gamma_init <- c(1L, 0L, 1L)
  cases <- expand.grid(path = c("direct", "moments"), update = c("conditional", "joint"),
                       init_sd = c(0, 0.5), stringsAsFactors = FALSE)
  chains <- function(args, gamma_init, streams, threads, path = "direct", update = "conditional") {
    args$gamma_init <- gamma_init
    call_chains(args, streams, threads, path = path, update = update)
  }
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    chains_here <- function(args, gamma_init, streams, threads) {
      chains(args, gamma_init, streams, threads, cs$path, cs$update)
    }
    args <- gibbs_args(d, n_iter = 60L, burn_in = 10L, thin = 2L, init_sd = cs$init_sd)
    # Each chain alone, on this thread; R's generator untouched.
    set.seed(1)
    before <- .Random.seed
    one <- lapply(seq_len(K), function(k) chains_here(args, gamma_init[k], streams[k], 1L)[[1]])
    expect_identical(.Random.seed, before)
    label <- sprintf("%s, %s, init_sd %g", cs$path, cs$update, cs$init_sd)
    expect_identical(attr(one[[1]], "path"), cs$path)
    expect_identical(attr(one[[1]], "update"), cs$update)
    for (threads in c(1L, 2L, 15L)) {
      runs <- chains_here(args, gamma_init, streams, threads)
      expect_identical(runs, one, label = sprintf("%s, %d threads", label, threads))
    }
    expect_identical(.Random.seed, before)
    # The chains differ: their streams are not the same.
    expect_false(identical(one[[1]]$Beta_X_draws, one[[3]]$Beta_X_draws), label = label)
  }
  # Fifteen chains on fifteen threads, each the chain of its own call.
  args <- gibbs_args(d, n_iter = 30L, burn_in = 5L)
  many <- lapply(0:14, function(j) stream(j, key = c(3L, 4L)))
  runs <- chains(args, rep(c(1L, 0L), length.out = 15L), many, 15L)
  for (k in c(1L, 8L, 15L)) {
    expect_identical(runs[[k]], chains(args, c(1L, 0L)[2L - k %% 2L], many[k], 1L)[[1]], label = paste("chain", k))
  }
  # From a moments object: the chains of veltro_gibbs_moments_chains() alike.
  m <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 2L, FALSE)
  obj <- c(list(n = m$n, p_G = ncol(d$G), p_H = ncol(d$H), p_V = ncol(d$V)), m[c("T", "M2", "T4", "M3y")])
  margs <- gibbs_args(d, n_iter = 40L, burn_in = 5L, init_sd = 0.3)
  mchains <- function(gamma_init, streams, threads) {
    a <- margs
    a$gamma_init <- gamma_init
    call_moments_chains(obj, a, streams, threads, update = "conditional")
  }
  one <- lapply(seq_len(K), function(k) mchains(gamma_init[k], streams[k], 1L)[[1]])
  expect_identical(mchains(gamma_init, streams, 2L), one)
  expect_identical(mchains(gamma_init, streams, 15L), one)
  # The moments object's chains are the rows' chains on the moments path.
  rows <- chains(gibbs_args(d, n_iter = 40L, burn_in = 5L, init_sd = 0.3), gamma_init, streams, 2L,
                 path = "moments")
  expect_equal(lapply(one, `[[`, "Beta_X_draws"), lapply(rows, `[[`, "Beta_X_draws"), tolerance = 1e-10)

  # The arguments that only the routines of several chains have.
  many <- gibbs_args(d)
  many$gamma_init <- c(1L, 0L)
  msg <- "Element 2 of 'seeds' must be three integers: the two halves of the streams' key and the chain's stream (0 to 1048575)."
  for (bad in list(c(1L, 2L), c(1L, NA, 0L), c(1L, 2L, -1L), c(1L, 2L, 1048576L), c(1, 2, 0))) {
    expect_error(call_chains(many, list(streams[[1]], bad), 2L), msg, fixed = TRUE)
  }
  expect_error(call_chains(many, streams, 2L),
               "'gamma_init' and 'seeds' must have one element for each chain.", fixed = TRUE)
  expect_error(call_chains(many, streams[1:2], 0L), "'threads' must be a whole number >= 1.", fixed = TRUE)
  expect_error(call_chains(many, NULL, 1L),
               "A chain on R's generator ('seeds' NULL) needs one 'gamma_init', not NA.", fixed = TRUE)
  expect_error(call_chains(many, "seeds", 1L), "'seeds' must be a list or NULL.", fixed = TRUE)
})

test_that("veltro() gives the same chains from one seed on any number of threads and under any plan", {
  d <- sim_data()
  fit <- function(threads = NULL, seed = 3) {
    withr::local_options(VELTRO.threads = threads)
    set.seed(seed)
    suppressWarnings(do.call(veltro, fit_args(d, chains = 3)))
  }
  threaded <- fit()
  for (threads in c(1L, 2L, 15L)) {
    other <- fit(threads)
    expect_identical(other$chains, threaded$chains, label = paste(threads, "threads"))
    expect_identical(other$draws, threaded$draws, label = paste(threads, "threads"))
    expect_identical(other$parameter_draws, threaded$parameter_draws, label = paste(threads, "threads"))
  }
  expect_false(identical(fit(seed = 4)$chains, threaded$chains))
  # R's kinds of normal variates do not enter: the streams are keyed by
  # sample.int(), and draw nothing else from R's generator.
  withr::local_preserve_seed()
  RNGkind(normal.kind = "Box-Muller")
  bm <- fit()
  RNGkind(normal.kind = "default")
  expect_identical(bm$chains, threaded$chains)

  # Under a parallel plan each chain is a future on its stream.
  skip_on_cran()
  skip_if_not_installed("future")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_false(VELTRO:::plan_is_sequential())
  parallel <- fit()
  expect_identical(parallel$chains, threaded$chains)
  expect_identical(parallel$draws, threaded$draws)
  expect_identical(parallel$parameter_draws, threaded$parameter_draws)
  expect_length(threaded$parameter_draws$sigma_Y_sq, 3L * dim(threaded$draws)[1])
})
