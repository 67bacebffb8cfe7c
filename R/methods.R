# Methods of a fit: coefficients, intervals, covariance, printing, summaries,
# fitted values and predictions. Everything here reads the fit's draws and
# posterior means in the data's units.

causal_names <- c("Beta_X", "Beta_XZ", "Beta_Z")

# The posterior means of one chain as a named vector, blocks named by their
# columns, for example "Pi_X[g1]".
flatten_means <- function(m) {
  block <- function(name) {
    v <- m[[name]]
    if (length(v) == 0L) return(numeric(0))
    stats::setNames(unname(v), sprintf("%s[%s]", name, names(v)))
  }
  c(unlist(m[causal_names]), block("Pi_X"), block("Alpha_X"), block("Pi_Z"), block("Alpha_Z"),
    block("Alpha_Y"), if (!is.null(m$mu)) c(mu = m$mu),
    sigma_X_sq = m$sigma_X_sq, sigma_Z_sq = m$sigma_Z_sq, sigma_Y_sq = m$sigma_Y_sq,
    gamma = m$gamma, rho = m$rho)
}

# The posterior means of every parameter, averaged over chains, as the list
# of blocks that unstandardize_means() returns for one chain.
mean_blocks <- function(object) {
  ms <- object$means
  Reduce(function(a, b) Map(`+`, a, b), ms) |> lapply(function(v) v / length(ms))
}

#' Posterior means of a veltro fit
#'
#' @param object A fit from [veltro()].
#' @param which `"all"` for every parameter, `"causal"` for `Beta_X`,
#'   `Beta_XZ` and `Beta_Z` only.
#' @param ... Ignored.
#' @return A named numeric vector of posterior means in the data's units,
#'   averaged over chains. Block coefficients are named by the columns of `G`,
#'   `H` and `V`, for example `Pi_X[g1]`; the intercept of each equation is
#'   `Alpha_X[(Intercept)]`, `Alpha_Z[(Intercept)]` and `Alpha_Y[(Intercept)]`;
#'   `gamma` is the posterior inclusion probability of the causal pair.
#' @examples
#' set.seed(3)
#' n <- 200
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#' coef(fit, "causal")
#' @export
coef.veltro <- function(object, which = c("all", "causal"), ...) {
  which <- match.arg(which)
  means <- flatten_means(mean_blocks(object))
  if (which == "causal") means[causal_names] else means
}

# Kept draws of some variables, pooled over chains: a draws x variable matrix;
# with 'given_inclusion', only the draws with gamma = 1.
pooled_draws <- function(object, parm, given_inclusion = FALSE) {
  a <- object$draws
  unknown <- setdiff(parm, dimnames(a)$variable)
  if (length(unknown) > 0L) {
    stop_arg(sprintf("'parm' has no draws called '%s'; the fit has %s.", unknown[1L],
                     paste0("'", dimnames(a)$variable, "'", collapse = ", ")))
  }
  out <- matrix(a[, , parm, drop = FALSE], ncol = length(parm), dimnames = list(NULL, parm))
  if (isTRUE(given_inclusion)) out <- out[as.vector(a[, , "gamma"]) == 1, , drop = FALSE]
  out
}

check_level <- function(level, name = "level") {
  if (!(is_single_number(level) && level > 0 && level < 1)) {
    stop_arg(sprintf("'%s' must be a single number strictly between 0 and 1; got %s.", name, show_value(level)))
  }
  level
}

#' Posterior intervals and covariance of the causal coefficients
#'
#' `confint()` gives central posterior intervals (quantiles of the kept draws
#' of all chains); `vcov()` the posterior covariance matrix of `Beta_X`,
#' `Beta_XZ` and `Beta_Z`. Both are in the data's units.
#'
#' @param object A fit from [veltro()].
#' @param parm Names of the variables, among those of
#'   [as_draws()][as_draws.veltro]; by default the causal coefficients.
#' @param level The posterior probability of each interval.
#' @param given_inclusion `FALSE` (the default) for the posterior, which
#'   averages over the slab and the spike of the causal pair; `TRUE` for the
#'   posterior given inclusion (`gamma = 1`, the draws in the slab): the size
#'   of the effect if `X` affects `Y`. The two differ when the inclusion
#'   probability is neither near 0 nor near 1; for a small effect that the
#'   data cannot tell from zero the posterior's interval sits on the spike,
#'   the interval given inclusion on the slab.
#' @param ... Ignored.
#' @return `confint()`: a matrix with a row per variable and the lower and
#'   upper bounds in columns named by their percentages, as for [lm()] fits.
#'   `vcov()`: a 3 x 3 matrix.
#' @examples
#' set.seed(6)
#' n <- 300
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + 0.2 * X * Z + rnorm(n)
#' fit <- veltro(X, Z, Y, G, H, n_iter = 800, burn_in = 200, chains = 2)
#' confint(fit, level = 0.9)
#' vcov(fit)
#' @export
confint.veltro <- function(object, parm = causal_names, level = 0.95, given_inclusion = FALSE, ...) {
  level <- check_level(level)
  given_inclusion <- check_flag(given_inclusion, "given_inclusion")
  d <- pooled_draws(object, parm, given_inclusion)
  if (given_inclusion && nrow(d) < 400L) {
    warning(few_slab_message(nrow(d), mean(object$draws[, , "gamma"])), call. = FALSE)
  }
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  out <- t(apply(d, 2L, stats::quantile, probs = probs, names = FALSE, na.rm = TRUE))
  if (nrow(d) == 0L) out <- matrix(NA_real_, length(parm), 2L)
  dimnames(out) <- list(parm, paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3), "%"))
  out
}

#' @rdname confint.veltro
#' @export
vcov.veltro <- function(object, ...) {
  stats::cov(pooled_draws(object, causal_names))
}

#' @export
nobs.veltro <- function(object, ...) {
  as.integer(unname(object$dims[["n"]]))
}

#' @export
formula.veltro <- function(x, ...) {
  if (is.null(x$formula)) {
    stop_arg("This fit was made from vectors and matrices and has no formula; see x$call.")
  }
  x$formula
}

#' @export
model.frame.veltro <- function(formula, ...) {
  mf <- fit_model_frame(formula)
  if (!is.null(mf)) return(mf)
  d <- fit_rows(formula, "model.frame()")
  data.frame(X = d$X, Z = d$Z, Y = d$Y, G = d$G, H = d$H, V = d$V, check.names = FALSE)
}

# Numbers in a table: significant digits, so that small and large effects
# both keep their precision.
format_signif <- function(x, digits = 3) {
  vapply(x, function(v) if (is.na(v)) "NA" else format(signif(v, digits)), "")
}

# The causal rows of a fit: posterior mean, sd and a central interval.
causal_table <- function(object, level = 0.95, given_inclusion = FALSE) {
  d <- pooled_draws(object, causal_names, given_inclusion)
  ci <- suppressWarnings(confint.veltro(object, level = level, given_inclusion = given_inclusion))
  cbind(mean = if (nrow(d) > 0L) colMeans(d) else NA_real_,
        sd = if (nrow(d) > 1L) apply(d, 2L, stats::sd) else NA_real_, ci)
}

# What the terms of a formula fit are called, one line.
labels_line <- function(labels) {
  if (identical(unname(unlist(labels)), causal_names)) return(NULL)
  sprintf("  (%s)\n", paste(sprintf("%s = %s", causal_names, unlist(labels[causal_names])), collapse = ", "))
}

first_stage_lines <- function(fs, labels) {
  f <- function(e) {
    # An exposure that is its own instrument explains itself whole: its
    # partial F is no measure of strength.
    if ("partial_R2" %in% colnames(fs) && isTRUE(fs[e, "partial_R2"] > 1 - 1e-10)) {
      return(sprintf("  %s: exogenous (its own instrument)\n", exposure_label(e, labels)))
    }
    sprintf("  %s: %s on %d and %d df\n", exposure_label(e, labels), format_signif(fs[e, "F"]),
            as.integer(fs[e, "df1"]), as.integer(fs[e, "df2"]))
  }
  paste0("First-stage partial F of the instruments:\n", f("X"), f("Z"))
}

print_warnings <- function(w, title = "Warnings") {
  if (length(w) == 0L) return(invisible())
  cat(sprintf("\n%s:\n", title))
  for (line in w) cat(paste(strwrap(line, width = 78, indent = 2, exdent = 4), collapse = "\n"), "\n", sep = "")
}

# The causal rows given inclusion, when the posterior puts real weight on
# both the slab and the spike: the size of the effect if there is one.
print_given_inclusion <- function(x, digits) {
  pip <- mean(x$draws[, , "gamma"])
  slab <- sum(x$draws[, , "gamma"] == 1)
  if (!(pip > 0.01 && pip < 0.99 && slab >= 2L)) return(invisible())
  tab <- causal_table(x, given_inclusion = TRUE)
  out <- apply(tab, 2L, format_signif, digits = digits)
  cat(sprintf("Given inclusion (gamma = 1, %d draws), the size of the effect if there is one:\n", slab))
  print(noquote(matrix(out, nrow = nrow(tab), dimnames = dimnames(tab))), right = TRUE)
  if (slab < 400L) {
    cat(paste(strwrap(few_slab_message(slab, pip), width = 78, indent = 2, exdent = 2), collapse = "\n"),
        "\n", sep = "")
  }
}

# The inclusion probability of the causal pair and what it measures, wrapped.
print_pip <- function(pip, spike, digits) {
  cat(sprintf("\nPosterior inclusion probability of the causal pair (gamma = 1): %s\n",
              format_signif(pip, digits)))
  cat(paste(strwrap(spike, width = 78, indent = 2, exdent = 2), collapse = "\n"), "\n", sep = "")
}

#' Print a veltro fit
#'
#' A compact view: the posterior mean, standard deviation and 95% interval of
#' each causal coefficient in the data's units, the posterior inclusion
#' probability of the causal pair and the strength of the instruments. The
#' warnings of the fit, raised in full when it was made, are counted in one
#' line that says where they are (`fit$warnings`, and [summary()][summary.veltro],
#' which prints them again). A long formula is wrapped.
#'
#' @param x A fit from [veltro()].
#' @param digits Significant digits of the estimates.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @export
print.veltro <- function(x, digits = 3, ...) {
  d <- x$dims
  s <- x$settings
  n_keep <- dim(x$draws)[1L]
  cat("VELTRO fit: two-exposure IV model with interaction\n")
  if (!is.null(x$formula)) cat(formula_lines(x$formula), sep = "\n")
  cat(sprintf("n = %d, instruments %d (X) and %d (Z), covariates %d%s\n", d[["n"]], d[["p_G"]], d[["p_H"]],
              d[["p_V"]] - length(x$dropped_constant), if (s$standardize) "" else "; data not standardised"))
  dropped_line(x)
  exposure_lines(x)
  cat(sprintf("%d chain%s x %d kept draws (n_iter = %d, burn_in = %d, thin = %d)\n\n",
              s$chains, if (s$chains == 1L) "" else "s", n_keep, s$n_iter, s$burn_in, s$thin))
  tab <- causal_table(x)
  out <- apply(tab, 2L, format_signif, digits = digits)
  out <- matrix(out, nrow = nrow(tab), dimnames = dimnames(tab))
  print(noquote(out), right = TRUE)
  cat(labels_line(x$labels))
  effect_lines(x, digits, note_few = FALSE)
  print_pip(mean(x$draws[, , "gamma"]), spike_line(x), digits)
  print_given_inclusion(x, digits)
  cat(first_stage_lines(x$diagnostics$first_stage, x$labels))
  # The warnings were raised in full when the fit was made; summary() repeats
  # them, print() says how many there are and where.
  pointer <- warnings_pointer(x$warnings)
  if (length(pointer) > 0L) cat("\n", pointer, "\n", sep = "")
  print_warnings(x$notes, "Note")
  invisible(x)
}

#' Summarise a veltro fit
#'
#' Posterior mean, standard deviation, quantiles, Monte Carlo standard error
#' of the mean, R-hat and bulk and tail effective sample sizes of `Beta_X`,
#' `Beta_XZ`, `Beta_Z` and `gamma` (in the data's units), computed by
#' [posterior::summarise_draws()] over all chains, with the first-stage
#' strength and the warnings of the fit.
#'
#' `mu` is left out: only its sum with the outcome's intercept coefficient is
#' identified (see [veltro()]).
#'
#' @param object A fit from [veltro()].
#' @param prob Posterior probability of the central interval.
#' @param ... Ignored.
#' @return An object of class `"summary.veltro"`: a list with the table
#'   `draws` (a `posterior::draws_summary`), the first-stage statistics, the
#'   warnings and the fit's settings.
#' @examples
#' set.seed(4)
#' n <- 300
#' G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#' X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + 0.2 * X * Z + rnorm(n)
#' summary(veltro(X, Z, Y, G, H, n_iter = 800, burn_in = 200, chains = 2), prob = 0.9)
#' @export
summary.veltro <- function(object, prob = 0.95, ...) {
  prob <- check_level(prob, "prob")
  draws <- posterior::subset_draws(posterior::as_draws_array(object$draws),
                                   variable = c(causal_names, "gamma"))
  probs <- c((1 - prob) / 2, 0.5, 1 - (1 - prob) / 2)
  q_names <- paste0("q", vapply(100 * probs, format, "", scientific = FALSE, digits = 3))
  quantiles <- function(x) stats::setNames(stats::quantile(x, probs, names = FALSE), q_names)
  table <- posterior::summarise_draws(draws, mean = mean, sd = stats::sd, quantiles,
                                      mcse_mean = posterior::mcse_mean, rhat = posterior::rhat,
                                      ess_bulk = posterior::ess_bulk, ess_tail = posterior::ess_tail)
  structure(list(draws = table, dims = object$dims, settings = object$settings,
                 n_keep = dim(object$draws)[1L], labels = object$labels, formula = object$formula,
                 first_stage = object$diagnostics$first_stage, warnings = object$warnings, prob = prob,
                 pip = mean(object$draws[, , "gamma"]), spike = spike_line(object), notes = object$notes,
                 effects = utils::capture.output(effect_lines(object, 3L))),
            class = "summary.veltro")
}

#' @export
print.summary.veltro <- function(x, digits = 3, ...) {
  s <- x$settings
  cat(sprintf("VELTRO fit: n = %d, %d chain%s x %d kept draws\n", x$dims[["n"]], s$chains,
              if (s$chains == 1L) "" else "s", x$n_keep))
  if (!is.null(x$formula)) cat(formula_lines(x$formula), sep = "\n")
  cat("\n")
  tab <- as.data.frame(x$draws)
  out <- data.frame(row.names = tab$variable, check.names = FALSE)
  for (col in setdiff(names(tab), "variable")) {
    v <- tab[[col]]
    out[[col]] <- if (col %in% c("ess_bulk", "ess_tail")) {
      ifelse(is.na(v), "NA", format(round(v), big.mark = "", scientific = FALSE, trim = TRUE))
    } else if (col == "rhat") {
      ifelse(is.na(v), "NA", formatC(v, digits = 3, format = "f"))
    } else {
      format_signif(v, if (col == "mcse_mean") 2 else digits)
    }
  }
  names(out)[names(out) == "mcse_mean"] <- "mcse"
  # Two tables, so that neither wraps in 80 columns: the posterior, then the
  # Monte Carlo error and convergence of the chains.
  diagnostics <- c("mcse", "rhat", "ess_bulk", "ess_tail")
  cat(sprintf("Posterior (%s%% interval and median):\n", format(100 * x$prob)))
  print(out[setdiff(names(out), diagnostics)], right = TRUE)
  cat("\nMonte Carlo error and convergence:\n")
  print(out[diagnostics], right = TRUE)
  cat(labels_line(x$labels))
  if (length(x$effects) > 0L) cat(x$effects, sep = "\n")
  print_pip(x$pip, x$spike, digits)
  cat("\n", first_stage_lines(x$first_stage, x$labels), sep = "")
  print_warnings(x$warnings)
  print_warnings(x$notes, "Note")
  invisible(x)
}

# Plug-in linear predictors at the posterior means, in the data's units, for
# instruments G and H and covariates V (the columns of the fit).
linear_predictors <- function(object, G, H, V) {
  m <- mean_blocks(object)
  W <- if (isTRUE(object$standardization$intercept)) cbind(1, V) else if (ncol(V) == 0L) matrix(1, nrow(G), 1L) else V
  x_fit <- drop(G %*% m$Pi_X + W %*% m$Alpha_X)
  z_fit <- drop(H %*% m$Pi_Z + W %*% m$Alpha_Z)
  y_fit <- m$Beta_X * x_fit + m$Beta_XZ * x_fit * z_fit + m$Beta_Z * z_fit + drop(W %*% m$Alpha_Y) +
    (if (is.null(m$mu)) 0 else m$mu)
  list(outcome = y_fit, X = x_fit, Z = z_fit)
}

#' Fitted values and residuals of a veltro fit
#'
#' Plug-in values at the posterior means, in the data's units: the fitted
#' exposures \eqn{\hat x = G \Pi_X^\top + V \alpha_X^\top} and \eqn{\hat z},
#' and the outcome's linear predictor
#' \eqn{\mu + \beta_X \hat x + \beta_{XZ} \hat x \hat z + \beta_Z \hat z + V \alpha_Y^\top}.
#' The outcome equation is written on the fitted exposures, so its residuals
#' are `Y` minus that predictor. For predictions at new data, and for the
#' outcome with the exposures set to chosen values, see
#' [predict()][predict.veltro]; for draws of any other function of the
#' parameters use [as_draws()][as_draws.veltro].
#'
#' @param object A fit from [veltro()].
#' @param type `"outcome"` (the default), `"X"` or `"Z"`: which equation.
#' @param ... Ignored.
#' @return A numeric vector with one value per observation.
#' @examples
#' set.seed(7)
#' n <- 300
#' d <- data.frame(g = rnorm(n), h = rnorm(n))
#' d$x <- d$g + rnorm(n)
#' d$z <- d$h + rnorm(n)
#' d$y <- 0.5 * d$x + 0.2 * d$x * d$z + rnorm(n)
#' fit <- veltro(y ~ x * z | g | h, data = d, n_iter = 800, burn_in = 200, chains = 2)
#' head(fitted(fit))
#' head(residuals(fit, type = "X"))
#' @export
fitted.veltro <- function(object, type = c("outcome", "X", "Z"), ...) {
  type <- match.arg(type)
  d <- fit_rows(object, "fitted()")
  linear_predictors(object, d$G, d$H, d$V)[[type]]
}

#' @rdname fitted.veltro
#' @export
residuals.veltro <- function(object, type = c("outcome", "X", "Z"), ...) {
  type <- match.arg(type)
  d <- fit_rows(object, "residuals()")
  observed <- switch(type, outcome = d$Y, X = d$X, Z = d$Z)
  observed - linear_predictors(object, d$G, d$H, d$V)[[type]]
}
