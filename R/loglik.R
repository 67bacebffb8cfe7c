# The pointwise log-likelihood of a fit and what is built on it: log_lik(),
# the methods of loo's loo() and waic(), logLik(), posterior_predict() and
# bayesplot's pp_check().
#
# The likelihood of observation i is that of the three equations,
#   log N(x_i | x_fit_i, sigma_X_sq) + log N(z_i | z_fit_i, sigma_Z_sq)
#     + log N(y_i | mu + Beta_X x_fit_i + Beta_XZ x_fit_i z_fit_i + Beta_Z z_fit_i + V_i Alpha_Y', sigma_Y_sq),
# whose sum over i the sampler records for each kept draw ("loglik").
#
# A fit that keeps its rows holds the kept draws of every parameter of the
# three equations: Beta_X, Beta_XZ, Beta_Z (and Pi_X, Pi_Z with
# keep_first_stage = TRUE) in its draws, the others (Pi_X and Pi_Z
# otherwise, the covariate coefficients with the intercepts, mu on the data
# as given, and the three error variances) in its parameter_draws, all in the
# data's units. Each observation's likelihood is evaluated at each draw's own
# parameters, so that the sum over the observations is, draw by draw, the
# "loglik" the sampler recorded (up to rounding). It is formed in blocks of
# rows: for a block of r rows and S draws, the fitted exposures and the
# outcome's mean are S x r products of the draws of each block of
# coefficients with the block's columns.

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
#' Each observation's log density is evaluated at each kept draw's own
#' value of every parameter of the three equations: the instrument
#' coefficients `Pi_X` and `Pi_Z`, the covariate coefficients with the
#' intercepts (`Alpha_X`, `Alpha_Z`, `Alpha_Y`, and `mu` on the data as given
#' without a constant covariate), `Beta_X`, `Beta_XZ`, `Beta_Z` and the three
#' error variances, in the data's units. A fit that keeps its rows keeps these
#' draws (its element `parameter_draws`, besides `draws`), so the sum of a
#' draw's row over the observations is the log-likelihood the sampler
#' recorded for that draw (`loglik`), up to rounding. PSIS-LOO and WAIC from
#' it carry the posterior spread of every parameter, so `p_loo` and `p_waic`
#' count them all (about the `df` of `logLik()` when the data dominate the
#' priors). Comparisons of fits of the same data are of this likelihood, the
#' three equations together: fits with different instruments differ also in
#' the exposures' equations.
#'
#' @section Cost:
#' The fit must keep its rows (a fit from moments, or with `model = FALSE`,
#' has none). Keeping the draws of every parameter costs the fit
#' \eqn{p_G + p_H + 3 p_W + 3} numbers per kept draw, with \eqn{p_W} the
#' covariate columns and the intercept: 144 bytes per draw with three
#' instruments per exposure and two covariates, 16,000 draws in 2.3 MB. The
#' sampler's time stays within the noise of its measurement on the direct
#' path and with many instruments, and grows by about a fifth where an
#' iteration costs least (the moments path with three instruments each: 0.1
#' s more for 160,000 kept draws; `bench/parameter-draws.R`).
#' `log_lik()` returns a draws x observations matrix, 8 bytes per entry (4,000
#' draws of 100,000 rows take 3.2 GB); it is filled in blocks of rows, so
#' that the working memory besides the result stays within a few times
#' `getOption("VELTRO.loglik_cells", 2^20)` entries. The time is that of the
#' products of the draws with the rows, about \eqn{S N (p_G + p_H + 3 p_W)}
#' multiplications and additions for \eqn{S} draws of \eqn{N} rows, and a few
#' passes over the result. `loo()` and `waic()` build that matrix when it has
#' at most `getOption("VELTRO.loo_cells", 2.5e7)` entries (200 MB); beyond,
#' they hand \pkg{loo} a function of one observation at a time
#' (`loo::loo.function()`), whose memory is that of one column, at the cost
#' of an R call per observation.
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

# What the pointwise likelihood of a fit needs: the data, the matrix W of
# the covariate coefficients, and every parameter of the three equations at
# every kept draw (the chains one after another), in the data's units.
loglik_pieces <- function(object, what) {
  d <- fit_rows(object, what)
  a <- object$draws
  n_chain <- dim(a)[2L]
  n_keep <- dim(a)[1L]
  if (n_keep == 0L) stop_arg(sprintf("This fit has no kept draws, so %s has nothing to evaluate.", what))
  pd <- object$parameter_draws
  if (is.null(pd)) {
    stop_arg(sprintf(paste0("This fit does not hold the draws of every parameter of its likelihood (a fit ",
                            "made before they were kept), so %s cannot evaluate it: fit it again."), what))
  }
  vars <- dimnames(a)$variable
  pooled <- function(v) matrix(a[, , v], n_keep * n_chain, length(v))
  pi_x <- grep("^Pi_X\\[", vars, value = TRUE)
  pi_z <- grep("^Pi_Z\\[", vars, value = TRUE)
  B <- pooled(causal_names)
  colnames(B) <- causal_names
  list(x = d$X, z = d$Z, y = d$Y, G = d$G, H = d$H, W = outcome_design(object, d), B = B,
       Pi_X = pd$Pi_X %||% pooled(pi_x), Pi_Z = pd$Pi_Z %||% pooled(pi_z),
       Alpha_X = pd$Alpha_X, Alpha_Z = pd$Alpha_Z, Alpha_Y = pd$Alpha_Y, mu = pd$mu,
       sd = sqrt(cbind(x = pd$sigma_X_sq, z = pd$sigma_Z_sq, y = pd$sigma_Y_sq)),
       n_keep = n_keep, S = n_keep * n_chain, chain = rep(seq_len(n_chain), each = n_keep))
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
# pooled draws (draws x rows matrices), each draw at its own parameters, and
# the three equations' error sds of those draws (a draws x 3 matrix).
fitted_rows <- function(lp, rows, pick) {
  # Draws x rows: the draws of a block times the rows of its columns.
  times <- function(coef, M) tcrossprod(coef[pick, , drop = FALSE], M[rows, , drop = FALSE])
  W_A <- function(A) times(A, lp$W)
  xf <- times(lp$Pi_X, lp$G) + W_A(lp$Alpha_X)
  zf <- times(lp$Pi_Z, lp$H) + W_A(lp$Alpha_Z)
  B <- lp$B[pick, , drop = FALSE]
  mean_y <- B[, "Beta_X"] * xf + B[, "Beta_XZ"] * (xf * zf) + B[, "Beta_Z"] * zf + W_A(lp$Alpha_Y)
  if (!is.null(lp$mu)) mean_y <- mean_y + lp$mu[pick]
  list(x = xf, z = zf, y = mean_y, sd = lp$sd[pick, , drop = FALSE])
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
#' (the outcome depends on the exposures only through them), every parameter
#' at the draw's own value, as in [log_lik()][log_lik.veltro] (see "What is
#' computed" there), so the spread of the replicates is that of the error
#' term and of the posterior of every parameter.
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
