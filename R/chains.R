# Running the chains: one on R's own generator, several on streams of their
# own (on threads, or as futures), with their progress shown as they run.

# One chain of the native sampler on checked arguments, in their order (those
# of veltro_gibbs() and then keep_parameters), with the update of gamma
# given: from the rows, or from the moments object when the arguments hold
# one. The chain of veltro_gibbs() on R's generator.
run_native_chain <- function(args, update) {
  old <- options(VELTRO.update = update)
  on.exit(options(old))
  if (!is.null(args$moments)) return(do.call(veltro_gibbs_moments_one, unname(args)))
  do.call(veltro_gibbs_one, unname(args))
}

# The starting state of chain k of K on the sampler's scale: gamma starts in
# the slab in odd chains and in the spike in even ones, and the causal pair
# at 0 in every chain. A pair started far from 0 makes the outcome equation
# dominate the instruments' full conditional, which can pull Pi_X to 0, where
# a large Beta_X reproduces the outcome's reduced form: a strict local mode
# of the posterior, far below the main one, in which a chain can stay for
# the whole run. From a pair at 0 the first sweep draws each first stage from
# its own equation. The user's own values, when given, hold for every chain.
chain_starts <- function(k, K, gamma_init, init_sd) {
  list(gamma_init = if (is.null(gamma_init)) as.integer(K == 1L || k %% 2L == 1L) else gamma_init,
       init_sd = if (is.null(init_sd)) 0 else init_sd)
}

# The streams of K chains: two draws from R's generator make the 62-bit key
# of all of them, and chain k draws from stream k - 1 of that key (random.h),
# so set.seed() before the call reproduces every chain, wherever it runs.
chain_streams <- function(K) {
  key <- sample.int(.Machine$integer.max, 2L, replace = TRUE)
  lapply(seq_len(K), function(k) c(key, k - 1L))
}

# Runs the chains; 'args' is a list of argument lists, one per chain. With one
# chain the sampler draws from R's own generator. With several, each chain
# runs on its own stream (chain_streams()), never on R's generator, so that
# the chains are the same wherever they run: under the sequential
# future::plan() (the default) all of them in one native call on
# resolve_threads() threads, which prints their progress lines prefixed by
# the chain; under another plan each chain is a future running the same
# native routine for that chain alone, whose worker writes its lines to a
# file that this process relays, prefixed by the chain, and from which it
# can tell how far every chain has gone.
#
# Every chain runs with options(VELTRO.partial = TRUE), so that a failure or
# an interrupt inside the sampler hands back what was kept before it; the
# chains then end in a condition of class "veltro_failure" (see
# signal_failure()). Under a parallel plan, an interrupt or a failure of one
# chain cancels the futures of the others (future::cancel(), which stops
# their workers), so that no worker goes on with a chain nobody waits for.
run_chains <- function(args, verbose, update = "collapsed") {
  K <- length(args)
  n_iter <- args[[1L]]$n_iter
  old <- options(VELTRO.partial = TRUE)
  on.exit(options(old), add = TRUE)
  if (K == 1L) {
    res <- run_native_chain(args[[1L]], update)
    check_chain(res, 1L, list(res), n_iter)
    return(list(res))
  }
  streams <- chain_streams(K)
  path <- getOption("VELTRO.path")
  if (plan_is_sequential()) {
    runs <- run_native_chains(args, update, streams, min(K, resolve_threads()))
    check_chains(runs, n_iter)
    return(runs)
  }
  run <- run_stream_chain

  logs <- vapply(seq_len(K), function(k) tempfile(sprintf("veltro-chain%d-", k)), "")
  on.exit(unlink(logs), add = TRUE)
  every <- progress_step(n_iter)
  fs <- vector("list", K)
  finished <- FALSE
  # Whatever ends the wait (an interrupt, a failed chain, an error here), the
  # futures still running are cancelled and their workers stopped.
  on.exit(if (!finished) cancel_chains(fs), add = TRUE)
  interrupted <- FALSE
  runs <- tryCatch({
    for (k in seq_len(K)) {
      a <- args[[k]]
      a$verbose <- TRUE
      fs[[k]] <- launch_chain(run, a, update, logs[[k]], streams[[k]], path, every)
    }
    wait_chains(fs, logs, verbose, n_iter)
  }, interrupt = function(e) {
    interrupted <<- TRUE
    NULL
  })
  if (interrupted) {
    done <- iterations_done(logs)
    done[vapply(fs, function(f) !is.null(f) && future::resolved(f), logical(1))] <- n_iter
    cancel_chains(fs)
    finished <- TRUE
    signal_failure(chain = NA_integer_, iteration = NA_integer_, cause = "interrupted", interrupted = TRUE,
                   runs = vector("list", K), iterations = done, n_iter = n_iter)
  }
  finished <- TRUE
  runs
}

# TRUE under the sequential future::plan(). Until future is loaded no plan
# can have been set but through the option future.plan or the environment
# variable R_FUTURE_PLAN, which future reads when first asked; without them
# the plan is future's default, sequential, and future is not loaded for it
# (loading it costs as much as a tenth of a second).
plan_is_sequential <- function() {
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN"))) {
    return(TRUE)
  }
  inherits(future::plan(), "sequential")
}

# The chains of one call in one native call, on 'threads' threads: the set-up
# (checks, cross-products, moments) once for all of them, chain k on the
# stream streams[[k]], the same chain whatever the number of threads (and a
# chain alone on this thread). The result list of every chain, NULL for a
# chain stopped before it started.
run_native_chains <- function(args, update, streams, threads) {
  old <- options(VELTRO.update = update)
  on.exit(options(old))
  a <- args[[1L]]
  a$gamma_init <- vapply(args, function(x) as.integer(x$gamma_init), integer(1))
  if (length(unique(vapply(args, function(x) x$init_sd, numeric(1)))) != 1L) {
    stop("Every chain must start with the same 'init_sd'.", call. = FALSE)
  }
  keep_parameters <- a$keep_parameters
  a$keep_parameters <- NULL
  a$seeds <- streams
  a$threads <- as.integer(threads)
  a$keep_parameters <- keep_parameters
  if (!is.null(a$moments)) return(do.call(veltro_gibbs_moments_chains, unname(a)))
  do.call(veltro_gibbs_chains, unname(a))
}

# One chain on its stream, on this R process's own thread: what a future of
# a parallel plan runs, the chain that run_native_chains() gives it among
# the others.
run_stream_chain <- function(a, update, stream) {
  run_native_chains(list(a), update, list(stream), 1L)[[1L]]
}

# Raises the condition of the first chain that failed (a failure before an
# interrupt: the chains stopped because another failed say "interrupted"),
# or of the interrupt, with the iterations every chain had done.
check_chains <- function(runs, n_iter) {
  K <- length(runs)
  failure <- lapply(runs, attr, "failure")
  done <- vapply(seq_len(K), function(k) {
    if (is.null(runs[[k]])) NA_integer_ else if (is.null(failure[[k]])) n_iter else
      as.integer(failure[[k]]$iterations_done)
  }, integer(1))
  failed <- which(vapply(failure, function(f) !is.null(f) && !isTRUE(f$interrupted), logical(1)))
  if (length(failed) > 0L) {
    k <- failed[[1L]]
    signal_failure(chain = k, iteration = failure[[k]]$iteration, cause = failure[[k]]$message,
                   interrupted = FALSE, runs = runs, iterations = done, n_iter = n_iter)
  }
  stopped <- which(!vapply(failure, is.null, logical(1)) | vapply(runs, is.null, logical(1)))
  if (length(stopped) > 0L) {
    chain <- if (length(stopped) == 1L && !is.null(runs[[stopped]])) stopped else NA_integer_
    iteration <- if (is.na(chain)) NA_integer_ else failure[[chain]]$iteration
    signal_failure(chain = chain, iteration = iteration, cause = "interrupted", interrupted = TRUE,
                   runs = runs, iterations = done, n_iter = n_iter)
  }
  invisible()
}

# One chain as a future on its stream, writing its progress lines to 'log'
# (every 'every' iterations) and keeping what it did when it fails. The
# chain draws nothing from R's generator, so the future needs no seed.
launch_chain <- function(run, a, update, log, stream, path, every) {
  future::future({
    options(VELTRO.path = path, VELTRO.partial = TRUE, VELTRO.progress_every = every)
    con <- file(log, open = "w")
    sink(con)
    on.exit({
      sink()
      close(con)
    })
    run(a, update, stream)
  }, seed = FALSE, globals = list(run = run, a = a, update = update, log = log, stream = stream, path = path,
                                  every = every),
  packages = "VELTRO")
}

# Iterations between two progress lines of a worker: often enough that an
# interrupt can say how far each chain got, a divisor of 1000 so that the
# lines relayed to the console stay those of a chain run here.
progress_step <- function(n_iter) {
  10^max(1, min(3, floor(log10(n_iter)) - 1))
}

# Stops the chains still running (future's own cancellation, which for
# multisession and multicore futures ends their worker processes).
cancel_chains <- function(fs) {
  fs <- Filter(Negate(is.null), fs)
  if (length(fs) > 0L) try(future::cancel(fs), silent = TRUE)
  invisible()
}

# Waits for every chain, relaying the progress lines at multiples of 1000
# when 'verbose', and ends at the first chain that fails.
wait_chains <- function(fs, logs, verbose, n_iter) {
  K <- length(fs)
  runs <- vector("list", K)
  collected <- logical(K)
  shown <- integer(K)
  show_new <- function() {
    for (k in seq_len(K)) {
      if (!file.exists(logs[[k]])) next
      lines <- readLines(logs[[k]], warn = FALSE)
      if (length(lines) > shown[k]) {
        new <- lines[(shown[k] + 1L):length(lines)]
        it <- progress_iteration(new)
        new <- new[is.na(it) | it %% 1000 == 0]
        if (length(new) > 0L) cat(sprintf("Chain %d: %s\n", k, new), sep = "")
        shown[k] <<- length(lines)
      }
    }
  }
  repeat {
    if (verbose) show_new()
    for (k in which(!collected)) {
      if (!future::resolved(fs[[k]])) next
      res <- tryCatch(future::value(fs[[k]]), error = function(e) e)
      collected[k] <- TRUE
      done <- iterations_done(logs)
      done[collected] <- n_iter
      if (inherits(res, "error")) {
        done[[k]] <- iterations_done(logs)[[k]]
        signal_failure(chain = k, iteration = done[[k]] + 1L, cause = conditionMessage(res),
                       interrupted = FALSE, runs = runs, iterations = done, n_iter = n_iter)
      }
      runs[[k]] <- res
      if (!is.null(attr(res, "failure"))) {
        check_chain(res, k, runs, n_iter, iterations = done)
      }
    }
    if (all(collected)) break
    Sys.sleep(0.1)
  }
  if (verbose) show_new()
  runs
}

# The iteration of each progress line "Iteration i / n completed.", or NA.
progress_iteration <- function(lines) {
  suppressWarnings(as.integer(sub("^Iteration ([0-9]+) / .*", "\\1", lines)))
}

# How many iterations each chain had done by the last progress line its
# worker wrote (0 before the first).
iterations_done <- function(logs) {
  vapply(seq_along(logs), function(k) {
    lines <- if (file.exists(logs[[k]])) readLines(logs[[k]], warn = FALSE) else character(0)
    it <- progress_iteration(lines)
    it <- it[!is.na(it)]
    if (length(it) > 0L) max(it) else 0L
  }, integer(1))
}

# Raises the condition of a chain whose result says it failed; returns
# nothing when it did not.
check_chain <- function(res, k, runs, n_iter, iterations = NULL) {
  failure <- attr(res, "failure")
  if (is.null(failure)) return(invisible())
  K <- length(runs)
  done <- iterations %||% vapply(runs, function(r) if (is.null(r)) NA_integer_ else n_iter, integer(1))
  done[[k]] <- failure$iterations_done
  signal_failure(chain = k, iteration = failure$iteration, cause = failure$message,
                 interrupted = isTRUE(failure$interrupted), runs = runs, iterations = done,
                 n_iter = n_iter)
}

# The condition of a run that did not finish, of class "veltro_failure" (and
# "veltro_interrupted" after an interrupt), with the chain and the iteration
# where it happened, the sampler's message, the iterations each chain had
# done, and the native result of each chain as far as it went (NULL for a
# chain that was stopped before it could hand anything back). veltro() adds
# the kept draws in the data's units.
signal_failure <- function(chain, iteration, cause, interrupted, runs, iterations, n_iter) {
  K <- length(runs)
  runs <- lapply(runs, function(r) {
    if (!is.null(r)) attr(r, "failure") <- NULL
    r
  })
  done <- paste(sprintf("chain %d: %s", seq_len(K), ifelse(is.na(iterations), "not started",
                                                           paste(iterations, "of", n_iter))),
                collapse = ", ")
  where <- if (is.na(chain)) "" else
    sprintf(" in %s at iteration %d of %d", sprintf("chain %d of %d", chain, K),
            iteration, n_iter)
  kept <- vapply(runs, function(r) if (is.null(r)) 0L else r$n_keep, integer(1))
  msg <- if (interrupted) {
    sprintf("veltro() was interrupted%s. Iterations done: %s.", where, done)
  } else {
    sprintf("veltro() failed%s: %s\nIterations done: %s.", where, cause, done)
  }
  if (sum(kept) > 0L) {
    msg <- paste0(msg, sprintf(paste0("\nThe %d draws kept before it are in the condition: ",
                                      "tryCatch(veltro(...), veltro_failure = function(e) e$draws)."),
                               sum(kept)))
  }
  cond <- structure(
    class = c(if (interrupted) "veltro_interrupted", "veltro_failure", "error", "condition"),
    list(message = msg, call = NULL, chain = chain, iteration = iteration, cause = cause,
         iterations = iterations, chains = runs)
  )
  stop(cond)
}

# Adds to a "veltro_failure" raised by 'expr' the kept draws of each chain in
# the data's units ('draws', a list of iteration x variable matrices, NULL
# for a chain with nothing kept), then raises it again.
with_failure_draws <- function(expr, st, names) {
  tryCatch(expr, veltro_failure = function(e) {
    e$draws <- lapply(e$chains, function(r) {
      if (is.null(r) || r$n_keep == 0L) NULL else unstandardize_draws(r, st, names)
    })
    stop(e)
  })
}
