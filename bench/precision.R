# Accuracy of both paths on hostile data (columns with means of 1e3 to 8e3
# and sd 1, scales from 1e-4 to 1e4, pairs collinear up to delta, a constant
# column in V, n = 20,000): the error of the log-likelihood of a kept state,
# relative to the size of its residual terms, against a double-double
# evaluation at that state. The data, the double-double arithmetic and the
# bound the test suite holds both paths to come from
# tests/testthat/test-moments.R, whose function definitions are read here.
#   Rscript bench/precision.R        (writes bench/results/precision.md)
# Run it against two builds (R_LIBS=...) to compare them.
source("bench/common.R")
needs("withr")
local({
  exprs <- parse("tests/testthat/test-moments.R", keep.source = FALSE)
  defs <- Filter(function(e) is.call(e) && identical(e[[1L]], as.name("<-")) && is.call(e[[3L]]) &&
                   identical(e[[3L]][[1L]], as.name("function")), exprs)
  for (e in defs) eval(e, globalenv())
})
native <- function(args) do.call(.Call, c(list(VELTRO:::`_VELTRO_veltro_gibbs`), unname(args)))
rows <- list()
for (delta in c(1e-2, 1e-3)) {
  d <- hostile_data(20000, seed = 8, delta = delta)
  n <- nrow(d$X)
  args <- c(d, list(n_iter = 4L, burn_in = 3L, thin = 1L, a_sigma = 2, b_sigma = 1, a_rho = 1, b_rho = 1,
                    nu1 = 0.01, g_pi_x = n, g_alpha = n, g_pi_z = n, g_beta = n, g_xz = n, ridge = 0,
                    gamma_init = 1L, init_sd = 0.01, verbose = FALSE, keep_first_stage = FALSE))
  for (path in c("direct", "moments")) {
    set.seed(9)
    res <- do.call(VELTRO:::veltro_gibbs_chains,
                   unname(c(args[1:9], list(args[10:20]), args[21:24], list(NULL, 1L, list(path = path)))))[[1L]]
    exact <- dd_loglik(d, res)
    rows[[length(rows) + 1L]] <- data.frame(
      collinearity = delta, path = attr(res, "path"),
      relative_error = signif(abs(res$loglik_draws - exact$loglik) / exact$scale, 2))
  }
}
table <- do.call(rbind, rows)
header <- c("# precision", "",
            sprintf("Run %s.", format(Sys.time(), "%Y-%m-%d %H:%M")),
            "Error of the log-likelihood of the kept state relative to its residual terms, against",
            "double-double; the test suite's bound is 1e-10.", "")
md <- c(header, "| collinearity | path | relative_error |", "| --- | --- | --- |",
        sprintf("| %g | %s | %.2g |", table$collinearity, table$path, table$relative_error))
print(table)
out <- Sys.getenv("VELTRO_BENCH_OUT", "bench/results/precision.md")
writeLines(md, out)
