# No call can crash or hang R: fuzzing of the native routine and of veltro()
# in child processes, and memory that stays flat (the interrupts are in
# test-stops.R).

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
