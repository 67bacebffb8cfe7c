# Lines of print() about the set-up of a fit: which variable each exposure is
# and what instruments it, and the rows dropped for missing values.

# "x = educ, instrumented by nearc4 + nearc2; z = exper, instrumented by age".
exposure_lines <- function(x) {
  nm <- exposure_names(x)
  inst <- x$instruments %||% list(x = x$colnames$G, z = x$colnames$H)
  shown <- function(v) {
    if (length(v) == 0L) return("its instruments")
    if (length(v) > 6L) v <- c(v[1:5], sprintf("... (%d in all)", length(v)))
    paste(v, collapse = " + ")
  }
  if (is.null(x$formula)) {
    text <- sprintf("x = X, instrumented by G (%s); z = Z, instrumented by H (%s)", shown(inst$x), shown(inst$z))
  } else {
    # An exposure alone in its own instrument part is exogenous.
    role <- function(e, v) if (identical(unname(v), e)) "exogenous (its own instrument)" else
      paste("instrumented by", shown(v))
    text <- sprintf("x = %s, %s; z = %s, %s", nm[["X"]], role(nm[["X"]], inst$x), nm[["Z"]],
                    role(nm[["Z"]], inst$z))
  }
  cat(paste(strwrap(text, width = 78, exdent = 2), collapse = "\n"), "\n", sep = "")
}

# "2 rows with missing values dropped (of 3010)", or nothing.
dropped_line <- function(x) {
  k <- x$n_dropped %||% 0L
  if (k == 0L) return(invisible())
  cat(sprintf("%d row%s with missing values dropped (of %d)\n", k, if (k == 1L) "" else "s",
              k + x$dims[["n"]]))
}

# The formula of a fit or of moments, as lines of at most 'width' characters:
# deparsed whole, runs of blanks squeezed to one, and wrapped at blanks with
# the continuation indented, so that a long formula (many instruments written
# out) reads as a paragraph.
formula_lines <- function(f, label = "Formula: ", width = 78L) {
  text <- gsub("[[:space:]]+", " ", paste(deparse(f, width.cutoff = 500L), collapse = " "))
  strwrap(paste0(label, trimws(text)), width = width, exdent = 4L)
}

# "3 warnings at fit time: see fit$warnings or summary(fit)", or nothing.
warnings_pointer <- function(w) {
  k <- length(w)
  if (k == 0L) return(character(0))
  sprintf("%d warning%s at fit time: see fit$warnings or summary(fit)", k, if (k == 1L) "" else "s")
}

# A count as an integer with thousands separated: "300,000", never "3e+05".
format_count <- function(n) {
  format(round(n), big.mark = ",", scientific = FALSE, trim = TRUE)
}
