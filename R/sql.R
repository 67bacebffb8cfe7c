# Moments from a database, two ways.
#
# method = "rows" (the default): the rows of the model's variables are read
# with dbSendQuery() and dbFetch() in chunks and the moments formed by the
# same native passes as from a data frame; the formula is evaluated in R on
# each chunk, so it may use anything a data frame allows. When the model's
# columns fit in memory (sql_rows_budget()) they are read once and the
# threaded passes run over them; otherwise the query is read twice, chunk by
# chunk, the second reading checked against the first.
#
# method = "sql": the sums are formed by the database with SQL aggregates
# (COUNT, SUM, MIN, MAX and arithmetic only, so that the same SQL runs on
# SQLite, DuckDB, PostgreSQL, Spark SQL or BigQuery) and only they leave it.
# The first query gives the count, means, covariance (about the first row,
# so that large means do not cancel) and ranges; then the working
# coordinates of every row are stored once in a temporary table, and the
# moments in that basis are its sums, a query per sql_max_columns of them.
# The number of sums grows as (p_G + p_V)^2 (p_H + p_V)^2, so this pays off
# only with few instruments, or where moving the rows costs more than the
# engine's aggregates.

# Aggregates per query at most (SQLite allows 2000 result columns).
sql_max_columns <- 1000L

# Rows per fetch of the "rows" method.
sql_fetch_rows <- function() {
  v <- getOption("VELTRO.fetch_rows", 65536L)
  check_whole(v, "option VELTRO.fetch_rows", min = 1)
}

# The size in bytes up to which the model's variables are read into memory
# once: option VELTRO.fetch_bytes, else 1 GiB (about 1e7 rows of 13 columns).
sql_rows_budget <- function() {
  v <- getOption("VELTRO.fetch_bytes", 2^30)
  if (!(is_single_number(v) && v >= 0)) {
    stop_arg(sprintf("Option 'VELTRO.fetch_bytes' must be a number of bytes >= 0; got %s.", show_value(v)))
  }
  v
}

# The FROM of the queries and the name of the rows in messages, from the
# 'table' argument: a name (with its schema as "schema.table" when the
# connection has no table of the whole name), a DBI::Id() or DBI::SQL().
sql_table <- function(con, table) {
  if (inherits(table, "Id")) {
    parts <- attr(table, "name") %||% unclass(table)
    return(list(from = as.character(DBI::dbQuoteIdentifier(con, table)),
                what = sprintf("table %s", paste(parts, collapse = "."))))
  }
  if (inherits(table, "SQL")) return(list(from = as.character(table), what = sprintf("table %s", table)))
  if (!(is.character(table) && length(table) == 1L && !is.na(table) && nzchar(table))) {
    stop_arg(sprintf("'table' must name a table of the connection (a string or DBI::Id()); got %s.",
                     show_value(table)))
  }
  exists <- function(t) isTRUE(tryCatch(DBI::dbExistsTable(con, t), error = function(e) FALSE))
  if (exists(table)) return(list(from = as.character(DBI::dbQuoteIdentifier(con, table)),
                                 what = sprintf("table %s", table)))
  if (grepl(".", table, fixed = TRUE)) {
    parts <- strsplit(table, ".", fixed = TRUE)[[1L]]
    if (length(parts) == 2L && all(nzchar(parts))) {
      id <- DBI::Id(schema = parts[1L], table = parts[2L])
      if (exists(id)) return(list(from = as.character(DBI::dbQuoteIdentifier(con, id)),
                                  what = sprintf("table %s", table)))
    }
  }
  stop_arg(sprintf("'table' must name a table or view of the connection; there is no '%s'.", table))
}

# A query, with the database's failure told in the model's terms (no SQL).
sql_query <- function(con, sql, what) {
  tryCatch(DBI::dbGetQuery(con, sql), error = function(e) {
    stop_arg(sprintf("The database could not read %s for the moments: %s", what, db_message(e)))
  })
}

# The first line of a database's error, without the SQL it quotes.
db_message <- function(e) {
  msg <- strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1L]]
  msg <- sub("^.*?(ERROR|Error):\\s*", "", msg[nzchar(msg)][1L])
  sub("\\s*(near|at or near) .*$", "", msg)
}

sql_moments <- function(formula, con, from, what, verbose, method = "rows", threads = 1L) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop_arg("Moments from a database need the 'DBI' package.")
  }
  f <- three_part_formula(formula)
  if (method == "rows") return(sql_rows_moments(formula, f, con, from, what, threads, verbose))
  cols_sql <- sql_columns(f, con)
  cols <- c(cols_sql$V, cols_sql$G, cols_sql$H, cols_sql$x, cols_sql$z, cols_sql$y)
  check_sql_types(con, from, cols_sql$variables, what)
  cn <- names(cols)
  alias <- sprintf("c%d", seq_along(cols))
  where <- paste(sprintf("(%s) IS NOT NULL", cols), collapse = " AND ")
  source <- sprintf("(SELECT %s FROM %s WHERE %s) AS veltro_src",
                    paste(sprintf("%s AS %s", cols, alias), collapse = ", "), from, where)
  if (verbose) cat(sprintf("Forming moments in the database from %s ...\n", what))
  t0 <- proc.time()[["elapsed"]]

  total <- sql_query(con, sprintf("SELECT COUNT(*) AS n FROM %s", from), what)
  total <- as.double(total[[1L]][1L])
  first <- sql_query(con, sprintf("SELECT %s FROM %s LIMIT 1", paste(alias, collapse = ", "), source), what)
  if (nrow(first) == 0L) {
    stop_arg(sprintf("%s has no complete row for the model (%s rows, each with a missing value).",
                     upper_first(what), format(total, big.mark = ",")))
  }
  sql_numbers(first, cn, what)
  shift <- vapply(first, as.double, 0)
  bad <- which(!is.finite(shift))
  if (length(bad) > 0L) {
    stop_arg(sprintf("Column '%s' of %s has an infinite value: the moments need finite values.",
                     cn[bad[1L]], what))
  }
  q <- length(cols)
  dev <- sprintf("(%s - %s)", alias, sql_number(shift))
  pairs <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  aggs <- c(sprintf("SUM%s", dev), sprintf("SUM(%s * %s)", dev[pairs[, 1L]], dev[pairs[, 2L]]),
            sprintf("MIN(%s)", alias), sprintf("MAX(%s)", alias))
  first_pass <- sql_aggregates(con, source, aggs, NULL, sprintf("the first pass over %s", what), verbose,
                               columns = c(rep(NA, q + nrow(pairs)), cn, cn), table = what)
  n <- first_pass$n
  res <- first_pass$values
  sums <- res[seq_len(q)]
  cross <- res[q + seq_len(nrow(pairs))]
  lo <- res[q + nrow(pairs) + seq_len(q)]
  hi <- res[2L * q + nrow(pairs) + seq_len(q)]
  inf <- which(!is.finite(lo) | !is.finite(hi))
  if (length(inf) > 0L) {
    stop_arg(sprintf("Column '%s' of %s has an infinite value: the moments need finite values.",
                     cn[inf[1L]], what))
  }
  varies <- lo != hi
  d <- sums / n
  mean <- ifelse(varies, shift + d, shift)
  C <- matrix(0, q, q)
  C[pairs] <- cross
  C[pairs[, 2:1]] <- cross
  S <- C / n - tcrossprod(d)
  S[!varies, ] <- 0
  S[, !varies] <- 0
  over <- which(!is.finite(diag(S)) | !is.finite(mean))
  if (length(over) > 0L) {
    stop_arg(sprintf(paste0("The moments of column '%s' (%s) are not finite: its squares overflow double ",
                            "precision. Rescale the column (for example to other units)."), cn[over[1L]], what))
  }
  p_V <- length(cols_sql$V)
  p_G <- length(cols_sql$G)
  p_H <- length(cols_sql$H)
  T <- veltro_moments_basis(mean, S, varies, p_V, p_G, p_H)
  raw <- list(n = n, first = shift, mean = mean, S = S, varies = varies, T = T,
              M2 = NULL, T4 = NULL, M3y = NULL)
  if (!is.null(T)) {
    raw[c("M2", "T4", "M3y")] <- sql_tensors(con, source, alias, T, p_V, p_G, p_H, n, what, verbose)
    check_second_pass(n, raw$M2, sprintf("the second pass over %s", what))
  }
  names <- list(V = names(cols_sql$V), G = names(cols_sql$G), H = names(cols_sql$H), x = names(cols_sql$x),
                z = names(cols_sql$z), y = names(cols_sql$y))
  labels <- list(Beta_X = names$x, Beta_XZ = cols_sql$product, Beta_Z = names$z)
  if (verbose) {
    cat(sprintf("Moments of %s rows formed in the database in %.1f s.\n", format_count(n),
                proc.time()[["elapsed"]] - t0))
  }
  new_moments(raw, names, labels, sprintf("%s of a database", what), formula, total - n)
}

# Refuses the values of a query's result that are not numbers (a text value
# in a column of numbers), naming the column: 'columns' names each result
# column (NA for sums, which the engine forms from numbers only).
sql_numbers <- function(row, columns, what) {
  for (k in seq_along(row)) {
    v <- row[[k]]
    if (is.na(columns[k]) || is.numeric(v) || is.logical(v) || inherits(v, "integer64")) next
    stop_arg(sprintf("Column '%s' of %s has a value that is not a number (%s): the moments need numbers.",
                     columns[k], what, show_value(v[1L])))
  }
}

# The values of a list of aggregates over 'source', a query per
# sql_max_columns of them, each with its own COUNT(*): every query must see
# the same rows ('n' of an earlier pass, or the first query's). 'columns'
# names the column of each aggregate that could return a text value.
sql_aggregates <- function(con, source, aggs, n, what, verbose, columns = rep(NA, length(aggs)), table = what) {
  groups <- split(seq_along(aggs), (seq_along(aggs) - 1L) %/% sql_max_columns)
  out <- numeric(length(aggs))
  for (i in seq_along(groups)) {
    g <- groups[[i]]
    t0 <- proc.time()[["elapsed"]]
    sql <- sprintf("SELECT COUNT(*) AS a0, %s FROM %s",
                   paste(sprintf("%s AS a%d", aggs[g], seq_along(g)), collapse = ", "), source)
    label <- if (length(groups) == 1L) what else sprintf("query %d of %d of %s", i, length(groups), what)
    row <- sql_query(con, sql, label)
    sql_numbers(row, c(NA, columns[g]), table)
    count <- as.double(row[[1L]][1L])
    if (is.null(n)) n <- count
    if (!(count == n)) {
      stop_arg(sprintf(paste0("%s read %s rows, where the first query read %s: the rows changed between the ",
                              "queries (a table being written to, or a view that samples its rows)."),
                       upper_first(label), format(count, big.mark = ","), format(n, big.mark = ",")))
    }
    out[g] <- vapply(row[-1L], function(v) if (is.null(v) || is.na(v[1L])) 0 else as.double(v[1L]), 0)
    if (verbose && length(groups) > 1L) {
      cat(sprintf("  query %d of %d: %d sums in %.1f s\n", i, length(groups), length(g),
                  proc.time()[["elapsed"]] - t0))
    }
  }
  list(n = n, values = out)
}

# The tensors of the working rows w = L^-1 (r - mean): the working
# coordinates of every row are stored once in a temporary table (where the
# engine allows it; else they are a subquery that the engine evaluates in
# each sum), then each distinct product of up to four of them is one SUM.
sql_tensors <- function(con, source, alias, T, p_V, p_G, p_H, n, what, verbose) {
  q <- length(alias)
  m <- q + 1L
  mean <- T[-1L, 1L]
  Linv <- solve(T[-1L, -1L])
  Linv[abs(Linv) < 1e-300] <- 0
  w <- vapply(seq_len(q), function(k) {
    js <- which(Linv[k, ] != 0)
    if (length(js) == 0L) return("0")
    paste(sprintf("%s * (%s - %s)", sql_number(Linv[k, js]), alias[js], sql_number(mean[js])), collapse = " + ")
  }, "")
  select_w <- sprintf("SELECT %s FROM %s", paste(sprintf("%s AS w%d", w, seq_len(q)), collapse = ", "), source)
  temp <- sprintf("veltro_w_%s", paste(sample(c(letters, 0:9), 12L, TRUE), collapse = ""))
  stored <- tryCatch({
    DBI::dbExecute(con, sprintf("CREATE TEMPORARY TABLE %s AS %s", temp, select_w))
    TRUE
  }, error = function(e) FALSE)
  if (stored) {
    on.exit(try(DBI::dbExecute(con, sprintf("DROP TABLE %s", temp)), silent = TRUE), add = TRUE)
    wsource <- temp
  } else {
    wsource <- sprintf("(%s) AS veltro_w", select_w)
  }
  pos <- moment_positions(p_G, p_H, p_V)
  # A monomial of working coordinates (1-based positions in r; 1 is the
  # constant, which drops out), as a sorted key.
  key <- function(...) {
    k <- sort(c(...))
    k <- k[k > 1L]
    if (length(k) == 0L) "none" else paste(k, collapse = ",")
  }
  pair_list <- function(side) {
    nd <- length(side)
    out <- list()
    for (j in seq_len(nd)) for (k in j:nd) out[[length(out) + 1L]] <- c(side[j], side[k])
    out
  }
  pa <- pair_list(pos$a)
  pb <- pair_list(pos$b)
  M2_keys <- outer(seq_len(m), seq_len(m), Vectorize(function(i, j) key(i, j)))
  T4_keys <- matrix(vapply(seq_len(length(pa) * length(pb)), function(i) {
    r <- (i - 1L) %% length(pa) + 1L
    c <- (i - 1L) %/% length(pa) + 1L
    key(pa[[r]], pb[[c]])
  }, ""), length(pa), length(pb))
  M3y_keys <- outer(pos$a, pos$b, Vectorize(function(i, j) key(i, j, pos$y)))
  keys <- unique(c(M2_keys, T4_keys, M3y_keys))
  monomial <- function(k) {
    if (k == "none") return("1")
    paste(sprintf("w%d", as.integer(strsplit(k, ",")[[1L]]) - 1L), collapse = " * ")
  }
  aggs <- vapply(keys, function(k) sprintf("SUM(%s)", monomial(k)), "")
  if (verbose) {
    cat(sprintf("  %s sums in %d quer%s\n", format(length(aggs), big.mark = ","),
                ceiling(length(aggs) / sql_max_columns), if (length(aggs) > sql_max_columns) "ies" else "y"))
  }
  values <- stats::setNames(sql_aggregates(con, wsource, unname(aggs), n, sprintf("the second pass over %s", what),
                                           verbose)$values, keys)
  fill <- function(K) matrix(unname(values[K]), nrow(K), ncol(K))
  list(M2 = fill(M2_keys), T4 = fill(T4_keys), M3y = fill(M3y_keys))
}

# The "rows" method: the model's variables read in chunks into the native
# passes. 'f' is the formula as a three-part Formula.
sql_rows_moments <- function(formula, f, con, from, what, threads, verbose) {
  variables <- all.vars(stats::formula(f))
  check_sql_types(con, from, variables, what, numeric = FALSE)
  sql <- sprintf("SELECT %s FROM %s",
                 paste(as.character(DBI::dbQuoteIdentifier(con, variables)), collapse = ", "), from)
  size <- sql_fetch_rows()
  total <- as.double(sql_query(con, sprintf("SELECT COUNT(*) AS n FROM %s", from), what)[[1L]][1L])
  if (verbose) {
    cat(sprintf("Reading %s rows of %s in chunks of %s ...\n", format(total, big.mark = ","), what,
                format(size, big.mark = ",")))
  }
  res <- NULL
  on.exit(if (!is.null(res)) try(DBI::dbClearResult(res), silent = TRUE), add = TRUE)
  start <- function() {
    if (!is.null(res)) DBI::dbClearResult(res)
    res <<- NULL
    res <<- tryCatch(DBI::dbSendQuery(con, sql), error = function(e) {
      stop_arg(sprintf("The database could not read %s for the moments: %s", what, db_message(e)))
    })
  }
  fetch <- function() {
    if (DBI::dbHasCompleted(res)) return(NULL)
    chunk <- withCallingHandlers(
      tryCatch(DBI::dbFetch(res, n = size), error = function(e) {
        stop_arg(sprintf("The database could not read %s for the moments: %s", what, db_message(e)))
      }),
      warning = function(w) {
        col <- regmatches(conditionMessage(w), regexpr("(?<=Column `)[^`]+", conditionMessage(w), perl = TRUE))
        if (length(col) == 1L) {
          stop_arg(sprintf("Column '%s' of %s has a value that is not a number: the moments need numbers.",
                           col, what))
        }
      })
    if (nrow(chunk) == 0L) return(NULL)
    sql_chunk_columns(chunk, variables, what)
  }
  if (8 * total * length(variables) <= sql_rows_budget()) {
    # One reading: the chunks are joined, column by column, and the passes
    # run over them on the threads.
    start()
    parts <- list()
    repeat {
      chunk <- fetch()
      if (is.null(chunk)) break
      parts[[length(parts) + 1L]] <- chunk
      if (verbose) {
        cat(sprintf("  chunk %d: %s rows read\n", length(parts), format(nrow(chunk), big.mark = ",")))
      }
    }
    DBI::dbClearResult(res)
    res <- NULL
    if (length(parts) == 0L) stop_arg(sprintf("%s has no row.", upper_first(what)))
    rows <- lapply(stats::setNames(variables, variables), function(v) unlist(lapply(parts, `[[`, v), use.names = FALSE))
    rm(parts)
    rows <- structure(rows, class = "data.frame", row.names = c(NA_integer_, -length(rows[[1L]])))
    cols <- tryCatch(model_columns(formula, rows), error = function(e) {
      stop_arg(sprintf("%s: %s", upper_first(what), conditionMessage(e)))
    })
    rm(rows)
    if (length(cols$X) == 0L) {
      stop_arg(sprintf("%s has no complete row for the model (%s rows, each with a missing value).",
                       upper_first(what), format(total, big.mark = ",")))
    }
    return(from_columns(cols, threads, verbose, sprintf("%s of a database", what), formula, where = what))
  }
  # Two readings, chunk by chunk, the second checked against the first.
  reader <- function(reset) {
    if (reset) {
      start()
      return(invisible(NULL))
    }
    fetch()
  }
  chunk_reader_moments(formula, reader, threads, verbose, sprintf("%s of a database", what), what)
}

# A fetched chunk with the model's variables as plain numbers: a text
# column is refused, naming it; integer64 and logical columns become doubles.
sql_chunk_columns <- function(chunk, variables, what) {
  for (v in variables) {
    x <- chunk[[v]]
    if (inherits(x, "integer64") || is.logical(x)) {
      chunk[[v]] <- as.double(x)
    } else if (!is.numeric(x)) {
      stop_arg(sprintf(paste0("Column '%s' of the table is not numeric (in %s): factors are not expanded from a ",
                              "database; add 0/1 columns for its levels, or use a data frame."), v, what))
    }
  }
  chunk
}

sql_number <- function(x) {
  if (!all(is.finite(x))) stop("sql_number() takes finite numbers only.")
  out <- sprintf("%.17g", x)
  ifelse(grepl("[.eE]", out) | grepl("inf|nan", out, ignore.case = TRUE), out, paste0(out, ".0"))
}

# The model's columns as SQL expressions, named as model.matrix() names them:
# V (the covariates of the first part), G, H, x, z, y.
sql_columns <- function(f, con) {
  tt <- stats::terms(f, rhs = 1L)
  labels <- attr(tt, "term.labels")
  factors <- attr(tt, "factors")
  order <- attr(tt, "order")
  product <- NULL
  for (p in labels[order == 2L]) {
    vars <- rownames(factors)[factors[, p] > 0]
    if (length(vars) == 2L && all(vars %in% labels)) {
      product <- list(term = p, vars = vars)
      break
    }
  }
  if (is.null(product)) {
    stop_arg(paste0("The first part of 'formula' must name the two exposures through their product term, ",
                    "as in y ~ x * z + covariates | instruments of x | instruments of z."))
  }
  variables <- character(0)
  term_sql <- function(tt_part, label) {
    fac <- attr(tt_part, "factors")
    vars <- rownames(fac)[fac[, label] > 0]
    exprs <- vapply(vars, function(v) {
      e <- str2lang(v)
      variables <<- union(variables, all.vars(e))
      sql_expression(e, con, v)
    }, "")
    paste(sprintf("(%s)", exprs), collapse = " * ")
  }
  part <- function(k) {
    tk <- stats::terms(f, rhs = k)
    lab <- attr(tk, "term.labels")
    if (length(lab) == 0L) {
      stop_arg(sprintf("Part %d of the right-hand side of 'formula' must name at least one instrument.", k))
    }
    stats::setNames(vapply(lab, function(l) term_sql(tk, l), ""), lab)
  }
  V_labels <- setdiff(labels, c(product$vars, product$term))
  V <- stats::setNames(vapply(V_labels, function(l) term_sql(tt, l), ""), V_labels)
  lhs <- attr(stats::terms(f, lhs = 1L, rhs = 0L), "variables")[[2L]]
  y_name <- paste(deparse(lhs), collapse = " ")
  variables <- union(variables, all.vars(lhs))
  list(V = V, G = part(2L), H = part(3L),
       x = stats::setNames(term_sql(tt, product$vars[1L]), product$vars[1L]),
       z = stats::setNames(term_sql(tt, product$vars[2L]), product$vars[2L]),
       y = stats::setNames(sql_expression(lhs, con, y_name), y_name),
       product = product$term, variables = variables)
}

# An R expression of numeric columns as SQL: names, numbers, + - * /,
# parentheses, I() and whole powers. Anything else cannot be pushed into SQL.
sql_expression <- function(e, con, where) {
  refuse <- function() {
    stop_arg(sprintf(paste0("'%s' cannot be computed in the database: only numeric columns, numbers, ",
                            "+, -, *, /, whole powers (^) and I() are pushed into SQL. Form the column in the ",
                            "table, or use a data frame."), where))
  }
  if (is.name(e)) return(as.character(DBI::dbQuoteIdentifier(con, as.character(e))))
  if (is.numeric(e) && length(e) == 1L && is.finite(e)) return(sql_number(e))
  if (!is.call(e)) refuse()
  op <- as.character(e[[1L]])
  args <- as.list(e)[-1L]
  if (op %in% c("(", "I") && length(args) == 1L) return(sprintf("(%s)", sql_expression(args[[1L]], con, where)))
  if (op %in% c("+", "-") && length(args) == 1L) {
    return(sprintf("(%s%s)", op, sql_expression(args[[1L]], con, where)))
  }
  if (op %in% c("+", "-", "*", "/") && length(args) == 2L) {
    return(sprintf("(%s %s %s)", sql_expression(args[[1L]], con, where), op,
                   sql_expression(args[[2L]], con, where)))
  }
  if (op == "^" && length(args) == 2L && is.numeric(args[[2L]]) && args[[2L]] == round(args[[2L]]) &&
      args[[2L]] >= 1 && args[[2L]] <= 8) {
    base <- sql_expression(args[[1L]], con, where)
    return(sprintf("(%s)", paste(rep(sprintf("(%s)", base), args[[2L]]), collapse = " * ")))
  }
  refuse()
}

# The variables of the model must be columns of the table and, for the SQL
# aggregates, numeric ones: factors would need their levels read and
# expanded, which is left to the user.
check_sql_types <- function(con, from, variables, what = "the table", numeric = TRUE) {
  row <- sql_query(con, sprintf("SELECT * FROM %s LIMIT 1", from), what)
  absent <- setdiff(variables, names(row))
  if (length(absent) > 0L) {
    have <- names(row)
    stop_arg(sprintf("Column '%s' of 'formula' is not a column of the table (%s has %s%s).", absent[1L], what,
                     paste(utils::head(have, 10L), collapse = ", "), if (length(have) > 10L) ", ..." else ""))
  }
  if (!numeric) return(invisible())
  row <- row[variables]
  bad <- variables[!vapply(row, function(v) is.numeric(v) || is.logical(v) || inherits(v, "integer64"), logical(1))]
  if (length(bad) > 0L) {
    stop_arg(sprintf(paste0("Column '%s' of the table is not numeric (in %s): factors are not expanded in the ",
                            "database; add 0/1 columns for its levels, or use a data frame."), bad[1L], what))
  }
}

upper_first <- function(s) paste0(toupper(substr(s, 1L, 1L)), substring(s, 2L))

# A lazy table of dbplyr (tbl_sql: a table of a DBI connection, possibly
# filtered, mutated or joined by dplyr verbs).
is_lazy_table <- function(data) inherits(data, "tbl_sql")

# Moments of a lazy table: its query, as dbplyr renders it, is the subquery
# the aggregates read, so the database applies the verbs and does the sums.
lazy_table_moments <- function(formula, data, verbose, method = "rows", threads = resolve_threads()) {
  if (!requireNamespace("dbplyr", quietly = TRUE) || !requireNamespace("dplyr", quietly = TRUE)) {
    stop_arg("'data' is a lazy table of dbplyr: moments from it need the 'dbplyr' and 'dplyr' packages.")
  }
  con <- dbplyr::remote_con(data)
  if (is.null(con)) {
    stop_arg("'data' is a lazy table without a database connection: the database must form the moments.")
  }
  query <- as.character(dbplyr::sql_render(data, con = con))
  from <- sprintf("(%s) AS veltro_tbl", query)
  sql_moments(formula, con, from, "a lazy table", verbose, method, threads)
}

# veltro(formula, data = <lazy table>): the fit from the moments that the
# database forms; the rows never leave it, so the fit keeps none.
lazy_table_fit <- function(formula, data, cl, ...) {
  dots <- list(...)
  verbose <- check_flag(if ("verbose" %in% names(dots)) dots$verbose else interactive(), "verbose")
  mom <- lazy_table_moments(formula, data, verbose)
  mom$formula <- formula
  moments_fit(mom, veltro_settings(...), cl)
}
