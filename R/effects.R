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
#' @param given_inclusion `FALSE` (the default) for the posterior of the
#'   effect averaged over the slab and the spike of the causal pair; `TRUE`
#'   for the posterior given inclusion (the draws with `gamma = 1`): the size
#'   of the effect if `x` affects `y`. When the inclusion probability is
#'   neither small nor large the averaged posterior mixes a spike at 0 with
#'   the slab and its interval reads as "no effect"; the interval given
#'   inclusion answers "how large, if there is one" (see
#'   [confint()][confint.veltro]). With fewer than 400 draws in the slab the
#'   summaries given inclusion rest on few draws, and `effect_at()` warns.
#' @return A data frame of class `"veltro_effect"` with one row per value: the
#'   moderator's value (in a column named after it), the posterior `mean` and
#'   `sd` of the effect, its quantiles at `(1 - prob) / 2`, 0.5 and
#'   `1 - (1 - prob) / 2` (columns named as in [summary()][summary.veltro],
#'   such as `q2.5`, `q50`, `q97.5`), and `draws`, the draws of the effect as a
#'   [posterior::rvar()]. `plot()` draws the effect against the moderator with
#'   its interval as a band and a rug of the moderator's values in the data,
#'   and states the inclusion probability; when that probability lies between
#'   0.05 and 0.95, the plot of the averaged effect also draws the band given
#'   inclusion, each band named in a legend.
#' @examples
#' set.seed(8)
#' n <- 300
#' d <- data.frame(g = rnorm(n), h = rnorm(n))
#' d$x <- d$g + rnorm(n)
#' d$z <- 5 + d$h + rnorm(n)
#' d$y <- 0.5 * d$x + 0.2 * d$x * d$z + rnorm(n)
#' fit <- veltro(y ~ x * z | g | h, data = d, n_iter = 800, burn_in = 200, chains = 2)
#' effect_at(fit, at = list(z = c(4, 5, 6)), of = "x")
#' effect_at(fit, at = list(z = 5), given_inclusion = TRUE)
#' plot(effect_at(fit, of = "x"))
#' @export
effect_at <- function(fit, at = NULL, of = "x", prob = 0.95, given_inclusion = FALSE) {
  if (!inherits(fit, "veltro")) stop_arg(sprintf("'fit' must be a fit from veltro(); got %s.", show_value(fit)))
  prob <- check_level(prob, "prob")
  given_inclusion <- check_flag(given_inclusion, "given_inclusion")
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
  pip <- mean(fit$draws[, , "gamma"])
  slab_draws <- sum(fit$draws[, , "gamma"] == 1)
  if (given_inclusion) {
    if (slab_draws < 2L) {
      stop_arg(sprintf(paste0("The fit has %d draw%s with gamma = 1 (inclusion probability %s): there is no ",
                              "posterior given inclusion to summarise. %s"),
                       slab_draws, if (slab_draws == 1L) "" else "s", format_signif(pip), few_slab_remedy()))
    }
    if (slab_draws < 400L) warning(few_slab_message(slab_draws, pip), call. = FALSE)
  }
  probs <- c((1 - prob) / 2, 0.5, 1 - (1 - prob) / 2)
  summarise <- function(slab_only) {
    d <- pooled_draws(fit, causal_names, slab_only)
    effect <- outer(d[, paste0("Beta_", e)], rep(1, length(at))) + outer(d[, "Beta_XZ"], at)
    q <- t(apply(effect, 2L, stats::quantile, probs = probs, names = FALSE))
    out <- data.frame(at, colMeans(effect), apply(effect, 2L, stats::sd), q)
    names(out) <- c(nm[[m]], "mean", "sd", paste0("q", vapply(100 * probs, format, "", scientific = FALSE,
                                                                    digits = 3)))
    list(table = out, effect = effect)
  }
  main <- summarise(given_inclusion)
  out <- main$table
  out$draws <- if (given_inclusion) {
    posterior::rvar(main$effect)
  } else {
    posterior::rvar(main$effect, nchains = dim(fit$draws)[2L])
  }
  # The band given inclusion beside the averaged one, for the plot, when
  # the posterior puts real weight on both the slab and the spike.
  slab <- if (!given_inclusion && pip_in_band(pip) && slab_draws >= 2L) summarise(TRUE)$table
  structure(out, class = c("veltro_effect", "data.frame"), of = nm[[e]], moderator = nm[[m]],
            prob = prob, rug = exposure_values(fit, m), given_inclusion = given_inclusion, pip = pip,
            slab_draws = slab_draws, slab_band = slab)
}

# An inclusion probability at which the averaged posterior of the effect
# mixes the spike and the slab, so that the answer given inclusion is worth
# stating beside it.
pip_in_band <- function(pip) pip > 0.05 && pip < 0.95

# What to do when the posterior given inclusion rests on few draws.
few_slab_remedy <- function() {
  paste0("For more, run longer (n_iter), or refit with gamma held in the slab: ",
         "update(fit, gamma_init = 1, prior = veltro_prior(a_rho = 1e6, b_rho = 1)).")
}

few_slab_message <- function(slab_draws, pip) {
  sprintf("The summaries given inclusion rest on only %d draws with gamma = 1 (inclusion probability %s). %s",
          slab_draws, format_signif(pip), few_slab_remedy())
}

#' @rdname effect_at
#' @param x An object from `effect_at()`.
#' @param digits Significant digits.
#' @param ... Passed to [graphics::plot()] by `plot()`; ignored by `print()`.
#' @export
print.veltro_effect <- function(x, digits = 3, ...) {
  cat(sprintf("Effect of %s at values of %s, with its %s%% interval, %s:\n", attr(x, "of"), attr(x, "moderator"),
              format(100 * attr(x, "prob")), effect_basis(x)))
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
  slab <- attr(x, "slab_band", exact = TRUE)
  slab_col <- "#1F78B4"
  lo <- x[[q[1L]]][o]
  hi <- x[[q[3L]]][o]
  rug_values <- attr(x, "rug")
  ylim <- range(c(lo, hi, 0, if (!is.null(slab)) c(slab[[q[1L]]], slab[[q[3L]]])))
  args <- utils::modifyList(list(xlab = attr(x, "moderator"),
                                 ylab = sprintf("Effect of %s (%s%% interval)", attr(x, "of"),
                                                format(100 * attr(x, "prob"))),
                                 main = sprintf("Effect of %s, %s", attr(x, "of"), effect_basis(x)),
                                 xlim = range(c(v, rug_values)), ylim = ylim),
                            list(...))
  do.call(graphics::plot, c(list(x = v[o], y = x$mean[o], type = "n"), args))
  graphics::abline(h = 0, lty = 3, col = "grey50")
  draw_band <- function(lo, hi, mean, col, band) {
    if (length(v) > 1L) {
      graphics::polygon(c(v[o], rev(v[o])), c(lo, rev(hi)), col = band, border = NA)
      graphics::lines(v[o], mean, col = col, lwd = 2)
    } else {
      graphics::segments(v, lo, v, hi, col = col, lwd = 2)
      graphics::points(v, mean, pch = 19, col = col)
    }
  }
  if (!is.null(slab)) {
    draw_band(slab[[q[1L]]][o], slab[[q[3L]]][o], slab$mean[o], slab_col,
              grDevices::adjustcolor(slab_col, alpha.f = 0.2))
  }
  draw_band(lo, hi, x$mean[o], col, band)
  if (!is.null(slab)) {
    graphics::legend("topleft", bty = "n", lwd = 2, col = c(slab_col, col),
                     legend = c(sprintf("if %s affects the outcome", attr(x, "of")), "averaged over inclusion"))
  }
  if (length(rug_values) > 0L) graphics::rug(rug_values, col = "grey40")
  invisible(x)
}

# The outcome's name in the formula, or "y".
outcome_name <- function(x) {
  f <- x$formula
  if (is.null(f)) return("y")
  lhs <- tryCatch(deparse(stats::formula(Formula::as.Formula(f), rhs = 0L)[[2L]]), error = function(e) "y")
  paste(lhs, collapse = "")
}

# What the effect's posterior is: averaged over inclusion or given it, with
# the inclusion probability.
effect_basis <- function(x) {
  pip <- attr(x, "pip", exact = TRUE)
  if (is.null(pip)) return("averaged over inclusion")
  sprintf("%s (inclusion probability %s)",
          if (isTRUE(attr(x, "given_inclusion"))) "given inclusion" else "averaged over inclusion",
          format_signif(pip, 2))
}

# print()'s lines on the effect of each exposure at the other's sample mean.
# When the inclusion probability lies between 0.05 and 0.95 the averaged
# posterior of the effect of x mixes the spike at 0 with the slab, so the
# answer given inclusion comes first: "if x affects y (posterior probability
# p): ...", then the averaged line.
effect_lines <- function(x, digits = 3, note_few = TRUE) {
  if (dim(x$draws)[1L] == 0L) return(invisible())
  nm <- exposure_names(x)
  means <- exposure_means(x)
  pip <- mean(x$draws[, , "gamma"])
  slab_draws <- sum(x$draws[, , "gamma"] == 1)
  one <- function(e, given_inclusion = FALSE) {
    m <- if (e == "X") "Z" else "X"
    r <- suppressWarnings(effect_at(x, at = unname(means[[m]]), of = nm[[e]], given_inclusion = given_inclusion))
    sprintf("%s at %s = %s (its mean): %s [%s, %s]", nm[[e]], nm[[m]], format_signif(means[[m]], digits),
            format_signif(r$mean, digits), format_signif(r[[4L]], digits), format_signif(r[[6L]], digits))
  }
  outcome <- outcome_name(x)
  if (pip_in_band(pip) && slab_draws >= 2L) {
    cat(sprintf("If %s affects %s (posterior probability %s), the effect of\n  %s\n", nm[["X"]], outcome,
                format_signif(pip, 2), one("X", TRUE)))
    if (note_few && slab_draws < 400L) {
      cat(paste(strwrap(few_slab_message(slab_draws, pip), width = 78, indent = 2, exdent = 2),
                collapse = "\n"), "\n", sep = "")
    }
    cat("Averaged over inclusion, the effect of\n  ", one("X"), "\n  ", one("Z"), "\n", sep = "")
  } else {
    cat("Effect of ", one("X"), "\n", sep = "")
    cat("       of ", one("Z"), "\n", sep = "")
  }
}
