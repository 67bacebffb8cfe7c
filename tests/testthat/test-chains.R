# Runs that do not finish: a failure part-way keeps what was done and says
# where; an interrupt or a failure under a parallel plan stops every worker.

# Instruments of X collinear up to 'delta': the Pi_X precision is close
# enough to singular that its inversion fails at an iteration that depends on
# the draws.
collinear_data <- function(seed, delta = 2e-8) {
  d <- sim_data(seed = seed)
  d$G[, 2] <- d$G[, 1] + delta * d$G[, 2]
  d
}

# The first of some seeds whose chain fails after 'after' iterations: the
# data, the arguments and the partial result.
late_failure <- function(after = 20L, seeds = 1:12) {
  for (seed in seeds) {
    d <- collinear_data(seed)
    args <- gibbs_args(d, n_iter = 3000L, burn_in = 5L, thin = 3L)
    set.seed(seed)
    res <- withr::with_options(list(VELTRO.partial = TRUE), quiet_stderr(call_native(args)))
    failure <- attr(res, "failure")
    if (!is.null(failure) && failure$iteration > after) {
      return(list(seed = seed, args = args, res = res, failure = failure))
    }
  }
  NULL
}

test_that("under options(VELTRO.partial) a late failure returns the iterations kept before it", {
  late <- late_failure()
  expect_false(is.null(late))
  f <- late$failure
  expect_match(f$message, "Numerical failure inverting the Pi_X precision matrix", fixed = TRUE)
  expect_false(f$interrupted)
  expect_identical(f$iterations_done, f$iteration - 1L)
  # The kept draws are those of the same chain run to the iteration before
  # the failure, which then finishes.
  short <- late$args
  short$n_iter <- f$iterations_done
  set.seed(late$seed)
  full <- quiet_stderr(call_native(short))
  expect_null(attr(full, "failure"))
  expect_identical(late$res$n_keep, full$n_keep)
  expect_identical(late$res$n_keep, (f$iterations_done - 5L) %/% 3L)
  attr(late$res, "failure") <- NULL
  expect_identical(late$res, full)

  # Called as it stands, the routine ends with the error and no result.
  set.seed(late$seed)
  expect_error(quiet_stderr(call_native(late$args)), "Numerical failure inverting the Pi_X precision matrix",
               fixed = TRUE)
})

test_that("the options of the native routine are checked", {
  args <- gibbs_args()
  for (opt in list(list(VELTRO.partial = "yes"), list(VELTRO.partial = NA),
                   list(VELTRO.progress_every = 0), list(VELTRO.progress_every = 2.5))) {
    expect_error(withr::with_options(opt, call_native(args)), sprintf("Option '%s'", names(opt)),
                 fixed = TRUE)
  }
  out <- capture.output(res <- withr::with_options(list(VELTRO.progress_every = 7),
                                            call_native(gibbs_args(n_iter = 20L, verbose = TRUE))))
  expect_identical(out, c("Iteration 7 / 20 completed.", "Iteration 14 / 20 completed."))
})

test_that("veltro() names the chain and the iteration of a late failure and hands back the draws", {
  late <- late_failure()
  d <- collinear_data(late$seed)
  e <- NULL
  for (seed in 1:12) {
    set.seed(seed)
    e <- tryCatch(quiet_stderr(veltro(d$X, d$Z, d$Y, d$G, d$H, d$V[, 2, drop = FALSE], n_iter = 3000,
                                      burn_in = 10, chains = 2, ridge = 1e-300, verbose = FALSE)),
                  veltro_failure = function(e) e)
    if (inherits(e, "veltro_failure") && sum(vapply(e$draws, NROW, 1L)) > 0L) break
  }
  expect_s3_class(e, "veltro_failure")
  expect_false(inherits(e, "veltro_interrupted"))
  expect_match(conditionMessage(e), sprintf("chain %d of 2 at iteration %d of 3000: Numerical failure",
                                            e$chain, e$iteration), fixed = TRUE)
  expect_identical(e$iterations[[e$chain]], e$iteration - 1L)
  kept <- vapply(e$chains, function(r) if (is.null(r)) 0L else r$n_keep, 1L)
  expect_identical(vapply(e$draws, NROW, 1L), kept)
  expect_identical(kept[[e$chain]], max(0L, e$iteration - 11L))
  with_draws <- e$draws[!vapply(e$draws, is.null, TRUE)]
  expect_identical(colnames(with_draws[[1]]), c("Beta_X", "Beta_XZ", "Beta_Z", "gamma", "loglik"))
  expect_true(all(is.finite(unlist(with_draws))))
})

test_that("an interrupt of a chain run here says where it came and hands back the draws", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  long_run <- function(started) {
    set.seed(5)
    n <- 200
    d <- list(X = rnorm(n), Z = rnorm(n), Y = rnorm(n), G = matrix(rnorm(2 * n), n),
              H = matrix(rnorm(2 * n), n))
    file.create(started)
    tryCatch(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 1e8, burn_in = 10, thin = 100, chains = 1,
                    verbose = FALSE),
             veltro_interrupted = function(e) {
               list(class = class(e), chain = e$chain, iteration = e$iteration, iterations = e$iterations,
                    kept = e$chains[[1]]$n_keep, rows = NROW(e$draws[[1]]), message = conditionMessage(e))
             },
             interrupt = function(e) "a plain interrupt")
  }
  run <- interrupt_child(long_run, list(), wait = 2)
  on.exit(run$session$close(), add = TRUE)
  reply <- run$reply$result
  expect_identical(reply$class[1:2], c("veltro_interrupted", "veltro_failure"))
  expect_identical(reply$chain, 1L)
  expect_identical(reply$iterations, reply$iteration - 1L)
  expect_gt(reply$kept, 0L)
  expect_identical(reply$kept, (reply$iterations - 10L) %/% 100L)
  expect_identical(reply$rows, reply$kept)
  expect_match(reply$message, sprintf("veltro() was interrupted in chain 1 of 1 at iteration %d of 100000000",
                                      reply$iteration), fixed = TRUE)
})

test_that("an interrupt under a parallel plan stops every worker and says how far each chain got", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("ps")
  # Two workers, started and with the package loaded before the run.
  setup <- function() {
    future::plan(future::multisession, workers = 2)
    pids <- unlist(future::value(lapply(1:2, function(i) future::future({
      library(VELTRO)
      Sys.getpid()
    }))))
    sort(unique(c(pids, vapply(future::plan("backend")$workers,
                                function(w) w$session_info$process$pid, 0))))
  }
  long_run <- function(started) {
    set.seed(3)
    n <- 200
    d <- list(X = rnorm(n), Z = rnorm(n), Y = rnorm(n), G = matrix(rnorm(2 * n), n),
              H = matrix(rnorm(2 * n), n))
    file.create(started)
    tryCatch(veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 1e8, burn_in = 0, thin = 1e6, chains = 2,
                    verbose = FALSE),
             veltro_interrupted = function(e) list(class = class(e), iterations = e$iterations,
                                                   message = conditionMessage(e)),
             interrupt = function(e) "a plain interrupt",
             error = function(e) paste("error:", conditionMessage(e)))
  }
  run <- interrupt_child(long_run, list(), setup = setup, wait = 3)
  on.exit(run$session$close(), add = TRUE)
  expect_null(run$reply$error)
  reply <- run$reply$result
  expect_identical(reply$class[1:2], c("veltro_interrupted", "veltro_failure"))
  expect_length(reply$iterations, 2L)
  expect_true(all(reply$iterations > 0L), label = paste(reply$iterations, collapse = ", "))
  expect_match(reply$message, sprintf("chain 1: %d of 100000000, chain 2: %d of", reply$iterations[1],
                                      reply$iterations[2]), fixed = TRUE)

  # None of the workers that ran the chains is still at work.
  busy <- function(pid) {
    h <- tryCatch(ps::ps_handle(as.integer(pid)), error = function(e) NULL)
    if (is.null(h) || !ps::ps_is_running(h)) return(FALSE)
    cpu <- function() tryCatch(sum(ps::ps_cpu_times(h)[c("user", "system")]), error = function(e) NA)
    before <- cpu()
    Sys.sleep(1)
    isTRUE(cpu() - before > 0.5)
  }
  expect_false(any(vapply(run$setup, busy, logical(1))))

  # The session goes on: the next parallel call runs and finishes.
  expect_next_call_finishes(run$session)
})

test_that("a failure of one chain under a parallel plan names it and stops the others", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  late <- late_failure()
  d <- collinear_data(late$seed)
  res <- callr::r(function(d) {
    library(VELTRO)
    future::plan(future::multisession, workers = 2)
    on.exit(future::plan(future::sequential))
    out <- NULL
    for (seed in 1:12) {
      set.seed(seed)
      out <- tryCatch(suppressWarnings(veltro(d$X, d$Z, d$Y, d$G, d$H, d$V[, 2, drop = FALSE], n_iter = 3000,
                                              burn_in = 10, chains = 2, ridge = 1e-300, verbose = FALSE)),
                      veltro_failure = function(e) e[c("chain", "iteration", "iterations", "message")])
      if (is.list(out) && !inherits(out, "veltro")) break
    }
    out
  }, list(d = d), stderr = NULL)
  expect_true(res$chain %in% 1:2)
  expect_match(res$message, sprintf("veltro() failed in chain %d of 2 at iteration %d of 3000", res$chain,
                                    res$iteration), fixed = TRUE)
  expect_identical(res$iterations[[res$chain]], res$iteration - 1L)
})

test_that("the plan is read from future only once future could hold one", {
  skip_on_cran()
  skip_if_not_installed("callr")
  child <- function(option, env) {
    callr::r(function(option) {
      library(VELTRO)
      if (!is.null(option)) options(future.plan = option)
      set.seed(1)
      n <- 100
      fit <- suppressWarnings(veltro(rnorm(n), rnorm(n), rnorm(n), matrix(rnorm(2 * n), n),
                                     matrix(rnorm(2 * n), n), n_iter = 60, burn_in = 10, chains = 2,
                                     verbose = FALSE))
      list(sequential = VELTRO:::plan_is_sequential(), future = isNamespaceLoaded("future"),
           draws = dim(fit$draws))
    }, list(option = option), env = c(callr::rcmd_safe_env(), R_FUTURE_PLAN = env))
  }
  cases <- list(list(option = NULL, env = "", sequential = TRUE, future = FALSE),
                list(option = "multisession", env = "", sequential = FALSE, future = TRUE),
                list(option = NULL, env = "multicore", sequential = FALSE, future = TRUE),
                list(option = "sequential", env = "", sequential = TRUE, future = TRUE))
  for (case in cases) {
    res <- child(case$option, case$env)
    label <- paste("option", format(case$option), "variable", case$env)
    expect_identical(res$draws, c(50L, 2L, 5L), label = label)
    expect_identical(res$sequential, case$sequential, label = label)
    expect_identical(res$future, case$future, label = label)
  }
})
