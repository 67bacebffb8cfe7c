#' @keywords internal
#' @useDynLib VELTRO, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint vcov nobs formula model.frame model.matrix fitted residuals predict terms update
#' @importFrom grDevices hcl.colors
"_PACKAGE"
