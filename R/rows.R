# Where the methods find the rows of a fit. Every method that needs the data
# reads it through these accessors, so that what a fit keeps can change in one
# place.

# The columns the sampler saw, before standardisation: X, Z, Y (vectors), G, H
# and V (matrices, V without constant columns when standardised).
fit_rows <- function(object, what = "this method") {
  fit_data(object, what)
}

# The model frame of a formula fit, or NULL for a fit from vectors and
# matrices.
fit_model_frame <- function(object) {
  object$model
}

# The sample means of the two exposures.
exposure_means <- function(object) {
  st <- object$standardization
  if (isTRUE(st$standardized)) return(c(X = st$centre$x, Z = st$centre$z))
  if (!is.null(object$exposure_means)) return(object$exposure_means)
  d <- fit_rows(object)
  c(X = mean(d$X), Z = mean(d$Z))
}

# The sample means of the covariate columns of the outcome equation (those
# of coef()'s Alpha_Y, without the intercept).
covariate_means <- function(object, names) {
  if (length(names) == 0L) return(numeric(0))
  st <- object$standardization
  if (isTRUE(st$standardized) && all(names %in% names(st$centre$V))) return(st$centre$V[names])
  colMeans(fit_rows(object)$V[, names, drop = FALSE])
}

# Values of one exposure in the data, for the rug of a plot: all of them, or
# 1,000 evenly spaced quantiles of a large sample; NULL for a fit that does not
# keep its rows.
exposure_values <- function(object, e) {
  if (is.null(object$data) && is.null(object$model)) return(NULL)
  v <- fit_rows(object)[[e]]
  if (length(v) > 1000L) v <- stats::quantile(v, seq(0, 1, length.out = 1000L), names = FALSE)
  v
}
