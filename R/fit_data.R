# The rows of a fit, for the methods that need them: the matrices of a matrix
# call, or the model frame of a formula call expanded again. A fit keeps one
# of the two, or neither with model = FALSE or when it was made from moments.

#' @rdname veltro
#' @export
veltro.veltro_moments <- function(X, ...) {
  cl <- match.call()
  validate_moments(X, "the moments given to veltro()")
  moments_fit(X, veltro_settings(...), cl)
}

# The fit from a moments object: of veltro(moments), and of veltro(formula,
# data = <lazy table>) with the moments the database formed. Moments formed
# from a formula keep it, and with it the terms of the outcome equation,
# which structural predictions from new rows read.
moments_fit <- function(mom, settings, cl) {
  f <- mom$formula
  fit_veltro(moments_source(mom), settings,
             list(call = cl, formula = f, from_moments = mom$source, moments_call = mom$call,
                  terms = if (!is.null(f)) stats::terms(stats::formula(Formula::as.Formula(f), rhs = 1L)),
                  exposure_columns = if (!is.null(f)) {
                    labels <- mom$labels %||% list(Beta_X = "Beta_X", Beta_Z = "Beta_Z")
                    unname(c(labels$Beta_X, labels$Beta_Z))
                  }))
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
