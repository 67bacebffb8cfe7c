# Chains on threads: each thread's stream gives R's own variates, and each
# chain is the chain of the single-chain routine on that stream, whatever
# the number of threads.

# A .Random.seed of the L'Ecuyer-CMRG kind, and the generator restored after.
lecuyer_seed <- function(seed) {
  withr::with_preserve_seed({
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    s <- .Random.seed
    RNGkind("default")
    s
  })
}

test_that("a thread's stream gives R's variates number for number", {
  draws <- VELTRO:::veltro_stream_draws
  S <- diag(1)
  cases <- list(
    list("unif", 0, 0, function(n) runif(n)),
    list("norm", 1.5, 2, function(n) rnorm(n, 1.5, 2)),
    list("norm", 0, 0, function(n) rnorm(n, 0, 0)),
    list("exp", 0, 0, function(n) rexp(n)),
    list("gamma", 0.4, 2, function(n) rgamma(n, shape = 0.4, scale = 2)),
    list("gamma", 1, 1, function(n) rgamma(n, shape = 1, scale = 1)),
    list("gamma", 3, 0.5, function(n) rgamma(n, shape = 3, scale = 0.5)),
    list("gamma", 8, 1, function(n) rgamma(n, shape = 8, scale = 1)),
    list("gamma", 250.5, 0.01, function(n) rgamma(n, shape = 250.5, scale = 0.01)),
    list("beta", 1, 2, function(n) rbeta(n, 1, 2)),
    list("beta", 2, 1, function(n) rbeta(n, 2, 1)),
    list("beta", 0.5, 0.5, function(n) rbeta(n, 0.5, 0.5)),
    list("beta", 3, 4, function(n) rbeta(n, 3, 4)),
    list("binom", 1, 0.2, function(n) rbinom(n, 1, 0.2)),
    list("binom", 1, 0.9, function(n) rbinom(n, 1, 0.9)),
    list("binom", 1, 0, function(n) rbinom(n, 1, 0)),
    list("binom", 1, 1, function(n) rbinom(n, 1, 1))
  )
  n <- 20000L
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    s <- lecuyer_seed(i)
    ours <- draws(s, cs[[1]], n, cs[[2]], cs[[3]], S)
    theirs <- withr::with_preserve_seed({
      assign(".Random.seed", s, envir = globalenv())
      as.double(cs[[4]](n))
    })
    expect_identical(ours, theirs, label = sprintf("%s(%g, %g)", cs[[1]], cs[[2]], cs[[3]]))
  }
  # Armadillo's multivariate normal: the same draws from the stream as from
  # R's generator, in dimensions that fill normals in pairs and one alone.
  for (p in c(1L, 2L, 5L)) {
    A <- matrix(seq(0.1, 2, length.out = p * p), p)
    Sigma <- crossprod(A) + diag(p)
    s <- lecuyer_seed(100 + p)
    ours <- draws(s, "mvn", 500L, 0, 0, Sigma)
    theirs <- withr::with_preserve_seed({
      assign(".Random.seed", s, envir = globalenv())
      draws(s, "mvn_r", 500L, 0, 0, Sigma)
    })
    expect_identical(ours, theirs, label = sprintf("mvn in dimension %d", p))
  }
})

test_that("chains on threads are the single-chain routine's chains on their streams", {
  d <- sim_data(n = 80)
  K <- 3L
  seeds <- lapply(1:K, function(k) lecuyer_seed(20 + k))
  gamma_init <- c(1L, 0L, 1L)
  cases <- expand.grid(path = c("direct", "moments"), update = c("conditional", "joint"),
                       init_sd = c(0, 0.5), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    withr::local_options(VELTRO.path = cs$path, VELTRO.update = cs$update)
    args <- gibbs_args(d, n_iter = 60L, burn_in = 10L, thin = 2L, init_sd = cs$init_sd)
    one <- lapply(1:K, function(k) withr::with_preserve_seed({
      assign(".Random.seed", seeds[[k]], envir = globalenv())
      call_native(utils::modifyList(args, list(gamma_init = gamma_init[[k]])))
    }))
    many <- args
    many$gamma_init <- gamma_init
    for (threads in c(1L, 2L, 5L)) {
      runs <- do.call(VELTRO:::veltro_gibbs_chains, unname(c(many, list(seeds = seeds, threads = threads))))
      expect_identical(runs, one, label = sprintf("%s, %s, init_sd %g, %d threads", cs$path, cs$update,
                                                  cs$init_sd, threads))
    }
  }
  # From a moments object: the chains of veltro_gibbs_moments().
  m <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 2L, FALSE)
  obj <- c(list(n = m$n, p_G = ncol(d$G), p_H = ncol(d$H), p_V = ncol(d$V)), m[c("T", "M2", "T4", "M3y")])
  margs <- c(list(obj), unname(gibbs_args(d, n_iter = 40L, burn_in = 5L, init_sd = 0.3)[-(1:6)]))
  one <- lapply(1:K, function(k) withr::with_preserve_seed({
    assign(".Random.seed", seeds[[k]], envir = globalenv())
    a <- margs
    a[[16]] <- gamma_init[[k]]
    do.call(VELTRO:::veltro_gibbs_moments, a)
  }))
  margs[[16]] <- gamma_init
  runs <- do.call(VELTRO:::veltro_gibbs_moments_chains, c(margs, list(seeds, 2L)))
  expect_identical(runs, one)

  # The arguments that only the routine of several chains has.
  many <- gibbs_args(d)
  many$gamma_init <- c(1L, 0L)
  bad_seed <- seeds[1:2]
  bad_seed[[2]][1] <- 10403L
  expect_error(do.call(VELTRO:::veltro_gibbs_chains, unname(c(many, list(bad_seed, 2L)))),
               "Element 2 of 'seeds' must be a .Random.seed of the L'Ecuyer-CMRG kind", fixed = TRUE)
  expect_error(do.call(VELTRO:::veltro_gibbs_chains, unname(c(many, list(seeds, 2L)))),
               "'gamma_init' and 'seeds' must have one element for each chain.", fixed = TRUE)
  expect_error(do.call(VELTRO:::veltro_gibbs_chains, unname(c(many, list(seeds[1:2], 0L)))),
               "'threads' must be a whole number >= 1.", fixed = TRUE)
})

test_that("veltro() runs its chains on threads with the fit of one thread and of a parallel plan", {
  d <- sim_data()
  set.seed(3)
  threaded <- suppressWarnings(do.call(veltro, fit_args(d, chains = 3)))
  set.seed(3)
  one <- withr::with_options(list(VELTRO.threads = 1L), suppressWarnings(do.call(veltro, fit_args(d, chains = 3))))
  expect_identical(threaded$chains, one$chains)
  expect_identical(threaded$draws, one$draws)
  # Under another normal kind the chains run here one after another, on R's
  # generator, and print their own lines after a header.
  withr::local_preserve_seed()
  RNGkind(normal.kind = "Box-Muller")
  on.exit(RNGkind(normal.kind = "default"), add = TRUE)
  set.seed(3)
  out <- capture.output(bm <- suppressWarnings(do.call(veltro, fit_args(d, chains = 2, n_iter = 2000, burn_in = 100,
                                                                        verbose = TRUE))))
  expect_identical(out, c("Chain 1 of 2", "Iteration 1000 / 2000 completed.", "Iteration 2000 / 2000 completed.",
                          "Chain 2 of 2", "Iteration 1000 / 2000 completed.", "Iteration 2000 / 2000 completed."))
  expect_false(identical(bm$chains, threaded$chains[1:2]))
})

test_that("the failure of one chain on a thread names it, and the stopped chains say how far they got", {
  runs <- list(structure(list(n_keep = 3L), failure = list(message = "interrupted", iteration = 8L,
                                                           iterations_done = 7L, interrupted = TRUE)),
               structure(list(n_keep = 1L), failure = list(message = "Numerical failure", iteration = 5L,
                                                           iterations_done = 4L, interrupted = FALSE)),
               NULL)
  e <- tryCatch(VELTRO:::check_chains(runs, 100L), veltro_failure = function(e) e)
  expect_false(inherits(e, "veltro_interrupted"))
  expect_identical(e$chain, 2L)
  expect_identical(e$iterations, c(7L, 4L, NA))
  expect_match(conditionMessage(e), "failed in chain 2 of 3 at iteration 5 of 100: Numerical failure",
               fixed = TRUE)
  expect_match(conditionMessage(e), "chain 3: not started", fixed = TRUE)

  runs[[2]] <- structure(list(n_keep = 2L), failure = list(message = "interrupted", iteration = 9L,
                                                           iterations_done = 8L, interrupted = TRUE))
  e <- tryCatch(VELTRO:::check_chains(runs, 100L), veltro_failure = function(e) e)
  expect_s3_class(e, "veltro_interrupted")
  expect_identical(e$chain, NA_integer_)
  expect_identical(e$iterations, c(7L, 8L, NA))
  expect_null(VELTRO:::check_chains(list(list(n_keep = 1L), list(n_keep = 1L)), 100L))
})

test_that("an interrupt of chains on threads stops them all and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("ps")
  long_run <- function(started) {
    options(VELTRO.threads = 2L)
    set.seed(3)
    n <- 200
    d <- list(X = rnorm(n), Z = rnorm(n), Y = rnorm(n), G = matrix(rnorm(2 * n), n),
              H = matrix(rnorm(2 * n), n))
    file.create(started)
    tryCatch(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 1e8, burn_in = 0, thin = 1e6, chains = 2,
                    verbose = FALSE),
             veltro_interrupted = function(e) list(class = class(e), chain = e$chain, iterations = e$iterations,
                                                   message = conditionMessage(e)),
             interrupt = function(e) "a plain interrupt",
             error = function(e) paste("error:", conditionMessage(e)))
  }
  run <- interrupt_child(long_run, list(), wait = 2)
  on.exit(run$session$close(), add = TRUE)
  expect_null(run$reply$error)
  reply <- run$reply$result
  expect_identical(reply$class[1:2], c("veltro_interrupted", "veltro_failure"))
  expect_identical(reply$chain, NA_integer_)
  expect_length(reply$iterations, 2L)
  expect_true(all(reply$iterations > 0L), label = paste(reply$iterations, collapse = ", "))
  expect_match(reply$message, sprintf("chain 1: %d of 100000000, chain 2: %d of", reply$iterations[1],
                                      reply$iterations[2]), fixed = TRUE)
  # No thread goes on with a chain: the idle session uses no CPU.
  h <- ps::ps_handle(run$session$get_pid())
  before <- sum(ps::ps_cpu_times(h)[c("user", "system")])
  Sys.sleep(1)
  expect_lt(sum(ps::ps_cpu_times(h)[c("user", "system")]) - before, 0.5)
  # The next call runs and finishes.
  expect_next_call_finishes(run$session)
})
