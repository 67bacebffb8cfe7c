#' Prior settings for veltro()
#'
#' Builds and checks the hyperparameters of the model's priors. The
#' coefficient blocks have g-priors scaled by their equation's error variance;
#' the error variances have inverse-gamma priors; the causal pair
#' (`Beta_X`, `Beta_XZ`) has a spike-and-slab prior whose slab scale is `g_xz`
#' and whose spike scale is `nu1 * g_xz`, with inclusion probability
#' `rho ~ Beta(a_rho, b_rho)`.
#'
#' With `veltro(standardize = TRUE)`, the default, these priors apply to the
#' standardised data (every variable centred and scaled to sd 1), so their
#' meaning does not depend on the data's units; with `standardize = FALSE`
#' they apply to the data as given.
#'
#' @param a_sigma,b_sigma Shape and rate of the inverse-gamma prior of the
#'   three error variances. The default 0.01 for both is proper but vague:
#'   it weighs as much as 0.02 observations. On the standardised scale the
#'   error variances are at most about 1; with `standardize = FALSE`, rescale
#'   data whose variances are far below 0.01.
#' @param a_rho,b_rho Shapes of the beta prior of the inclusion probability
#'   `rho`. The default Beta(1, 1) is flat on (0, 1).
#' @param nu1 Spike factor, strictly between 0 and 1: the prior variance of the
#'   causal pair in the spike is `nu1` times that in the slab. `NULL` (the
#'   default) takes `0.01 / g_xz`: a spike whose standard deviation is about
#'   a tenth of the pair's posterior standard deviation, at any n and any
#'   strength of the instruments (see "The spike" below). A number is taken
#'   as given.
#' @param g_pi_x,g_alpha,g_pi_z,g_beta g scales of `Pi_X`, of the three
#'   covariate blocks `Alpha_X`, `Alpha_Z`, `Alpha_Y`, of `Pi_Z` and of
#'   `Beta_Z`. `NULL` (the default) uses the number of observations n: the
#'   unit-information choice, under which each prior carries the information
#'   of a single observation.
#' @param g_xz g scale of the slab of the causal pair. `NULL` (the default)
#'   uses \eqn{d_X}, the squared length of the first-stage fit of `X` (see
#'   "The slab" below): the slab then puts the effect of `X` on the scale of
#'   `X` itself, at any n and any strength of the instruments. A number is
#'   taken as given (`g_xz = n` is the unit-information slab).
#'
#' @section The slab:
#' With \eqn{d_X = \hat x^\top \hat x}{d_X = x_hat'x_hat} the squared length
#' of the first-stage fit of `X` on the sampler's scale, the slab variance of
#' `Beta_X` is `g_xz * sigma_Y_sq / d_X`. On standardised data
#' \eqn{d_X = (n - 1) R^2_x}, with \eqn{R^2_x} the share of the variance of
#' `X` its instruments and the covariates explain. The default
#' `g_xz = d_X` makes the slab's standard deviation of `Beta_X` one
#' `sigma_Y` per standard deviation of `X`: an effect of `X` as large as
#' the outcome's own noise per sd of `X` is a priori plausible, whatever n
#' and however weak the instruments; [prior_summary()][prior_summary.veltro]
#' states it in the data's units. The unit-information slab `g_xz = n` is
#' `1 / R^2_x` times wider (18 times the sd at \eqn{R^2_x = 0.003}); since a
#' Bayes factor pays about `log(1 / R^2_x)` for that vagueness, with weak
#' instruments it would call real effects absent, more often the larger n
#' (in our simulations with first-stage F = 10 and a true effect of 0.5,
#' PIP <= 0.05 in 49% of data sets at n = 1,000 and in 98% at n = 200,000
#' under `g_xz = n`; 0-1% under `g_xz = d_X`, whose model-averaged intervals
#' covered the truth in 86-91%, and whose intervals given inclusion in
#' 98-100%). The trade-off: with weak instruments the data cannot rule out
#' an effect of a prior sd, so under no effect the PIP often stays between
#' 0.05 and 0.5 instead of near 0 (with F = 10 it reached 0.95 in none of
#' 500 null data sets and 0.5 in 2-4.5%; with F = 100 it stayed at or below
#' 0.05 in 91-94%). The figures and their scripts are in the article "Validation and
#' performance" (`vignette("validation", "VELTRO")`) and `bench/results/estimator.md`
#' of the package's sources.
#'
#' @section The spike:
#' The posterior variance of `Beta_X` is about `sigma_Y_sq / d_X` whatever
#' the prior (the information of n observations on the fitted exposure), so
#' the spike's variance, `nu1 * g_xz * sigma_Y_sq / d_X`, is `nu1 * g_xz`
#' times the posterior variance, and likewise for `Beta_XZ` with `d_XZ`. A spike
#' that means "zero at the resolution of the data" must therefore shrink
#' as `1 / g_xz`: `nu1 = c^2 / g_xz` makes its standard deviation `c` times
#' the posterior standard deviation, and the default takes `c = 0.1`. With
#' a fixed `nu1` instead, the spike would hold effects of a fixed size in
#' sd units of the fitted exposure (`sqrt(nu1 / R2)` outcome sds per sd of
#' the exposure, with `R2` the share of the exposure that its instruments
#' explain): at large n it would swallow effects the data resolve clearly,
#' and with weak instruments most effects. [veltro()]'s joint update of
#' `gamma` and the pair mixes however narrow the spike is, so the posterior
#' inclusion probability (the mean of `gamma`) is an inclusion probability
#' of the usual, nearly point-mass kind: it tends to 1 as the evidence of an
#' effect grows and to 0 under no effect. `print()` of a fit states the
#' width below which effects count as zero, in the data's units, and
#' [prior_summary()][prior_summary.veltro] every prior's scale.
#'
#' @return An object of class `"veltro_prior"`: a list of the settings, with
#'   `NULL` g scales to be filled by [veltro()] (with n, and `g_xz` with
#'   \eqn{d_X}).
#' @seealso [veltro()]
#' @examples
#' veltro_prior()
#' veltro_prior(nu1 = 1e-5, a_rho = 1, b_rho = 4)
#' @export
veltro_prior <- function(a_sigma = 0.01, b_sigma = 0.01, a_rho = 1, b_rho = 1, nu1 = NULL,
                         g_pi_x = NULL, g_alpha = NULL, g_pi_z = NULL, g_beta = NULL,
                         g_xz = NULL) {
  out <- list(a_sigma = check_positive(a_sigma, "a_sigma"),
              b_sigma = check_positive(b_sigma, "b_sigma"),
              a_rho = check_positive(a_rho, "a_rho"),
              b_rho = check_positive(b_rho, "b_rho"))
  if (!is.null(nu1)) {
    if (!(is_single_number(nu1) && nu1 > 0 && nu1 < 1)) {
      stop_arg(sprintf("'nu1' must be a single number strictly between 0 and 1, or NULL; got %s.",
                       show_value(nu1)))
    }
    nu1 <- as.double(nu1)
  }
  out["nu1"] <- list(nu1)
  g <- list(g_pi_x = g_pi_x, g_alpha = g_alpha, g_pi_z = g_pi_z, g_beta = g_beta, g_xz = g_xz)
  for (name in names(g)) {
    if (!is.null(g[[name]])) g[[name]] <- check_positive(g[[name]], name)
  }
  structure(c(out, g), class = "veltro_prior")
}

#' @export
print.veltro_prior <- function(x, ...) {
  g <- vapply(c("g_pi_x", "g_alpha", "g_pi_z", "g_beta", "g_xz"),
              function(name) {
                v <- x[[name]]
                if (!is.null(v)) format(v) else if (name == "g_xz") "d_X" else "n"
              }, character(1))
  cat("VELTRO prior settings\n")
  cat(sprintf("  error variances: inverse gamma, shape %s, rate %s\n", format(x$a_sigma), format(x$b_sigma)))
  cat(sprintf("  inclusion probability rho: Beta(%s, %s)\n", format(x$a_rho), format(x$b_rho)))
  cat(sprintf("  spike factor nu1: %s\n", if (is.null(x$nu1)) "0.01 / g_xz" else format(x$nu1)))
  cat(sprintf("  g scales: %s\n", paste(names(g), g, sep = " = ", collapse = ", ")))
  invisible(x)
}

# The g scales of a prior, with the unset ones filled with n, except the
# slab's g_xz, which when unset is d_X, the squared length of the first-stage
# fit of the exposure on the sampler's scale (slab_scale() gives it: a
# function, so that it is formed only when needed). The spike factor, when
# unset, follows the slab's g scale: nu1 = 0.01 / g_xz makes the spike's sd a
# tenth of the causal pair's posterior sd (see "The spike" in ?veltro_prior),
# kept below 1/2 for a g_xz under 0.02.
resolve_prior <- function(prior, n, slab_scale = function() n) {
  for (name in c("g_pi_x", "g_alpha", "g_pi_z", "g_beta")) {
    if (is.null(prior[[name]])) prior[[name]] <- as.double(n)
  }
  if (is.null(prior$g_xz)) {
    d_X <- slab_scale()
    # An exposure its instruments do not explain at all leaves no scale to
    # take; the unit-information n stands in (and veltro() warns of the
    # vanishing d_X).
    prior$g_xz <- if (is.finite(d_X) && d_X > 0) d_X else as.double(n)
    prior$g_xz_rule <- "d_X"
  }
  if (is.null(prior$nu1)) prior$nu1 <- min(0.01 / prior$g_xz, 0.5)
  prior
}

# d_X = x_hat'x_hat + ridge, with x_hat the ridge fit of X on [G, V], on the
# sampler's scale, from the cross-products A = W'W and Wx = W'x of W = [G, V]
# (slab_cross_products(), from the first pass of either path). The native
# set-up forms the same number from its own sums.
exposure_slab_scale <- function(cross, ridge) {
  A <- cross$A
  coef <- tryCatch(solve(A + diag(ridge, nrow(A)), cross$Wx), error = function(e) NULL)
  if (is.null(coef)) return(NA_real_)
  sum(coef * drop(A %*% coef)) + ridge
}
