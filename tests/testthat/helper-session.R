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
