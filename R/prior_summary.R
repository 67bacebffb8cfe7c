# The priors of a fit in the data's units, and the width of the spike.
#
# On the sampler's scale the causal pair (b_X, b_XZ) has the prior
# N(0, s sigma_Y_sq diag(1 / d_X, 1 / d_XZ)), s = g_xz in the slab and
# nu1 g_xz in the spike, and b_Z ~ N(0, g_beta sigma_Y_sq / d_Z). The
# coefficients in data units are linear in them (see R/standardize.R):
#   Beta_XZ = s_y b_XZ / (s_x s_z),
#   Beta_X  = s_y (b_X / s_x - b_XZ m_z / (s_x s_z)),
#   Beta_Z  = s_y (b_Z / s_z - b_XZ m_x / (s_x s_z)),
# so their prior sds follow from the variances of b_X, b_XZ, b_Z, which are
# independent a priori. The prior variances carry sigma_Y_sq: it is taken at
# its posterior mean. An error variance with the prior inverse gamma(a, b) on
# the sampler's scale is inverse gamma(a, b s^2) in data units.

# Prior sds of the causal coefficients in data units, in the slab and in the
# spike, with sigma_Y_sq at its posterior mean on the sampler's scale.
causal_prior_sds <- function(fit) {
  d <- fit$chains[[1L]]$prior_scale
  sigma_Y_sq <- mean(vapply(fit$chains, function(ch) ch$sigma_Y_sq_mean, 0))
  p <- fit$prior
  st <- fit$standardization
  s_x <- st$scale$x
  s_z <- st$scale$z
  s_y <- st$scale$y
  m_x <- st$centre$x
  m_z <- st$centre$z
  b_Z <- p$g_beta * sigma_Y_sq / d[["d_Z"]]
  # The effect of x at z = z0 is s_y (b_X / s_x + b_XZ (z0 - m_z) / (s_x s_z));
  # at the sample mean of z (effect_at_mean) the b_XZ term vanishes when the
  # data are standardised (m_z is then that mean).
  z_bar <- if (isTRUE(st$standardized)) m_z else exposure_means(fit)[["Z"]]
  one <- function(s) {
    v_X <- s * sigma_Y_sq / d[["d_X"]]
    v_XZ <- s * sigma_Y_sq / d[["d_XZ"]]
    c(std_X = sqrt(v_X), std_XZ = sqrt(v_XZ),
      Beta_X = s_y * sqrt(v_X / s_x^2 + v_XZ * m_z^2 / (s_x * s_z)^2),
      Beta_XZ = s_y * sqrt(v_XZ) / (s_x * s_z),
      Beta_Z = s_y * sqrt(b_Z / s_z^2 + v_XZ * m_x^2 / (s_x * s_z)^2),
      effect_at_mean = s_y * sqrt(v_X / s_x^2 + v_XZ * (z_bar - m_z)^2 / (s_x * s_z)^2))
  }
  list(slab = one(p$g_xz), spike = one(p$nu1 * p$g_xz), std_Z = sqrt(b_Z), sigma_Y_sq = sigma_Y_sq)
}

# The sentence of print() and summary() that says what the inclusion
# probability measures: the widths below which effects count as zero.
spike_line <- function(fit, digits = 2) {
  w <- causal_prior_sds(fit)$spike
  x <- if (identical(fit$labels$Beta_X, "Beta_X")) "X" else fit$labels$Beta_X
  z <- if (identical(fit$labels$Beta_Z, "Beta_Z")) "Z" else fit$labels$Beta_Z
  sprintf(paste0("Effects of %s smaller than about %s per unit of %s at the mean of %s, and changes of that ",
                 "effect smaller than about %s per unit of %s (Beta_XZ), are treated as zero: the inclusion ",
                 "probability is the posterior probability that the effect of %s is larger."),
          x, format_signif(w[["effect_at_mean"]], digits), x, z, format_signif(w[["Beta_XZ"]], digits), z, x)
}

#' Priors of a veltro fit, in the data's units
#'
#' The prior of every parameter of the model as the fit used it: its form,
#' its scale on the sampler's (standardised) scale and its scale in the
#' data's units. The causal pair (`Beta_X`, `Beta_XZ`) has a spike-and-slab
#' prior: the `spike` rows give the widths below which an effect counts as
#' zero for the posterior inclusion probability, the `slab` rows the scale of
#' an effect under inclusion. The prior sds of the causal coefficients are
#' proportional to the outcome's error sd, taken here at its posterior mean.
#'
#' @param object A fit from [veltro()].
#' @param ... Ignored.
#' @return A data frame of class `"veltro_prior_summary"` with columns
#'   `parameter`, `prior`, `sd_standardised` (the prior sd, or the
#'   inverse-gamma rate for an error variance, on the sampler's scale) and
#'   `sd_data` (the same in the data's units).
#' @seealso [veltro_prior()] for the settings and their defaults.
#' @examples
#' set.seed(2)
#' n <- 300
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- 10 + G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#' prior_summary(fit)
#' @export
prior_summary <- function(object, ...) {
  UseMethod("prior_summary")
}

#' @rdname prior_summary
#' @export
prior_summary.veltro <- function(object, ...) {
  p <- object$prior
  sds <- causal_prior_sds(object)
  st <- object$standardization
  rows <- list(
    c("Beta_X", sprintf("slab, g_xz = %s", format(signif(p$g_xz, 4))),
      sds$slab[["std_X"]], sds$slab[["Beta_X"]]),
    c("Beta_X", sprintf("spike, nu1 g_xz = %s", format(signif(p$nu1 * p$g_xz, 3))),
      sds$spike[["std_X"]], sds$spike[["Beta_X"]]),
    c("Beta_XZ", sprintf("slab, g_xz = %s", format(signif(p$g_xz, 4))),
      sds$slab[["std_XZ"]], sds$slab[["Beta_XZ"]]),
    c("Beta_XZ", sprintf("spike, nu1 g_xz = %s", format(signif(p$nu1 * p$g_xz, 3))),
      sds$spike[["std_XZ"]], sds$spike[["Beta_XZ"]]),
    c("Beta_Z", sprintf("normal, g_beta = %s", format(signif(p$g_beta, 4))),
      sds$std_Z, sds$slab[["Beta_Z"]]),
    c("gamma", "Bernoulli(rho)", NA, NA),
    c("rho", sprintf("Beta(%s, %s)", format(p$a_rho), format(p$b_rho)), NA, NA)
  )
  for (e in c("X", "Z", "Y")) {
    s <- st$scale[[tolower(e)]]
    rows[[length(rows) + 1L]] <- c(sprintf("sigma_%s_sq", e),
                                   sprintf("inv. gamma, shape %s", format(p$a_sigma)),
                                   p$b_sigma, p$b_sigma * s^2)
  }
  for (b in c("Pi_X", "Pi_Z", "Alpha_*")) {
    g <- switch(b, Pi_X = p$g_pi_x, Pi_Z = p$g_pi_z, p$g_alpha)
    rows[[length(rows) + 1L]] <- c(b, sprintf("g-prior, g = %s", format(signif(g, 4))), NA, NA)
  }
  out <- data.frame(parameter = vapply(rows, `[[`, "", 1L), prior = vapply(rows, `[[`, "", 2L),
                    sd_standardised = as.numeric(vapply(rows, `[[`, "", 3L)),
                    sd_data = as.numeric(vapply(rows, `[[`, "", 4L)), stringsAsFactors = FALSE)
  structure(out, class = c("veltro_prior_summary", "data.frame"),
            sigma_Y_sq = sds$sigma_Y_sq, standardized = isTRUE(st$standardized), labels = object$labels,
            slab = slab_line(object, sds$slab[["effect_at_mean"]]))
}

# What the slab of Beta_X means in the data's units, and where its scale
# came from.
slab_line <- function(fit, sd_data, digits = 2) {
  x <- if (identical(fit$labels$Beta_X, "Beta_X")) "X" else fit$labels$Beta_X
  z <- if (identical(fit$labels$Beta_Z, "Beta_Z")) "Z" else fit$labels$Beta_Z
  why <- if (identical(fit$prior$g_xz_rule, "d_X")) {
    sprintf(" (g_xz = d_X: a slab sd of one outcome error sd per sd of %s)", x)
  } else ""
  sprintf("Under inclusion, effects of %s of about %s per unit of %s at the mean of %s are a priori plausible%s.",
          x, format_signif(sd_data, digits), x, z, why)
}

#' @export
print.veltro_prior_summary <- function(x, digits = 3, ...) {
  cat("Priors of the fit: the sd of each coefficient, the rate of each error variance\n")
  out <- data.frame(parameter = x$parameter, prior = x$prior,
                    standardised = ifelse(is.na(x$sd_standardised), "", format_signif(x$sd_standardised, digits)),
                    data = ifelse(is.na(x$sd_data), "", format_signif(x$sd_data, digits)),
                    check.names = FALSE)
  names(out)[3L] <- if (isTRUE(attr(x, "standardized"))) "standardised" else "sampler scale"
  names(out)[4L] <- "data units"
  print(out, row.names = FALSE, right = FALSE)
  cat(paste(strwrap(sprintf(paste0("The sds of Beta_X, Beta_XZ and Beta_Z are proportional to the outcome's ",
                                   "error sd, taken at its posterior mean (sigma_Y_sq = %s on the sampler's ",
                                   "scale); Alpha_* are the covariate blocks of the three equations."),
                            format_signif(attr(x, "sigma_Y_sq"), digits)), width = 78), collapse = "\n"), "\n")
  if (!is.null(attr(x, "slab"))) cat(paste(strwrap(attr(x, "slab"), width = 78), collapse = "\n"), "\n")
  invisible(x)
}
