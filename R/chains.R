# Running the chains: one on R's own stream, several as futures with their own
# L'Ecuyer-CMRG streams, with their progress shown as they run.

# One chain of the native sampler on checked arguments, in their order, with
# the update of gamma given.
run_native_chain <- function(args, update) {
  old <- options(VELTRO.update = update)
  on.exit(options(old))
  do.call(veltro_gibbs, unname(args))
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

# K L'Ecuyer-CMRG seeds, one stream per chain. One draw from the user's
# stream keys them, so set.seed() before the call reproduces every chain.
chain_seeds <- function(K) {
  key <- sample.int(.Machine$integer.max, 1L)
  old <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(key)
  seeds <- vector("list", K)
  s <- get(".Random.seed", envir = globalenv())
  for (k in seq_len(K)) {
    seeds[[k]] <- s
    s <- parallel::nextRNGStream(s)
  }
  seeds
}

# Runs the chains; 'args' is a list of argument lists, one per chain. With one
# chain the sampler draws from R's own stream. With several, each chain is a
# future (run in parallel under a future::plan() other than sequential) on
# its own stream. Progress: under the sequential plan each chain prints its
# own lines as it runs, after a header; under other plans the workers write
# them to files that this process relays, prefixed by the chain.
run_chains <- function(args, verbose, update = "joint") {
  K <- length(args)
  if (K == 1L) return(list(run_native_chain(args[[1L]], update)))
  seeds <- chain_seeds(K)
  path <- getOption("VELTRO.path")
  run <- run_native_chain
  sequential <- inherits(future::plan(), "sequential")
  if (sequential) {
    return(lapply(seq_len(K), function(k) {
      if (verbose) cat(sprintf("Chain %d of %d\n", k, K))
      with_stream(seeds[[k]], run(args[[k]], update))
    }))
  }
  logs <- if (verbose) vapply(seq_len(K), function(k) tempfile(sprintf("veltro-chain%d-", k)), "") else
    rep(NA_character_, K)
  on.exit(unlink(logs[!is.na(logs)]), add = TRUE)
  fs <- lapply(seq_len(K), function(k) {
    a <- args[[k]]
    log <- logs[[k]]
    future::future({
      options(VELTRO.path = path)
      if (!is.na(log)) {
        con <- file(log, open = "w")
        sink(con)
        on.exit({
          sink()
          close(con)
        })
      }
      run(a, update)
    }, seed = seeds[[k]], globals = list(run = run, a = a, log = log, path = path, update = update),
    packages = "VELTRO")
  })
  if (verbose) relay_progress(fs, logs)
  lapply(fs, future::value)
}

# Evaluates 'expr' on the random stream 'seed' (a .Random.seed of the
# L'Ecuyer-CMRG kind), as a future with that seed would, and restores the
# caller's generator and its state afterwards.
with_stream <- function(seed, expr) {
  old <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  assign(".Random.seed", seed, envir = globalenv())
  expr
}

# Prints the progress lines the workers write, prefixed by their chain, until
# every future has resolved.
relay_progress <- function(fs, logs) {
  shown <- integer(length(fs))
  show_new <- function() {
    for (k in seq_along(fs)) {
      if (!file.exists(logs[[k]])) next
      lines <- readLines(logs[[k]], warn = FALSE)
      if (length(lines) > shown[k]) {
        cat(sprintf("Chain %d: %s\n", k, lines[(shown[k] + 1L):length(lines)]), sep = "")
        shown[k] <<- length(lines)
      }
    }
  }
  while (!all(vapply(fs, future::resolved, logical(1)))) {
    show_new()
    Sys.sleep(0.25)
  }
  show_new()
}
