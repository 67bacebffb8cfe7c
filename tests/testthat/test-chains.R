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
    res <- quiet_stderr(call_chain(args, partial = TRUE))
    failure <- attr(res, "failure")
    if (!is.null(failure) && failure$iteration > after) {
      return(list(seed = seed, args = args, res = res, failure = failure))
    }
  }
  NULL
}

test_that("with the control 'partial' a late failure returns the iterations kept before it", {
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

test_that("the controls of the several-chain routines are checked", {
  args <- gibbs_args()
  cases <- list(
    list(list(partial = "yes"), "'partial' must be TRUE or FALSE."),
    list(list(partial = NA), "'partial' must be TRUE or FALSE."),
    list(list(progress_every = 0), "'progress_every' must be a whole number >= 1."),
    list(list(progress_every = 2.5), "'progress_every' must be a whole number >= 1."),
    list(list(progress_every = NA), "'progress_every' must be a whole number >= 1."),
    list(list(progress_seconds = -1), "'progress_seconds' must be a number >= 0."),
    list(list(progress_seconds = "5"), "'progress_seconds' must be a number >= 0."),
    list(list(path = "fast"), "'path' must be \"auto\", \"direct\" or \"moments\"."),
    list(list(update = "Joint"), "'update' must be \"conditional\", \"joint\" or \"collapsed\"."),
    list(list(pathh = "direct"), "Unknown control 'pathh'.")
  )
  for (case in cases) {
    expect_error(do.call(call_chain, c(list(args), case[[1]])), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
  # The prior settings come as one list under their names.
  a <- chain_call_args(args)
  a$prior$nu1 <- NULL
  expect_error(do.call(VELTRO:::veltro_gibbs_chains, unname(c(a, list(NULL, 1L, list())))),
               "'prior' must hold 'nu1'.", fixed = TRUE)
  a$prior$nu1 <- c(0.1, 0.2)
  expect_error(do.call(VELTRO:::veltro_gibbs_chains, unname(c(a, list(NULL, 1L, list())))),
               "'nu1' of 'prior' must be a single number.", fixed = TRUE)
  # The one chain on R's generator is the 24-argument routine's chain, with
  # or without the controls that leave it as it is.
  for (controls in list(list(), list(path = "auto", update = "conditional", partial = FALSE),
                        list(progress_every = 3, progress_seconds = 1e6))) {
    set.seed(5)
    native <- call_native(args)
    after <- rng_state()
    set.seed(5)
    expect_identical(do.call(call_chain, c(list(args), controls)), native, label = deparse(controls))
    expect_identical(rng_state(), after)
  }
})

test_that("the progress lines come as their rule says", {
  # A line every k iterations, "Iteration i / n completed." (the 24-argument
  # routine's, every 1000); by wall time, "Iteration i / n, about <t> left."
  # at most once a period (a period of 1e-9 s: a line after each iteration
  # that took longer; of 1e6 s: none).
  by_time <- "^Iteration ([0-9]+) / 20, about [0-9]+ s left\\.$"
  cases <- list(
    list(run = function() call_native(gibbs_args(n_iter = 2500L, verbose = TRUE)),
         lines = c("Iteration 1000 / 2500 completed.", "Iteration 2000 / 2500 completed.")),
    list(run = function() call_native(gibbs_args(n_iter = 999L, verbose = TRUE)), lines = character(0)),
    list(run = function() call_chain(gibbs_args(n_iter = 20L, verbose = TRUE), progress_every = 7),
         lines = c("Iteration 7 / 20 completed.", "Iteration 14 / 20 completed.")),
    list(run = function() call_chain(gibbs_args(n_iter = 20L, verbose = FALSE), progress_every = 7),
         lines = character(0)),
    list(run = function() call_chain(gibbs_args(n_iter = 20L, verbose = TRUE), progress_seconds = 1e6),
         lines = character(0)),
    list(run = function() call_chain(gibbs_args(n_iter = 20L, verbose = TRUE), progress_seconds = 1e-9),
         pattern = by_time)
  )
  for (i in seq_along(cases)) {
    out <- utils::capture.output(invisible(cases[[i]]$run()))
    if (!is.null(cases[[i]]$lines)) {
      expect_identical(out, cases[[i]]$lines, label = paste("case", i))
    } else {
      expect_gt(length(out), 0L)
      expect_true(all(grepl(cases[[i]]$pattern, out)), label = paste(out, collapse = "\n"))
      it <- as.integer(sub(cases[[i]]$pattern, "\\1", out))
      expect_true(all(diff(it) > 0) && all(it >= 1L & it <= 20L))
    }
  }
  # The time left, as the native lines and the relayed ones write it.
  texts <- vapply(c(0, 0.4, 12.6, 59.4, 60, 185, 3599.6, 7800, 1e12), VELTRO:::time_left_text, "")
  expect_identical(texts, c("about 0 s", "about 0 s", "about 13 s", "about 59 s", "about 1 min 00 s",
                            "about 3 min 05 s", "about 1 h 00 min", "about 2 h 10 min", "about 277777 h 46 min"))
  expect_identical(VELTRO:::progress_line(2L, 500L, 2000L, 10), "Chain 2: Iteration 500 / 2000, about 30 s left.\n")
  expect_identical(VELTRO:::progress_iteration(c("Iteration 500 / 2000, about 30 s left.",
                                                 "Iteration 7 / 20 completed.", "Warning")), c(500L, 7L, NA))
  expect_identical(VELTRO:::chains_done_line(4L, 20000L, 0.31), "4 chains of 20,000 iterations in 0.3 s.\n")
  expect_identical(VELTRO:::chains_done_line(1L, 500L, 75), "1 chain of 500 iterations in 1 min 15 s.\n")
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
