# The controls of the several-chain routines, the progress lines, and how
# the runner of the chains is chosen. The runs that do not finish are in
# test-stops.R.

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
    list(list(path = "fast"), "'path' must be \"direct\" or \"moments\"."),
    list(list(path = "auto"), "'path' must be \"direct\" or \"moments\"."),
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
  for (controls in list(list(), list(path = "direct", update = "conditional", partial = FALSE),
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
