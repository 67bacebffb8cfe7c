# Tidy summaries of a fit, for the generics of the broom family.

#' Tidy and glance summaries of a veltro fit
#'
#' `tidy()` gives a row per causal coefficient, `glance()` a one-row summary
#' of the fit, as data frames, for the generics of the \pkg{generics} package
#' (also used by \pkg{broom}, \pkg{modelsummary} and others). For
#' \pkg{texreg}'s tables see [extract_veltro()].
#'
#' @param x A fit from [veltro()].
#' @param conf.level Posterior probability of the central interval.
#' @param ... Ignored.
#' @return `tidy()`: a data frame with a row per causal coefficient and
#'   columns `term` (the coefficient's name in the data, as [lm()] and 2SLS
#'   fits name it: for `y ~ educ * exper | ... | ...` `educ`, `educ:exper`
#'   and `exper`; for a matrix call `X`, `X:Z` and `Z`), `parameter` (the
#'   model's name, `Beta_X`, `Beta_XZ`, `Beta_Z`), `estimate` (posterior
#'   mean), `std.error` (posterior sd), `conf.low`, `conf.high`, `rhat` and
#'   `ess` (the smaller of the bulk and tail effective sample sizes), all
#'   in the data's units. So the rows of a table of several fits line up
#'   with those of [lm()] and of 2SLS fits such as `ivreg::ivreg()`. `glance()`: a one-row data frame, with the
#'   counts as integers and the statistics rounded for a table: `nobs`,
#'   `chains`, `draws` (kept draws over all chains), `pip` (the posterior
#'   inclusion probability of the causal pair, the mean of `gamma`, to 3
#'   decimals), `partial_F_x` and `partial_F_z` (first-stage partial F of
#'   the instruments of each exposure, to 2 decimals) and `n_dropped` (rows
#'   dropped for missing values).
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
  data.frame(term = unname(term_names(x)), parameter = causal_names,
             estimate = unname(tab[, "mean"]), std.error = unname(tab[, "sd"]),
             conf.low = unname(tab[, 3L]), conf.high = unname(tab[, 4L]),
             rhat = unname(conv[causal_names, "rhat"]),
             ess = unname(pmin(conv[causal_names, "ess_bulk"], conv[causal_names, "ess_tail"])),
             stringsAsFactors = FALSE)
}

# The names of the causal coefficients in the data, as lm() and 2SLS fits
# name the terms: the formula's exposures and their product, or X, Z and
# X:Z for a fit from vectors and matrices; named by the model's names.
term_names <- function(object) {
  lab <- object$labels
  if (is.null(lab) || identical(unname(unlist(lab[causal_names])), causal_names)) {
    out <- c("X", "X:Z", "Z")
  } else {
    out <- unname(unlist(lab[causal_names]))
  }
  stats::setNames(out, causal_names)
}

#' @rdname tidy.veltro
#' @export
glance.veltro <- function(x, ...) {
  fs <- x$diagnostics$first_stage
  n_keep <- dim(x$draws)[1L]
  data.frame(nobs = as.integer(nobs.veltro(x)), chains = as.integer(dim(x$draws)[2L]),
             draws = as.integer(n_keep * dim(x$draws)[2L]),
             pip = if (n_keep > 0L) round(mean(x$draws[, , "gamma"]), 3L) else NA_real_,
             partial_F_x = round(unname(fs["X", "F"]), 2L), partial_F_z = round(unname(fs["Z", "F"]), 2L),
             n_dropped = as.integer(x$n_dropped %||% 0L))
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance
