#' Refit a veltro fit with changed arguments or formula
#'
#' Re-evaluates the call of the fit with the arguments given here in place of
#' (or added to) its own: new iterations, chains, priors, data. For a formula
#' fit, `formula.` changes the formula through the multi-part update of the
#' \pkg{Formula} package, in which `.` stands for the corresponding part of
#' the old formula: `. ~ . | . + g3 | .` adds an instrument of `x`.
#' A fit from a [veltro_moments()] object changes its formula by forming the
#' moments of the new formula from the same source again, through the call
#' that formed the old ones (a data frame, chunks or a database table, read
#' where `update()` is called); moments combined from parts have no single
#' source, and `update()` then says so.
#'
#' @param object A fit from [veltro()].
#' @param formula. Changes to the formula of a formula fit.
#' @param ... Arguments of [veltro()] to change or add; `NULL` removes one.
#' @param evaluate `TRUE` refits; `FALSE` returns the new call.
#' @return A new fit, or the call with `evaluate = FALSE`.
#' @examples
#' set.seed(10)
#' n <- 200
#' d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), h = rnorm(n))
#' d$x <- d$g1 + d$g2 + rnorm(n)
#' d$z <- d$h + rnorm(n)
#' d$y <- d$x + 0.2 * d$x * d$z + rnorm(n)
#' fit <- veltro(y ~ x * z | g1 | h, data = d, n_iter = 600, burn_in = 100, chains = 2)
#' fit2 <- update(fit, . ~ . | . + g2 | ., n_iter = 800)
#' formula(fit2)
#' @export
update.veltro <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) stop_arg("This fit has no call to update.")
  call[[1L]] <- quote(veltro)
  if (!missing(formula.)) {
    if (is.null(object$formula)) {
      stop_arg("'formula.' applies to a fit from the formula interface; this one was made from vectors and matrices.")
    }
    new <- stats::formula(stats::update(Formula::as.Formula(object$formula), formula.))
    if (!is.null(object$from_moments)) {
      # Moments hold the sums of the columns of their own formula only: a new
      # formula reads their source again, by the call that formed them.
      mcall <- object$moments_call
      if (is.null(mcall)) {
        stop_arg(sprintf(paste0("This fit was made from moments (of %s), which hold the sums of the columns of ",
                                "its own formula only: a new formula needs the rows again, and these moments ",
                                "do not say where to read them (moments combined from parts, or formed by an ",
                                "earlier version). Form the moments of the new formula from the same source, ",
                                "veltro_moments(%s, <data>), and fit them with veltro(); update() changes the ",
                                "other arguments of this fit."),
                         object$from_moments, paste(deparse(new, width.cutoff = 500L), collapse = " ")))
      }
      mcall[[if ("formula" %in% names(mcall)) "formula" else 2L]] <- new
      at <- match("X", names(call))
      call[[if (is.na(at)) 2L else at]] <- mcall
    } else {
      at <- match("formula", names(call))
      call[[if (is.na(at)) 2L else at]] <- new
    }
  }
  extras <- match.call(expand.dots = FALSE)$...
  for (a in names(extras)) {
    if (!nzchar(a)) stop_arg("Every argument of update() after 'formula.' must be named.")
    # As in stats::update(): NULL drops an argument the call has (its
    # default then applies), and is passed as NULL where the call has none.
    if (a %in% names(call)) call[[a]] <- extras[[a]] else call[a] <- list(extras[[a]])
  }
  if (evaluate) eval(call, parent.frame()) else call
}
