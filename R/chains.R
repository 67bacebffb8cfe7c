# Running the chains: one on R's own generator, several on streams of their
# own (on threads, or as futures), with their progress shown as they run.

# The chains of one native call on the arguments of one chain ('a': the rows
# X, Z, Y, G, H, V or the moments object 'moments', the run length, the
# prior settings as a list, the start, 'verbose' and 'keep_first_stage'):
# chain k on the stream seeds[[k]], or with 'seeds' NULL one chain on R's
# generator, on 'threads' threads, under 'controls' (the path, the update
# of gamma, partial results, the progress lines: a list of the native
# routines' controls). The list of the chains' result lists.
native_chains <- function(a, seeds, threads, controls) {
  if (!is.null(a$moments)) {
    return(veltro_gibbs_moments_chains(a$moments, a$n_iter, a$burn_in, a$thin, a$prior, a$gamma_init,
                                       a$init_sd, a$verbose, a$keep_first_stage, seeds, threads,
                                       controls))
  }
  veltro_gibbs_chains(a$X, a$Z, a$Y, a$G, a$H, a$V, a$n_iter, a$burn_in, a$thin, a$prior, a$gamma_init,
                      a$init_sd, a$verbose, a$keep_first_stage, seeds, threads, controls)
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

# Runs the chains; 'args' is a list of argument lists, one per chain (as
# native_chains() takes them), 'controls' the path and the update of gamma,
# 'progress_seconds' the wall time between two progress lines. With one
# chain the sampler draws from R's own generator. With several, each chain
# runs on its own stream (chain_streams()), never on R's generator, so that
# the chains are the same wherever they run: under the sequential
# future::plan() (the default) all of them in one native call on
# resolve_threads() threads, which prints their progress lines prefixed by
# the chain; under another plan each chain is a future running the same
# native routine for that chain alone, whose worker writes its lines to a
# file that this process relays, prefixed by the chain, and from which it
# can tell how far every chain has gone. With 'verbose' a last line tells
# how long the chains took.
#
# Every chain runs with partial results (the control 'partial'), so that a
# failure or an interrupt inside the sampler hands back what was kept before
# it; the chains then end in a condition of class "veltro_failure" (see
# signal_failure()). Under a parallel plan, an interrupt or a failure of one
# chain cancels the futures of the others (future::cancel(), which stops
# their workers), so that no worker goes on with a chain nobody waits for.
run_chains <- function(args, verbose, controls = list(update = "collapsed"), progress_seconds = 5) {
  K <- length(args)
  n_iter <- args[[1L]]$n_iter
  start <- proc.time()[["elapsed"]]
  controls <- utils::modifyList(controls, list(partial = TRUE, progress_seconds = progress_seconds))
  if (K == 1L) {
    res <- native_chains(args[[1L]], NULL, 1L, controls)[[1L]]
    check_chain(res, 1L, list(res), n_iter)
    if (verbose) cat(chains_done_line(1L, n_iter, proc.time()[["elapsed"]] - start))
    return(list(res))
  }
  streams <- chain_streams(K)
  if (plan_is_sequential()) {
    runs <- run_native_chains(args, streams, min(K, resolve_threads()), controls)
    check_chains(runs, n_iter)
    if (verbose) cat(chains_done_line(K, n_iter, proc.time()[["elapsed"]] - start))
    return(runs)
  }
  run <- run_stream_chain

  logs <- vapply(seq_len(K), function(k) tempfile(sprintf("veltro-chain%d-", k)), "")
  on.exit(unlink(logs), add = TRUE)
  # A worker writes a line every few iterations, which tells how far it got;
  # this process relays them by wall time.
  worker_controls <- utils::modifyList(controls, list(progress_every = progress_step(n_iter),
                                                      progress_seconds = 0))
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
      fs[[k]] <- launch_chain(run, a, logs[[k]], streams[[k]], worker_controls)
    }
    wait_chains(fs, logs, verbose, n_iter, progress_seconds)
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
  if (verbose) cat(chains_done_line(K, n_iter, proc.time()[["elapsed"]] - start))
  runs
}

# The last line of a verbose run: "4 chains of 5,000 iterations in 2.1 s."
chains_done_line <- function(K, n_iter, seconds) {
  sprintf("%d chain%s of %s iterations in %s.\n", K, if (K == 1L) "" else "s",
          format(n_iter, big.mark = ",", scientific = FALSE), elapsed_text(seconds))
}

# "0.3 s", "12 s", "3 min 05 s", "2 h 10 min".
elapsed_text <- function(seconds) {
  if (seconds < 10) return(sprintf("%.1f s", seconds))
  s <- round(seconds)
  if (s < 60) return(sprintf("%d s", s))
  if (s < 3600) return(sprintf("%d min %02d s", s %/% 60, s %% 60))
  sprintf("%d h %02d min", s %/% 3600, (s %% 3600) %/% 60)
}

# The time left of a progress line, as the native routines write it:
# "about 12 s", "about 3 min 05 s", "about 2 h 10 min".
time_left_text <- function(seconds) {
  s <- round(max(0, min(seconds, 1e9)))
  if (s < 60) return(sprintf("about %d s", s))
  if (s < 3600) return(sprintf("about %d min %02d s", s %/% 60, s %% 60))
  sprintf("about %d h %02d min", s %/% 3600, (s %% 3600) %/% 60)
}

# A progress line of chain k at iteration i of n after 'elapsed' seconds.
progress_line <- function(k, i, n, elapsed) {
  sprintf("Chain %d: Iteration %d / %d, %s left.\n", k, i, n, time_left_text(elapsed / i * (n - i)))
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
run_native_chains <- function(args, streams, threads, controls) {
  a <- args[[1L]]
  a$gamma_init <- vapply(args, function(x) as.integer(x$gamma_init), integer(1))
  if (length(unique(vapply(args, function(x) x$init_sd, numeric(1)))) != 1L) {
    stop("Every chain must start with the same 'init_sd'.", call. = FALSE)
  }
  native_chains(a, streams, as.integer(threads), controls)
}

# One chain on its stream, on this R process's own thread: what a future of
# a parallel plan runs, the chain that run_native_chains() gives it among
# the others.
run_stream_chain <- function(a, stream, controls) {
  run_native_chains(list(a), list(stream), 1L, controls)[[1L]]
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
# (under 'controls': every few iterations, keeping what it did when it
# fails). The chain draws nothing from R's generator, so the future needs no
# seed.
launch_chain <- function(run, a, log, stream, controls) {
  future::future({
    con <- file(log, open = "w")
    sink(con)
    on.exit({
      sink()
      close(con)
    })
    run(a, stream, controls)
  }, seed = FALSE, globals = list(run = run, a = a, log = log, stream = stream, controls = controls),
  packages = "VELTRO")
}

# Iterations between two progress lines of a worker: often enough that an
# interrupt can say how far each chain got.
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

# Waits for every chain and ends at the first chain that fails. When
# 'verbose', relays the workers' lines: every 'seconds' of wall time, for
# each chain still running, how far it got and its time left; any other line
# as it comes.
wait_chains <- function(fs, logs, verbose, n_iter, seconds = 5) {
  K <- length(fs)
  runs <- vector("list", K)
  collected <- logical(K)
  shown <- integer(K)
  reached <- integer(K)
  start <- proc.time()[["elapsed"]]
  last <- start
  show_new <- function() {
    for (k in seq_len(K)) {
      if (!file.exists(logs[[k]])) next
      lines <- readLines(logs[[k]], warn = FALSE)
      if (length(lines) > shown[k]) {
        new <- lines[(shown[k] + 1L):length(lines)]
        it <- progress_iteration(new)
        if (any(is.na(it))) cat(sprintf("Chain %d: %s\n", k, new[is.na(it)]), sep = "")
        if (any(!is.na(it))) reached[k] <<- max(reached[k], it, na.rm = TRUE)
        shown[k] <<- length(lines)
      }
    }
    now <- proc.time()[["elapsed"]]
    if (now - last >= seconds) {
      last <<- now
      for (k in which(reached > 0L & reached < n_iter & !collected)) {
        cat(progress_line(k, reached[k], n_iter, now - start))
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

# The iteration of each progress line "Iteration i / n ...", or NA.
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
