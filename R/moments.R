# Moments objects: the sufficient statistics of one model's rows, formed once
# (in C++, on several threads, from a data frame, from chunks of rows or by a
# database), combined over disjoint sets of rows, and fitted from.
#
# Layout. The columns of a row are r = (1, V, G, H, x, z, y), where V holds the
# covariates as given (no added intercept). The object keeps
#   n, first, mean, S, varies   the first pass: the count, the first row, the
#                               means, the population covariance (q x q for
#                               the q = m - 1 columns after the constant) and
#                               which columns vary;
#   T, M2, T4, M3y              the second pass, when the columns can be
#                               whitened: r = T w, and the tensors of the
#                               working rows w (see src/moment_sums.h).
# None of them grows with n.

#' Moments of a model's rows
#'
#' Forms the sufficient statistics of the model of [veltro()] for one data
#' set: the number of rows, the means and covariances of the columns, and the
#' second-, third- and fourth-order moments of the rows that the sampler
#' needs, all in a working basis where the columns are centred and whitened.
#' The object is small (its size does not depend on the number of rows), can
#' be saved, printed, combined with the moments of other rows, and fitted
#' with `veltro(moments)`: the sampler then never needs a row.
#'
#' `data` can be
#' \describe{
#'   \item{a data frame}{the moments are formed in one call over the columns,
#'     on `threads` threads (the result is the same bit for bit whatever the
#'     number of threads);}
#'   \item{a function}{returning successive chunks of rows as data frames, and
#'     `NULL` after the last one; called as `data(reset = TRUE)` it starts
#'     again from the first chunk. The chunks are read twice (the means and
#'     scales, then the moments in that basis), so the rows need never be in
#'     memory at once. Factors must have the same levels in every chunk;}
#'   \item{a DBI connection}{with `table` naming a table or view (a string,
#'     `"schema.table"`, or [DBI::Id()]). With `method = "rows"` (the
#'     default) the rows of the model's variables are read with
#'     [DBI::dbSendQuery()] and [DBI::dbFetch()] in chunks and the moments
#'     formed as from a data frame, so the formula may use anything a data
#'     frame allows (numeric columns only: text columns are refused). When the
#'     variables take at most `getOption("VELTRO.fetch_bytes")` bytes (1 GiB
#'     by default) they are read once and the threaded passes run over them;
#'     larger tables are read twice, chunk by chunk
#'     (`getOption("VELTRO.fetch_rows")` rows, 65,536 by default), the second
#'     reading checked against the first. With `method = "sql"` the database
#'     forms the sums itself with SQL aggregates of plain `SUM`, `COUNT`,
#'     `MIN`, `MAX` and arithmetic, so that the same SQL runs on SQLite,
#'     DuckDB, PostgreSQL and others, and only the sums leave it: a first query
#'     for the means and scales, the working coordinates of every row stored
#'     once in a temporary table, then its sums, a query per 1,000 of them.
#'     There the formula may use numeric columns and arithmetic of them (`+`,
#'     `-`, `*`, `/`, whole powers `^` and interactions of numeric variables,
#'     inside [I()] where needed); anything else is refused. Rows with a
#'     missing value in any variable of the model are left out (and counted,
#'     in `n_dropped`), by either method.}
#'   \item{a lazy table of \pkg{dbplyr}}{(`dplyr::tbl(con, "name")`, possibly
#'     after [dplyr::filter()], [dplyr::mutate()], joins and other verbs): its
#'     query is read as a table is, so the database applies the verbs; by
#'     either method, with the same rules for the formula. Needs the
#'     \pkg{dbplyr} and \pkg{dplyr} packages.}
#' }
#'
#' Choosing the method. Reading the rows costs about what reading them with
#' [DBI::dbGetQuery()] and forming the moments of the data frame costs
#' (measured in `bench/databases.R`: 2.7 s for 1e6 rows of 3 instruments
#' each and 2 covariates from SQLite, 0.94 times that reference; 3.7 s from a
#' local PostgreSQL server, 1.16 times; 11 s for 3e5 rows of 30 + 25
#' instruments and 7 covariates, 0.93 times; twice the reading where the rows
#' do not fit in memory). The SQL sums move no rows, but their number grows as
#' \eqn{(p_G + p_V)^2 (p_H + p_V)^2}{(p_G + p_V)^2 (p_H + p_V)^2} and the engine
#' evaluates each over every row: 3.0 to 4.1 s for 1e5 rows of 3 instruments each
#' from SQLite and 4.1 s from the PostgreSQL server, about ten times the cost
#' of reading the rows; with 30 + 25 instruments and 7 covariates (about
#' 385,000 sums) 218 s for only 2,000 rows of SQLite, 2,000 times the
#' reading, and growing with the rows. So read the rows
#' (the default) unless moving them is what costs most: a remote database
#' over a slow network, rows that may not leave the server, or a
#' column-store engine that forms sums faster than it sends rows, with few
#' instruments.
#'
#' The passes over the rows (of a function's chunks, of a table read twice,
#' and the two queries of the SQL sums) must see the same rows: the second
#' pass's row count and the means of its rows (the working rows' sums, zero
#' by construction) are checked against the first, chunk by chunk where there
#' are chunks, and a difference is an error that names the chunk or the
#' query (a table written to meanwhile, or a view that samples its rows).
#'
#' Moments of disjoint sets of rows (partitions, chunks, sites that cannot
#' share rows) add up exactly: `c(m1, m2)` or `m1 + m2` re-expresses both in
#' one basis (the pooled means and covariance) and sums them. Parts combine
#' only when they are of the same model, every column named alike (the
#' outcome and every column take their names from the formula, whatever the
#' source); a part given twice is refused.
#'
#' @param formula A formula `y ~ x * z + covariates | instruments of x |
#'   instruments of z`, as for [veltro()].
#' @param data A data frame, a function returning chunks of rows, a DBI
#'   connection, or a lazy table of \pkg{dbplyr} (see Details).
#' @param table For a DBI connection: the table or view, by name (a string,
#'   possibly `"schema.table"`), as [DBI::Id()] or as [DBI::SQL()].
#' @param threads Number of threads of the pass over the rows; defaults to
#'   `getOption("VELTRO.threads")`, else the number of cores (2 under
#'   `R CMD check`).
#' @param verbose Report the pass over the rows (for chunks and databases,
#'   each chunk or query).
#' @param method For a DBI connection or a lazy table: `"rows"` (read the
#'   rows into the passes of this package) or `"sql"` (sums formed by the
#'   database); see Details.
#' @param x,e1,e2,... Moments objects.
#' @return An object of class `"veltro_moments"`.
#' @seealso [veltro()], which forms the same object itself on its moments path.
#' @examples
#' set.seed(3)
#' n <- 2000
#' d <- data.frame(g = rnorm(n), h = rnorm(n), age = runif(n, 20, 60))
#' d$x <- d$g + rnorm(n)
#' d$z <- d$h + rnorm(n)
#' d$y <- 0.5 * d$x + 0.2 * d$x * d$z + 0.01 * d$age + rnorm(n)
#' m <- veltro_moments(y ~ x * z + age | g | h, data = d)
#' m
#' # The moments of two halves add up to those of the whole
#' m2 <- veltro_moments(y ~ x * z + age | g | h, data = d[1:1000, ]) +
#'   veltro_moments(y ~ x * z + age | g | h, data = d[1001:2000, ])
#' all.equal(m$M2, m2$M2)
#' fit <- veltro(m, n_iter = 600, burn_in = 200, chains = 2)
#' coef(fit, "causal")
#' @export
veltro_moments <- function(formula, data, table = NULL, threads = NULL, verbose = FALSE,
                           method = c("rows", "sql")) {
  cl <- match.call()
  if (missing(formula) || !inherits(formula, "formula")) {
    stop_arg(sprintf("'formula' must be a formula y ~ x * z + covariates | instruments of x | instruments of z; got %s.",
                     if (missing(formula)) "nothing" else show_value(formula)))
  }
  threads <- resolve_threads(threads)
  verbose <- check_flag(verbose, "verbose")
  method_given <- !missing(method)
  method <- check_choice(if (method_given) method else "rows", "method", c("rows", "sql"))
  if (missing(data)) {
    stop_arg("'data' is required: a data frame, a function returning chunks, a DBI connection or a lazy table.")
  }
  database <- inherits(data, "DBIConnection") || is_lazy_table(data)
  if (!database && method_given) {
    stop_arg("'method' is for a DBI connection or a lazy table: other rows are read in R.")
  }
  if (inherits(data, "DBIConnection")) {
    tab <- sql_table(data, table)
    return(with_call(sql_moments(formula, data, tab$from, tab$what, verbose, method, threads), cl))
  }
  if (is_lazy_table(data)) {
    if (!is.null(table)) stop_arg("'table' is for a DBI connection; a lazy table 'data' names its own rows.")
    return(with_call(lazy_table_moments(formula, data, verbose, method, threads), cl))
  }
  if (!is.null(table)) stop_arg("'table' is for a DBI connection; a data frame or chunks name their own rows.")
  if (is.function(data)) return(with_call(chunk_moments(formula, data, threads, verbose), cl))
  if (!is.data.frame(data)) {
    stop_arg(sprintf(paste0("'data' must be a data frame, a function returning chunks, a DBI connection or ",
                            "a lazy table; got %s."), show_value(data)))
  }
  moments_of <- function(cols) {
    if (length(cols$X) == 0L) {
      stop_arg(sprintf("'data' has no complete row for the model (%s rows, each with a missing value).",
                       format(cols$n_dropped, big.mark = ",")))
    }
    vars <- list(X = cols$labels$Beta_X, Z = cols$labels$Beta_Z, Y = cols$y_name)
    from_columns(cols, threads, verbose, source = "a data frame", formula = formula, where = "'data'",
                 vars = vars)
  }
  # The frame that keeps every row first: its pass tells whether a value is
  # missing, and only then are the incomplete rows left out.
  mom <- tryCatch(moments_of(model_columns(formula, data, lean = TRUE)),
                  veltro_missing_values = function(e) NULL)
  with_call(mom %||% moments_of(model_columns(formula, data)), cl)
}

# Moments carry the call that formed them, so that a fit from them can read
# the same source again with another formula (update()); a combination of
# parts has no single source and carries none. A call whose arguments hold
# the data themselves (do.call() with a data frame) is not kept: the object
# must not grow with n.
with_call <- function(mom, cl) {
  small <- vapply(as.list(cl)[-1L], function(a) {
    is.null(a) || is.language(a) || (is.atomic(a) && length(a) <= 10L)
  }, logical(1))
  if (all(small)) mom$call <- cl
  mom
}

# The thread count of the pass over the rows.
resolve_threads <- function(threads = NULL) {
  if (is.null(threads)) threads <- getOption("VELTRO.threads")
  if (is.null(threads)) {
    limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
    threads <- if (nzchar(limit) && !identical(tolower(limit), "false")) 2L else
      max(1L, parallel::detectCores(), na.rm = TRUE)
  }
  check_whole(threads, "threads", min = 1, max = 1024)
}

# The model's columns from a data frame through the formula, with the names
# of the blocks: X, Z, Y vectors and G, H, V matrices or the frame's own
# columns (column lists; V may have no column).
model_columns <- function(formula, data, lean = FALSE) {
  f <- three_part_formula(formula)
  y_name <- paste(deparse(formula[[2L]]), collapse = " ")
  # na.omit() would copy every column even when it drops no row.
  mf <- stats::model.frame(f, data = data, na.action = stats::na.pass, drop.unused.levels = FALSE)
  if (!lean && any(vapply(mf, anyNA, NA))) {
    mf <- stats::model.frame(f, data = data, na.action = stats::na.omit, drop.unused.levels = FALSE)
  }
  parts <- formula_parts(f, mf, formula_roles(f), columns = TRUE)
  n <- length(parts$X)
  V <- parts$V %||% matrix(0, n, 0L)
  list(X = parts$X, Z = parts$Z, Y = parts$Y, G = parts$G, H = parts$H, V = V,
       labels = parts$labels, y_name = y_name, n_dropped = length(attr(mf, "na.action")),
       rows = if (.row_names_info(mf) > 0L) attr(mf, "row.names"), lean = lean)
}

# The first value of the columns that is not finite (a missing value left in
# by a source that does not drop them, or an infinite one), as "column 'g1'
# has an infinite value in row 17"; NULL when every value is finite. 'rows'
# labels the rows (their names in the data), else they are counted from 1.
first_nonfinite <- function(cols, names, rows = NULL) {
  blocks <- list(V = cols$V, G = cols$G, H = cols$H, x = cols$X, z = cols$Z, y = cols$Y)
  for (b in names(blocks)) {
    M <- blocks[[b]]
    for (j in seq_len(if (b %in% c("V", "G", "H")) block_ncol(M) else 1L)) {
      col <- if (b %in% c("V", "G", "H")) block_column(M, j) else M
      if (length(col) == 0L || all(is.finite(col))) next
      i <- which(!is.finite(col))[1L]
      v <- col[[i]]
      row <- if (is.null(rows)) i else rows[i]
      return(sprintf("column '%s' has %s value (%s) in row %s", names[[b]][j],
                     if (is.na(v)) "a missing" else "an infinite", format(v), row))
    }
  }
  NULL
}

# The native passes over the columns; a value that is not finite is reported
# with its column and row ('where' tells the chunk or the table).
with_finite_columns <- function(cols, names, where, expr) {
  tryCatch(expr, error = function(e) {
    nonfinite <- grepl("missing or infinite value", conditionMessage(e), fixed = TRUE)
    # Columns of a frame that keeps every row (model_columns(lean = TRUE)):
    # the caller leaves out the incomplete rows instead.
    if (nonfinite && isTRUE(cols$lean) &&
        anyNA(lapply(cols[c("X", "Z", "Y", "G", "H", "V")], unclass), recursive = TRUE)) {
      stop(missing_values_condition())
    }
    bad <- if (nonfinite) first_nonfinite(cols, names, cols$rows)
    if (is.null(bad)) stop(e)
    stop_arg(sprintf("%s: %s; the moments need finite values (a missing one leaves its row out).",
                     upper_first(where), bad))
  })
}

# The positions (1-based) of the blocks of r = (1, V, G, H, x, z, y).
moment_positions <- function(p_G, p_H, p_V) {
  V <- 1L + seq_len(p_V)
  G <- 1L + p_V + seq_len(p_G)
  H <- 1L + p_V + p_G + seq_len(p_H)
  x <- 2L + p_V + p_G + p_H
  list(V = V, G = G, H = H, x = x, z = x + 1L, y = x + 2L, m = x + 2L,
       a = c(1L, V, G), b = c(1L, V, H))
}

# A moments object from the native passes' list and the model's names,
# validated: a first pass whose scales overflow is refused here, naming the
# column, rather than taken for collinear columns.
new_moments <- function(raw, names, labels, source, formula = NULL, n_dropped = 0L) {
  p <- c(p_G = length(names$G), p_H = length(names$H), p_V = length(names$V))
  cn <- c(names$V, names$G, names$H, names$x, names$z, names$y)
  first <- stats::setNames(as.double(raw$first), cn)
  mean <- stats::setNames(as.double(raw$mean), cn)
  S <- matrix(raw$S, length(cn), length(cn), dimnames = list(cn, cn))
  over <- which(!is.finite(mean) | !is.finite(diag(S)))
  if (length(over) > 0L) {
    k <- over[1L]
    stop_arg(sprintf(paste0("The moments of column '%s' (%s) are not finite: its %s overflow double precision. ",
                            "Rescale the column (for example to other units)."), cn[k], source,
                     if (is.finite(mean[k])) "squares" else "values"))
  }
  mom <- structure(list(n = as.double(raw$n), dims = p, names = names, labels = labels,
                        first = first, mean = mean, S = S, varies = stats::setNames(as.logical(raw$varies), cn),
                        T = raw$T, M2 = raw$M2, T4 = raw$T4, M3y = raw$M3y,
                        formula = formula, source = source, n_dropped = as.double(n_dropped)),
                   class = "veltro_moments")
  validate_moments(mom, "the moments formed")
  mom
}

# Refuses a moments object whose parts do not fit together: every element
# there, of the shape its dimensions give, and finite. 'what' names the
# object in the message.
validate_moments <- function(mom, what = "'moments'") {
  bad <- function(...) stop_arg(sprintf("%s: %s", upper_first(what), sprintf(...)))
  if (!inherits(mom, "veltro_moments") || !is.list(mom)) bad("not a moments object of veltro_moments().")
  need <- c("n", "dims", "names", "first", "mean", "S", "varies", "n_dropped")
  absent <- setdiff(need, names(mom))
  if (length(absent) > 0L) bad("element '%s' is missing; form the object with veltro_moments().", absent[1L])
  n <- mom$n
  if (!(is.numeric(n) && length(n) == 1L && is.finite(n) && n >= 1 && n == round(n))) {
    bad("'n' must be a whole number of rows >= 1; it is %s.", show_value(n))
  }
  d <- mom$dims
  if (!(is.numeric(d) && length(d) == 3L && identical(sort(names(d)), c("p_G", "p_H", "p_V")) &&
        all(is.finite(d)) && all(d == round(d)) && d[["p_G"]] >= 1 && d[["p_H"]] >= 1 && d[["p_V"]] >= 0)) {
    bad("'dims' must be the whole numbers p_G >= 1, p_H >= 1 and p_V >= 0; it is %s.", show_value(d))
  }
  nm <- mom$names
  blocks <- c(V = "p_V", G = "p_G", H = "p_H")
  if (!is.list(nm) || !all(c("V", "G", "H", "x", "z", "y") %in% names(nm))) {
    bad("'names' must name the blocks V, G, H, x, z and y.")
  }
  for (b in names(blocks)) {
    if (!is.character(nm[[b]]) || length(nm[[b]]) != d[[blocks[[b]]]]) {
      bad("'names$%s' must hold %d names, one per column; it is %s.", b, as.integer(d[[blocks[[b]]]]),
          show_value(nm[[b]]))
    }
  }
  for (b in c("x", "z", "y")) {
    if (!(is.character(nm[[b]]) && length(nm[[b]]) == 1L && !is.na(nm[[b]]))) {
      bad("'names$%s' must be one name; it is %s.", b, show_value(nm[[b]]))
    }
  }
  q <- sum(d) + 3
  m <- q + 1
  na <- 1 + d[["p_V"]] + d[["p_G"]]
  nb <- 1 + d[["p_V"]] + d[["p_H"]]
  shape <- function(el, rows, cols = NULL) {
    v <- mom[[el]]
    ok <- if (is.null(cols)) is.numeric(v) && is.null(dim(v)) && length(v) == rows else
      is.numeric(v) && is.matrix(v) && nrow(v) == rows && ncol(v) == cols
    want <- if (is.null(cols)) sprintf("%d numbers", as.integer(rows)) else
      sprintf("a %d x %d matrix", as.integer(rows), as.integer(cols))
    if (!ok) bad("'%s' must be %s for these dimensions; it is %s.", el, want, show_value(v))
    if (!all(is.finite(v))) bad("'%s' has a value that is not finite.", el)
  }
  shape("first", q)
  shape("mean", q)
  shape("S", q, q)
  if (!(is.logical(mom$varies) && length(mom$varies) == q && !anyNA(mom$varies))) {
    bad("'varies' must be %d flags TRUE or FALSE; it is %s.", as.integer(q), show_value(mom$varies))
  }
  nd <- mom$n_dropped
  if (!(is.numeric(nd) && length(nd) == 1L && is.finite(nd) && nd >= 0)) {
    bad("'n_dropped' must be a count >= 0; it is %s.", show_value(nd))
  }
  if (!is.null(mom[["T"]])) {
    shape("T", m, m)
    shape("M2", m, m)
    shape("T4", na * (na + 1) / 2, nb * (nb + 1) / 2)
    shape("M3y", na, nb)
  } else if (!is.null(mom[["M2"]]) || !is.null(mom[["T4"]]) || !is.null(mom[["M3y"]])) {
    bad("it holds tensors without their basis 'T'.")
  }
  invisible(mom)
}

# The names of the blocks of a set of columns.
block_names <- function(cols, labels = NULL) {
  nm <- function(M, prefix) {
    cn <- block_colnames(M)
    if (is.null(cn)) cn <- if (block_ncol(M) == 0L) character(0) else paste0(prefix, seq_len(block_ncol(M)))
    cn
  }
  labels <- labels %||% list(Beta_X = "X", Beta_XZ = "X:Z", Beta_Z = "Z")
  list(V = nm(cols$V, "V"), G = nm(cols$G, "G"), H = nm(cols$H, "H"),
       x = labels$Beta_X, z = labels$Beta_Z, y = cols$y_name %||% "y")
}

# Where 'vars' names the exposures and the outcome (a data frame, or the
# rows of a call of veltro(), labelled by 'rows'), values that double
# precision cannot square and sum are refused as veltro() refuses them,
# naming the variable and the row (check_magnitudes()).
from_columns <- function(cols, threads, verbose, source, formula = NULL, where = "the data", rows = cols$rows,
                         vars = NULL) {
  names <- block_names(cols, cols$labels)
  raw <- with_finite_columns(cols, names, where,
                             veltro_moments_rows(cols$X, cols$Z, cols$Y, cols$G, cols$H, cols$V, threads, verbose))
  if (!is.null(vars)) check_magnitudes(first_pass_of(raw, names), cols, rows, vars)
  new_moments(raw, names, cols$labels, source, formula, cols$n_dropped %||% 0L)
}

# Moments from a function returning chunks of rows: the first pass pooled
# over the chunks, the basis, then the second pass in that basis. Each chunk
# of the second pass must be the chunk of the first: its row count is the
# second pass's own sum of ones, and the mean of its rows, known from the
# first pass, gives the sum of its working rows, which the second pass forms
# too; a chunk function that stops early, repeats a chunk or draws other
# rows is refused, naming the chunk.
chunk_moments <- function(formula, data, threads, verbose, source = "chunks of rows",
                          what = "'data'") {
  k <- 0L
  reader <- function(reset) {
    if (reset) {
      k <<- 0L
      return(tryCatch(data(reset = TRUE), error = function(e) {
        stop_arg(sprintf("%s(reset = TRUE) failed: %s", what, conditionMessage(e)))
      }))
    }
    k <<- k + 1L
    tryCatch(data(reset = FALSE), error = function(e) {
      stop_arg(sprintf("Chunk %d of %s could not be read: %s", k, what, conditionMessage(e)))
    })
  }
  chunk_reader_moments(formula, reader, threads, verbose, source, what)
}

# The two passes over chunks that 'reader(reset = FALSE)' returns one after
# the other (NULL after the last), 'reader(reset = TRUE)' going back to the
# first; 'what' names the source in messages ("'data'", "table obs").
chunk_reader_moments <- function(formula, reader, threads, verbose, source, what) {
  chunks <- function(each, pass) {
    reader(TRUE)
    k <- 0L
    repeat {
      chunk <- reader(FALSE)
      if (is.null(chunk)) break
      k <- k + 1L
      if (!is.data.frame(chunk)) {
        stop_arg(sprintf("%s must return data frames (or NULL after the last chunk); chunk %d is %s.",
                         upper_first(what), k, show_value(chunk)))
      }
      cols <- tryCatch(model_columns(formula, chunk), error = function(e) {
        stop_arg(sprintf("Chunk %d of %s: %s", k, what, conditionMessage(e)))
      })
      each(cols, k)
      if (verbose) {
        cat(sprintf("Pass %d, chunk %d: %s rows.\n", pass, k, format(length(cols$X), big.mark = ",")))
      }
    }
    if (k == 0L) stop_arg(sprintf("%s returned no chunk of rows.", upper_first(what)))
    k
  }
  first <- NULL
  template <- NULL
  dropped <- 0
  seen <- list()  # the row count and the means of each chunk in the first pass
  n_chunks <- chunks(function(cols, k) {
    dropped <<- dropped + cols$n_dropped
    seen[[k]] <<- list(n = length(cols$X))
    if (length(cols$X) == 0L) return()
    nm <- block_names(cols, cols$labels)
    if (is.null(template)) template <<- nm
    if (!identical(nm, template)) {
      stop_arg(sprintf(paste0("Chunk %d of %s gives other columns than chunk 1 (factors must have ",
                              "the same levels in every chunk)."), k, what))
    }
    one <- with_finite_columns(cols, nm, sprintf("chunk %d of %s", k, what),
                               veltro_moments_first_pass(cols$X, cols$Z, cols$Y, cols$G, cols$H, cols$V, threads))
    seen[[k]]$mean <<- one$mean
    first <<- if (is.null(first)) one else pool_first_pass(first, one)
  }, 1L)
  if (is.null(first)) {
    stop_arg(sprintf("%s returned no complete row (%s rows with a missing value).", upper_first(what),
                     format(dropped, big.mark = ",")))
  }
  p_V <- length(template$V)
  T <- veltro_moments_basis(first$mean, first$S, first$varies, p_V, length(template$G), length(template$H))
  tensors <- NULL
  if (!is.null(T)) {
    Linv <- solve(T[-1L, -1L])
    k2 <- chunks(function(cols, k) {
      if (k > n_chunks) {
        stop_arg(sprintf(paste0("%s returned %d chunks in the first pass and more in the second: it must ",
                                "return the same chunks each time it starts again from the first."),
                         upper_first(what), n_chunks))
      }
      n1 <- seen[[k]]$n
      if (length(cols$X) != n1) {
        stop_arg(sprintf(paste0("Chunk %d of %s has %s complete rows in the second pass and %s in the first: ",
                                "it must return the same rows each time it starts again from the first."),
                         k, what, format(length(cols$X), big.mark = ","), format(n1, big.mark = ",")))
      }
      if (n1 == 0L) return()
      one <- with_finite_columns(cols, template, sprintf("chunk %d of %s", k, what),
                                 veltro_moments_second_pass(cols$X, cols$Z, cols$Y, cols$G, cols$H, cols$V, T,
                                                            threads))
      expected <- drop(Linv %*% (seen[[k]]$mean - first$mean))
      got <- one$M2[1L, -1L] / n1
      if (!(one$M2[1L, 1L] == n1) || any(!(abs(got - expected) <= working_mean_tolerance))) {
        stop_arg(sprintf(paste0("Chunk %d of %s holds other rows in the second pass than in the first (the ",
                                "means of its rows differ by up to %s sd): it must return the same rows ",
                                "each time it starts again from the first."), k, what,
                         format(signif(max(abs(got - expected)), 2))))
      }
      tensors <<- if (is.null(tensors)) one else Map(`+`, tensors, one)
    }, 2L)
    if (k2 != n_chunks) {
      stop_arg(sprintf(paste0("%s returned %d chunks in the first pass and %d in the second: it must return ",
                              "the same chunks each time it starts again from the first."),
                       upper_first(what), n_chunks, k2))
    }
  }
  labels <- list(Beta_X = template$x, Beta_XZ = paste0(template$x, ":", template$z), Beta_Z = template$z)
  raw <- c(first, list(T = T), tensors %||% list(M2 = NULL, T4 = NULL, M3y = NULL))
  if (verbose) cat(sprintf("Moments of %s rows formed from %d chunks.\n", format_count(first$n), n_chunks))
  new_moments(raw, template, labels, source, formula, dropped)
}

# The largest difference, in standard deviations, between the mean of a set
# of rows in the second pass and in the first: both are sums of the same
# values in another order, equal to about 1e-13, while other rows of the same
# distribution differ by about 1 / sqrt(rows).
working_mean_tolerance <- 1e-8

# Checks the totals of a second pass against its first: the count, and the
# working means, which are zero by construction of the basis. 'what' names
# the pass (a query, a reading of the table).
check_second_pass <- function(n, M2, what) {
  n2 <- M2[1L, 1L]
  wbar <- M2[1L, -1L] / n
  if (!(n2 == n)) {
    stop_arg(sprintf(paste0("%s read %s rows, where the first pass read %s: the rows changed between the ",
                            "passes (a table being written to, or a view that samples its rows)."),
                     upper_first(what), format(n2, big.mark = ","), format(n, big.mark = ",")))
  }
  if (any(!(abs(wbar) <= working_mean_tolerance))) {
    stop_arg(sprintf(paste0("%s read other rows than the first pass (the means differ by up to %s sd): the ",
                            "rows changed between the passes (a table being written to, or a view that ",
                            "samples its rows)."), upper_first(what), format(signif(max(abs(wbar)), 2))))
  }
}

# The first-pass statistics of two disjoint sets of rows, pooled.
pool_first_pass <- function(a, b) {
  n <- a$n + b$n
  delta <- b$mean - a$mean
  mean <- a$mean + delta * (b$n / n)
  S <- (a$n * a$S + b$n * b$S) / n + (a$n * b$n / n^2) * tcrossprod(delta)
  varies <- a$varies | b$varies | (a$first != b$first)
  mean[!varies] <- a$first[!varies]
  S[!varies, ] <- 0
  S[, !varies] <- 0
  list(n = n, first = a$first, mean = mean, S = (S + t(S)) / 2, varies = varies)
}

#' @rdname veltro_moments
#' @export
c.veltro_moments <- function(...) {
  parts <- list(...)
  if (!all(vapply(parts, inherits, logical(1), "veltro_moments"))) {
    stop_arg("c() combines moments objects only.")
  }
  for (i in seq_along(parts)) validate_moments(parts[[i]], sprintf("part %d of c()", i))
  for (i in seq_along(parts)) for (j in seq_len(i - 1L)) {
    if (same_moments(parts[[i]], parts[[j]])) {
      stop_arg(sprintf(paste0("Parts %d and %d of c() are the same moments: moments combine over disjoint ",
                              "sets of rows, and rows counted twice would narrow every interval."), j, i))
    }
  }
  Reduce(combine_moments, parts)
}

#' @rdname veltro_moments
#' @export
`+.veltro_moments` <- function(e1, e2) {
  if (missing(e2) || !inherits(e1, "veltro_moments") || !inherits(e2, "veltro_moments")) {
    stop_arg("'+' adds two moments objects.")
  }
  validate_moments(e1, "the left part of '+'")
  validate_moments(e2, "the right part of '+'")
  if (same_moments(e1, e2)) {
    stop_arg(paste0("Both parts of '+' are the same moments: moments combine over disjoint sets of rows, ",
                    "and rows counted twice would narrow every interval."))
  }
  combine_moments(e1, e2)
}

# Moments of the same rows: the same count and the same first pass, bit for bit.
same_moments <- function(a, b) {
  identical(a$n, b$n) && identical(a$mean, b$mean) && identical(a$S, b$S) && identical(a$first, b$first)
}

# The moments of the rows of a and b together (disjoint sets of rows of the
# same model), in the basis of their pooled means and covariance.
combine_moments <- function(a, b) {
  if (!identical(a$names, b$names)) {
    blocks <- c(y = "the outcome", x = "the first exposure", z = "the second exposure", V = "the covariates",
                G = "the instruments of the first exposure", H = "the instruments of the second exposure")
    k <- names(blocks)[!vapply(names(blocks), function(b2) identical(a$names[[b2]], b$names[[b2]]), NA)][1L]
    show <- function(v) if (length(v) == 0L) "none" else paste(v, collapse = ", ")
    stop_arg(sprintf(paste0("Moments can be combined only for the same model: the variables differ (%s is %s ",
                            "in one part and %s in the other)."), blocks[[k]], show(a$names[[k]]),
                     show(b$names[[k]])))
  }
  pooled <- pool_first_pass(a[c("n", "first", "mean", "S", "varies")], b[c("n", "first", "mean", "S", "varies")])
  p <- a$dims
  out <- a
  out[c("n", "first", "mean", "S", "varies")] <- pooled
  dimnames(out$S) <- dimnames(a$S)
  T <- veltro_moments_basis(pooled$mean, pooled$S, pooled$varies, p[["p_V"]], p[["p_G"]], p[["p_H"]])
  if (is.null(T) || is.null(a$T) || is.null(b$T)) {
    out[c("T", "M2", "T4", "M3y")] <- list(NULL)
  } else {
    ra <- veltro_moments_rebase(a$M2, a$T4, a$M3y, a$T, T, p[["p_V"]], p[["p_G"]], p[["p_H"]])
    rb <- veltro_moments_rebase(b$M2, b$T4, b$M3y, b$T, T, p[["p_V"]], p[["p_G"]], p[["p_H"]])
    out$T <- T
    out$M2 <- ra$M2 + rb$M2
    out$T4 <- ra$T4 + rb$T4
    out$M3y <- ra$M3y + rb$M3y
  }
  out$source <- if (identical(a$source, b$source)) a$source else "combined sources"
  out$n_dropped <- a$n_dropped + b$n_dropped
  out$call <- NULL
  out
}

#' @param columns For `print()`: also print the mean and standard deviation
#'   of every column. By default the print is compact: the counts and the
#'   blocks held.
#' @rdname veltro_moments
#' @export
print.veltro_moments <- function(x, columns = FALSE, ...) {
  p <- x$dims
  cat(sprintf("Moments of %s rows (from %s)\n", format_count(x$n), x$source))
  if (!is.null(x$formula)) cat(formula_lines(x$formula), sep = "\n")
  cat(sprintf("Exposures %s and %s, outcome %s; %d instrument%s of %s, %d of %s, %d covariate%s\n",
              x$names$x, x$names$z, x$names$y, p[["p_G"]], if (p[["p_G"]] == 1L) "" else "s", x$names$x,
              p[["p_H"]], x$names$z, p[["p_V"]], if (p[["p_V"]] == 1L) "" else "s"))
  dropped <- x$n_dropped %||% 0
  if (dropped > 0) {
    cat(sprintf("%s row%s with a missing value left out\n", format_count(dropped), if (dropped == 1) "" else "s"))
  }
  k <- length(x$mean)
  dims <- function(a) paste(dim(a), collapse = " x ")
  if (is.null(x$T)) {
    cat(sprintf("Blocks: means and covariance of %d columns; the columns cannot be whitened (exactly collinear\n", k))
    cat("  after centring): only the first pass is held.\n")
  } else {
    cat(sprintf("Blocks: means and covariance of %d columns, basis %s, second moments %s,\n", k, dims(x$T),
                dims(x$M2)))
    cat(sprintf("  fourth %s, third with the outcome %s: %s numbers in a whitened basis\n", dims(x$T4),
                dims(x$M3y), format_count(length(x$M2) + length(x$T4) + length(x$M3y) + length(x$T))))
  }
  if (isTRUE(columns)) {
    sd <- sqrt(pmax(diag(x$S), 0) * x$n / max(x$n - 1, 1))
    print(signif(rbind(mean = x$mean, sd = sd), 4))
  } else {
    cat("Means and sd of the columns: print(x, columns = TRUE)\n")
  }
  invisible(x)
}

# --- From the moments to the sampler and the R-side statistics -------------

# The moments in the sampler's layout, and the standardisation in the form
# unstandardize_*() read: with 'standardize', constant columns of V are left
# out, an intercept (a constant working coordinate) leads V, and every column
# is centred and scaled, which maps T row by row and leaves the tensors of the
# working rows as they are; without it the columns stay as given (with a
# column of ones as V when there is none).
native_moments <- function(mom, standardize) {
  p <- mom$dims
  pos <- moment_positions(p[["p_G"]], p[["p_H"]], p[["p_V"]])
  n <- mom$n
  var_pop <- pmax(diag(mom$S), 0)
  sd <- sqrt(var_pop * n / (n - 1))
  keep_V <- if (standardize) pos$V[mom$varies[pos$V - 1L]] else pos$V
  add_intercept <- standardize || p[["p_V"]] == 0L
  src <- c(1L, if (add_intercept) 0L, keep_V, pos$G, pos$H, pos$x, pos$z, pos$y)
  m <- length(src)
  centre <- numeric(m)
  scale <- rep(1, m)
  if (standardize) {
    cols <- src[src > 1L]
    centre[src > 1L] <- mom$mean[cols - 1L]
    s <- sd[cols - 1L]
    scale[src > 1L] <- ifelse(s > 0, s, 1)
  }
  T <- matrix(0, m, m)
  T[1L, 1L] <- 1
  for (i in seq_len(m)[-1L]) {
    k <- src[i]
    if (k == 0L) {
      T[i, 1L] <- 1
      T[i, i] <- 1
      next
    }
    T[i, 1L] <- (mom$T[k, 1L] - centre[i]) / scale[i]
    js <- which(src > 1L)
    T[i, js] <- mom$T[k, src[js]] / scale[i]
  }
  M2 <- matrix(0, m, m)
  live <- which(src > 0L)
  M2[live, live] <- mom$M2[src[live], src[live]]
  p_V_n <- length(keep_V) + add_intercept
  npos <- moment_positions(p[["p_G"]], p[["p_H"]], p_V_n)
  side_map <- function(native_side, raw_side) {
    # the entry of the raw side holding each entry of the native side (NA: a zero coordinate)
    match(src[native_side], raw_side)
  }
  amap <- side_map(npos$a, pos$a)
  bmap <- side_map(npos$b, pos$b)
  amap[src[npos$a] == 0L] <- NA
  bmap[src[npos$b] == 0L] <- NA
  na_raw <- length(pos$a)
  nb_raw <- length(pos$b)
  pa <- pair_src_n(amap, na_raw)
  pb <- pair_src_n(bmap, nb_raw)
  T4 <- matrix(0, length(pa), length(pb))
  T4[!is.na(pa), !is.na(pb)] <- mom$T4[pa[!is.na(pa)], pb[!is.na(pb)]]
  M3y <- matrix(0, length(amap), length(bmap))
  M3y[!is.na(amap), !is.na(bmap)] <- mom$M3y[amap[!is.na(amap)], bmap[!is.na(bmap)]]

  V_names <- c(if (add_intercept && !standardize) "(Intercept)", mom$names$V[keep_V - 1L])
  sel <- function(block) {
    i <- match(block, src)
    list(centre = centre[i], scale = scale[i])
  }
  cg <- sel(pos$G)
  ch <- sel(pos$H)
  cv <- sel(keep_V)
  cx <- sel(pos$x)
  cz <- sel(pos$z)
  cy <- sel(pos$y)
  named <- function(v, nm) if (standardize) stats::setNames(v, nm) else unname(v)
  st <- list(
    centre = list(x = cx$centre, z = cz$centre, y = cy$centre, G = named(cg$centre, mom$names$G),
                  H = named(ch$centre, mom$names$H),
                  V = named(if (standardize) cv$centre else c(if (add_intercept) 0, cv$centre), V_names)),
    scale = list(x = cx$scale, z = cz$scale, y = cy$scale, G = named(cg$scale, mom$names$G),
                 H = named(ch$scale, mom$names$H),
                 V = named(if (standardize) cv$scale else c(if (add_intercept) 1, cv$scale), V_names)),
    intercept = standardize, standardized = standardize, n = n,
    V_names = if (standardize) mom$names$V[keep_V - 1L] else V_names,
    ss = c(x = unname(n * var_pop[pos$x - 1L] / cx$scale^2), z = unname(n * var_pop[pos$z - 1L] / cz$scale^2)),
    V_constant = native_V_constants(mom, keep_V, add_intercept, standardize)
  )
  list(moments = list(n = n, p_G = p[["p_G"]], p_H = p[["p_H"]], p_V = p_V_n, T = T, M2 = M2, T4 = T4, M3y = M3y),
       st = st)
}

# The constant columns of the covariates the sampler sees without
# standardisation, and their values: mu is folded into the first of them.
native_V_constants <- function(mom, keep_V, add_intercept, standardize) {
  if (standardize) return(list(which = integer(0), value = numeric(0)))
  const <- !mom$varies[keep_V - 1L]
  which <- c(if (add_intercept) 1L, which(const) + add_intercept)
  value <- c(if (add_intercept) 1, mom$first[keep_V - 1L][const])
  list(which = which, value = unname(value))
}

# The 1-based position of the pair (j, k), j <= k (1-based entries), among the
# pairs of nd entries, the pairs (1, .) first.
pair_position <- function(j, k, nd) {
  j0 <- j - 1L
  j0 * nd - j0 * (j0 - 1L) / 2 + (k - j) + 1L
}

pair_src_n <- function(map, nd_raw) {
  nd <- length(map)
  out <- integer(nd * (nd + 1L) / 2L)
  i <- 0L
  for (j in seq_len(nd)) for (k in j:nd) {
    i <- i + 1L
    a <- map[j]
    b <- map[k]
    out[i] <- if (is.na(a) || is.na(b)) NA_integer_ else as.integer(pair_position(min(a, b), max(a, b), nd_raw))
  }
  out
}

# The path of a fit: options(VELTRO.path) when set to "direct" or "moments",
# else the cost model of a whole fit. It counts one set-up per fit (the
# moments are formed once, on the threads of the pass, and shared by the
# chains) and calls the moments path cheaper where its iteration gains on the
# direct one; it reads the dimensions, the number of chains, the threads and
# the machine's memory, never the run length.
fit_path <- function(n, p_G, p_H, p_V, chains, threads = resolve_threads()) {
  opt <- check_path_option()
  if (opt != "auto") return(opt)
  if (moments_pay_off_fit(n, p_G, p_H, p_V, chains, threads)) "moments" else "direct"
}

check_path_option <- function() {
  v <- getOption("VELTRO.path")
  if (is.null(v)) return("auto")
  if (!(is.character(v) && length(v) == 1L && !is.na(v) && v %in% c("auto", "direct", "moments"))) {
    stop_arg("Option 'VELTRO.path' must be \"auto\", \"direct\" or \"moments\".")
  }
  v
}

# The machine's memory in bytes: MemTotal of /proc/meminfo, else 8 GiB.
machine_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) character(0))
  kb <- suppressWarnings(as.numeric(sub("^MemTotal:\\s*([0-9]+) kB.*$", "\\1", info)))
  if (length(kb) == 1L && is.finite(kb) && kb > 0) kb * 1024 else 8 * 2^30
}

# With a = (1, V, G) of na entries, b = (1, V, H), P their numbers of pairs
# and m = p_G + p_H + p_V + 4:
# 1. T4 (8 P_a P_b bytes) held once by the moments object, once while it is
#    formed and once by each chain: (chains + 2) copies within a quarter of
#    the machine's memory (on 23 GiB: 100 instruments each, 230 MB, with 4
#    chains; 1,000 MB at most with 4 chains);
# 2. a set-up (once per fit, the pass on 'threads' threads, whose second pass
#    scales with them at any size) of at most the time of 300 direct
#    iterations per chain, the chains running min(chains, threads) at a time:
#    (2 P_a P_b + 3 m^2) / threads <= 300 chains F_D / min(chains, threads);
# 3. n >= 2 (F_W + 2e4) / F_D, half the crossover of the per-chain model:
#    n = 243 with 3 instruments each, 380 with 10 and 1,530 with 30.
# Measured whole iterations (bench/paths.R) put the direct path at about
# 0.013 ms + 3.3e-5 ms per row against 0.011 ms for a moments iteration with
# 3 instruments each (so 1.9 times the moments iteration at n = 243, and 2.7
# times at n = 500, where the per-chain model still took the direct path),
# break even near n = 300 with 10 each and near n = 730 with 30 each; the
# set-up, once per fit, is 10 to 350 direct iterations against the 4 x 5,000
# of a default fit. With 100 instruments each the pass takes 0.61 ms per row
# on 15 threads (bench/results/moments-wide.md), about 64 direct iterations of
# a chain (9.6 microseconds per row each).
moments_pay_off_fit <- function(n, p_G, p_H, p_V, chains, threads = 1L, memory = machine_memory()) {
  na <- 1 + p_V + p_G
  nb <- 1 + p_V + p_H
  Pa <- na * (na + 1) / 2
  Pb <- nb * (nb + 1) / 2
  m <- 4 + p_G + p_H + p_V
  if ((chains + 2) * 8 * Pa * Pb > memory / 4) return(FALSE)
  F_D <- p_G^2 + p_H^2 + 2 * p_V^2 + 6 * p_G + 8 * p_H + 22 * p_V + 108
  if ((2 * Pa * Pb + 3 * m^2) / threads > 300 * chains * F_D / min(chains, threads)) return(FALSE)
  F_W <- 4 * Pa * Pb + 4 * na * Pb + 4 * Pa * nb + 6 * na * nb + 20 * m^2 + 4 * (na^3 + nb^3)
  n >= 2 * (F_W + 2e4) / F_D
}
