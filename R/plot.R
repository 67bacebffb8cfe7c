#' Trace and density plots of the causal coefficients
#'
#' One row per coefficient (`Beta_X`, `Beta_XZ`, `Beta_Z`): the trace of
#' every chain on the left, its density on the right, one colour per chain.
#'
#' @param x A fit from [veltro()].
#' @param variables Which of the kept scalar draws to show.
#' @param col Colours of the chains, recycled.
#' @param ... Passed to [graphics::matplot()] for the traces.
#' @return `x`, invisibly.
#' @examples
#' set.seed(5)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + rnorm(n)
#' plot(veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2))
#' @export
plot.veltro <- function(x, variables = c("Beta_X", "Beta_XZ", "Beta_Z"),
                        col = grDevices::hcl.colors(max(2L, length(x$chains)), "Dark 3"), ...) {
  a <- draws_array(x)
  unknown <- setdiff(variables, dimnames(a)$variable)
  if (length(unknown) > 0L) {
    stop_arg(sprintf("'variables' has no draws called '%s'.", unknown[1L]))
  }
  if (dim(a)[1L] < 2L) stop_arg("plot() needs at least 2 kept draws per chain.")
  n_chains <- dim(a)[2L]
  col <- rep_len(col, n_chains)
  iterations <- x$settings$burn_in + x$settings$thin * seq_len(dim(a)[1L])

  old <- graphics::par(mfrow = c(length(variables), 2L), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  for (v in variables) {
    draws <- matrix(a[, , v], ncol = n_chains)
    graphics::matplot(iterations, draws, type = "l", lty = 1, col = col,
                      xlab = "iteration", ylab = v, main = paste("Trace of", v), ...)
    dens <- lapply(seq_len(n_chains), function(k) stats::density(draws[, k]))
    graphics::plot(NULL, xlim = range(vapply(dens, function(d) range(d$x), numeric(2))),
                   ylim = c(0, max(vapply(dens, function(d) max(d$y), numeric(1)))),
                   xlab = v, ylab = "density", main = paste("Density of", v))
    for (k in seq_len(n_chains)) graphics::lines(dens[[k]], col = col[k])
  }
  invisible(x)
}
