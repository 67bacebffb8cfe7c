# The rows of a fit, for the methods that need them: the matrices of a matrix
# call, or the model frame of a formula call expanded again. A fit keeps one
# of the two, or neither with model = FALSE or when it was made from moments.

#' @rdname veltro
#' @export
veltro.veltro_moments <- function(X, ...) {
  cl <- match.call()
  validate_moments(X, "the moments given to veltro()")
  fit <- veltro.default(..., .moments = X, .labels = X$labels)
  fit$call <- cl
  fit$formula <- X$formula
  fit$from_moments <- X$source
  fit$moments_call <- X$call
  # Moments formed from a formula keep it, and with it the terms of the
  # outcome equation, which structural predictions from new rows read.
  if (!is.null(X$formula)) {
    fit$terms <- stats::terms(stats::formula(Formula::as.Formula(X$formula), rhs = 1L))
    fit$exposure_columns <- unname(c(fit$labels$Beta_X, fit$labels$Beta_Z))
  }
  fit
}

fit_data <- function(object, what = "this method") {
  if (!is.null(object$data)) return(object$data)
  if (!is.null(object$model) && !is.null(object$formula)) {
    f <- Formula::as.Formula(object$formula)
    parts <- formula_parts(f, object$model, formula_roles(f))
    n <- length(parts$X)
    V <- parts$V %||% matrix(0, n, 0L)
    V <- V[, !colnames(V) %in% object$dropped_constant, drop = FALSE]
    plain <- function(M) {
      dimnames(M) <- list(NULL, colnames(M))
      M
    }
    return(list(X = unname(parts$X), Z = unname(parts$Z), Y = unname(parts$Y), G = plain(parts$G),
                H = plain(parts$H), V = plain(V)))
  }
  if (!is.null(object$from_moments)) {
    stop_arg(sprintf(paste0("This fit was made from moments (of %s): its rows are not there, so %s cannot ",
                            "compute values per row. Use predict() with 'newdata', or coef()."),
                     object$from_moments, what))
  }
  stop_arg(sprintf(paste0("The rows of this fit were not kept (model = FALSE), so %s cannot compute values ",
                          "per row. Fit again with model = TRUE, or use predict() with 'newdata'."), what))
}
