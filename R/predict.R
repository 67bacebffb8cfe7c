# Predictions of a fit: the plug-in values of the three equations at new
# instruments and covariates, and the structural prediction of the outcome
# with the exposures set to chosen values, from the draws.

#' Predictions of a veltro fit
#'
#' Two kinds of prediction.
#'
#' `type = "structural"` is the outcome's mean with the exposures *set* to the
#' values in `newdata`:
#' \deqn{E[y \mid do(x, z), v] = \alpha_0 + \beta_X x + \beta_{XZ} x z + \beta_Z z + v \alpha_Y^\top,}
#' in the data's units, for each draw of the causal coefficients. It needs the
#' exposures and the covariates in `newdata`, and neither instruments nor first
#' stages. Differences between rows are the causal contrasts of the model: two
#' rows one unit of `x` apart at the same `z` differ by
#' \eqn{\beta_X + \beta_{XZ} z} (see [effect_at()]).
#'
#' `type = "outcome"` (the default), `"X"` and `"Z"` are plug-in values at the
#' posterior means, as [fitted()][fitted.veltro] gives for the data of the
#' fit: the fitted exposures from the instruments and covariates of `newdata`,
#' and the outcome's linear predictor on them. The exposures in `newdata`, if
#' any, are not used.
#'
#' @section How the interval of a structural prediction is formed:
#' The sampler keeps the draws of the causal coefficients `Beta_X`, `Beta_XZ`
#' and `Beta_Z`, but not those of the intercept and of the covariate effects
#' `Alpha_Y`, of which only the posterior means are kept. Each draw of a
#' structural prediction is therefore the posterior mean of the prediction at
#' the sample means of the two exposures (and the given covariates), plus the
#' change, in that draw, from there to the exposures of the row. The draws and
#' intervals carry the uncertainty of the causal coefficients, which is what
#' distinguishes the rows, and not that of the outcome's level and of the
#' covariate effects: at the sample means of the exposures the interval has
#' zero width. Contrasts between rows at the same covariates are exact.
#'
#' @param object A fit from [veltro()].
#' @param newdata A data frame. For a formula fit it holds, for
#'   `type = "structural"`, the exposures and covariates of the first part of
#'   the formula, and for the plug-in types the instruments and covariates.
#'   For a fit from vectors and matrices (structural type only) it has columns
#'   `X`, `Z` and the covariates by the column names of `V`. `NULL` (the
#'   default) predicts for the rows of the fit.
#' @param type `"outcome"`, `"X"` or `"Z"` (plug-in values of that equation),
#'   or `"structural"`.
#' @param interval `"none"` or `"credible"`: central posterior intervals of a
#'   structural prediction. Refused for the plug-in types, which have none.
#' @param level Posterior probability of the interval.
#' @param se.fit Also return the posterior standard deviation of each
#'   structural prediction. Refused for the plug-in types.
#' @param summary `TRUE` (the default) summarises the draws of a structural
#'   prediction; `FALSE` returns them.
#' @param ... Not used; any argument given here is an error.
#' @return For the plug-in types, and for `type = "structural"` with
#'   `interval = "none"`, a numeric vector with one value per row. With
#'   `interval = "credible"`, a matrix with columns `fit`, `lwr` and `upr`.
#'   With `se.fit = TRUE`, a list with `fit` (either of those) and `se.fit`.
#'   With `summary = FALSE`, a draws x rows matrix of the draws of the
#'   structural prediction, the chains one after another.
#' @examples
#' set.seed(7)
#' n <- 300
#' d <- data.frame(g = rnorm(n), h = rnorm(n))
#' d$x <- d$g + rnorm(n)
#' d$z <- d$h + rnorm(n)
#' d$y <- 0.5 * d$x + 0.2 * d$x * d$z + rnorm(n)
#' fit <- veltro(y ~ x * z | g | h, data = d, n_iter = 800, burn_in = 200, chains = 2)
#' predict(fit, newdata = data.frame(x = c(0, 1, 1), z = c(0, 0, 2)), type = "structural",
#'         interval = "credible")
#' predict(fit, newdata = data.frame(g = c(-1, 0, 1), h = 0))
#' @export
predict.veltro <- function(object, newdata = NULL, type = c("outcome", "structural", "X", "Z"),
                           interval = c("none", "credible"), level = 0.95, se.fit = FALSE,
                           summary = TRUE, ...) {
  extra <- names(list(...)) %||% rep("", length(list(...)))
  if (length(extra) > 0L) {
    stop_arg(sprintf("Unknown argument%s to predict(): %s.", if (length(extra) > 1L) "s" else "",
                     paste0("'", ifelse(nzchar(extra), extra, "<unnamed>"), "'", collapse = ", ")))
  }
  type_given <- !missing(type)
  type <- match_choice(type, c("outcome", "structural", "X", "Z"), "type")
  interval <- match_choice(interval, c("none", "credible"), "interval")
  level <- check_level(level)
  se.fit <- check_flag(se.fit, "se.fit")
  summary <- check_flag(summary, "summary")
  if (!is.null(newdata) && !is.data.frame(newdata)) {
    stop_arg(sprintf("'newdata' must be a data frame; got %s.", show_value(newdata)))
  }
  if (type != "structural") {
    bad <- c(interval = interval != "none", se.fit = se.fit, summary = !summary)
    if (any(bad)) {
      stop_arg(sprintf(paste0("'%s' applies to type = \"structural\" only: the %s prediction is a plug-in ",
                              "value at the posterior means, without draws."), names(bad)[bad][1L], type))
    }
    if (!type_given && !is.null(newdata) && !is.null(object$formula) &&
        all(exposure_variables(object) %in% names(newdata))) {
      message(sprintf(paste0("'newdata' holds the exposures (%s), which the default type = \"outcome\" does ",
                             "not use: it predicts from the instruments and covariates. type = \"structural\" ",
                             "sets the exposures to these values."),
                      paste(exposure_variables(object), collapse = ", ")))
    }
    return(plugin_prediction(object, newdata, type))
  }
  if (!summary && (interval != "none" || se.fit)) {
    stop_arg("'summary' = FALSE returns the draws; 'interval' and 'se.fit' do not apply to it.")
  }
  rows <- structural_rows(object, newdata)
  draws <- structural_draws(object, rows)
  if (!summary) return(draws)
  fit <- colMeans(draws)
  if (interval == "credible") {
    probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
    q <- apply(draws, 2L, stats::quantile, probs = probs, names = FALSE, na.rm = TRUE)
    q[, is.na(fit)] <- NA_real_
    fit <- cbind(fit = fit, lwr = q[1L, ], upr = q[2L, ])
  }
  if (se.fit) return(list(fit = fit, se.fit = apply(draws, 2L, stats::sd)))
  fit
}

# One of a fixed set of strings, naming the argument when it is not.
match_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  if (!(is.character(x) && length(x) == 1L && x %in% choices)) {
    stop_arg(sprintf("'%s' must be one of %s; got %s.", name, paste0("\"", choices, "\"", collapse = ", "),
                     show_value(x)))
  }
  x
}

# The variables of the two exposures of a formula fit.
exposure_variables <- function(object) {
  unique(unlist(lapply(unlist(object$labels[c("Beta_X", "Beta_Z")]), function(v) all.vars(str2lang(v)))))
}

# The names of the covariate columns of the outcome equation, as the sampler
# saw them, and the matrix W that multiplies Alpha_Y (with the intercept).
covariate_design <- function(object, V, k) {
  m <- mean_blocks(object)
  if (isTRUE(object$standardization$intercept)) {
    names <- names(m$Alpha_Y)[-1L]
    return(list(names = names, W = cbind(1, V[, names, drop = FALSE])))
  }
  if (ncol(fit_rows(object, "predict()")$V) == 0L) return(list(names = character(0), W = matrix(1, k, 1L)))
  names <- names(m$Alpha_Y)
  list(names = names, W = V[, names, drop = FALSE])
}

# The exposures and covariate columns of the rows of a structural prediction.
structural_rows <- function(object, newdata) {
  if (is.null(newdata)) {
    d <- fit_rows(object, "predict()")
    return(list(x = d$X, z = d$Z, V = d$V))
  }
  m <- mean_blocks(object)
  if (is.null(object$formula)) {
    cov_names <- setdiff(names(m$Alpha_Y), "(Intercept)")
    if (!isTRUE(object$standardization$intercept) && ncol(fit_rows(object, "predict()")$V) > 0L) cov_names <- names(m$Alpha_Y)
    need <- c("X", "Z", cov_names)
    absent <- setdiff(need, names(newdata))
    if (length(absent) > 0L) {
      stop_arg(sprintf(paste0("'newdata' has no column '%s': for a fit from vectors and matrices it needs the ",
                              "columns %s."), absent[1L], paste0("'", need, "'", collapse = ", ")))
    }
    V <- as.matrix(newdata[, cov_names, drop = FALSE])
    storage.mode(V) <- "double"
    return(list(x = as.numeric(newdata$X), z = as.numeric(newdata$Z), V = V))
  }
  tt <- stats::delete.response(object$terms)
  absent <- setdiff(all.vars(tt), names(newdata))
  if (length(absent) > 0L) {
    stop_arg(sprintf(paste0("'newdata' has no column '%s': type = \"structural\" needs the exposures and ",
                            "covariates of the first part of the formula (%s)."), absent[1L],
                     paste(all.vars(tt), collapse = ", ")))
  }
  xlev <- object$xlevels[intersect(names(object$xlevels), all.vars(tt))]
  mf <- stats::model.frame(tt, newdata, xlev = xlev, na.action = stats::na.pass)
  mm <- stats::model.matrix(tt, mf, xlev = xlev)
  cols <- object$exposure_columns
  list(x = unname(mm[, cols[1L]]), z = unname(mm[, cols[2L]]), V = mm)
}

# Draws x rows matrix of the structural prediction: the plug-in prediction at
# the exposures' sample means (posterior means of the level and of the
# covariate effects) plus each draw's change from there to the row's
# exposures.
structural_draws <- function(object, rows) {
  k <- length(rows$x)
  m <- mean_blocks(object)
  cd <- covariate_design(object, rows$V, k)
  level <- drop(cd$W %*% m$Alpha_Y) + (if (is.null(m$mu)) 0 else m$mu)
  d <- pooled_draws(object, causal_names)
  centre <- exposure_means(object)
  causal <- function(b, x, z) outer(b[, 1L], x) + outer(b[, 2L], x * z) + outer(b[, 3L], z)
  at_centre <- drop(d %*% c(centre[["X"]], centre[["X"]] * centre[["Z"]], centre[["Z"]]))
  draws <- causal(d, rows$x, rows$z) - at_centre + mean(at_centre)
  draws <- sweep(draws, 2L, level, "+", check.margin = FALSE)
  colnames(draws) <- NULL
  draws
}

# Plug-in values at the posterior means for the rows of the fit or for
# newdata (instruments and covariates of a formula fit).
plugin_prediction <- function(object, newdata, type) {
  if (is.null(newdata)) return(fitted.veltro(object, type))
  if (is.null(object$formula)) {
    stop_arg(paste0("predict() with 'newdata' needs a fit from the formula interface for type = \"", type,
                    "\"; for the data of this fit use fitted(), or compute from coef(). type = \"structural\" ",
                    "takes 'newdata' with columns X, Z and the covariates."))
  }
  f <- Formula::as.Formula(object$formula)
  needed <- setdiff(unique(c(all.vars(stats::formula(f, lhs = 0L, rhs = 2L)),
                             all.vars(stats::formula(f, lhs = 0L, rhs = 3L)),
                             all.vars(stats::formula(f, lhs = 0L, rhs = 1L)))), exposure_variables(object))
  absent <- setdiff(needed, names(newdata))
  if (length(absent) > 0L) {
    stop_arg(sprintf(paste0("'newdata' has no column '%s': type = \"%s\" needs the instruments and covariates ",
                            "(%s); type = \"structural\" needs the exposures and covariates instead."),
                     absent[1L], type, paste(needed, collapse = ", ")))
  }
  # The exposures enter the prediction only through their fitted values, so
  # newdata need not hold them.
  for (v in setdiff(all.vars(stats::formula(f, lhs = 0L, rhs = 1L)), names(newdata))) newdata[[v]] <- 1
  design <- function(part) {
    tt <- stats::delete.response(stats::terms(f, rhs = part))
    xlev <- object$xlevels[intersect(names(object$xlevels), all.vars(tt))]
    M <- stats::model.matrix(tt, stats::model.frame(tt, newdata, xlev = xlev, na.action = stats::na.pass),
                             xlev = xlev)
    M[, colnames(M) != "(Intercept)", drop = FALSE]
  }
  G <- design(2L)
  H <- design(3L)
  covariates <- setdiff(sub("^Alpha_Y\\[(.*)\\]$", "\\1", grep("^Alpha_Y\\[", names(coef(object)), value = TRUE)),
                        "(Intercept)")
  V <- if (length(covariates) > 0L) design(1L)[, covariates, drop = FALSE] else matrix(0, nrow(newdata), 0L)
  unname(linear_predictors(object, G, H, V)[[type]])
}

#' Design and terms of the outcome equation of a veltro fit
#'
#' `terms()` gives the terms of the first part of the formula, the outcome
#' equation in the observed variables: the outcome, the two exposures, their
#' product and the covariates. `model.matrix()` gives its design for the rows
#' of the fit: the intercept, the observed exposures, their product and the
#' covariate columns. (The sampler itself puts the *fitted* exposures in the
#' outcome equation; see [fitted()][fitted.veltro].) For a fit from vectors
#' and matrices the columns are named `X`, `Z`, `X:Z` and those of `V`, and
#' `terms()` is an error, as there is no formula.
#'
#' @param x,object A fit from [veltro()].
#' @param ... Ignored.
#' @return `terms()`: a [terms][stats::terms.object] object. `model.matrix()`:
#'   a numeric matrix with one row per observation of the fit.
#' @examples
#' set.seed(9)
#' n <- 200
#' d <- data.frame(g = rnorm(n), h = rnorm(n), w = rnorm(n))
#' d$x <- d$g + rnorm(n)
#' d$z <- d$h + rnorm(n)
#' d$y <- d$x + 0.2 * d$x * d$z + d$w + rnorm(n)
#' fit <- veltro(y ~ x * z + w | g | h, data = d, n_iter = 600, burn_in = 100, chains = 2)
#' terms(fit)
#' head(model.matrix(fit))
#' @export
terms.veltro <- function(x, ...) {
  if (is.null(x$formula) || !inherits(x$terms, "terms")) {
    stop_arg("This fit was made from vectors and matrices and has no terms; see model.matrix().")
  }
  x$terms
}

#' @rdname terms.veltro
#' @export
model.matrix.veltro <- function(object, ...) {
  mf <- fit_model_frame(object)
  if (!is.null(object$formula)) {
    if (is.null(mf)) stop_arg("This fit does not keep its model frame; refit it to use model.matrix().")
    tt <- stats::delete.response(terms.veltro(object))
    return(stats::model.matrix(tt, mf, xlev = object$xlevels[intersect(names(object$xlevels), all.vars(tt))]))
  }
  d <- fit_rows(object, "predict()")
  cbind(`(Intercept)` = rep(1, length(d$X)), X = d$X, Z = d$Z, `X:Z` = d$X * d$Z, d$V)
}
