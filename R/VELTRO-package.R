#' @keywords internal
#' @useDynLib VELTRO, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef
#' @importFrom grDevices hcl.colors
"_PACKAGE"
