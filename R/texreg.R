# Regression tables of texreg (screenreg(), texreg(), htmlreg()): a method of
# its S4 generic extract() for fits of class "veltro", set when texreg is
# loaded, so that texreg stays a suggested package.

#' A veltro fit in texreg's tables
#'
#' With \pkg{texreg} installed, `texreg::screenreg()`, `texreg::texreg()` and
#' `texreg::htmlreg()` take veltro fits beside other models, for example
#' `texreg::screenreg(list(VELTRO = fit, "2SLS" = iv))`. The rows are the
#' causal coefficients under the data's names (those of [tidy()][tidy.veltro],
#' as [lm()] and 2SLS fits name them), so that they line up with other fits of
#' the same formula; each holds the posterior mean with the posterior sd in
#' parentheses, or, with `include.ci = TRUE`, the central posterior interval.
#' No stars are drawn: the fit has no p-values. The rows below the
#' coefficients are the number of observations, the posterior inclusion
#' probability of the causal pair, the first-stage partial F of each
#' exposure's instruments, and the kept draws.
#'
#' `extract_veltro()` is the method that texreg's `extract()` calls; VELTRO
#' sets it as that method when texreg is loaded.
#'
#' @param model A fit from [veltro()].
#' @param include.ci `TRUE` for the central posterior interval instead of the
#'   posterior sd.
#' @param level Posterior probability of that interval.
#' @param include.nobs,include.pip,include.partial.f,include.draws Whether to
#'   give each row below the coefficients.
#' @param ... Ignored.
#' @return A `texreg` object (see `texreg::createTexreg()`).
#' @examples
#' if (requireNamespace("texreg", quietly = TRUE)) {
#'   set.seed(12)
#'   n <- 200
#'   G <- matrix(rnorm(n), n); H <- matrix(rnorm(n), n)
#'   X <- G[, 1] + rnorm(n); Z <- H[, 1] + rnorm(n); Y <- 0.5 * X + 0.2 * X * Z + rnorm(n)
#'   fit <- veltro(X, Z, Y, G, H, n_iter = 600, burn_in = 100, chains = 2)
#'   texreg::screenreg(list(VELTRO = fit, OLS = lm(Y ~ X * Z)))
#' }
#' @export
extract_veltro <- function(model, include.ci = FALSE, level = 0.95, include.nobs = TRUE, include.pip = TRUE,
                           include.partial.f = TRUE, include.draws = TRUE, ...) {
  if (!inherits(model, "veltro")) {
    stop_arg(sprintf("'model' must be a fit from veltro(); got an object of class %s.",
                     paste0("'", class(model), "'", collapse = ", ")))
  }
  if (!requireNamespace("texreg", quietly = TRUE)) {
    stop_arg("extract_veltro() makes a table row for the 'texreg' package, which is not installed.")
  }
  include.ci <- check_flag(include.ci, "include.ci")
  td <- tidy.veltro(model, conf.level = check_level(level))
  gl <- glance.veltro(model)
  gof <- list()
  if (check_flag(include.nobs, "include.nobs")) gof[["Num. obs."]] <- c(gl$nobs, FALSE)
  if (check_flag(include.pip, "include.pip")) gof[["PIP (gamma = 1)"]] <- c(gl$pip, TRUE)
  if (check_flag(include.partial.f, "include.partial.f")) {
    gof[[sprintf("Partial F (%s)", td$term[1L])]] <- c(gl$partial_F_x, TRUE)
    gof[[sprintf("Partial F (%s)", td$term[3L])]] <- c(gl$partial_F_z, TRUE)
  }
  if (check_flag(include.draws, "include.draws")) gof[["Kept draws"]] <- c(gl$draws, FALSE)
  texreg::createTexreg(
    coef.names = td$term, coef = td$estimate,
    se = if (include.ci) numeric(0) else td$std.error,
    ci.low = if (include.ci) td$conf.low else numeric(0),
    ci.up = if (include.ci) td$conf.high else numeric(0),
    gof.names = names(gof), gof = vapply(gof, `[`, 0, 1L, USE.NAMES = FALSE),
    gof.decimal = vapply(gof, function(g) as.logical(g[2L]), NA, USE.NAMES = FALSE)
  )
}

# Sets extract_veltro() as texreg's extract() method for "veltro": at once
# when texreg is loaded already, else when it is loaded. The method's
# metadata live in an environment of their own, which stays writable after
# this namespace is sealed.
texreg_methods <- new.env()

register_texreg <- function() {
  set_method <- function(...) {
    ns <- asNamespace("texreg")
    generic <- get0("extract", envir = ns, inherits = FALSE)
    if (!methods::is(generic, "genericFunction")) return(invisible())
    methods::setOldClass("veltro", where = texreg_methods)
    methods::setMethod(generic, signature = "veltro", definition = function(model, ...) extract_veltro(model, ...),
                       where = texreg_methods)
    invisible()
  }
  if (isNamespaceLoaded("texreg")) set_method()
  setHook(packageEvent("texreg", "onLoad"), function(...) set_method())
}
