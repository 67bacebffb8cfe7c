# Kept draws of a fit as an iteration x chain x variable array: the causal
# coefficients, gamma, mu and the log-likelihood, then the first-stage draws
# when they were kept.
draws_array <- function(object) {
  chains <- object$chains
  scalars <- c(Beta_X = "Beta_X_draws", Beta_XZ = "Beta_XZ_draws", Beta_Z = "Beta_Z_draws",
               gamma = "gamma_draws", mu = "mu_draws", loglik = "loglik_draws")
  per_chain <- lapply(chains, function(ch) {
    m <- do.call(cbind, lapply(scalars, function(nm) ch[[nm]]))
    if (!is.null(ch$Pi_X_draws)) {
      first <- cbind(ch$Pi_X_draws, ch$Pi_Z_draws)
      colnames(first) <- c(sprintf("Pi_X[%s]", object$colnames$G), sprintf("Pi_Z[%s]", object$colnames$H))
      m <- cbind(m, first)
    }
    m
  })
  vars <- colnames(per_chain[[1L]])
  n_keep <- nrow(per_chain[[1L]])
  out <- array(NA_real_, c(n_keep, length(chains), length(vars)),
               dimnames = list(iteration = NULL, chain = NULL, variable = vars))
  for (k in seq_along(per_chain)) out[, k, ] <- per_chain[[k]]
  out
}

#' Convert a fit to posterior's or coda's draws objects
#'
#' The kept draws of every chain, with the variables `Beta_X`, `Beta_XZ`,
#' `Beta_Z`, `gamma`, `mu` and `loglik`, followed by `Pi_X[...]` and
#' `Pi_Z[...]` (named by the columns of `G` and `H`) when the fit kept the
#' first-stage draws.
#'
#' @param x A fit from [veltro()].
#' @param ... Ignored.
#' @return `as_draws_array()`: a `posterior::draws_array`; `as_draws_df()`: a
#'   `posterior::draws_df`; `as.mcmc.list()`: a `coda::mcmc.list` whose
#'   iteration numbers are those of the chain (`burn_in + thin`, ...).
#' @examples
#' set.seed(2)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- X + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#' posterior::summarise_draws(as_draws_df(fit))
#' if (requireNamespace("coda", quietly = TRUE)) coda::effectiveSize(coda::as.mcmc.list(fit))
#' @name veltro-draws
NULL

#' @rdname veltro-draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.veltro <- function(x, ...) {
  posterior::as_draws_array(draws_array(x))
}

#' @rdname veltro-draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.veltro <- function(x, ...) {
  posterior::as_draws_df(as_draws_array.veltro(x))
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

#' @importFrom posterior as_draws_array as_draws_df
#' @export
posterior::as_draws_array

#' @export
posterior::as_draws_df
