# Blocks of columns. The instruments G and H and the covariates V of a call
# are double matrices or, from a model frame, lists of the frame's own double
# or integer vectors (class "veltro_columns"), which the native passes read
# in place: a formula call forms no matrix of its data unless the direct
# path needs one. These accessors read either form.

# The columns 'cols' (double or integer vectors of equal length) as a block
# named 'names'.
column_list <- function(cols, names) {
  structure(stats::setNames(cols, names), class = "veltro_columns")
}

is_column_list <- function(M) inherits(M, "veltro_columns")

block_ncol <- function(M) if (is_column_list(M)) length(M) else ncol(M)

block_nrow <- function(M) {
  if (!is_column_list(M)) return(NROW(M))
  if (length(M) == 0L) NA_integer_ else length(M[[1L]])
}

block_colnames <- function(M) if (is_column_list(M)) names(unclass(M)) else colnames(M)

block_column <- function(M, j) if (is_column_list(M)) M[[j]] else M[, j]

# The block's columns 'j', in the block's form.
block_columns <- function(M, j) {
  if (is_column_list(M)) column_list(unclass(M)[j], block_colnames(M)[j]) else M[, j, drop = FALSE]
}

# The block's rows 'keep' (a logical or an index), in the block's form.
block_rows <- function(M, keep) {
  if (!is_column_list(M)) return(M[keep, , drop = FALSE])
  column_list(lapply(unclass(M), function(v) v[keep]), block_colnames(M))
}

# The block as a double matrix with its column names (a copy of a list's
# columns; a matrix as it is).
block_matrix <- function(M, n = block_nrow(M)) {
  if (!is_column_list(M)) return(M)
  if (length(M) == 0L) return(matrix(0, n, 0L))
  out <- unlist(unclass(M), use.names = FALSE)
  if (!is.double(out)) storage.mode(out) <- "double"
  dim(out) <- c(n, length(M))
  dimnames(out) <- list(NULL, block_colnames(M))
  out
}

# Each column of the block transformed by f(column, j) into a new double
# matrix, without a copy of the block beforehand.
block_map <- function(M, f, n = block_nrow(M)) {
  p <- block_ncol(M)
  out <- matrix(0, n, p, dimnames = list(NULL, block_colnames(M)))
  for (j in seq_len(p)) out[, j] <- f(block_column(M, j), j)
  out
}

# The condition by which the passes over a model frame that keeps every row
# tell their caller that a value is missing, so that it forms the frame
# without the incomplete rows.
missing_values_condition <- function() {
  structure(class = c("veltro_missing_values", "error", "condition"),
            list(message = "The model frame has a missing value.", call = NULL))
}
