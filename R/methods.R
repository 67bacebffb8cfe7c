# Posterior means of one chain's native result, as a named vector.
chain_means <- function(ch, colnames) {
  row <- function(nm, cols) stats::setNames(drop(ch[[nm]]), sprintf("%s[%s]", sub("_mean$", "", nm), cols))
  c(Beta_X = ch$Beta_X_mean, Beta_XZ = ch$Beta_XZ_mean, Beta_Z = ch$Beta_Z_mean, mu = ch$mu_mean,
    row("Pi_X_mean", colnames$G), row("Alpha_X_mean", colnames$V),
    row("Pi_Z_mean", colnames$H), row("Alpha_Z_mean", colnames$V), row("Alpha_Y_mean", colnames$V),
    sigma_X_sq = ch$sigma_X_sq_mean, sigma_Z_sq = ch$sigma_Z_sq_mean,
    sigma_Y_sq = ch$sigma_Y_sq_mean, gamma = ch$gamma_mean, rho = ch$rho_mean)
}

#' Posterior means of a veltro fit
#'
#' @param object A fit from [veltro()].
#' @param which `"all"` for every parameter, `"causal"` for `Beta_X`,
#'   `Beta_XZ` and `Beta_Z` only.
#' @param ... Ignored.
#' @return A named numeric vector of posterior means, averaged over chains.
#'   Block coefficients are named by the columns of `G`, `H` and `V`, for
#'   example `Pi_X[G1]`; `gamma` is the posterior inclusion probability of
#'   the causal pair.
#' @examples
#' set.seed(3)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100)
#' coef(fit, "causal")
#' @export
coef.veltro <- function(object, which = c("all", "causal"), ...) {
  which <- match.arg(which)
  means <- rowMeans(do.call(cbind, lapply(object$chains, chain_means, colnames = object$colnames)))
  if (which == "causal") means[c("Beta_X", "Beta_XZ", "Beta_Z")] else means
}

# Mean, sd and 95% interval of the causal coefficients over all chains.
causal_table <- function(object) {
  a <- draws_array(object)
  t(vapply(c("Beta_X", "Beta_XZ", "Beta_Z"), function(v) {
    d <- as.vector(a[, , v])
    if (length(d) == 0L) return(c(mean = NA, sd = NA, `2.5%` = NA, `97.5%` = NA))
    c(mean = mean(d), sd = stats::sd(d), stats::quantile(d, c(0.025, 0.975), names = FALSE) |>
        stats::setNames(c("2.5%", "97.5%")))
  }, numeric(4)))
}

#' @export
print.veltro <- function(x, digits = 3, ...) {
  d <- x$dims
  s <- x$settings
  n_keep <- x$chains[[1L]]$n_keep
  cat("VELTRO fit: two-exposure IV model with interaction\n")
  cat(sprintf("n = %d, instruments %d (X) and %d (Z), covariates %d\n", d[["n"]], d[["p_G"]], d[["p_H"]], d[["p_V"]]))
  cat(sprintf("%d chain%s x %d kept draws (n_iter = %d, burn_in = %d, thin = %d)\n\n",
              s$chains, if (s$chains == 1L) "" else "s", n_keep, s$n_iter, s$burn_in, s$thin))
  print(round(causal_table(x), digits))
  cat(sprintf("\nPosterior inclusion probability of the causal pair (gamma = 1): %s\n",
              format(round(unname(coef(x)[["gamma"]]), digits))))
  invisible(x)
}

#' Summarise a veltro fit
#'
#' Posterior mean, standard deviation, quantiles, Monte Carlo standard error
#' of the mean, R-hat and bulk and tail effective sample sizes of `Beta_X`,
#' `Beta_XZ`, `Beta_Z`, `mu` and `gamma`, computed by
#' [posterior::summarise_draws()] over all chains.
#'
#' `mu` shares its role with the constant column of the default `V`, so its
#' own draws mix slowly and a poor R-hat or ESS of `mu` is expected; it does
#' not affect the causal coefficients (see [veltro()]).
#'
#' @param object A fit from [veltro()].
#' @param ... Ignored.
#' @return An object of class `"summary.veltro"`: a list with the table
#'   `draws` (a `posterior::draws_summary`) and the fit's settings.
#' @examples
#' set.seed(4)
#' n <- 300
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + 0.2 * X * Z + rnorm(n)
#' summary(veltro(X, Z, Y, G, H, n_iter = 800, burn_in = 200, chains = 2))
#' @export
summary.veltro <- function(object, ...) {
  draws <- posterior::subset_draws(as_draws_array.veltro(object),
                                   variable = c("Beta_X", "Beta_XZ", "Beta_Z", "mu", "gamma"))
  quantiles <- function(x) stats::quantile(x, c(0.025, 0.5, 0.975), names = FALSE) |>
    stats::setNames(c("q2.5", "q50", "q97.5"))
  table <- posterior::summarise_draws(draws, mean = mean, sd = stats::sd, quantiles,
                                      mcse_mean = posterior::mcse_mean, rhat = posterior::rhat,
                                      ess_bulk = posterior::ess_bulk, ess_tail = posterior::ess_tail)
  structure(list(draws = table, dims = object$dims, settings = object$settings,
                 n_keep = object$chains[[1L]]$n_keep, pip = unname(coef(object)[["gamma"]]),
                 mu_is_paired = isTRUE(object$constant_in_V)),
            class = "summary.veltro")
}

#' @export
print.summary.veltro <- function(x, digits = 3, ...) {
  s <- x$settings
  cat(sprintf("VELTRO fit: n = %d, %d chain%s x %d kept draws\n\n", x$dims[["n"]], s$chains,
              if (s$chains == 1L) "" else "s", x$n_keep))
  tab <- as.data.frame(x$draws)
  num <- vapply(tab, is.numeric, logical(1))
  tab[num] <- lapply(tab[num], function(v) signif(v, digits + 1L))
  print(tab, row.names = FALSE)
  cat(sprintf("\nPosterior inclusion probability of the causal pair: %s\n", format(round(x$pip, digits))))
  if (x$mu_is_paired) {
    cat("Note: 'V' has a constant column, so 'mu' is identified only together with its coefficient\n",
        "and its draws mix slowly: a poor R-hat or ESS of 'mu' does not concern the causal coefficients.\n",
        sep = "")
  }
  invisible(x)
}
