# Tidy summaries of a fit, for the generics of the broom family.

#' Tidy and glance summaries of a veltro fit
#'
#' `tidy()` gives a row per causal coefficient, `glance()` a one-row summary
#' of the fit, as data frames, for the generics of the \pkg{generics} package
#' (also used by \pkg{broom}, \pkg{modelsummary} and others).
#'
#' @param x A fit from [veltro()].
#' @param conf.level Posterior probability of the central interval.
#' @param ... Ignored.
#' @return `tidy()`: a data frame with columns `term` (`Beta_X`, `Beta_XZ`,
#'   `Beta_Z`), `label` (the formula's term, such as `educ:exper`), `estimate`
#'   (posterior mean), `std.error` (posterior sd), `conf.low`, `conf.high`,
#'   `rhat` and `ess` (the smaller of the bulk and tail effective sample
#'   sizes), all in the data's units. `glance()`: a data frame with `nobs`,
#'   `chains`, `draws` (kept draws over all chains), `pip` (the posterior
#'   inclusion probability of the causal pair, the mean of `gamma`),
#'   `partial_F_x` and `partial_F_z` (first-stage partial F of the instruments
#'   of each exposure) and `n_dropped` (rows dropped for missing values).
#' @examples
#' set.seed(11)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + 0.2 * X * Z + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#' tidy(fit)
#' glance(fit)
#' @name tidy.veltro
NULL

#' @rdname tidy.veltro
#' @export
tidy.veltro <- function(x, conf.level = 0.95, ...) {
  conf.level <- check_level(conf.level, "conf.level")
  tab <- causal_table(x, level = conf.level)
  conv <- x$diagnostics$convergence
  data.frame(term = causal_names, label = unname(unlist(x$labels[causal_names])),
             estimate = unname(tab[, "mean"]), std.error = unname(tab[, "sd"]),
             conf.low = unname(tab[, 3L]), conf.high = unname(tab[, 4L]),
             rhat = unname(conv[causal_names, "rhat"]),
             ess = unname(pmin(conv[causal_names, "ess_bulk"], conv[causal_names, "ess_tail"])),
             stringsAsFactors = FALSE)
}

#' @rdname tidy.veltro
#' @export
glance.veltro <- function(x, ...) {
  fs <- x$diagnostics$first_stage
  data.frame(nobs = nobs.veltro(x), chains = dim(x$draws)[2L], draws = dim(x$draws)[1L] * dim(x$draws)[2L],
             pip = if (dim(x$draws)[1L] > 0L) mean(x$draws[, , "gamma"]) else NA_real_,
             partial_F_x = unname(fs["X", "F"]), partial_F_z = unname(fs["Z", "F"]),
             n_dropped = as.integer(x$n_dropped %||% 0L))
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance
