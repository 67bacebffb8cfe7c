# No call can crash or hang R: fuzzing of the native routine and of veltro()
# in child processes, a real interrupt, and memory that stays flat.

rscript <- function() file.path(R.home("bin"), "Rscript")
under_asan <- function() grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# Runs the fuzz script in a child R, with its address space capped (unless
# AddressSanitizer, which needs a huge one, is loaded) so that an absurd
# allocation fails as an error instead of exhausting the machine.
run_fuzz <- function(mode, seed, mixes) {
  out <- tempfile(fileext = ".rds")
  progress <- tempfile()
  cmd <- paste(shQuote(c(rscript(), test_path("fixtures", "fuzz.R"), mode, seed, mixes, out, progress)),
               collapse = " ")
  if (!under_asan()) cmd <- paste("ulimit -v 8000000;", cmd)
  res <- processx::run("bash", c("-c", cmd), error_on_status = FALSE, timeout = 600,
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  last <- if (file.exists(progress)) utils::tail(readLines(progress), 1) else "(none)"
  expect_false(res$timeout, label = paste("a", mode, "fuzz call hung; last case:", last))
  expect_identical(res$status, 0L, label = paste("exit status of the", mode, "fuzz; last case:", last,
                                                 "; stderr:", substr(res$stderr, 1, 2000)))
  if (res$status != 0L || !file.exists(out)) return(character(0))
  readRDS(out)
}

test_that("malformed arguments to the native routine end in an R error or a valid result", {
  skip_on_cran()
  skip_if_not_installed("processx")
  outcomes <- run_fuzz("native", seed = 1, mixes = 2500)
  cat(sprintf("\nfuzz: %d calls of the native routine\n", length(outcomes)))
  expect_gt(length(outcomes), 3000)
  bad <- outcomes[!(outcomes == "ok" | grepl("^error: .+", outcomes)) |
                    grepl("wrong shape", outcomes, fixed = TRUE)]
  expect_identical(bad, stats::setNames(character(0), character(0)))
  expect_true(any(outcomes == "ok"))
  expect_true(any(grepl("std::bad_alloc", outcomes, fixed = TRUE)))
})

test_that("every malformed argument to veltro() stops, naming it, before the native code", {
  skip_on_cran()
  skip_if_not_installed("processx")
  outcomes <- run_fuzz("veltro", seed = 2, mixes = 2500)
  cat(sprintf("\nfuzz: %d calls of veltro()\n", length(outcomes)))
  expect_gt(length(outcomes), 2000)
  expect_identical(outcomes[outcomes != "named"], stats::setNames(character(0), character(0)))
})

# Starts a long chain in a child R session and interrupts it one second after
# the child says the chain is about to start (see interrupt_child()). Returns
# the session, the child's reply and the seconds from the interrupt to the
# child's return.
interrupt_chain <- function(n, p, n_iter, thin, path = "auto") {
  interrupt_child(function(started, n, p, n_iter, thin, path) {
    set.seed(1)
    d <- list(X = matrix(rnorm(n)), Z = matrix(rnorm(n)), Y = matrix(rnorm(n)),
              G = matrix(rnorm(p * n), n), H = matrix(rnorm(p * n), n), V = matrix(1, n, 1))
    args <- c(d, list(n_iter, 0L, thin, 1, 1, 1, 1, 0.01, n, n, n, n, n, 0, 1L, 0, FALSE, FALSE))
    prior <- stats::setNames(as.list(args[10:20]), c("a_sigma", "b_sigma", "a_rho", "b_rho", "nu1", "g_pi_x",
                                                      "g_alpha", "g_pi_z", "g_beta", "g_xz", "ridge"))
    before <- .Random.seed
    outcome <- tryCatch({
      file.create(started)
      # The one chain on R's generator of the several-chain routine, on the path asked for.
      do.call(VELTRO:::veltro_gibbs_chains, unname(c(args[1:9], list(prior), args[21:24],
                                                      list(NULL, 1L, list(path = path)))))
      "finished"
    }, interrupt = function(e) "interrupt", error = function(e) paste("error:", conditionMessage(e)))
    list(outcome = outcome, advanced = !identical(before, .Random.seed), args = args)
  }, list(n = n, p = p, n_iter = as.integer(n_iter), thin = as.integer(thin), path = path))
}

test_that("an interrupt ends a long run as R's interrupt, and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  run <- interrupt_chain(n = 200, p = 2, n_iter = 5e6, thin = 1000)  # the full chain takes a minute or more
  on.exit(run$session$close(), add = TRUE)
  expect_null(run$reply$error)
  expect_identical(run$reply$result$outcome, "interrupt")
  expect_lt(run$waited, 10)
  expect_true(run$reply$result$advanced)

  # The same session runs another call correctly afterwards.
  again <- run$session$run(function(args) {
    args[[7]] <- 50L
    args[[8]] <- 10L
    res <- do.call(VELTRO:::veltro_gibbs, unname(args))
    list(n_keep = res$n_keep, finite = all(is.finite(res$Beta_X_draws)))
  }, list(args = run$reply$result$args))
  expect_identical(again, list(n_keep = 0L, finite = TRUE))
})

test_that("an interrupt takes effect within seconds when 1000 iterations take far longer", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # The direct path at n = 200,000 takes some 30 ms per iteration here and far
  # longer on a loaded machine or under the sanitizers, so the check every
  # 1000 iterations alone would come after half a minute or more; the check by
  # elapsed time comes within a fraction of a second of work.
  run <- interrupt_chain(n = 200000, p = 3, n_iter = 1e6, thin = 1e6, path = "direct")
  on.exit(run$session$close(), add = TRUE)
  expect_null(run$reply$error)
  expect_identical(run$reply$result$outcome, "interrupt")
  expect_lt(run$waited, 5)
})

# Peak and current resident memory of a child R process (Linux).
child_memory <- function(fun, args = list()) {
  callr::r(function(fun, args) {
    library(VELTRO)
    value <- do.call(fun, args)
    status <- readLines("/proc/self/status")
    kb <- function(key) as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), status, value = TRUE)))
    list(peak = kb("VmHWM"), now = kb("VmRSS"), value = value)
  }, list(fun = fun, args = args))
}

test_that("memory stays flat in n_iter at a fixed number of kept draws", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"))
  skip_if(under_asan())
  skip_if_not_installed("callr")
  run <- function(n_iter, thin) {
    set.seed(1)
    n <- 2000
    a <- list(matrix(rnorm(n)), matrix(rnorm(n)), matrix(rnorm(n)), matrix(rnorm(3 * n), n),
              matrix(rnorm(3 * n), n), matrix(1, n, 1), n_iter, 0L, thin, 1, 1, 1, 1, 0.01,
              n, n, n, n, n, 0, 1L, 0, FALSE, TRUE)
    gc()
    before <- as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)))
    res <- do.call(VELTRO:::veltro_gibbs, a)
    c(before = before, n_keep = res$n_keep)
  }
  short <- child_memory(run, list(n_iter = 1e4L, thin = 10L))
  long <- child_memory(run, list(n_iter = 1e5L, thin = 100L))
  expect_identical(short$value[["n_keep"]], long$value[["n_keep"]])
  growth_short <- short$peak - short$value[["before"]]
  growth_long <- long$peak - long$value[["before"]]
  expect_lt(growth_long - growth_short, 2048)
})

test_that("repeated calls, failing ones included, do not leak", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"))
  skip_if(under_asan())
  skip_if_not_installed("callr")
  res <- child_memory(function() {
    set.seed(2)
    n <- 5000
    good <- list(matrix(rnorm(n)), matrix(rnorm(n)), matrix(rnorm(n)), matrix(rnorm(3 * n), n),
                 matrix(rnorm(3 * n), n), matrix(1, n, 1), 5L, 0L, 1L, 1, 1, 1, 1, 0.01,
                 n, n, n, n, n, 0, 1L, 0.1, FALSE, TRUE)
    failing <- good
    failing[[5]][, 2] <- 0   # Pi_Z precision fails after the X equation has run
    no_iterations <- good
    no_iterations[[7]] <- 0L # fails the argument checks
    rss <- function() {
      gc()
      as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)))
    }
    batch <- function(k) for (i in seq_len(k)) {
      do.call(VELTRO:::veltro_gibbs, good)
      try(do.call(VELTRO:::veltro_gibbs, failing), silent = TRUE)
      try(do.call(VELTRO:::veltro_gibbs, no_iterations), silent = TRUE)
    }
    batch(30)
    first <- rss()
    batch(300)
    c(first = first, last = rss())
  })
  expect_lt(res$value[["last"]] - res$value[["first"]], 4096)
})
