# What is set when the package is loaded: the methods of suggested packages'
# generics that are not S3 (texreg's extract()).
.onLoad <- function(libname, pkgname) {
  register_texreg()
  invisible()
}
