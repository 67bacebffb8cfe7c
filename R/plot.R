#' Trace, density and inclusion plots of a fit
#'
#' One row per variable. A continuous parameter gets the trace of every chain
#' on the left and the density of every chain on the right. A 0/1 indicator
#' (`gamma`, or any variable whose draws are all 0 or 1) gets, across the
#' whole row, the running inclusion probability of every chain: the mean of
#' its draws up to each iteration. One colour per chain, with a legend
#' above the panels; the traces are drawn with transparency (`alpha`) so that
#' no chain hides the others.
#'
#' Long runs are thinned for display only: each trace shows at most
#' `max_points` evenly spaced draws per chain (always the first and the last
#' kept draw), and each density is estimated from at most 10,000 evenly
#' spaced draws per chain. Running inclusion probabilities are computed on
#' every draw and shown at the displayed iterations. The fit's draws are not
#' changed. The x axis shows the chain's own iteration numbers
#' (`burn_in + thin`, `burn_in + 2 * thin`, ...).
#'
#' @param x A fit from [veltro()].
#' @param pars Names of the variables to show, as in `dimnames(
#'   as_draws_array(x))$variable`. `NULL` shows the fit's default set: the
#'   causal coefficients and `gamma` (every variable except `mu`, `loglik`
#'   and the first-stage `Pi_X[...]`, `Pi_Z[...]` when the fit declares no
#'   set of its own).
#' @param ... Passed to [graphics::lines()] for the traces and running means.
#' @param col Colours of the chains, recycled; `NULL` for a qualitative
#'   palette.
#' @param alpha Opacity of the chains' traces, between 0 and 1.
#' @param max_points Largest number of draws per chain drawn in a trace.
#' @param variables Former name of `pars`, still accepted.
#' @return `x`, invisibly.
#' @examples
#' set.seed(5)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#' plot(fit)
#' @export
plot.veltro <- function(x, pars = NULL, ..., col = NULL, alpha = 0.5, max_points = 2000,
                        variables = NULL) {
  arg <- "pars"
  if (!is.null(pars) && !is.null(variables)) {
    stop_arg("Give 'pars' or its former name 'variables', not both.")
  }
  if (!is.null(variables)) {
    pars <- variables
    arg <- "variables"
  }
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) || alpha < 0 || alpha > 1) {
    stop_arg(sprintf("'alpha' must be a single number between 0 and 1; got %s.", show_value(alpha)))
  }
  max_points <- check_whole(max_points, "max_points", min = 2)

  panels <- plot_data(x, pars, max_points, arg)
  pars <- names(panels)
  n_chains <- length(x$chains)
  if (is.null(col)) col <- grDevices::hcl.colors(max(2L, n_chains), "Dark 3")[seq_len(n_chains)]
  col <- rep_len(col, n_chains)
  line_col <- grDevices::adjustcolor(col, alpha.f = alpha)

  # Continuous rows take a trace and a density, indicator rows one wide panel.
  wide <- vapply(panels, function(p) p$kind == "inclusion", logical(1))
  cells <- cumsum(ifelse(wide, 1L, 2L))
  first <- cells - ifelse(wide, 0L, 1L)
  grid <- cbind(first, cells)
  legend_lines <- if (n_chains > 1L) 1.6 else 0
  old <- graphics::par(c("mfrow", "mar", "oma"))
  on.exit(graphics::par(old))
  graphics::layout(grid)
  graphics::par(mar = c(4, 4, 2, 1), oma = c(0, 0, legend_lines, 0))

  for (i in seq_along(panels)) {
    p <- panels[[i]]
    v <- pars[[i]]
    if (p$kind == "inclusion") {
      draw_lines(p$iteration, p$values, col, ylim = c(0, 1), ylab = "inclusion probability",
                 main = paste("Running inclusion probability of", v), pooled = p$overall, ...)
    } else {
      draw_lines(p$iteration, p$values, line_col, ylim = range(p$values), ylab = v,
                 main = paste("Trace of", v), ...)
      dens <- p$density
      graphics::plot(NULL, xlim = range(vapply(dens, function(d) range(d$x), numeric(2))),
                     ylim = c(0, max(vapply(dens, function(d) max(d$y), numeric(1)))),
                     xlab = v, ylab = "density", main = paste("Density of", v))
      for (k in seq_along(dens)) graphics::lines(dens[[k]], col = col[k], lwd = 1.5)
    }
  }

  if (n_chains > 1L) {
    graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
    graphics::plot.new()
    graphics::legend("top", legend = paste("chain", seq_len(n_chains)), col = col, lwd = 2,
                     horiz = TRUE, bty = "n", cex = 0.9)
  }
  invisible(x)
}

# What plot() draws, one element per variable, named by it (see
# plot_panel()), with the chain's iteration numbers burn_in + thin * k.
plot_data <- function(x, pars = NULL, max_points = 2000, arg = "pars") {
  a <- draws_array(x)
  pars <- select_plot_pars(x, pars, dimnames(a)$variable, arg)
  if (dim(a)[1L] < 2L) stop_arg("plot() needs at least 2 kept draws per chain.")
  iterations <- x$settings$burn_in + x$settings$thin * seq_len(dim(a)[1L])
  stats::setNames(lapply(pars, function(v) {
    plot_panel(matrix(a[, , v], ncol = dim(a)[2L]), iterations, max_points)
  }), pars)
}

# The variables to plot: those asked for, else the fit's declared default,
# else every variable but the intercept, the log-likelihood and the
# first-stage coefficients. 'arg' is the name the user gave the argument.
select_plot_pars <- function(x, pars, available, arg = "pars") {
  if (is.null(pars)) {
    pars <- x$plot_pars
    if (is.null(pars)) {
      pars <- available[!available %in% c("mu", "loglik") & !startsWith(available, "Pi_")]
    }
    return(pars)
  }
  if (!is.character(pars) || length(pars) == 0L || anyNA(pars)) {
    stop_arg(sprintf("'%s' must be a character vector of variable names; got %s.", arg, show_value(pars)))
  }
  unknown <- setdiff(pars, available)
  if (length(unknown) > 0L) {
    stop_arg(sprintf("'%s' has no draws called '%s'; the fit has %s.", arg, unknown[1L],
                     paste0("'", available, "'", collapse = ", ")))
  }
  unique(pars)
}

# Positions of the draws shown in a trace of n draws: all of them up to
# 'max_points', else 'max_points' evenly spaced ones from the first to the last.
display_index <- function(n, max_points) {
  if (n <= max_points) return(seq_len(n))
  unique(as.integer(round(seq(1, n, length.out = max_points))))
}

# A variable whose every draw is 0 or 1.
is_indicator <- function(draws) {
  isTRUE(all(draws == 0 | draws == 1))
}

# What one row of the plot shows, for a draws x chains matrix of one
# variable: for an indicator, the running mean of each chain over all its
# draws, read at the displayed iterations, and the pooled mean; otherwise the
# displayed draws and a density per chain from at most 10,000 evenly spaced
# draws.
plot_panel <- function(draws, iterations, max_points, density_points = 10000L) {
  idx <- display_index(nrow(draws), max_points)
  if (is_indicator(draws)) {
    running <- apply(draws, 2L, function(d) (cumsum(d) / seq_along(d))[idx])
    return(list(kind = "inclusion", iteration = iterations[idx],
                values = matrix(running, nrow = length(idx)), overall = mean(draws)))
  }
  dens_idx <- display_index(nrow(draws), density_points)
  list(kind = "trace", iteration = iterations[idx], values = draws[idx, , drop = FALSE],
       density = lapply(seq_len(ncol(draws)), function(k) stats::density(draws[dens_idx, k])))
}

# One line per chain against the iteration, on fresh axes, over a dotted
# line at 'pooled' when given; '...' goes to lines().
draw_lines <- function(iteration, values, col, ylim, ylab, main, pooled = NULL, ...) {
  graphics::plot(NULL, xlim = range(iteration), ylim = ylim, xlab = "iteration", ylab = ylab, main = main,
                 xaxt = "n")
  at <- pretty(iteration)
  graphics::axis(1, at = at, labels = format(at, big.mark = ",", scientific = FALSE, trim = TRUE))
  if (!is.null(pooled)) graphics::abline(h = pooled, lty = 3, col = "grey40")
  for (k in seq_len(ncol(values))) graphics::lines(iteration, values[, k], col = col[k], ...)
}
