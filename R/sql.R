# Moments formed by a database: the model's columns as SQL expressions of
# the table's numeric columns, and the sums as SQL aggregates (COUNT, SUM,
# MIN, MAX and arithmetic only, so that the same SQL runs on SQLite, DuckDB,
# PostgreSQL, Spark SQL or BigQuery). Two queries read the table: the first
# the count, means, covariance (about the first row, so that large means do
# not cancel) and ranges; the second the moments of the working rows in the
# basis the first one fixes.

# Aggregates per query at most (SQLite allows 2000 result columns).
sql_max_columns <- 1000L

# 'from' is what the queries read FROM: a quoted table name, or a lazy
# table's query as a subquery; 'what' names it in messages.
sql_moments <- function(formula, con, from, what, verbose) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop_arg("Moments from a database need the 'DBI' package.")
  }
  f <- three_part_formula(formula)
  cols_sql <- sql_columns(f, con)
  cols <- c(cols_sql$V, cols_sql$G, cols_sql$H, cols_sql$x, cols_sql$z, cols_sql$y)
  check_sql_types(con, from, cols_sql$variables)
  alias <- sprintf("c%d", seq_along(cols))
  where <- paste(sprintf("(%s) IS NOT NULL", cols), collapse = " AND ")
  source <- sprintf("(SELECT %s FROM %s WHERE %s) AS veltro_src",
                    paste(sprintf("%s AS %s", cols, alias), collapse = ", "), from, where)
  if (verbose) cat(sprintf("Forming moments in the database from %s ...\n", what))

  first <- DBI::dbGetQuery(con, sprintf("SELECT %s FROM %s LIMIT 1", paste(alias, collapse = ", "), source))
  if (nrow(first) == 0L) stop_arg(sprintf("%s has no complete row for the model.", upper_first(what)))
  shift <- vapply(first, as.double, 0)
  q <- length(cols)
  dev <- sprintf("(%s - %s)", alias, sql_number(shift))
  pairs <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  aggs <- c("COUNT(*)", sprintf("SUM%s", dev), sprintf("SUM(%s * %s)", dev[pairs[, 1L]], dev[pairs[, 2L]]),
            sprintf("MIN(%s)", alias), sprintf("MAX(%s)", alias))
  res <- sql_aggregates(con, source, aggs)
  n <- res[1L]
  sums <- res[1L + seq_len(q)]
  cross <- res[1L + q + seq_len(nrow(pairs))]
  lo <- res[1L + q + nrow(pairs) + seq_len(q)]
  hi <- res[1L + 2L * q + nrow(pairs) + seq_len(q)]
  varies <- lo != hi
  d <- sums / n
  mean <- ifelse(varies, shift + d, shift)
  C <- matrix(0, q, q)
  C[pairs] <- cross
  C[pairs[, 2:1]] <- cross
  S <- C / n - tcrossprod(d)
  S[!varies, ] <- 0
  S[, !varies] <- 0
  p_V <- length(cols_sql$V)
  p_G <- length(cols_sql$G)
  p_H <- length(cols_sql$H)
  T <- veltro_moments_basis(mean, S, varies, p_V, p_G, p_H)
  raw <- list(n = n, first = shift, mean = mean, S = S, varies = varies, T = T,
              M2 = NULL, T4 = NULL, M3y = NULL)
  if (!is.null(T)) raw[c("M2", "T4", "M3y")] <- sql_tensors(con, source, alias, T, p_V, p_G, p_H)
  names <- list(V = names(cols_sql$V), G = names(cols_sql$G), H = names(cols_sql$H), x = names(cols_sql$x),
                z = names(cols_sql$z), y = names(cols_sql$y))
  labels <- list(Beta_X = names$x, Beta_XZ = cols_sql$product, Beta_Z = names$z)
  if (verbose) cat(sprintf("Moments of %s rows formed in the database.\n", format_count(n)))
  new_moments(raw, names, labels, sprintf("%s of a database", what), formula)
}

# The values of a list of aggregates over 'source', a query per
# sql_max_columns of them.
sql_aggregates <- function(con, source, aggs) {
  groups <- split(seq_along(aggs), (seq_along(aggs) - 1L) %/% sql_max_columns)
  out <- numeric(length(aggs))
  for (g in groups) {
    sql <- sprintf("SELECT %s FROM %s", paste(sprintf("%s AS a%d", aggs[g], seq_along(g)), collapse = ", "),
                   source)
    row <- DBI::dbGetQuery(con, sql)
    out[g] <- vapply(row, function(v) if (is.null(v) || is.na(v[1L])) 0 else as.double(v[1L]), 0)
  }
  out
}

# The tensors of the working rows w = L^-1 (r - mean): each distinct product
# of up to four working coordinates is one SUM.
sql_tensors <- function(con, source, alias, T, p_V, p_G, p_H) {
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
  wsource <- sprintf("(SELECT %s FROM %s) AS veltro_w",
                     paste(sprintf("%s AS w%d", w, seq_len(q)), collapse = ", "), source)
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
  values <- stats::setNames(sql_aggregates(con, wsource, unname(aggs)), keys)
  fill <- function(K) matrix(unname(values[K]), nrow(K), ncol(K))
  list(M2 = fill(M2_keys), T4 = fill(T4_keys), M3y = fill(M3y_keys))
}

sql_number <- function(x) {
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
  y_name <- deparse(lhs)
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

# The variables of the model must be numeric columns of the table: factors
# would need their levels read and expanded, which is left to the user.
check_sql_types <- function(con, from, variables) {
  row <- DBI::dbGetQuery(con, sprintf("SELECT * FROM %s LIMIT 1", from))
  absent <- setdiff(variables, names(row))
  if (length(absent) > 0L) {
    have <- names(row)
    stop_arg(sprintf("Column '%s' of 'formula' is not a column of the table (it has %s%s).", absent[1L],
                     paste(utils::head(have, 10L), collapse = ", "), if (length(have) > 10L) ", ..." else ""))
  }
  row <- row[variables]
  bad <- variables[!vapply(row, function(v) is.numeric(v) || is.logical(v), logical(1))]
  if (length(bad) > 0L) {
    stop_arg(sprintf(paste0("Column '%s' of the table is not numeric: factors are not expanded in the ",
                            "database; add 0/1 columns for its levels, or use a data frame."), bad[1L]))
  }
}

upper_first <- function(s) paste0(toupper(substr(s, 1L, 1L)), substring(s, 2L))

# A lazy table of dbplyr (tbl_sql: a table of a DBI connection, possibly
# filtered, mutated or joined by dplyr verbs).
is_lazy_table <- function(data) inherits(data, "tbl_sql")

# Moments of a lazy table: its query, as dbplyr renders it, is the subquery
# the aggregates read, so the database applies the verbs and does the sums.
lazy_table_moments <- function(formula, data, verbose) {
  if (!requireNamespace("dbplyr", quietly = TRUE) || !requireNamespace("dplyr", quietly = TRUE)) {
    stop_arg("'data' is a lazy table of dbplyr: moments from it need the 'dbplyr' and 'dplyr' packages.")
  }
  con <- dbplyr::remote_con(data)
  if (is.null(con)) {
    stop_arg("'data' is a lazy table without a database connection: the database must form the moments.")
  }
  query <- as.character(dbplyr::sql_render(data, con = con))
  from <- sprintf("(%s) AS veltro_tbl", query)
  sql_moments(formula, con, from, "a lazy table", verbose)
}

# veltro(formula, data = <lazy table>): the fit from the moments that the
# database forms; the rows never leave it, so the fit keeps none.
lazy_table_fit <- function(formula, data, cl, ...) {
  dots <- list(...)
  verbose <- check_flag(if ("verbose" %in% names(dots)) dots$verbose else interactive(), "verbose")
  mom <- lazy_table_moments(formula, data, verbose)
  mom$formula <- formula
  fit <- veltro.veltro_moments(mom, ...)
  fit$call <- cl
  fit
}
