#' Bayesian IV regression with two interacting exposures
#'
#' Fits, by Gibbs sampling, the joint model
#' \deqn{x = G \Pi_X^\top + V \alpha_X^\top + e_X,}
#' \deqn{z = H \Pi_Z^\top + V \alpha_Z^\top + e_Z,}
#' \deqn{y = \mu + \beta_X \hat x + \beta_{XZ} (\hat x \circ \hat z) + \beta_Z \hat z + V \alpha_Y^\top + e_Y,}
#' where \eqn{\hat x = G \Pi_X^\top + V \alpha_X^\top} and
#' \eqn{\hat z = H \Pi_Z^\top + V \alpha_Z^\top} are the fitted exposures, with
#' g-priors on every coefficient block, inverse-gamma priors on the error
#' variances and a spike-and-slab prior on the causal pair
#' (\eqn{\beta_X}, \eqn{\beta_{XZ}}) switched by the indicator `gamma`. See
#' [veltro_prior()] for the priors.
#'
#' @section Intercepts and `mu`:
#' With the default `V`, a column of ones, both exposure equations get an
#' intercept. The outcome equation then has two: `mu` and the coefficient of
#' the constant column in `Alpha_Y`. Only their sum is identified, so the
#' draws of `mu` alone mix very slowly (an effective sample size of a few in
#' thousands of draws is usual) and its R-hat can be poor. This says nothing
#' about the causal coefficients, which mix well; read `mu` together with the
#' constant's coefficient, or leave the constant out of `V` when the
#' covariates already span one.
#'
#' @section Reproducibility:
#' With `chains = 1` the sampler draws from R's own random stream, so
#' `set.seed(s); veltro(...)` reproduces a run exactly. With several chains,
#' each runs as a future of \pkg{future.apply} with its own parallel-safe
#' stream (`future.seed = TRUE`), reproducible from `set.seed()` before the
#' call; the chains run one after another unless a [future::plan()] is set.
#'
#' @param X,Z Exposures: numeric vectors, one-column matrices or one-column
#'   data frames, of the same length n >= 2.
#' @param Y Outcome, of the same form and length.
#' @param G,H Instruments of `X` and of `Z`: numeric matrices or data frames
#'   with n rows (a numeric vector is one instrument).
#' @param V Covariates of all three equations, with n rows. The default `NULL`
#'   is a single column of ones named `"(Intercept)"`.
#' @param n_iter Number of iterations of each chain.
#' @param burn_in Number of initial iterations that are never kept,
#'   `0 <= burn_in < n_iter`.
#' @param thin Keep every `thin`-th iteration after the burn-in; the kept
#'   iterations are `burn_in + thin`, `burn_in + 2 * thin`, ...
#' @param prior Prior settings from [veltro_prior()].
#' @param ridge Non-negative loading added to the diagonal of every matrix
#'   the sampler inverts or solves. The default 0 leaves the model exact;
#'   a small value (say `1e-8`) rescues collinear instruments or covariates.
#' @param gamma_init Starting value of `gamma`: 1 (the default) starts the
#'   causal pair in the slab, 0 in the spike.
#' @param init_sd Standard deviation of random starting values of `Beta_X`
#'   and `Beta_XZ`; the default 0 starts both at 0. Over-dispersed starts
#'   (say 1) make R-hat across chains more telling.
#' @param verbose Print a progress line every 1000 iterations. Defaults to
#'   [interactive()].
#' @param keep_first_stage Also keep the draws of the instrument coefficients
#'   `Pi_X` and `Pi_Z`.
#' @param chains Number of independent chains.
#' @param na_action What to do with missing values (`NA`, `NaN`) in any input:
#'   `"fail"` (the default) stops with the argument and the first row;
#'   `"omit"` drops every row that is incomplete in any input and reports how
#'   many were dropped. Infinite values are always an error.
#'
#' @return An object of class `"veltro"`, a list with
#'   \describe{
#'   \item{`chains`}{the result list of the native sampler for each chain,
#'     untouched: posterior means (`Beta_X_mean`, `Pi_X_mean`, ...), `n_keep`,
#'     the kept draws of `Beta_X`, `Beta_XZ`, `Beta_Z`, `gamma`, `mu` and the
#'     log-likelihood, `prior_scale`, and with `keep_first_stage` the draws
#'     `Pi_X_draws`, `Pi_Z_draws`;}
#'   \item{`call`, `settings`, `prior`}{the call, the run settings and the
#'     prior with its g scales filled in;}
#'   \item{`dims`, `colnames`}{n, p_G, p_H, p_V and the column names of `G`,
#'     `H` and `V`;}
#'   \item{`n_dropped`}{the number of incomplete rows dropped by
#'     `na_action = "omit"`.}
#'   }
#'   Use [summary()][summary.veltro], [coef()][coef.veltro],
#'   [plot()][plot.veltro], `posterior::as_draws_df()` or
#'   `coda::as.mcmc.list()` on it.
#'
#' @examples
#' set.seed(1)
#' n <- 500
#' G <- matrix(rnorm(n * 2), n)
#' H <- matrix(rnorm(n * 2), n)
#' x_fit <- drop(G %*% c(1, -0.5))
#' z_fit <- drop(H %*% c(0.8, 0.4))
#' X <- x_fit + rnorm(n)
#' Z <- z_fit + rnorm(n)
#' Y <- 0.5 * x_fit + 0.3 * x_fit * z_fit - 0.2 * z_fit + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 2000, burn_in = 500)
#' fit
#' summary(fit)
#' @export
veltro <- function(X, Z, Y, G, H, V = NULL, n_iter = 5000, burn_in = 1000, thin = 1,
                   prior = veltro_prior(), ridge = 0, gamma_init = 1, init_sd = 0,
                   verbose = interactive(), keep_first_stage = FALSE, chains = 1,
                   na_action = c("fail", "omit")) {
  cl <- match.call()
  absent <- c(X = missing(X), Z = missing(Z), Y = missing(Y), G = missing(G), H = missing(H))
  if (any(absent)) stop_arg(sprintf("'%s' is required.", names(absent)[absent][1L]))
  if (!is.character(na_action)) {
    stop_arg(sprintf("'na_action' must be \"fail\" or \"omit\"; got %s.", show_value(na_action)))
  }
  na_action <- match.arg(na_action)

  data <- list(X = as_data_column(X, "X"), Z = as_data_column(Z, "Z"), Y = as_data_column(Y, "Y"),
               G = as_design(G, "G", "G"), H = as_design(H, "H", "H"))
  n <- length(data$X)
  data$V <- if (is.null(V)) matrix(1, n, 1, dimnames = list(NULL, "(Intercept)")) else as_design(V, "V", "V")
  rows <- vapply(data, NROW, integer(1))
  if (any(rows != n)) {
    bad <- names(rows)[rows != n][1L]
    stop_arg(sprintf("All inputs must have the same number of rows: 'X' has %d, '%s' has %d.", n, bad, rows[[bad]]))
  }
  check_finite_rows(data)

  incomplete <- Reduce(`|`, lapply(data, missing_rows))
  n_dropped <- 0L
  if (any(incomplete)) {
    if (na_action == "fail") {
      first <- which(incomplete)[1L]
      where <- names(data)[vapply(data, function(x) missing_rows(x)[first], logical(1))][1L]
      stop_arg(sprintf("'%s' has a missing value in row %d; use na_action = \"omit\" to drop incomplete rows.",
                       where, first))
    }
    n_dropped <- sum(incomplete)
    data <- lapply(data, function(x) if (is.matrix(x)) x[!incomplete, , drop = FALSE] else x[!incomplete])
    n <- length(data$X)
    message(sprintf("Dropped %d incomplete row%s of %d.", n_dropped, if (n_dropped == 1L) "" else "s",
                    n + n_dropped))
  }
  if (n < 2L) stop_arg(sprintf("At least 2 complete rows are needed; got %d.", n))

  n_iter <- check_whole(n_iter, "n_iter", min = 1)
  burn_in <- check_whole(burn_in, "burn_in", min = 0)
  if (burn_in >= n_iter) {
    stop_arg(sprintf("'burn_in' must be smaller than 'n_iter' (%d); got %d.", n_iter, burn_in))
  }
  thin <- check_whole(thin, "thin", min = 1)
  if (!inherits(prior, "veltro_prior")) {
    stop_arg(sprintf("'prior' must come from veltro_prior(); got %s.", show_value(prior)))
  }
  ridge <- check_nonnegative(ridge, "ridge")
  if (!((is_single_number(gamma_init) || (is.logical(gamma_init) && length(gamma_init) == 1L && !is.na(gamma_init))) &&
        gamma_init %in% c(0, 1))) {
    stop_arg(sprintf("'gamma_init' must be 0 or 1; got %s.", show_value(gamma_init)))
  }
  init_sd <- check_nonnegative(init_sd, "init_sd")
  verbose <- check_flag(verbose, "verbose")
  keep_first_stage <- check_flag(keep_first_stage, "keep_first_stage")
  chains <- check_whole(chains, "chains", min = 1, max = 1000)

  prior <- resolve_prior(prior, n)
  args <- c(data, list(n_iter = n_iter, burn_in = burn_in, thin = thin,
                       a_sigma = prior$a_sigma, b_sigma = prior$b_sigma,
                       a_rho = prior$a_rho, b_rho = prior$b_rho, nu1 = prior$nu1,
                       g_pi_x = prior$g_pi_x, g_alpha = prior$g_alpha, g_pi_z = prior$g_pi_z,
                       g_beta = prior$g_beta, g_xz = prior$g_xz, ridge = ridge,
                       gamma_init = as.integer(gamma_init), init_sd = init_sd,
                       verbose = verbose, keep_first_stage = keep_first_stage))
  for (m in c("X", "Z", "Y")) dim(args[[m]]) <- c(n, 1L)

  runs <- if (chains == 1L) {
    list(run_native_chain(args))
  } else {
    future.apply::future_lapply(seq_len(chains), function(i) run_native_chain(args),
                                future.seed = TRUE)
  }

  structure(
    list(chains = runs, call = cl,
         settings = list(n_iter = n_iter, burn_in = burn_in, thin = thin, ridge = ridge,
                         gamma_init = as.integer(gamma_init), init_sd = init_sd,
                         keep_first_stage = keep_first_stage, chains = chains),
         prior = prior,
         dims = c(n = n, p_G = ncol(data$G), p_H = ncol(data$H), p_V = ncol(data$V)),
         colnames = list(G = colnames(data$G), H = colnames(data$H), V = colnames(data$V)),
         n_dropped = n_dropped,
         constant_in_V = any(apply(data$V, 2L, function(v) all(v == v[1L])))),
    class = "veltro"
  )
}

# One chain of the native sampler on checked arguments, in their order.
run_native_chain <- function(args) {
  do.call(veltro_gibbs, unname(args))
}
