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
#'   \item{a DBI connection}{with `table` naming a table (or a view): the sums
#'     are computed by the database with SQL aggregates of plain `SUM`,
#'     `COUNT`, `MIN`, `MAX` and arithmetic, so that the same SQL runs on
#'     SQLite, DuckDB, PostgreSQL and others; two queries over the table (the
#'     means and scales, then the products in that basis). The formula may
#'     use numeric columns and arithmetic of them (`+`, `-`, `*`, `/`, whole
#'     powers `^` and interactions of numeric variables, inside [I()] where
#'     needed); anything else is refused. Rows with a missing value in any
#'     variable of the model are left out.}
#'   \item{a lazy table of \pkg{dbplyr}}{(`dplyr::tbl(con, "name")`, possibly
#'     after [dplyr::filter()], [dplyr::mutate()], joins and other verbs): its
#'     query becomes the subquery of the same two SQL aggregates, so the
#'     database applies the verbs and forms the sums, with the same rules for
#'     the formula. Needs the \pkg{dbplyr} and \pkg{dplyr} packages.}
#' }
#'
#' Moments of disjoint sets of rows (partitions, chunks, sites that cannot
#' share rows) add up exactly: `c(m1, m2)` or `m1 + m2` re-expresses both in
#' one basis (the pooled means and covariance) and sums them.
#'
#' @param formula A formula `y ~ x * z + covariates | instruments of x |
#'   instruments of z`, as for [veltro()].
#' @param data A data frame, a function returning chunks of rows, a DBI
#'   connection, or a lazy table of \pkg{dbplyr} (see Details).
#' @param table For a DBI connection: the name of the table or view.
#' @param threads Number of threads of the pass over the rows; defaults to
#'   `getOption("VELTRO.threads")`, else the number of cores (2 under
#'   `R CMD check`).
#' @param verbose Report the pass over the rows.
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
veltro_moments <- function(formula, data, table = NULL, threads = NULL, verbose = FALSE) {
  if (missing(formula) || !inherits(formula, "formula")) {
    stop_arg(sprintf("'formula' must be a formula y ~ x * z + covariates | instruments of x | instruments of z; got %s.",
                     if (missing(formula)) "nothing" else show_value(formula)))
  }
  threads <- resolve_threads(threads)
  verbose <- check_flag(verbose, "verbose")
  if (missing(data)) {
    stop_arg("'data' is required: a data frame, a function returning chunks, a DBI connection or a lazy table.")
  }
  if (inherits(data, "DBIConnection")) {
    if (!(is.character(table) && length(table) == 1L && !is.na(table))) {
      stop_arg(sprintf("'table' must name a table of the connection; got %s.", show_value(table)))
    }
    return(sql_moments(formula, data, DBI::dbQuoteIdentifier(data, table), sprintf("table %s", table), verbose))
  }
  if (is_lazy_table(data)) {
    if (!is.null(table)) stop_arg("'table' is for a DBI connection; a lazy table 'data' names its own rows.")
    return(lazy_table_moments(formula, data, verbose))
  }
  if (is.function(data)) return(chunk_moments(formula, data, threads, verbose))
  if (!is.data.frame(data)) {
    stop_arg(sprintf(paste0("'data' must be a data frame, a function returning chunks, a DBI connection or ",
                            "a lazy table; got %s."), show_value(data)))
  }
  cols <- model_columns(formula, data)
  from_columns(cols, threads, verbose, source = "a data frame", formula = formula)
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
# of the blocks: X, Z, Y vectors and G, H, V matrices (V may have no column).
model_columns <- function(formula, data) {
  f <- three_part_formula(formula)
  # na.omit() would copy every column even when it drops no row.
  mf <- stats::model.frame(f, data = data, na.action = stats::na.pass, drop.unused.levels = FALSE)
  if (any(vapply(mf, anyNA, NA))) {
    mf <- stats::model.frame(f, data = data, na.action = stats::na.omit, drop.unused.levels = FALSE)
  }
  parts <- formula_parts(f, mf, formula_roles(f))
  n <- length(parts$X)
  V <- parts$V %||% matrix(0, n, 0L)
  list(X = parts$X, Z = parts$Z, Y = parts$Y, G = parts$G, H = parts$H, V = V,
       labels = parts$labels, n_dropped = length(attr(mf, "na.action")))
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

# A moments object from the native passes' list and the model's names.
new_moments <- function(raw, names, labels, source, formula = NULL, n_dropped = 0L) {
  p <- c(p_G = length(names$G), p_H = length(names$H), p_V = length(names$V))
  cn <- c(names$V, names$G, names$H, names$x, names$z, names$y)
  first <- stats::setNames(as.double(raw$first), cn)
  mean <- stats::setNames(as.double(raw$mean), cn)
  S <- matrix(raw$S, length(cn), length(cn), dimnames = list(cn, cn))
  structure(list(n = as.double(raw$n), dims = p, names = names, labels = labels,
                 first = first, mean = mean, S = S, varies = stats::setNames(as.logical(raw$varies), cn),
                 T = raw$T, M2 = raw$M2, T4 = raw$T4, M3y = raw$M3y,
                 formula = formula, source = source, n_dropped = n_dropped),
            class = "veltro_moments")
}

# The names of the blocks of a set of columns.
block_names <- function(cols, labels = NULL) {
  nm <- function(M, prefix) {
    cn <- colnames(M)
    if (is.null(cn)) cn <- if (ncol(M) == 0L) character(0) else paste0(prefix, seq_len(ncol(M)))
    cn
  }
  labels <- labels %||% list(Beta_X = "X", Beta_XZ = "X:Z", Beta_Z = "Z")
  list(V = nm(cols$V, "V"), G = nm(cols$G, "G"), H = nm(cols$H, "H"),
       x = labels$Beta_X, z = labels$Beta_Z, y = "y")
}

from_columns <- function(cols, threads, verbose, source, formula = NULL) {
  raw <- veltro_moments_rows(cols$X, cols$Z, cols$Y, cols$G, cols$H, cols$V, threads, verbose)
  new_moments(raw, block_names(cols, cols$labels), cols$labels, source, formula, cols$n_dropped %||% 0L)
}

# Moments from a function returning chunks of rows: the first pass pooled
# over the chunks, the basis, then the second pass in that basis.
chunk_moments <- function(formula, data, threads, verbose) {
  chunks <- function(each) {
    data(reset = TRUE)
    k <- 0L
    repeat {
      chunk <- data(reset = FALSE)
      if (is.null(chunk)) break
      k <- k + 1L
      if (!is.data.frame(chunk)) {
        stop_arg(sprintf("'data' must return data frames (or NULL after the last chunk); chunk %d is %s.",
                         k, show_value(chunk)))
      }
      each(model_columns(formula, chunk), k)
    }
    if (k == 0L) stop_arg("'data' returned no chunk of rows.")
  }
  first <- NULL
  template <- NULL
  dropped <- 0L
  chunks(function(cols, k) {
    if (length(cols$X) == 0L) return()
    nm <- block_names(cols, cols$labels)
    if (is.null(template)) template <<- nm
    if (!identical(nm, template)) {
      stop_arg(sprintf(paste0("Chunk %d of 'data' gives other columns than chunk 1 (factors must have ",
                              "the same levels in every chunk)."), k))
    }
    one <- veltro_moments_first_pass(cols$X, cols$Z, cols$Y, cols$G, cols$H, cols$V, threads)
    first <<- if (is.null(first)) one else pool_first_pass(first, one)
    dropped <<- dropped + cols$n_dropped
  })
  if (is.null(first)) stop_arg("'data' returned no complete row.")
  p_V <- length(template$V)
  T <- veltro_moments_basis(first$mean, first$S, first$varies, p_V, length(template$G), length(template$H))
  tensors <- NULL
  if (!is.null(T)) {
    chunks(function(cols, k) {
      if (length(cols$X) == 0L) return()
      one <- veltro_moments_second_pass(cols$X, cols$Z, cols$Y, cols$G, cols$H, cols$V, T, threads)
      tensors <<- if (is.null(tensors)) one else Map(`+`, tensors, one)
    })
  }
  labels <- list(Beta_X = template$x, Beta_XZ = paste0(template$x, ":", template$z), Beta_Z = template$z)
  raw <- c(first, list(T = T), tensors %||% list(M2 = NULL, T4 = NULL, M3y = NULL))
  if (verbose) cat(sprintf("Moments of %s rows formed from chunks.\n", format_count(first$n)))
  new_moments(raw, template, labels, "chunks of rows", formula, dropped)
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
  Reduce(combine_moments, parts)
}

#' @rdname veltro_moments
#' @export
`+.veltro_moments` <- function(e1, e2) {
  if (missing(e2) || !inherits(e1, "veltro_moments") || !inherits(e2, "veltro_moments")) {
    stop_arg("'+' adds two moments objects.")
  }
  combine_moments(e1, e2)
}

# The moments of the rows of a and b together (disjoint sets of rows of the
# same model), in the basis of their pooled means and covariance.
combine_moments <- function(a, b) {
  if (!identical(a$names, b$names)) {
    stop_arg("Moments can be combined only for the same model: the variables differ.")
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
  if (dropped > 0) cat(sprintf("%s rows with missing values left out\n", format_count(dropped)))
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

# Refuses, from the moments, what check_data() refuses from the rows: a
# constant exposure or outcome, an all-zero covariate and, without a ridge,
# instrument or covariate columns collinear with the others (and with the
# intercept). Collinear here means that a column's variance left after the
# columns before it is below 1e-12 of its own, where the whitening of the
# moments path stops.
check_moments <- function(mom, ridge, standardize) {
  pos <- moment_positions(mom$dims[["p_G"]], mom$dims[["p_H"]], mom$dims[["p_V"]])
  what <- c(X = "x", Z = "z", Y = "y")
  for (v in names(what)) {
    k <- pos[[what[[v]]]] - 1L
    if (!mom$varies[[k]]) {
      stop_arg(sprintf("'%s' is constant (every value is %s): the model needs a varying %s.", v,
                       format(mom$first[[k]]), if (v == "Y") "outcome" else "exposure"))
    }
  }
  if (standardize) {
    zero <- which(!mom$varies[pos$V - 1L] & mom$first[pos$V - 1L] == 0)
    if (length(zero) > 0L) stop_arg(sprintf("Column '%s' of 'V' is all zero: drop it.", mom$names$V[zero[1L]]))
  }
  if (ridge > 0) return(invisible())
  V <- pos$V - 1L
  if (standardize) V <- V[mom$varies[V]]
  intercept <- standardize || length(V) == 0L
  for (name in c("G", "H")) {
    cols <- c(V, pos[[name]] - 1L)
    dependent <- first_dependent(mom, cols, intercept)
    if (!is.null(dependent)) {
      block <- if (dependent %in% (pos$V - 1L)) "'V'" else sprintf("'%s'", name)
      stop_arg(sprintf(paste0("Column '%s' of %s is collinear with %sthe other instruments and ",
                              "covariates; drop it, or set 'ridge' > 0."),
                       names(mom$mean)[dependent], block, if (intercept) "the intercept and " else ""))
    }
  }
}

# The first of the columns 'cols' (indices into the q columns after the
# constant) whose share of variance left after the ones before it (and after
# the intercept, or the constant columns among them) is below 1e-12.
first_dependent <- function(mom, cols, intercept) {
  const <- !mom$varies[cols]
  # Without an intercept a first constant column plays its part; a second one,
  # or any with an intercept, is collinear with it.
  if (any(const)) {
    k <- which(const)
    if (intercept) return(cols[k[1L]])
    if (length(k) > 1L) return(cols[k[2L]])
  }
  S <- mom$S[cols, cols, drop = FALSE]
  L <- matrix(0, length(cols), length(cols))
  for (j in seq_along(cols)) {
    if (const[j]) next
    v <- S[j, j] - sum(L[j, seq_len(j - 1L)]^2)
    if (!(v >= 1e-12 * S[j, j]) || !(S[j, j] > 0)) return(cols[j])
    L[j, j] <- sqrt(v)
    later <- seq_along(cols)[seq_along(cols) > j & !const]
    for (i in later) L[i, j] <- (S[i, j] - sum(L[i, seq_len(j - 1L)] * L[j, seq_len(j - 1L)])) / L[j, j]
  }
  NULL
}

# First-stage strength from the moments: the partial F statistic of each
# exposure's instruments given an intercept and the covariates, and the share
# of variance they explain beyond the covariates, from the Schur complements
# of the working rows' second moments (the columns there are orthonormal up
# to rounding, so nothing is lost to cancellation).
first_stage_moments <- function(mom) {
  p <- mom$dims
  pos <- moment_positions(p[["p_G"]], p[["p_H"]], p[["p_V"]])
  live <- function(ix) ix[mom$varies[ix - 1L]]
  rss <- function(target, design) {
    A <- c(1L, design)
    M <- mom$M2
    s2 <- mom$T[target, target]^2
    b <- M[A, target]
    r <- M[target, target] - sum(b * solve(M[A, A, drop = FALSE], b))
    s2 * max(r, 0)
  }
  one <- function(target, inst) {
    V <- live(pos$V)
    I <- live(inst)
    r0 <- rss(target, V)
    r1 <- rss(target, c(V, I))
    df1 <- length(I)
    df2 <- mom$n - (1 + length(V) + length(I))
    F <- if (df1 > 0 && df2 > 0 && r1 > 0) ((r0 - r1) / df1) / (r1 / df2) else NA_real_
    c(F = F, df1 = df1, df2 = df2, partial_R2 = if (r0 > 0) 1 - r1 / r0 else NA_real_)
  }
  rbind(X = one(pos$x, pos$G), Z = one(pos$z, pos$H))
}

# The path of a fit: options(VELTRO.path) when set to "direct" or "moments",
# else the cost model of a whole fit. It counts one set-up per fit (the
# moments are formed once and shared by the chains) and calls the moments
# path cheaper where its iteration gains on the direct one; it reads the
# dimensions and the number of chains only, never the run length.
fit_path <- function(n, p_G, p_H, p_V, chains) {
  opt <- check_path_option()
  if (opt != "auto") return(opt)
  if (moments_pay_off_fit(n, p_G, p_H, p_V, chains)) "moments" else "direct"
}

check_path_option <- function() {
  v <- getOption("VELTRO.path")
  if (is.null(v)) return("auto")
  if (!(is.character(v) && length(v) == 1L && !is.na(v) && v %in% c("auto", "direct", "moments"))) {
    stop_arg("Option 'VELTRO.path' must be \"auto\", \"direct\" or \"moments\".")
  }
  v
}

# With a = (1, V, G) of na entries, b = (1, V, H), P their numbers of pairs
# and m = p_G + p_H + p_V + 4: T4 of at most 2^21 doubles; a set-up (once per
# fit) of at most 300 direct iterations per chain; and n >= 2 (F_W + 2e4) /
# F_D, half the crossover of the per-chain model: n = 243 with 3 instruments
# each, 380 with 10 and 1,530 with 30. Measured whole iterations (bench/paths.R)
# put the direct path at about 0.013 ms + 3.3e-5 ms per row against 0.011 ms
# for a moments iteration with 3 instruments each (so 1.9 times the moments
# iteration at n = 243, and 2.7 times at n = 500, where the per-chain model
# still took the direct path), break even near n = 300 with 10 each and near
# n = 730 with 30 each; the set-up, once per fit, is 10 to 350 direct
# iterations against the 4 x 5,000 of a default fit.
moments_pay_off_fit <- function(n, p_G, p_H, p_V, chains) {
  na <- 1 + p_V + p_G
  nb <- 1 + p_V + p_H
  Pa <- na * (na + 1) / 2
  Pb <- nb * (nb + 1) / 2
  m <- 4 + p_G + p_H + p_V
  if (Pa * Pb > 2^21) return(FALSE)
  F_D <- p_G^2 + p_H^2 + 2 * p_V^2 + 6 * p_G + 8 * p_H + 22 * p_V + 108
  if (2 * Pa * Pb + 3 * m^2 > 300 * chains * F_D) return(FALSE)
  F_W <- 4 * Pa * Pb + 4 * na * Pb + 4 * Pa * nb + 6 * na * nb + 20 * m^2 + 4 * (na^3 + nb^3)
  n >= 2 * (F_W + 2e4) / F_D
}
