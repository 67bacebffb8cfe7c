# The effect of one exposure at chosen values of the other: in the model's
# interaction, the effect of x on y where z = z0 is Beta_X + Beta_XZ z0, and
# that of z where x = x0 is Beta_Z + Beta_XZ x0, draw by draw.

# The names of the exposures: those of the formula, or "x" and "z".
exposure_names <- function(object) {
  lab <- object$labels
  named <- !identical(lab$Beta_X, "Beta_X")
  c(X = if (named) lab$Beta_X else "x", Z = if (named) lab$Beta_Z else "z")
}

# "X" or "Z" for an exposure given by its name in the formula, or by "x" or
# "z".
resolve_exposure <- function(object, e, arg) {
  nm <- exposure_names(object)
  if (is.character(e) && length(e) == 1L && !is.na(e)) {
    if (e %in% nm) return(names(nm)[match(e, nm)])
    if (tolower(e) %in% c("x", "z")) return(toupper(e))
  }
  stop_arg(sprintf("'%s' must name an exposure of the fit, \"%s\" or \"%s\"; got %s.", arg, nm[["X"]],
                   nm[["Z"]], show_value(e)))
}

#' The effect of one exposure at chosen values of the other
#'
#' In the model's interaction the effect of `x` on `y` depends on `z`: where
#' `z = z0` it is \eqn{\beta_X + \beta_{XZ} z_0}, and the effect of `z` where
#' `x = x0` is \eqn{\beta_Z + \beta_{XZ} x_0}, both in the data's units.
#' `effect_at()` forms that effect draw by draw from the kept draws of all
#' chains and summarises it at each value of the other exposure (the
#' moderator).
#'
#' @param fit A fit from [veltro()].
#' @param at The values of the moderator: a list with one element named by it
#'   (`list(exper = c(5, 10, 15))`, or `list(z = ...)`), or a numeric vector.
#'   `NULL` (the default) takes 50 values evenly spaced over its range in the
#'   data.
#' @param of The exposure whose effect is wanted, by its name in the formula,
#'   or `"x"` or `"z"` (the names for a fit from vectors and matrices).
#' @param prob Posterior probability of the central interval.
#' @return A data frame of class `"veltro_effect"` with one row per value: the
#'   moderator's value (in a column named after it), the posterior `mean` and
#'   `sd` of the effect, its quantiles at `(1 - prob) / 2`, 0.5 and
#'   `1 - (1 - prob) / 2` (columns named as in [summary()][summary.veltro],
#'   such as `q2.5`, `q50`, `q97.5`), and `draws`, the draws of the effect as a
#'   [posterior::rvar()]. `plot()` draws the effect against the moderator with
#'   its interval as a band and a rug of the moderator's values in the data.
#' @examples
#' set.seed(8)
#' n <- 300
#' d <- data.frame(g = rnorm(n), h = rnorm(n))
#' d$x <- d$g + rnorm(n)
#' d$z <- 5 + d$h + rnorm(n)
#' d$y <- 0.5 * d$x + 0.2 * d$x * d$z + rnorm(n)
#' fit <- veltro(y ~ x * z | g | h, data = d, n_iter = 800, burn_in = 200, chains = 2)
#' effect_at(fit, at = list(z = c(4, 5, 6)), of = "x")
#' plot(effect_at(fit, of = "x"))
#' @export
effect_at <- function(fit, at = NULL, of = "x", prob = 0.95) {
  if (!inherits(fit, "veltro")) stop_arg(sprintf("'fit' must be a fit from veltro(); got %s.", show_value(fit)))
  prob <- check_level(prob, "prob")
  e <- resolve_exposure(fit, of, "of")
  m <- if (e == "X") "Z" else "X"
  nm <- exposure_names(fit)
  if (is.list(at)) {
    if (length(at) != 1L || is.null(names(at)) || resolve_exposure(fit, names(at), "names(at)") != m) {
      stop_arg(sprintf("'at' must be a list with one element named by the moderator, \"%s\" (or \"%s\"); got %s.",
                       nm[[m]], tolower(m), show_value(at)))
    }
    at <- at[[1L]]
  }
  if (is.null(at)) {
    r <- range(fit_rows(fit)[[m]])
    at <- seq(r[1L], r[2L], length.out = 50L)
  }
  if (!is.numeric(at) || length(at) == 0L || any(!is.finite(at))) {
    stop_arg(sprintf("The values of the moderator in 'at' must be finite numbers; got %s.", show_value(at)))
  }
  d <- pooled_draws(fit, causal_names)
  effect <- outer(d[, paste0("Beta_", e)], rep(1, length(at))) + outer(d[, "Beta_XZ"], at)
  probs <- c((1 - prob) / 2, 0.5, 1 - (1 - prob) / 2)
  q <- t(apply(effect, 2L, stats::quantile, probs = probs, names = FALSE))
  out <- data.frame(at, colMeans(effect), apply(effect, 2L, stats::sd), q)
  names(out) <- c(nm[[m]], "mean", "sd", paste0("q", vapply(100 * probs, format, "", scientific = FALSE,
                                                                  digits = 3)))
  out$draws <- posterior::rvar(effect, nchains = dim(fit$draws)[2L])
  structure(out, class = c("veltro_effect", "data.frame"), of = nm[[e]], moderator = nm[[m]],
            prob = prob, rug = exposure_values(fit, m))
}

#' @rdname effect_at
#' @param x An object from `effect_at()`.
#' @param digits Significant digits.
#' @param ... Passed to [graphics::plot()] by `plot()`; ignored by `print()`.
#' @export
print.veltro_effect <- function(x, digits = 3, ...) {
  cat(sprintf("Effect of %s at values of %s, with its %s%% interval:\n", attr(x, "of"), attr(x, "moderator"),
              format(100 * attr(x, "prob"))))
  tab <- as.data.frame(unclass(x)[setdiff(names(x), "draws")], check.names = FALSE)
  for (j in seq_along(tab)) tab[[j]] <- format_signif(tab[[j]], digits)
  print(tab, right = TRUE, row.names = FALSE)
  invisible(x)
}

#' @rdname effect_at
#' @param col,band Colours of the line and of the band.
#' @export
plot.veltro_effect <- function(x, col = "black", band = grDevices::adjustcolor(col, alpha.f = 0.2), ...) {
  v <- x[[1L]]
  o <- order(v)
  q <- names(x)[4:6]
  lo <- x[[q[1L]]][o]
  hi <- x[[q[3L]]][o]
  rug_values <- attr(x, "rug")
  args <- utils::modifyList(list(xlab = attr(x, "moderator"),
                                 ylab = sprintf("Effect of %s (%s%% interval)", attr(x, "of"),
                                                format(100 * attr(x, "prob"))),
                                 xlim = range(c(v, rug_values)), ylim = range(c(lo, hi, 0))),
                            list(...))
  do.call(graphics::plot, c(list(x = v[o], y = x$mean[o], type = "n"), args))
  graphics::abline(h = 0, lty = 3, col = "grey50")
  if (length(v) > 1L) {
    graphics::polygon(c(v[o], rev(v[o])), c(lo, rev(hi)), col = band, border = NA)
    graphics::lines(v[o], x$mean[o], col = col, lwd = 2)
  } else {
    graphics::segments(v, lo, v, hi, col = col, lwd = 2)
    graphics::points(v, x$mean, pch = 19, col = col)
  }
  if (length(rug_values) > 0L) graphics::rug(rug_values, col = "grey40")
  invisible(x)
}

# print()'s line on the effect of each exposure at the other's sample mean.
effect_lines <- function(x, digits = 3) {
  if (dim(x$draws)[1L] == 0L) return(invisible())
  nm <- exposure_names(x)
  means <- exposure_means(x)
  one <- function(e) {
    m <- if (e == "X") "Z" else "X"
    r <- effect_at(x, at = unname(means[[m]]), of = nm[[e]])
    sprintf("%s at %s = %s (its mean): %s [%s, %s]", nm[[e]], nm[[m]], format_signif(means[[m]], digits),
            format_signif(r$mean, digits), format_signif(r[[4L]], digits), format_signif(r[[6L]], digits))
  }
  cat("Effect of ", one("X"), "\n", sep = "")
  cat("       of ", one("Z"), "\n", sep = "")
}
