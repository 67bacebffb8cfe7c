# Runs that do not finish, for every runner of the chains and of the moments
# pass: an interrupt or a failure part-way ends the call as R's interrupt
# or with an error that says where, keeps what was done, stops every thread
# and worker, and leaves a session that goes on. One table of cases, each a
# runner (one chain, threads, a parallel plan, the threaded pass) and an
# event (interrupt, failure), run by one harness.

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

# A veltro() call of 1e8 iterations in a child session (through
# interrupt_child()), on 'threads' threads when not NA; what its condition
# says, or how else it ended.
long_veltro <- function(started, seed, chains, burn_in, thin, threads) {
  if (!is.na(threads)) options(VELTRO.threads = threads)
  set.seed(seed)
  n <- 200
  d <- list(X = rnorm(n), Z = rnorm(n), Y = rnorm(n), G = matrix(rnorm(2 * n), n),
            H = matrix(rnorm(2 * n), n))
  file.create(started)
  tryCatch(VELTRO::veltro(d$X, d$Z, d$Y, d$G, d$H, n_iter = 1e8, burn_in = burn_in, thin = thin,
                          chains = chains, verbose = FALSE),
           veltro_interrupted = function(e) {
             list(class = class(e), chain = e$chain, iteration = e$iteration, iterations = e$iterations,
                  kept = vapply(e$chains, function(r) if (is.null(r)) 0L else r$n_keep, 1L),
                  rows = vapply(e$draws, NROW, 1L), message = conditionMessage(e))
           },
           interrupt = function(e) "a plain interrupt",
           error = function(e) paste("error:", conditionMessage(e)))
}

# A long chain of the several-chain routine on R's generator (the chain of
# the 24-argument routine) on the path asked for; its outcome, whether R's
# generator moved, and its arguments.
long_native <- function(started, n, p, n_iter, thin, path) {
  set.seed(1)
  d <- list(X = matrix(rnorm(n)), Z = matrix(rnorm(n)), Y = matrix(rnorm(n)),
            G = matrix(rnorm(p * n), n), H = matrix(rnorm(p * n), n), V = matrix(1, n, 1))
  args <- c(d, list(n_iter, 0L, thin, 1, 1, 1, 1, 0.01, n, n, n, n, n, 0, 1L, 0, FALSE, FALSE))
  prior <- stats::setNames(as.list(args[10:20]), c("a_sigma", "b_sigma", "a_rho", "b_rho", "nu1", "g_pi_x",
                                                    "g_alpha", "g_pi_z", "g_beta", "g_xz", "ridge"))
  before <- .Random.seed
  outcome <- tryCatch({
    file.create(started)
    do.call(VELTRO:::veltro_gibbs_chains, unname(c(args[1:9], list(prior), args[21:24],
                                                    list(NULL, 1L, list(path = path)))))
    "finished"
  }, interrupt = function(e) "interrupt", error = function(e) paste("error:", conditionMessage(e)))
  list(outcome = outcome, advanced = !identical(before, .Random.seed), args = args)
}

# The threaded moments pass at thirty instruments each and n = 200,000 (half
# a minute or more on two threads), then a small pass in the same session.
long_pass <- function(started) {
  set.seed(1)
  n <- 200000
  G <- matrix(rnorm(30 * n), n)
  H <- matrix(rnorm(30 * n), n)
  V <- matrix(rnorm(2 * n), n)
  file.create(started)
  outcome <- tryCatch({
    VELTRO:::veltro_moments_rows(rnorm(n), rnorm(n), rnorm(n), G, H, V, 2L, FALSE)
    "finished"
  }, interrupt = function(e) "interrupt")
  small <- VELTRO:::veltro_moments_rows(rnorm(50), rnorm(50), rnorm(50), G[1:50, 1:2], H[1:50, 1:2],
                                        V[1:50, ], 2L, FALSE)
  list(outcome = outcome, again = is.matrix(small$T4))
}

# Two workers of a multisession plan, started and with the package loaded
# before the run; their process ids.
two_workers <- function() {
  future::plan(future::multisession, workers = 2)
  pids <- unlist(future::value(lapply(1:2, function(i) future::future({
    library(VELTRO)
    Sys.getpid()
  }))))
  sort(unique(c(pids, vapply(future::plan("backend")$workers,
                              function(w) w$session_info$process$pid, 0))))
}

# TRUE when the process 'pid' is running and uses CPU.
busy <- function(pid) {
  h <- tryCatch(ps::ps_handle(as.integer(pid)), error = function(e) NULL)
  if (is.null(h) || !ps::ps_is_running(h)) return(FALSE)
  cpu <- function() tryCatch(sum(ps::ps_cpu_times(h)[c("user", "system")]), error = function(e) NA)
  before <- cpu()
  Sys.sleep(1)
  isTRUE(cpu() - before > 0.5)
}

# The harness: an interrupt case runs 'run' in a child session and
# interrupts it 'wait' seconds after it started (interrupt_child()); a
# failure case runs it to its failure, here or (with 'child') in a child R.
# 'check' gets what came back: the reply, and for an interrupt the session,
# the seconds it took to return and what 'setup' gave.
stop_case <- function(case) {
  args <- if (is.function(case$args)) case$args() else case$args %||% list()
  if (case$event == "interrupt") {
    return(interrupt_child(case$run, args, case$setup %||% function() NULL, case$wait %||% 2))
  }
  value <- if (isTRUE(case$child)) callr::r(case$run, args, stderr = NULL) else do.call(case$run, args)
  list(reply = list(result = value))
}

cases <- list(
  list(runner = "one chain", event = "interrupt", what = "veltro(): where it came, and the draws",
       run = long_veltro, args = list(seed = 5, chains = 1, burn_in = 10, thin = 100, threads = NA),
       check = function(run) {
         reply <- run$reply$result
         expect_identical(reply$class[1:2], c("veltro_interrupted", "veltro_failure"))
         expect_identical(reply$chain, 1L)
         expect_identical(reply$iterations, reply$iteration - 1L)
         expect_gt(reply$kept, 0L)
         expect_identical(reply$kept, (reply$iterations - 10L) %/% 100L)
         expect_identical(reply$rows, reply$kept)
         expect_match(reply$message, sprintf("veltro() was interrupted in chain 1 of 1 at iteration %d of 100000000",
                                             reply$iteration), fixed = TRUE)
       }),
  list(runner = "one chain", event = "interrupt", what = "the native routine: R's interrupt, the session goes on",
       run = long_native, args = list(n = 200, p = 2, n_iter = 5e6L, thin = 1000L, path = "direct"),  # a minute or more
       check = function(run) {
         expect_null(run$reply$error)
         expect_identical(run$reply$result$outcome, "interrupt")
         expect_lt(run$waited, 10)
         expect_true(run$reply$result$advanced)
         # The same session runs another call correctly afterwards: the chain of
         # a fresh session from the same seed, 40 kept draws of it.
         short <- function(args) {
           args[[7]] <- 50L
           args[[8]] <- 10L
           args[[9]] <- 1L
           set.seed(3)
           res <- do.call(VELTRO:::veltro_gibbs, unname(args))
           list(n_keep = res$n_keep, draws = res$Beta_X_draws, seed = .Random.seed)
         }
         again <- run$session$run(short, list(args = run$reply$result$args))
         fresh <- callr::r(short, list(args = run$reply$result$args))
         expect_identical(again$n_keep, 40L)
         expect_true(all(is.finite(again$draws)))
         expect_identical(again, fresh)
       }),
  # The direct path at n = 200,000 takes some 30 ms per iteration here and far
  # longer on a loaded machine or under the sanitizers, so the check every
  # 1000 iterations alone would come after half a minute or more; the check by
  # elapsed time comes within a fraction of a second of work.
  list(runner = "one chain", event = "interrupt", what = "within seconds when 1000 iterations take far longer",
       run = long_native, args = list(n = 200000, p = 3, n_iter = 1e6L, thin = 1e6L, path = "direct"), wait = 1,
       check = function(run) {
         expect_null(run$reply$error)
         expect_identical(run$reply$result$outcome, "interrupt")
         expect_lt(run$waited, 5)
       }),
  list(runner = "one chain", event = "failure", what = "with 'partial', the iterations kept before it",
       run = late_failure,
       check = function(run) {
         late <- run$reply$result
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
       }),
  list(runner = "threads", event = "interrupt", what = "every chain stops, the session goes on",
       run = long_veltro, args = list(seed = 3, chains = 2, burn_in = 0, thin = 1e6, threads = 2L),
       check = function(run) {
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
         expect_next_call_finishes(run$session)
       }),
  list(runner = "threads", event = "failure", what = "veltro() names the chain and the iteration, and hands back the draws",
       run = function() {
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
         e
       },
       check = function(run) {
         e <- run$reply$result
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
       }),
  list(runner = "threads", event = "failure", what = "the failed chain is named, the stopped ones say how far they got",
       run = function() {
         runs <- list(structure(list(n_keep = 3L), failure = list(message = "interrupted", iteration = 8L,
                                                                  iterations_done = 7L, interrupted = TRUE)),
                      structure(list(n_keep = 1L), failure = list(message = "Numerical failure", iteration = 5L,
                                                                  iterations_done = 4L, interrupted = FALSE)),
                      NULL)
         failed <- tryCatch(VELTRO:::check_chains(runs, 100L), veltro_failure = function(e) e)
         runs[[2]] <- structure(list(n_keep = 2L), failure = list(message = "interrupted", iteration = 9L,
                                                                  iterations_done = 8L, interrupted = TRUE))
         stopped <- tryCatch(VELTRO:::check_chains(runs, 100L), veltro_failure = function(e) e)
         list(failed = failed, stopped = stopped,
              none = VELTRO:::check_chains(list(list(n_keep = 1L), list(n_keep = 1L)), 100L))
       },
       check = function(run) {
         e <- run$reply$result$failed
         expect_false(inherits(e, "veltro_interrupted"))
         expect_identical(e$chain, 2L)
         expect_identical(e$iterations, c(7L, 4L, NA))
         expect_match(conditionMessage(e), "failed in chain 2 of 3 at iteration 5 of 100: Numerical failure",
                      fixed = TRUE)
         expect_match(conditionMessage(e), "chain 3: not started", fixed = TRUE)
         e <- run$reply$result$stopped
         expect_s3_class(e, "veltro_interrupted")
         expect_identical(e$chain, NA_integer_)
         expect_identical(e$iterations, c(7L, 8L, NA))
         expect_null(run$reply$result$none)
       }),
  list(runner = "parallel plan", event = "interrupt", what = "every worker stops, and how far each chain got",
       run = long_veltro, args = list(seed = 3, chains = 2, burn_in = 0, thin = 1e6, threads = NA),
       setup = two_workers, wait = 3,
       check = function(run) {
         expect_null(run$reply$error)
         reply <- run$reply$result
         expect_identical(reply$class[1:2], c("veltro_interrupted", "veltro_failure"))
         expect_length(reply$iterations, 2L)
         expect_true(all(reply$iterations > 0L), label = paste(reply$iterations, collapse = ", "))
         expect_match(reply$message, sprintf("chain 1: %d of 100000000, chain 2: %d of", reply$iterations[1],
                                             reply$iterations[2]), fixed = TRUE)
         # None of the workers that ran the chains is still at work.
         expect_false(any(vapply(run$setup, busy, logical(1))))
         # The session goes on: the next parallel call runs and finishes.
         expect_next_call_finishes(run$session)
       }),
  list(runner = "parallel plan", event = "failure", what = "the failed chain is named and the others stopped",
       child = TRUE, run = function(d) {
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
       },
       args = function() list(d = collinear_data(late_failure()$seed)),
       check = function(run) {
         res <- run$reply$result
         expect_true(res$chain %in% 1:2)
         expect_match(res$message, sprintf("veltro() failed in chain %d of 2 at iteration %d of 3000", res$chain,
                                           res$iteration), fixed = TRUE)
         expect_identical(res$iterations[[res$chain]], res$iteration - 1L)
       }),
  list(runner = "threaded pass", event = "interrupt", what = "within seconds, and the session goes on",
       run = long_pass, wait = 1,
       check = function(run) {
         expect_lt(run$waited, 10)
         expect_null(run$reply$error)
         expect_identical(run$reply$result, list(outcome = "interrupt", again = TRUE))
       }),
  list(runner = "threaded pass", event = "failure", what = "a value that is not finite ends it with an error, and it runs again",
       run = function() {
         d <- sim_data(n = 5000, p_G = 3, p_H = 3, p_V = 2)
         pass <- function(X) VELTRO:::veltro_moments_rows(drop(X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 2L, FALSE)
         bad <- d$X
         bad[4017] <- Inf
         list(failed = tryCatch(pass(bad), error = function(e) conditionMessage(e)),
              again = identical(pass(d$X), pass(d$X)))
       },
       check = function(run) {
         expect_identical(run$reply$result, list(failed = "The data have a missing or infinite value.", again = TRUE))
       })
)

for (case in cases) {
  test_that(sprintf("%s, %s: %s", case$runner, case$event, case$what), {
    if (case$event == "interrupt" || isTRUE(case$child)) {
      skip_on_cran()
      skip_on_os("windows")
      skip_if_not_installed("callr")
    }
    if (case$runner %in% c("threads", "parallel plan") && case$event == "interrupt") skip_if_not_installed("ps")
    run <- stop_case(case)
    if (!is.null(run$session)) on.exit(run$session$close(), add = TRUE)
    case$check(run)
  })
}
