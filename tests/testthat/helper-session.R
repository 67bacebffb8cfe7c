# Runs fun(started, ...) in a child R session that has loaded VELTRO (after
# 'setup', a function run there first), and interrupts the child 'wait'
# seconds after fun has created the file 'started' (the package is loaded
# first, so that the interrupt lands inside the sampler however slowly this
# machine, or a sanitizer build, loads packages). Returns the session, the
# child's reply and the seconds from the interrupt to the child's return.
interrupt_child <- function(fun, args, setup = function() NULL, wait = 1) {
  session <- callr::r_session$new()
  session$run(function() library(VELTRO))
  setup_value <- session$run(setup)
  started <- tempfile("veltro-started-")
  on.exit(unlink(started), add = TRUE)
  session$call(fun, c(list(started = started), args))
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(started))
  Sys.sleep(wait)
  sent <- Sys.time()
  session$interrupt()
  expect_identical(session$poll_process(30000), "ready")
  waited <- as.numeric(Sys.time() - sent, units = "secs")
  list(session = session, reply = session$read(), waited = waited, setup = setup_value)
}

# After an interrupt in 'session': a short 2-chain veltro() there runs and
# finishes within a minute, with its 150 x 2 x 5 draws.
expect_next_call_finishes <- function(session) {
  session$call(function() {
    set.seed(4)
    n <- 200
    fit <- suppressWarnings(veltro(rnorm(n), rnorm(n), rnorm(n), matrix(rnorm(2 * n), n),
                                   matrix(rnorm(2 * n), n), n_iter = 200, burn_in = 50, chains = 2,
                                   verbose = FALSE))
    dim(fit$draws)
  })
  expect_identical(session$poll_process(60000), "ready")
  expect_identical(session$read()$result, c(150L, 2L, 5L))
}
