# Standardisation of the data before the native call, and the way back.
#
# The priors of the model are not invariant to the location and scale of the
# data: mu ~ N(0, n sigma_Y_sq), the inverse-gamma variance priors and the
# causal prior scales d_X, d_XZ, d_Z (squared norms of first-stage fits) all
# depend on them. veltro() therefore runs the sampler on standardised data,
#   x~ = (x - m_x) / s_x,   z~ = (z - m_z) / s_z,   y~ = (y - m_y) / s_y,
#   G~ = (G - m_G) / s_G,   H~ and V~ likewise (column by column),
# with the covariates V_n = [1, V~] (a constant column gives every equation an
# intercept), and maps the draws back to the data's own units.
#
# The way back. On the standardised scale the fitted exposures are
#   x~_fit = G~ pi_x' + a_x0 + V~ a_x',   z~_fit = H~ pi_z' + a_z0 + V~ a_z',
# and the outcome mean is
#   mu~ + a_y0 + b_X x~_fit + b_XZ x~_fit z~_fit + b_Z z~_fit + V~ a_y'.
# In data units x_fit = m_x + s_x x~_fit (z_fit likewise) and y = m_y + s_y y~.
# Substituting x~_fit = (x_fit - m_x) / s_x, z~_fit = (z_fit - m_z) / s_z and
# expanding the product (x_fit - m_x)(z_fit - m_z) gives the coefficients of
# the outcome equation in data units:
#   Beta_XZ = s_y b_XZ / (s_x s_z)
#   Beta_X  = s_y (b_X / s_x - b_XZ m_z / (s_x s_z))
#   Beta_Z  = s_y (b_Z / s_z - b_XZ m_x / (s_x s_z))
#   Alpha_Y = s_y a_y / s_V
#   intercept_Y = m_y + s_y (mu~ + a_y0 - b_X m_x / s_x - b_Z m_z / s_z
#                            + b_XZ m_x m_z / (s_x s_z) - sum(a_y m_V / s_V))
# and of the exposure equations:
#   Pi_X = s_x pi_x / s_G,   Alpha_X = s_x a_x / s_V,
#   intercept_X = m_x + s_x (a_x0 - sum(pi_x m_G / s_G) - sum(a_x m_V / s_V)),
# (Z likewise with H), the error variances sigma_X_sq = s_x^2 sigma~_X_sq (Z and
# Y likewise), and the log-likelihood loglik = loglik~ - n (log s_x + log s_z +
# log s_y), the Jacobian of the change of units. gamma and rho are unchanged.
#
# Beta_X is thus the effect of X where Z is 0 in the data's units, and Beta_Z
# the effect of Z where X is 0: centre a variable yourself to read the other
# exposure's effect at its mean.
#
# Without standardisation every centre is 0, every scale 1 and there is no
# added intercept column, so the map is the identity.

# The centres and scales of the data and the data the sampler sees are formed
# by standardize_rows() (R/prepare.R) on the direct path and native_moments()
# (R/moments.R) on the moments path, both from the first pass over the rows.

# The causal coefficients in data units, from those of the sampler's scale
# (vectors of draws or means alike).
unstandardize_causal <- function(b_X, b_XZ, b_Z, st) {
  m_x <- st$centre$x
  m_z <- st$centre$z
  s_x <- st$scale$x
  s_z <- st$scale$z
  s_y <- st$scale$y
  list(Beta_X = s_y * (b_X / s_x - b_XZ * m_z / (s_x * s_z)),
       Beta_XZ = s_y * b_XZ / (s_x * s_z),
       Beta_Z = s_y * (b_Z / s_z - b_XZ * m_x / (s_x * s_z)))
}

# The covariate coefficients of one equation on the sampler's scale, split
# into the added intercept (or NULL) and the coefficients of the columns of V.
split_covariates <- function(a, st) {
  a <- drop(a)
  if (st$intercept) list(a0 = a[1L], a = a[-1L]) else list(a0 = NULL, a = a)
}

# Posterior means of every parameter in data units, from one chain's native
# result. Intercepts are linear in the parameters, so their posterior means
# follow from the posterior means.
unstandardize_means <- function(ch, st, names) {
  s_x <- st$scale$x
  s_z <- st$scale$z
  s_y <- st$scale$y
  causal <- unstandardize_causal(ch$Beta_X_mean, ch$Beta_XZ_mean, ch$Beta_Z_mean, st)
  pi_x <- drop(ch$Pi_X_mean)
  pi_z <- drop(ch$Pi_Z_mean)
  ax <- split_covariates(ch$Alpha_X_mean, st)
  az <- split_covariates(ch$Alpha_Z_mean, st)
  ay <- split_covariates(ch$Alpha_Y_mean, st)
  Pi_X <- s_x * pi_x / st$scale$G
  Pi_Z <- s_z * pi_z / st$scale$H
  Alpha_X <- s_x * ax$a / st$scale$V
  Alpha_Z <- s_z * az$a / st$scale$V
  Alpha_Y <- s_y * ay$a / st$scale$V
  out <- c(causal,
           list(Pi_X = stats::setNames(Pi_X, names$G), Pi_Z = stats::setNames(Pi_Z, names$H),
                Alpha_X = stats::setNames(Alpha_X, names$V), Alpha_Z = stats::setNames(Alpha_Z, names$V),
                Alpha_Y = stats::setNames(Alpha_Y, names$V),
                sigma_X_sq = s_x^2 * ch$sigma_X_sq_mean, sigma_Z_sq = s_z^2 * ch$sigma_Z_sq_mean,
                sigma_Y_sq = s_y^2 * ch$sigma_Y_sq_mean, gamma = ch$gamma_mean, rho = ch$rho_mean))
  if (st$intercept) {
    # Each equation's intercept, in data units, leads its covariate block.
    m_x <- st$centre$x
    m_z <- st$centre$z
    m_V <- st$centre$V
    int_X <- m_x + s_x * (ax$a0 - sum(pi_x * st$centre$G / st$scale$G) - sum(ax$a * m_V / st$scale$V))
    int_Z <- m_z + s_z * (az$a0 - sum(pi_z * st$centre$H / st$scale$H) - sum(az$a * m_V / st$scale$V))
    int_Y <- st$centre$y + s_y * (ch$mu_mean + ay$a0 - ch$Beta_X_mean * m_x / s_x - ch$Beta_Z_mean * m_z / s_z +
                                    ch$Beta_XZ_mean * m_x * m_z / (s_x * s_z) - sum(ay$a * m_V / st$scale$V))
    out$Alpha_X <- c(`(Intercept)` = int_X, out$Alpha_X)
    out$Alpha_Z <- c(`(Intercept)` = int_Z, out$Alpha_Z)
    out$Alpha_Y <- c(`(Intercept)` = int_Y, out$Alpha_Y)
  } else {
    # On the data as given, mu and the coefficient of a constant column of V
    # are identified only together: mu is folded into the first such column,
    # and kept on its own only when V has none.
    const <- st$V_constant$which
    if (length(const) > 0L) {
      j <- const[1L]
      out$Alpha_Y[j] <- out$Alpha_Y[j] + ch$mu_mean / st$V_constant$value[1L]
    } else {
      out$mu <- ch$mu_mean
    }
  }
  out
}

# One chain's kept draws in data units, as an iteration x variable matrix:
# the causal coefficients, gamma, the log-likelihood and, when kept, the
# instrument coefficients.
unstandardize_draws <- function(ch, st, names) {
  causal <- unstandardize_causal(ch$Beta_X_draws, ch$Beta_XZ_draws, ch$Beta_Z_draws, st)
  jacobian <- st$n * (log(st$scale$x) + log(st$scale$z) + log(st$scale$y))
  m <- cbind(Beta_X = causal$Beta_X, Beta_XZ = causal$Beta_XZ, Beta_Z = causal$Beta_Z,
             gamma = ch$gamma_draws, loglik = ch$loglik_draws - jacobian)
  if (!is.null(ch$Pi_X_draws)) {
    pi_x <- sweep(ch$Pi_X_draws, 2L, st$scale$x / st$scale$G, "*", check.margin = FALSE)
    pi_z <- sweep(ch$Pi_Z_draws, 2L, st$scale$z / st$scale$H, "*", check.margin = FALSE)
    colnames(pi_x) <- sprintf("Pi_X[%s]", names$G)
    colnames(pi_z) <- sprintf("Pi_Z[%s]", names$H)
    m <- cbind(m, pi_x, pi_z)
  }
  m
}

# The kept draws of every parameter of the likelihood that a fit's draws do
# not hold, in data units, for all chains one after another (chain 1's
# first): the map of unstandardize_means() applied draw by draw, with Pi_X
# and Pi_Z only when the draws do not hold them (keep_first_stage).
pooled_parameter_draws <- function(runs, st) {
  per_chain <- lapply(runs, unstandardize_parameter_draws, st = st)
  blocks <- names(per_chain[[1L]])
  out <- lapply(stats::setNames(blocks, blocks), function(b) {
    parts <- lapply(per_chain, `[[`, b)
    if (is.null(parts[[1L]])) NULL else if (is.matrix(parts[[1L]])) do.call(rbind, parts) else unlist(parts)
  })
  out[!vapply(out, is.null, logical(1))]
}

# One chain's draws of the parameters of parameter_draws, in data units.
unstandardize_parameter_draws <- function(ch, st) {
  pd <- ch$parameter_draws
  s_x <- st$scale$x
  s_z <- st$scale$z
  s_y <- st$scale$y
  pi_x <- pd$Pi_X %||% ch$Pi_X_draws
  pi_z <- pd$Pi_Z %||% ch$Pi_Z_draws
  # Columns of a draws x p matrix times a vector, column by column.
  times <- function(M, v) sweep(M, 2L, v, "*", check.margin = FALSE)
  split <- function(A) {
    if (st$intercept) list(a0 = A[, 1L], a = A[, -1L, drop = FALSE]) else list(a0 = NULL, a = A)
  }
  ax <- split(pd$Alpha_X)
  az <- split(pd$Alpha_Z)
  ay <- split(pd$Alpha_Y)
  out <- list(Pi_X = if (is.null(pd$Pi_X)) NULL else times(pi_x, s_x / st$scale$G),
              Pi_Z = if (is.null(pd$Pi_Z)) NULL else times(pi_z, s_z / st$scale$H),
              Alpha_X = times(ax$a, s_x / st$scale$V), Alpha_Z = times(az$a, s_z / st$scale$V),
              Alpha_Y = times(ay$a, s_y / st$scale$V), mu = NULL,
              sigma_X_sq = s_x^2 * pd$sigma_X_sq, sigma_Z_sq = s_z^2 * pd$sigma_Z_sq,
              sigma_Y_sq = s_y^2 * pd$sigma_Y_sq)
  if (st$intercept) {
    m_x <- st$centre$x
    m_z <- st$centre$z
    v <- st$centre$V / st$scale$V
    int_X <- m_x + s_x * (ax$a0 - drop(pi_x %*% (st$centre$G / st$scale$G)) - drop(ax$a %*% v))
    int_Z <- m_z + s_z * (az$a0 - drop(pi_z %*% (st$centre$H / st$scale$H)) - drop(az$a %*% v))
    int_Y <- st$centre$y + s_y * (ch$mu_draws + ay$a0 - ch$Beta_X_draws * m_x / s_x - ch$Beta_Z_draws * m_z / s_z +
                                    ch$Beta_XZ_draws * m_x * m_z / (s_x * s_z) - drop(ay$a %*% v))
    out$Alpha_X <- cbind(int_X, out$Alpha_X, deparse.level = 0)
    out$Alpha_Z <- cbind(int_Z, out$Alpha_Z, deparse.level = 0)
    out$Alpha_Y <- cbind(int_Y, out$Alpha_Y, deparse.level = 0)
  } else {
    const <- st$V_constant$which
    if (length(const) > 0L) {
      j <- const[1L]
      out$Alpha_Y[, j] <- out$Alpha_Y[, j] + ch$mu_draws / st$V_constant$value[1L]
    } else {
      out$mu <- ch$mu_draws
    }
  }
  lapply(out, function(b) if (is.matrix(b)) unname(b) else b)
}
