# The pointwise log-likelihood of a fit and what is built on it: log_lik(),
# the methods of loo's loo() and waic(), logLik(), posterior_predict() and
# bayesplot's pp_check().
#
# The likelihood of observation i is that of the three equations,
#   log N(x_i | x_fit_i, sigma_X_sq) + log N(z_i | z_fit_i, sigma_Z_sq)
#     + log N(y_i | mu + Beta_X x_fit_i + Beta_XZ x_fit_i z_fit_i + Beta_Z z_fit_i + V_i Alpha_Y', sigma_Y_sq),
# whose sum over i the sampler records for each kept draw ("loglik").
#
# The sampler keeps, per draw, only Beta_X, Beta_XZ, Beta_Z (and Pi_X, Pi_Z
# with keep_first_stage = TRUE); of the intercepts, the covariate
# coefficients and the three error variances it keeps each chain's posterior
# means. A draw's likelihood is therefore evaluated at the kept draw of the
# kept parameters and at the chain's posterior means of the others, with the
# intercepts placed as predict(type = "structural") places the outcome's: the
# fitted exposure at the instruments' sample means, and the outcome's mean at
# the exposures' sample means (m_x, m_z), stay at their posterior means. In
# the data's units, with a bar for the chain's posterior means,
#   x_fit_i(s) = x_fit_bar_i + (G_i - m_G) (Pi_X(s) - Pi_X_bar)'        (z_fit likewise)
#   y_mean_i(s) = K_i + Beta_X(s) (x_fit_i(s) - m_x) + Beta_Z(s) (z_fit_i(s) - m_z)
#                     + Beta_XZ(s) (x_fit_i(s) z_fit_i(s) - m_x m_z),
# where K_i makes y_mean_i equal to the plug-in mean at the posterior means
# when every draw is at its mean. The two agree exactly when a chain keeps one
# draw, so that its means are that draw.

#' Pointwise log-likelihood of a veltro fit
#'
#' `log_lik()` gives the log-likelihood of each observation at each kept
#' draw, the matrix that \pkg{loo} takes; `loo::loo(fit)` and
#' `loo::waic(fit)` compute PSIS-LOO and WAIC from it, with the relative
#' efficiencies of the chains, for comparing fits with `loo::loo_compare()`.
#' `logLik()` is the log-likelihood at the posterior means.
#'
#' @section The likelihood:
#' The likelihood of observation \eqn{i} is that of the model's three
#' equations,
#' \deqn{\log N(x_i \mid \hat x_i, \sigma^2_X) + \log N(z_i \mid \hat z_i, \sigma^2_Z) + \log N(y_i \mid \mu + \beta_X \hat x_i + \beta_{XZ} \hat x_i \hat z_i + \beta_Z \hat z_i + V_i \alpha_Y^\top, \sigma^2_Y),}
#' in the data's units, whose sum over the observations the sampler records
#' for every kept draw (the variable `loglik` of [as_draws()][as_draws.veltro]).
#'
#' @section What is computed:
#' The sampler keeps the draws of `Beta_X`, `Beta_XZ` and `Beta_Z`, and of
#' the instrument coefficients `Pi_X` and `Pi_Z` when the fit was made with
#' `keep_first_stage = TRUE`; of the intercepts, the covariate coefficients
#' (`Alpha_X`, `Alpha_Z`, `Alpha_Y`, `mu`) and the error variances it keeps
#' only each chain's posterior means. Each draw's likelihood is therefore
#' evaluated at that draw of the kept parameters and at the chain's posterior
#' means of the others. The intercepts are placed as for
#' [predict()][predict.veltro]'s structural draws: the fitted exposures at the
#' instruments' sample means, and the outcome's mean at the exposures' sample
#' means, keep their posterior means, and each draw moves them away from
#' there. This is the exact likelihood of the kept draws when each chain keeps
#' one draw (its means are then that draw, and the sum over the observations
#' is the recorded `loglik`); otherwise it leaves out the posterior spread of
#' the parameters that are not kept. PSIS-LOO and WAIC from it then count
#' only the kept parameters in `p_loo` and `p_waic` and are somewhat
#' optimistic, the more so the fewer the observations per parameter; fit with
#' `keep_first_stage = TRUE` to carry the first stages' uncertainty too.
#' Comparisons of fits of the same data are of this likelihood, the three
#' equations together: fits with different instruments differ also in the
#' exposures' equations.
#'
#' @section Cost:
#' The fit must keep its rows (a fit from moments, or with `model = FALSE`,
#' has none). `log_lik()` returns a draws x observations matrix, 8 bytes per
#' entry (4,000 draws of 100,000 rows take 3.2 GB); it is filled in blocks of
#' rows, so that the working memory besides the result stays within a few
#' times `getOption("VELTRO.loglik_cells", 2^20)` entries; the time is that of a few
#' passes over the result, and with the first-stage draws one product of the
#' draws of `Pi_X` and `Pi_Z` with the instruments. `loo()` and `waic()`
#' build that matrix when it has at most `getOption("VELTRO.loo_cells", 2.5e7)`
#' entries (200 MB); beyond, they hand \pkg{loo} a function of one
#' observation at a time (`loo::loo.function()`), whose memory is that of one
#' column, at the cost of an R call per observation.
#'
#' @param object,x A fit from [veltro()].
#' @param draws The kept draws to use, as indices into the draws of all
#'   chains one after another (chain 1's first); `NULL` (the default) for all.
#' @param r_eff `TRUE` (the default) to compute the relative efficiency of
#'   each observation's likelihood from the chains
#'   (`loo::relative_eff()`), or a vector of them, or `1`.
#' @param cores Cores for \pkg{loo}'s computations.
#' @param ... Passed on to `loo::loo()` or `loo::waic()`; ignored by
#'   `log_lik()` and `logLik()`.
#' @return `log_lik()`: a numeric matrix with one row per draw (the chains
#'   one after another) and one column per observation, with the attribute
#'   `chain`, the chain of each row. `loo()` and `waic()`: \pkg{loo}'s `"loo"`
#'   and `"waic"` objects. `logLik()`: a `"logLik"` object, the sum over the
#'   observations of the likelihood at the posterior means of every
#'   parameter, with `df` the number of coefficients and variances of the
#'   three equations and `nobs` the number of observations.
#' @seealso [posterior_predict()][posterior_predict.veltro] for replicated
#'   outcomes and `bayesplot::pp_check()`.
#' @examples
#' set.seed(5)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + 0.2 * X * Z + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#' ll <- log_lik(fit)
#' dim(ll)
#' logLik(fit)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @name log_lik.veltro
NULL

#' @rdname log_lik.veltro
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik.veltro
#' @rawNamespace S3method(rstantools::log_lik, veltro)
#' @export
log_lik.veltro <- function(object, draws = NULL, ...) {
  lp <- loglik_pieces(object, "log_lik()")
  pick <- check_draws(draws, lp$S, "draws")
  N <- length(lp$x)
  out <- matrix(0, length(pick), N)
  cells <- getOption("VELTRO.loglik_cells", 2^20)
  block <- max(1L, as.integer(floor(cells / max(1L, length(pick)))))
  for (start in seq(1L, N, by = block)) {
    rows <- start:min(N, start + block - 1L)
    out[, rows] <- pointwise_rows(lp, rows, pick)
  }
  attr(out, "chain") <- lp$chain[pick]
  out
}

# Draw indices into the pooled draws: all of them, or those given, checked.
check_draws <- function(draws, S, name) {
  if (is.null(draws)) return(seq_len(S))
  ok <- is.numeric(draws) && length(draws) > 0L && !anyNA(draws) && all(draws == round(draws)) &&
    all(draws >= 1 & draws <= S)
  if (!ok) {
    stop_arg(sprintf("'%s' must be indices of kept draws, whole numbers from 1 to %d; got %s.", name, S,
                     show_value(draws)))
  }
  as.integer(draws)
}

# What the pointwise likelihood of a fit needs: the data, each chain's fits
# at its posterior means, the kept draws' departures from those means, and
# the centres of the intercepts' placement.
loglik_pieces <- function(object, what) {
  d <- fit_rows(object, what)
  a <- object$draws
  n_chain <- dim(a)[2L]
  n_keep <- dim(a)[1L]
  if (n_keep == 0L) stop_arg(sprintf("This fit has no kept draws, so %s has nothing to evaluate.", what))
  vars <- dimnames(a)$variable
  pi_x <- grep("^Pi_X\\[", vars, value = TRUE)
  pi_z <- grep("^Pi_Z\\[", vars, value = TRUE)
  first_stage <- length(pi_x) > 0L && length(pi_z) > 0L
  centre <- exposure_means(object)
  W <- outcome_design(object, d)
  chain_part <- lapply(seq_len(n_chain), function(k) {
    m <- object$means[[k]]
    x_bar <- drop(d$G %*% m$Pi_X + W %*% m$Alpha_X)
    z_bar <- drop(d$H %*% m$Pi_Z + W %*% m$Alpha_Z)
    y_bar <- m$Beta_X * x_bar + m$Beta_XZ * x_bar * z_bar + m$Beta_Z * z_bar + drop(W %*% m$Alpha_Y) +
      (if (is.null(m$mu)) 0 else m$mu)
    level <- y_bar - (m$Beta_X * (x_bar - centre[["X"]]) + m$Beta_Z * (z_bar - centre[["Z"]]) +
                        m$Beta_XZ * (x_bar * z_bar - centre[["X"]] * centre[["Z"]]))
    B <- matrix(a[, k, causal_names], n_keep, 3L, dimnames = list(NULL, causal_names))
    list(x_bar = x_bar, z_bar = z_bar, level = level, B = B,
         dPi_X = if (first_stage) sweep(matrix(a[, k, pi_x], n_keep), 2L, m$Pi_X, check.margin = FALSE),
         dPi_Z = if (first_stage) sweep(matrix(a[, k, pi_z], n_keep), 2L, m$Pi_Z, check.margin = FALSE),
         sd = sqrt(c(x = m$sigma_X_sq, z = m$sigma_Z_sq, y = m$sigma_Y_sq)))
  })
  list(x = d$X, z = d$Z, y = d$Y, centre = centre, first_stage = first_stage,
       G = if (first_stage) sweep(d$G, 2L, colMeans(d$G), check.margin = FALSE),
       H = if (first_stage) sweep(d$H, 2L, colMeans(d$H), check.margin = FALSE),
       chains = chain_part, n_keep = n_keep, S = n_keep * n_chain,
       chain = rep(seq_len(n_chain), each = n_keep))
}

# The matrix W that multiplies the covariate coefficients of every equation,
# for the rows of the fit: the intercept and the covariates, as the sampler
# saw them.
outcome_design <- function(object, d) {
  n <- length(d$X)
  if (isTRUE(object$standardization$intercept)) return(cbind(1, d$V))
  if (ncol(d$V) == 0L) return(matrix(1, n, 1L))
  d$V
}

# The fitted exposures and the outcome's mean of some rows at some of the
# pooled draws (draws x rows matrices), chain by chain.
fitted_rows <- function(lp, rows, pick) {
  r <- length(rows)
  S <- length(pick)
  xf <- zf <- mean_y <- matrix(0, S, r)
  sd <- matrix(0, S, 3L, dimnames = list(NULL, c("x", "z", "y")))
  for (k in unique(lp$chain[pick])) {
    at <- which(lp$chain[pick] == k)
    local <- pick[at] - (k - 1L) * lp$n_keep
    ch <- lp$chains[[k]]
    across <- function(v) matrix(v[rows], length(at), r, byrow = TRUE)
    x_k <- across(ch$x_bar)
    z_k <- across(ch$z_bar)
    if (lp$first_stage) {
      x_k <- x_k + ch$dPi_X[local, , drop = FALSE] %*% t(lp$G[rows, , drop = FALSE])
      z_k <- z_k + ch$dPi_Z[local, , drop = FALSE] %*% t(lp$H[rows, , drop = FALSE])
    }
    B <- ch$B[local, , drop = FALSE]
    c_x <- lp$centre[["X"]]
    c_z <- lp$centre[["Z"]]
    mean_y[at, ] <- across(ch$level) + B[, "Beta_X"] * (x_k - c_x) + B[, "Beta_Z"] * (z_k - c_z) +
      B[, "Beta_XZ"] * (x_k * z_k - c_x * c_z)
    xf[at, ] <- x_k
    zf[at, ] <- z_k
    sd[at, ] <- rep(ch$sd, each = length(at))
  }
  list(x = xf, z = zf, y = mean_y, sd = sd)
}

# Draws x rows matrix of the pointwise log-likelihood.
pointwise_rows <- function(lp, rows, pick) {
  f <- fitted_rows(lp, rows, pick)
  term <- function(obs, fit, sd) {
    e <- sweep(fit, 2L, obs[rows], check.margin = FALSE) / sd
    -0.5 * e^2 - log(sd) - 0.5 * log(2 * pi)
  }
  term(lp$x, f$x, f$sd[, "x"]) + term(lp$z, f$z, f$sd[, "z"]) + term(lp$y, f$y, f$sd[, "y"])
}

need_loo <- function(what) {
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop_arg(sprintf("%s of a veltro fit needs the 'loo' package.", what))
  }
}

# loo's arguments for a fit: the log-likelihood matrix, or, past the size
# limit, a function of one observation and what it reads.
loo_input <- function(x, r_eff, cores) {
  lp <- loglik_pieces(x, "loo() and waic()")
  N <- length(lp$x)
  every <- seq_len(lp$S)
  if (as.double(lp$S) * N <= getOption("VELTRO.loo_cells", 2.5e7)) {
    ll <- log_lik.veltro(x)
    if (isTRUE(r_eff)) r_eff <- loo::relative_eff(exp(ll), chain_id = lp$chain, cores = cores)
    return(list(x = unclass_ll(ll), r_eff = r_eff))
  }
  llfun <- function(data_i, draws, ...) drop(pointwise_rows(draws, data_i$.row, every))
  data <- data.frame(.row = seq_len(N))
  if (isTRUE(r_eff)) {
    r_eff <- loo::relative_eff(function(data_i, draws, ...) exp(llfun(data_i, draws)), chain_id = lp$chain,
                               data = data, draws = lp, cores = cores)
  }
  list(x = llfun, data = data, draws = lp, r_eff = r_eff)
}

unclass_ll <- function(ll) {
  attr(ll, "chain") <- NULL
  ll
}

check_r_eff <- function(r_eff) {
  if (isTRUE(r_eff) || (is.numeric(r_eff) && length(r_eff) > 0L && !anyNA(r_eff) && all(r_eff > 0))) {
    return(r_eff)
  }
  stop_arg(sprintf("'r_eff' must be TRUE, 1 or a vector of positive relative efficiencies; got %s.",
                   show_value(r_eff)))
}

#' @rdname log_lik.veltro
#' @exportS3Method loo::loo
loo.veltro <- function(x, ..., r_eff = TRUE, cores = getOption("mc.cores", 1)) {
  need_loo("loo()")
  input <- loo_input(x, check_r_eff(r_eff), cores)
  if (is.function(input$x)) {
    return(loo::loo(input$x, data = input$data, draws = input$draws, r_eff = input$r_eff, cores = cores, ...))
  }
  loo::loo(input$x, r_eff = input$r_eff, cores = cores, ...)
}

#' @rdname log_lik.veltro
#' @exportS3Method loo::waic
waic.veltro <- function(x, ...) {
  need_loo("waic()")
  input <- loo_input(x, 1, 1L)
  if (is.function(input$x)) return(loo::waic(input$x, data = input$data, draws = input$draws, ...))
  loo::waic(input$x, ...)
}

#' @rdname log_lik.veltro
#' @importFrom stats logLik
#' @export
logLik.veltro <- function(object, ...) {
  d <- fit_rows(object, "logLik()")
  m <- mean_blocks(object)
  W <- outcome_design(object, d)
  fits <- linear_predictors(object, d$G, d$H, d$V)
  ll <- sum(stats::dnorm(d$X, fits$X, sqrt(m$sigma_X_sq), log = TRUE)) +
    sum(stats::dnorm(d$Z, fits$Z, sqrt(m$sigma_Z_sq), log = TRUE)) +
    sum(stats::dnorm(d$Y, fits$outcome, sqrt(m$sigma_Y_sq), log = TRUE))
  p_W <- ncol(W)
  df <- (ncol(d$G) + p_W + 1L) + (ncol(d$H) + p_W + 1L) + (3L + p_W + 1L)
  structure(ll, df = as.integer(df), nobs = as.integer(length(d$X)), class = "logLik")
}

#' Replicated outcomes of a veltro fit, and posterior predictive checks
#'
#' `posterior_predict()` draws, for each kept draw, a replicate of the
#' outcome at the rows of the fit from the outcome equation,
#' \eqn{y^{rep}_i \sim N(\mu + \beta_X \hat x_i + \beta_{XZ} \hat x_i \hat z_i + \beta_Z \hat z_i + V_i \alpha_Y^\top, \sigma^2_Y)}{y_rep_i ~ N(outcome mean_i, sigma_Y_sq)},
#' with the fitted exposures of the instruments and covariates of each row
#' (the outcome depends on the exposures only through them). The parameters
#' that the sampler keeps only as posterior means enter at those means, as in
#' [log_lik()][log_lik.veltro] (see "What is computed" there), so the spread
#' of the replicates is that of the error term and of the kept draws.
#' `pp_check()` (for \pkg{bayesplot}'s generic) plots the outcome against
#' such replicates with one of bayesplot's `ppc_` functions, labelled with
#' the outcome's name.
#'
#' @param object A fit from [veltro()] that keeps its rows.
#' @param draws The kept draws to use, as indices into the draws of all
#'   chains one after another; `NULL` (the default) for all.
#' @param newdata Must be `NULL`: replicates are of the rows of the fit. For
#'   other rows see [predict()][predict.veltro].
#' @param type The name of a bayesplot `ppc_` function that takes `y` and
#'   `yrep`, without the prefix: `"dens_overlay"` (the default), `"hist"`,
#'   `"ecdf_overlay"`, `"stat"`, ...
#' @param ndraws The number of draws of replicates to plot, at random among
#'   the kept draws (all when there are fewer).
#' @param ... Ignored by `posterior_predict()`; passed on to the `ppc_`
#'   function by `pp_check()`.
#' @return `posterior_predict()`: a draws x observations matrix (the chains one
#'   after another). `pp_check()`: a ggplot object.
#' @examples
#' set.seed(8)
#' n <- 200
#' d <- data.frame(g = rnorm(n), h = rnorm(n))
#' d$x <- d$g + rnorm(n)
#' d$z <- d$h + rnorm(n)
#' d$y <- 0.5 * d$x + 0.2 * d$x * d$z + rnorm(n)
#' fit <- veltro(y ~ x * z | g | h, data = d, n_iter = 600, burn_in = 100, chains = 2)
#' yrep <- posterior_predict(fit, draws = 1:20)
#' dim(yrep)
#' if (requireNamespace("bayesplot", quietly = TRUE)) bayesplot::pp_check(fit, ndraws = 30)
#' @name posterior_predict.veltro
NULL

#' @rdname posterior_predict.veltro
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")

#' @rdname posterior_predict.veltro
#' @rawNamespace S3method(rstantools::posterior_predict, veltro)
#' @export
posterior_predict.veltro <- function(object, draws = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    stop_arg(paste0("posterior_predict() replicates the outcome at the rows of the fit; 'newdata' must be NULL. ",
                    "For other rows use predict(), with type = \"structural\" for draws."))
  }
  lp <- loglik_pieces(object, "posterior_predict()")
  pick <- check_draws(draws, lp$S, "draws")
  N <- length(lp$x)
  out <- matrix(0, length(pick), N)
  block <- max(1L, as.integer(floor(getOption("VELTRO.loglik_cells", 2^20) / length(pick))))
  for (start in seq(1L, N, by = block)) {
    rows <- start:min(N, start + block - 1L)
    f <- fitted_rows(lp, rows, pick)
    out[, rows] <- f$y + f$sd[, "y"] * matrix(stats::rnorm(length(pick) * length(rows)), length(pick))
  }
  out
}

#' @rdname posterior_predict.veltro
#' @exportS3Method bayesplot::pp_check
pp_check.veltro <- function(object, type = "dens_overlay", ndraws = 50, ...) {
  if (!requireNamespace("bayesplot", quietly = TRUE)) stop_arg("pp_check() of a veltro fit needs the 'bayesplot' package.")
  fun <- if (is.character(type) && length(type) == 1L && !is.na(type)) {
    get0(paste0("ppc_", type), envir = asNamespace("bayesplot"), mode = "function", inherits = FALSE)
  }
  if (is.null(fun)) {
    stop_arg(sprintf("'type' must name one of bayesplot's ppc_ functions without the prefix, such as \"dens_overlay\"; got %s.",
                     show_value(type)))
  }
  ndraws <- check_whole(ndraws, "ndraws", min = 1)
  S <- dim(object$draws)[1L] * dim(object$draws)[2L]
  pick <- if (ndraws < S) sort(sample.int(S, ndraws)) else seq_len(S)
  yrep <- posterior_predict.veltro(object, draws = pick)
  y <- fit_rows(object, "pp_check()")$Y
  fun(y, yrep, ...) + ggplot2::xlab(outcome_name(object))
}

# The outcome's name in the data: the left side of the formula, or Y.
outcome_name <- function(object) {
  if (is.null(object$formula)) return("Y")
  paste(deparse(object$formula[[2L]]), collapse = " ")
}
