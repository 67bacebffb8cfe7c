# Kept draws of a fit in the data's units, as an iteration x chain x variable
# array: the causal coefficients, gamma and the log-likelihood, then the
# first-stage draws when they were kept.
draws_array <- function(object) {
  object$draws
}

#' Convert a fit to posterior's or coda's draws objects
#'
#' The kept draws of every chain, in the data's units, with the variables
#' `Beta_X`, `Beta_XZ`, `Beta_Z`, `gamma` and `loglik`, followed by
#' `Pi_X[...]` and `Pi_Z[...]` (named by the columns of `G` and `H`) when the
#' fit kept the first-stage draws. `mu` is not among them: only its sum with
#' the outcome's intercept coefficient is identified (see [veltro()]).
#'
#' `as_draws()` makes every format of \pkg{posterior} work:
#' `as_draws_array()`, `as_draws_df()`, `as_draws_matrix()`,
#' `as_draws_list()`, `as_draws_rvars()`, and `summarise_draws(fit)`.
#' `as.array(fit)` is the iteration x chain x parameter array of the same
#' draws, so that bayesplot's `mcmc_*()` functions take the fit itself
#' (`bayesplot::mcmc_trace(fit)`), as they take `as_draws_df(fit)`.
#'
#' @param x A fit from [veltro()].
#' @param ... Ignored.
#' @return `as_draws()`: a `posterior::draws_array`; `as.array()`: a plain
#'   numeric array with dimensions named `iteration`, `chain` and
#'   `parameter`; `as.mcmc.list()`: a
#'   `coda::mcmc.list` whose iteration numbers are those of the chain
#'   (`burn_in + thin`, ...).
#' @examples
#' set.seed(2)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- X + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#' posterior::summarise_draws(fit)
#' head(as_draws_df(fit))
#' if (requireNamespace("coda", quietly = TRUE)) coda::effectiveSize(coda::as.mcmc.list(fit))
#' @name veltro-draws
NULL

#' @rdname veltro-draws
#' @exportS3Method posterior::as_draws
as_draws.veltro <- function(x, ...) {
  posterior::as_draws_array(draws_array(x))
}

#' @rdname veltro-draws
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.veltro <- function(x, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop_arg("as.mcmc.list() of a veltro fit needs the 'coda' package.")
  }
  a <- draws_array(x)
  s <- x$settings
  start <- s$burn_in + s$thin
  coda::mcmc.list(lapply(seq_len(dim(a)[2L]), function(k) {
    draws <- matrix(a[, k, ], nrow = dim(a)[1L], dimnames = list(NULL, dimnames(a)$variable))
    coda::mcmc(draws, start = start,
               end = start + (dim(a)[1L] - 1L) * s$thin, thin = s$thin)
  }))
}

#' @importFrom posterior as_draws as_draws_array as_draws_df
#' @export
posterior::as_draws

#' @export
posterior::as_draws_array

#' @export
posterior::as_draws_df

#' @rdname veltro-draws
#' @param names For `as.array()`: `"model"` (the default) names the causal
#'   coefficients `Beta_X`, `Beta_XZ` and `Beta_Z`; `"data"` by the data's
#'   names, as [tidy()][tidy.veltro] does (`educ`, `educ:exper`, `exper` for
#'   `lwage ~ educ * exper | ...`), so that bayesplot's panels read
#'   `bayesplot::mcmc_areas(as.array(fit, names = "data"))` in those names.
#' @export
as.array.veltro <- function(x, names = c("model", "data"), ...) {
  names <- match_choice(names, c("model", "data"), "names")
  a <- draws_array(x)
  variable <- dimnames(a)$variable
  if (names == "data") variable[match(causal_names, variable)] <- term_names(x)
  dimnames(a) <- list(iteration = NULL, chain = NULL, parameter = variable)
  a
}
