# Argument checks of the R layer. Every message names the argument and shows
# the offending value; errors are raised without the call, since the call is
# the user's own and the message already says where the problem is.

stop_arg <- function(...) {
  stop(paste0(...), call. = FALSE)
}

show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  if (is.list(x) && !is.data.frame(x)) return(sprintf("a list of length %d", length(x)))
  if (is.data.frame(x)) return(sprintf("a data frame with %d columns", ncol(x)))
  if (is.factor(x)) return("a factor")
  if (is.object(x) && is.null(dim(x))) {
    return(sprintf("%s %s vector of length %d", article(class(x)[1L]), class(x)[1L], length(x)))
  }
  if (!is.null(dim(x))) return(sprintf("a %s array of dimension %s", typeof(x), paste(dim(x), collapse = " x ")))
  if (length(x) == 0L) return(sprintf("%s(0)", typeof(x)))
  if (length(x) > 1L) return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  if (is.character(x)) return(sprintf("\"%s\"", x))
  format(x)
}

article <- function(word) if (grepl("^[AEIOUaeiou]", word)) "an" else "a"

is_single_number <- function(x) {
  is.numeric(x) && !is.factor(x) && length(x) == 1L && !is.na(x) && is.null(dim(x))
}

check_whole <- function(x, name, min = 0, max = .Machine$integer.max) {
  ok <- is_single_number(x) && is.finite(x) && x == round(x) && x >= min && x <= max
  if (!ok) {
    stop_arg(sprintf("'%s' must be a single whole number between %s and %s; got %s.",
                     name, format(min), format(max, scientific = FALSE), show_value(x)))
  }
  as.integer(x)
}

check_positive <- function(x, name) {
  if (!(is_single_number(x) && is.finite(x) && x > 0)) {
    stop_arg(sprintf("'%s' must be a single finite number > 0; got %s.", name, show_value(x)))
  }
  as.double(x)
}

check_nonnegative <- function(x, name) {
  if (!(is_single_number(x) && is.finite(x) && x >= 0)) {
    stop_arg(sprintf("'%s' must be a single finite number >= 0; got %s.", name, show_value(x)))
  }
  as.double(x)
}

# One of a few strings, named in the error when it is not.
check_choice <- function(x, name, choices) {
  if (!(is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices)) {
    stop_arg(sprintf("'%s' must be one of %s; got %s.", name,
                     paste0("\"", choices, "\"", collapse = ", "), show_value(x)))
  }
  x
}

check_flag <- function(x, name) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x) && is.null(dim(x)))) {
    stop_arg(sprintf("'%s' must be TRUE or FALSE; got %s.", name, show_value(x)))
  }
  x
}

# An exposure or outcome: a numeric vector, a one-column matrix or a
# one-column data frame. Returns a plain double vector.
as_data_column <- function(x, name) {
  if (missing(x) || is.null(x)) stop_arg(sprintf("'%s' is required.", name))
  if (is.data.frame(x)) {
    if (ncol(x) != 1L) {
      stop_arg(sprintf("'%s' must be a single column; got a data frame with %d columns.", name, ncol(x)))
    }
    x <- x[[1L]]
  }
  if (is.matrix(x)) {
    if (ncol(x) != 1L) {
      stop_arg(sprintf("'%s' must be a single column; got a matrix with %d columns.", name, ncol(x)))
    }
    x <- x[, 1L]
  }
  if (is.factor(x) || !is.numeric(x) || !is.null(dim(x))) {
    stop_arg(sprintf("'%s' must be a numeric vector or one-column matrix; got %s.", name, show_value(x)))
  }
  as.double(unname(x))
}

# A design: a numeric matrix or a data frame of numeric columns. Returns a
# double matrix with column names (made up where there were none).
as_design <- function(x, name, prefix, allow_empty = FALSE) {
  if (missing(x) || is.null(x)) stop_arg(sprintf("'%s' is required.", name))
  expand <- "expand it with model.matrix() or use the formula interface of veltro()"
  if (is.data.frame(x)) {
    bad <- !vapply(x, function(col) is.numeric(col) && !is.factor(col), logical(1))
    if (any(bad)) {
      col <- x[[which(bad)[1L]]]
      stop_arg(sprintf("'%s' must have numeric columns only; column '%s' is %s%s.",
                       name, names(x)[which(bad)[1L]], variable_kind(col),
                       if (is.factor(col) || is.logical(col) || is.character(col)) paste0(": ", expand)
                       else ": convert it to numbers first (e.g. with as.numeric())"))
    }
    x <- as.matrix(x)
  }
  if (is.factor(x)) {
    stop_arg(sprintf("'%s' must be numeric; got a factor: %s.", name, expand))
  }
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !is.numeric(x)) {
    stop_arg(sprintf("'%s' must be a numeric matrix or data frame; got %s%s.", name, show_value(x),
                     if (is.logical(x) || is.character(x)) paste0(": ", expand) else ""))
  }
  if (ncol(x) < 1L && !allow_empty) stop_arg(sprintf("'%s' must have at least one column.", name))
  if (is.null(colnames(x)) && ncol(x) > 0L) colnames(x) <- paste0(prefix, seq_len(ncol(x)))
  # Only a matrix that needs it is changed (and so copied).
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!is.null(rownames(x))) rownames(x) <- NULL
  x
}

# The matrix interface's na_action, in its own words or R's: "fail" or
# "omit", "na.fail" or "na.omit", or the functions na.fail and na.omit.
resolve_na_action <- function(x) {
  if (identical(x, stats::na.fail)) return("fail")
  if (identical(x, stats::na.omit)) return("omit")
  ok <- c(fail = "fail", omit = "omit", na.fail = "fail", na.omit = "omit")
  if (!(is.character(x) && length(x) == 1L && !is.na(x) && x %in% names(ok))) {
    stop_arg(sprintf("'na_action' must be \"fail\" or \"omit\" (or na.fail / na.omit); got %s.",
                     show_value(x)))
  }
  ok[[x]]
}

# "'G' (column 'g2')" for the first input with a missing value in 'row'.
describe_missing <- function(data, row) {
  for (name in names(data)) {
    x <- data[[name]]
    if (name %in% c("G", "H", "V")) {
      col <- which(vapply(seq_len(block_ncol(x)), function(j) is.na(block_column(x, j)[row]), NA))
      if (length(col) > 0L) return(sprintf("'%s' (column '%s')", name, block_colnames(x)[col[1L]]))
    } else if (is.na(x[row])) {
      return(sprintf("'%s'", name))
    }
  }
}

# Infinite values are always an error; missing ones (NA, NaN) are handled by
# the caller's na_action. Names the argument, the column and the first
# offending row (of the data as given: 'rows' labels the rows of 'data').
check_finite_rows <- function(data, rows = NULL, vars = NULL) {
  for (name in names(data)) {
    x <- data[[name]]
    block <- name %in% c("G", "H", "V")
    for (j in seq_len(if (block) block_ncol(x) else 1L)) {
      v <- if (block) block_column(x, j) else x
      bad <- which(is.infinite(v))
      if (length(bad) > 0L) {
        col <- if (block) block_colnames(x)[j]
        stop_arg(sprintf("%s has a non-finite value (%s) in row %s.", capitalise(input_label(name, col, vars)),
                         format(v[bad[1L]]), row_label(bad[1L], rows)))
      }
    }
  }
}

# The words that name an input, or a column of one, in a message: "'X'" and
# "column 'g1' of 'G'" for the matrix interface; for the formula interface
# ('vars' names the exposures and the outcome in the data) "variable 'x'"
# and "variable 'g1'".
input_label <- function(name, col = NULL, vars = NULL) {
  if (!is.null(vars)) {
    return(sprintf("variable '%s' of 'data'", if (is.null(col)) vars[[name]] %||% name else col))
  }
  if (is.null(col)) sprintf("'%s'", name) else sprintf("column '%s' of '%s'", col, name)
}

capitalise <- function(text) paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L))

# Row i of the data the checks see, as the row of the data as given.
row_label <- function(i, rows = NULL) {
  if (is.null(rows)) format(i) else format(rows[[i]])
}

# What a variable is, for a message: "a factor", "a logical variable", ...
variable_kind <- function(v) {
  if (is.factor(v)) return(sprintf("a factor (with %d levels)", nlevels(v)))
  if (is.logical(v)) return("a logical variable (TRUE/FALSE)")
  if (is.character(v)) return("a character variable")
  if (is.object(v)) return(sprintf("%s %s", article(class(v)[1L]), class(v)[1L]))
  if (is.matrix(v)) return(sprintf("a matrix of %d columns", ncol(v)))
  sprintf("%s %s variable", article(typeof(v)), typeof(v))
}

# Refuses columns whose values double precision cannot square and sum, read
# from the first pass 'fp' of the rows (rows_first_pass(), or a moments
# object): a mean or a variance that is not finite, or a mean square beyond
# 1e300 (values of about 1e150 and more), and columns that vary but whose
# variance is below 1e-300 (deviations from their mean below about 1e-150,
# whose squares underflow): the standardisation, the cross-products and the
# collinearity check would then read them as infinite, collinear or
# constant. The rule reads the first pass alone, so the verdict is the same
# on every path; where the rows are at hand ('data', holding X, Z, Y, G, H
# and V, with 'rows' labelling them) the message names the row of the
# extreme value, found in that column alone.
check_magnitudes <- function(fp, data = NULL, rows = NULL, vars = NULL) {
  ix <- first_pass_columns(fp$dims)
  s <- diag(fp$S)
  m <- fp$mean
  large <- !is.finite(m) | !is.finite(s) | s + m^2 > 1e300
  little <- !large & fp$varies & s < 1e-300
  if (!any(large | little)) return(invisible())
  blocks <- list(X = ix$x, Z = ix$z, Y = ix$y, G = ix$G, H = ix$H, V = ix$V)
  for (name in names(blocks)) {
    for (j in seq_along(blocks[[name]])) {
      k <- blocks[[name]][[j]]
      if (!large[[k]] && !little[[k]]) next
      col <- if (name %in% c("G", "H", "V")) fp$names[[name]][[j]]
      label <- capitalise(input_label(name, col, vars))
      v <- if (is.null(data)) NULL else if (!is.null(col)) block_column(data[[name]], j) else data[[name]]
      stop_arg(magnitude_message(label, large[[k]], v, rows))
    }
  }
}

# The message of check_magnitudes() for one column: values too large
# ('large') or varying too little, with the extreme value and its row when
# the column's values 'v' are given.
magnitude_message <- function(label, large, v = NULL, rows = NULL) {
  if (is.null(v)) {
    return(if (large) {
      sprintf(paste0("%s has values too large for the sampler's arithmetic: their squares overflow double ",
                     "precision, so its scale and cross-products are infinite; rescale it (divide it by a ",
                     "power of ten)."), label)
    } else {
      sprintf(paste0("%s varies too little for the sampler's arithmetic: the squares of its deviations from ",
                     "its mean underflow double precision, so its scale is zero; rescale it (multiply it by a ",
                     "power of ten)."), label)
    })
  }
  # From the extremes alone (no column-long temporaries): the largest |v| and
  # |v - mean(v)| are at the smallest or the largest value, the first row
  # holding either when both are as far.
  lo <- which.min(v)
  hi <- which.max(v)
  extreme <- function(d_lo, d_hi) if (d_lo > d_hi) lo else if (d_hi > d_lo) hi else min(lo, hi)
  if (large) {
    big <- extreme(abs(v[lo]), abs(v[hi]))
    return(sprintf(paste0("%s has values too large for the sampler's arithmetic: %s in row %s. ",
                          "Their squares overflow double precision, so its scale and cross-products ",
                          "are infinite; rescale it (divide it by a power of ten)."),
                   label, format(v[big], digits = 3), row_label(big, rows)))
  }
  m <- mean(v)
  dev <- abs(v[c(lo, hi)] - m)
  far <- extreme(dev[1L], dev[2L])
  sprintf(paste0("%s varies too little for the sampler's arithmetic: its values differ from ",
                 "their mean by at most %s (row %s). Their squares underflow double precision, ",
                 "so its scale is zero; rescale it (multiply it by a power of ten)."),
          label, format(abs(v[far] - m), digits = 3), row_label(far, rows))
}

# A warning when 'ridge' is large against the cross-products that it loads
# (the squared lengths of the columns of G, H and V on the sampler's scale):
# it is there to rescue a singular matrix, and a large one pulls every
# coefficient towards zero.
warn_large_ridge <- function(ridge, native, vars = NULL) {
  if (ridge == 0) return(invisible())
  squares <- unlist(lapply(c("G", "H", "V"), function(name) {
    M <- native[[name]]
    stats::setNames(colSums(M^2), sprintf("%s", vapply(colnames(M), function(col) input_label(name, col, vars), "")))
  }))
  # Columns of the same length up to rounding (every standardised column
  # has n - 1) are named in their order.
  smallest <- which.min(signif(squares, 10))
  if (ridge > 0.01 * squares[[smallest]]) {
    warning(sprintf(paste0("'ridge' = %s is large against the cross-products it is added to (the smallest, of %s, ",
                           "is %s on the sampler's scale): it shrinks every coefficient towards 0. A ridge only ",
                           "needs to be a small fraction of that (say 1e-8 of it)."),
                    format(ridge), names(squares)[smallest], format(squares[[smallest]], digits = 3)),
            call. = FALSE)
  }
}

missing_rows <- function(x) {
  if (is_column_list(x)) return(if (length(x) == 0L) FALSE else Reduce(`|`, lapply(unclass(x), is.na)))
  if (is.matrix(x)) rowSums(is.na(x)) > 0 else is.na(x)
}
