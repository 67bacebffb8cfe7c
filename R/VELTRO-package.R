#' @keywords internal
#' @useDynLib VELTRO, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint vcov nobs formula model.frame fitted residuals predict
#' @importFrom grDevices hcl.colors
"_PACKAGE"
