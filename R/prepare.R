# The preparation of a fit, one for both paths. Every check of the data that
# the sampler's arithmetic depends on (a constant exposure or outcome, an
# all-zero or constant covariate, collinear instruments and covariates), the
# first-stage strength, the checks of the model's assumptions, the
# standardisation and the causal prior scale d_X are read from one first
# pass over the rows: the count, the first row, the means and the population
# covariance of the columns (V, G, H, x, z, y), which a moments object holds
# and which the threaded pass of the moments forms from the rows of a call
# (the same numbers bit for bit whatever the number of threads). So the
# verdict on a data set, and the column its message names, are the same on
# the direct and the moments path and at any n, and after the pass the
# preparation costs O(p^3) for p columns, never a pass over the rows.

# The first pass over the rows of a call: the fields of a moments object that
# the preparation reads (n, first, mean, S, varies), with the dimensions and
# the names of the blocks. 'data' holds X, Z, Y, G, H and V (V may have no
# column), finite; 'labels' names the exposures as the formula does.
rows_first_pass <- function(data, labels = NULL, threads = resolve_threads()) {
  names <- block_names(data[c("X", "Z", "Y", "G", "H", "V")], labels)
  first_pass_of(veltro_moments_first_pass(data$X, data$Z, data$Y, data$G, data$H, data$V, threads), names)
}

# The first pass of the native passes' list 'raw' (of the first pass, or of
# both), with the names of the blocks.
first_pass_of <- function(raw, names) {
  cn <- c(names$V, names$G, names$H, names$x, names$z, names$y)
  list(n = as.double(raw$n), dims = c(p_G = length(names$G), p_H = length(names$H), p_V = length(names$V)),
       names = names, first = stats::setNames(as.double(raw$first), cn),
       mean = stats::setNames(as.double(raw$mean), cn),
       S = matrix(raw$S, length(cn), length(cn), dimnames = list(cn, cn)),
       varies = stats::setNames(as.logical(raw$varies), cn))
}

# The moments of the rows of a call of veltro() on the moments path, from
# their first pass 'fp' (rows_first_pass(), already checked): the basis and
# the second pass, as veltro_moments_rows() forms them (the same numbers).
moments_of_rows <- function(data, fp, labels, threads, verbose) {
  if (verbose) {
    cat(sprintf("Forming moments of %s rows on %d thread%s ...\n", format_count(fp$n), threads,
                if (threads > 1L) "s" else ""))
  }
  p <- fp$dims
  raw <- list(n = fp$n, first = unname(fp$first), mean = unname(fp$mean), S = unname(fp$S),
              varies = unname(fp$varies))
  raw$T <- veltro_moments_basis(raw$mean, raw$S, raw$varies, p[["p_V"]], p[["p_G"]], p[["p_H"]])
  if (!is.null(raw$T)) {
    raw[c("M2", "T4", "M3y")] <- veltro_moments_second_pass(data$X, data$Z, data$Y, data$G, data$H, data$V,
                                                            raw$T, threads)[c("M2", "T4", "M3y")]
  }
  new_moments(raw, fp$names, labels, "the data of the call")
}

# The positions of the blocks among the q columns (V, G, H, x, z, y) of a
# first pass (those of a moments object less its leading constant).
first_pass_columns <- function(dims) {
  pos <- moment_positions(dims[["p_G"]], dims[["p_H"]], dims[["p_V"]])
  lapply(pos[c("V", "G", "H", "x", "z", "y")], function(i) i - 1L)
}

# The collinearity rule of the package. In the order of the columns of the
# symmetric positive semi-definite C, a column is collinear with the ones
# before it when its variance left after them (the square of its Cholesky
# pivot) is below 'share' of its own, or when it has none: such a column is
# left out (its column of L stays 0) and the factor goes on with the next, so
# that L[kept, kept] is the Cholesky factor of C[kept, kept]. 1e-12 is where
# the whitening of the moments path stops (kPivotShare in
# src/moment_sums.cpp): a residual sd below 1e-6 of the column's own, which
# the cross-products that the sampler solves resolve to about four digits.
share_cholesky <- function(C, share = 1e-12) {
  k <- nrow(C)
  L <- matrix(0, k, k)
  kept <- logical(k)
  for (j in seq_len(k)) {
    rest <- j:k
    prev <- seq_len(j - 1L)
    l <- if (j > 1L) C[rest, j] - drop(L[rest, prev, drop = FALSE] %*% L[j, prev]) else C[rest, j]
    if (!(C[j, j] > 0) || !(l[1L] >= share * C[j, j])) next
    kept[j] <- TRUE
    L[rest, j] <- l / sqrt(l[1L])
  }
  list(L = L, kept = kept)
}

# C scaled to unit diagonal (columns without variance keep theirs, 0), so
# that the rule reads shares and not units.
unit_diagonal <- function(C) {
  d <- sqrt(pmax(diag(C), 0))
  d[!(d > 0)] <- 1
  C / outer(d, d)
}

# The first of the columns 'cols' (indices into the q columns of the first
# pass 'fp') collinear with the ones before it by share_cholesky(), or NULL.
# With an intercept the columns are taken about their means (the centred
# covariance: a constant column is collinear with the intercept); without
# one as they are (their raw second moments), as the sampler then sees them.
first_collinear <- function(fp, cols, intercept) {
  if (length(cols) == 0L) return(NULL)
  C <- fp$S[cols, cols, drop = FALSE]
  if (!intercept) C <- C + tcrossprod(fp$mean[cols])
  kept <- share_cholesky(unit_diagonal(C))$kept
  if (all(kept)) NULL else cols[which(!kept)[1L]]
}

# Refuses the data the model cannot use, from the first pass: a constant
# exposure or outcome, an all-zero covariate (with standardisation, where
# constant covariates are the intercept and are dropped) and, without a
# ridge, instrument or covariate columns collinear with the others (and with
# the intercept, when the sampler has one). Names the variable or the column.
check_prepared <- function(fp, ridge, standardize) {
  ix <- first_pass_columns(fp$dims)
  what <- c(X = "x", Z = "z", Y = "y")
  for (v in names(what)) {
    k <- ix[[what[[v]]]]
    if (!fp$varies[[k]]) {
      stop_arg(sprintf("'%s' is constant (every value is %s): the model needs a varying %s.", v,
                       format(fp$first[[k]]), if (v == "Y") "outcome" else "exposure"))
    }
  }
  if (standardize) {
    zero <- which(!fp$varies[ix$V] & fp$first[ix$V] == 0)
    if (length(zero) > 0L) stop_arg(sprintf("Column '%s' of 'V' is all zero: drop it.", fp$names$V[zero[1L]]))
  }
  if (ridge > 0) return(invisible())
  V <- ix$V
  if (standardize) V <- V[fp$varies[V]]
  intercept <- standardize || length(V) == 0L
  for (name in c("G", "H")) {
    dependent <- first_collinear(fp, c(V, ix[[name]]), intercept)
    if (!is.null(dependent)) {
      block <- if (dependent %in% ix$V) "'V'" else sprintf("'%s'", name)
      stop_arg(sprintf(paste0("Column '%s' of %s is collinear with %sthe other instruments and ",
                              "covariates; drop it, or set 'ridge' > 0."),
                       names(fp$mean)[dependent], block, if (intercept) "the intercept and " else ""))
    }
  }
}

# First-stage strength from the first pass: the partial F statistic of each
# exposure's instruments given an intercept and the varying covariates, and
# the share of the exposure's variance they explain beyond the covariates,
# by the least squares of cov_regression() on the covariance of the columns.
first_stage_first_pass <- function(fp) {
  ix <- first_pass_columns(fp$dims)
  V <- ix$V[fp$varies[ix$V]]
  one <- function(target, inst) {
    I <- inst[fp$varies[inst]]
    cols <- c(V, I, target)
    C <- unit_diagonal(fp$S[cols, cols, drop = FALSE])
    y <- length(cols)
    r0 <- cov_regression(C, y, seq_along(V))
    r1 <- cov_regression(C, y, seq_len(y - 1L))
    df1 <- r1$rank - r0$rank
    df2 <- fp$n - 1 - r1$rank
    F <- if (df1 > 0 && df2 > 0 && r1$rss > 0) ((r0$rss - r1$rss) / df1) / (r1$rss / df2) else NA_real_
    c(F = F, df1 = df1, df2 = df2, partial_R2 = if (r0$rss > 0) 1 - r1$rss / r0$rss else NA_real_)
  }
  rbind(X = one(ix$x, ix$G), Z = one(ix$z, ix$H))
}

# The direct path's data on the sampler's scale, with the centres and scales
# of the first pass (the population moments, the scale the sample sd): the
# list that the rest of veltro() reads (and native_moments() returns for
# the moments path). 'data$V' holds the covariates the sampler
# sees (with standardisation, the varying ones: 'keep_V' their positions
# among the covariates of the first pass).
standardize_rows <- function(data, fp, standardize, keep_V = seq_len(block_ncol(data$V))) {
  ix <- first_pass_columns(fp$dims)
  n <- fp$n
  var_pop <- pmax(diag(fp$S), 0)
  if (!standardize) {
    p_V <- block_ncol(data$V)
    V <- if (p_V == 0L) matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")) else block_matrix(data$V, n)
    const <- if (p_V == 0L) 1L else which(!fp$varies[ix$V])
    p_G <- block_ncol(data$G)
    p_H <- block_ncol(data$H)
    return(list(
      native = list(X = data$X, Z = data$Z, Y = data$Y, G = block_matrix(data$G, n), H = block_matrix(data$H, n),
                    V = V),
      centre = list(x = 0, z = 0, y = 0, G = rep(0, p_G), H = rep(0, p_H), V = rep(0, ncol(V))),
      scale = list(x = 1, z = 1, y = 1, G = rep(1, p_G), H = rep(1, p_H), V = rep(1, ncol(V))),
      intercept = FALSE, standardized = FALSE, n = n, V_names = colnames(V),
      ss = c(x = n * var_pop[[ix$x]], z = n * var_pop[[ix$z]]),
      V_constant = list(which = const, value = if (p_V == 0L) 1 else unname(fp$first[ix$V][const]))
    ))
  }
  # A constant instrument column (usable only with a ridge) is centred to
  # zeros and keeps scale 1.
  sd <- sqrt(var_pop * n / (n - 1))
  sd[!(sd > 0)] <- 1
  block <- function(cols, M) {
    list(centre = stats::setNames(unname(fp$mean[cols]), block_colnames(M)),
         scale = stats::setNames(unname(sd[cols]), block_colnames(M)))
  }
  g <- block(ix$G, data$G)
  h <- block(ix$H, data$H)
  v <- block(ix$V[keep_V], data$V)
  centre <- list(x = unname(fp$mean[[ix$x]]), z = unname(fp$mean[[ix$z]]), y = unname(fp$mean[[ix$y]]),
                 G = g$centre, H = h$centre, V = v$centre)
  scale <- list(x = unname(sd[[ix$x]]), z = unname(sd[[ix$z]]), y = unname(sd[[ix$y]]),
                G = g$scale, H = h$scale, V = v$scale)
  # Column by column into the sampler's matrix: sweep() transposes the
  # whole matrix twice.
  std_mat <- function(M, m, s) block_map(M, function(v, j) (v - m[[j]]) / s[[j]], n)
  list(
    native = list(X = (data$X - centre$x) / scale$x, Z = (data$Z - centre$z) / scale$z,
                  Y = (data$Y - centre$y) / scale$y, G = std_mat(data$G, centre$G, scale$G),
                  H = std_mat(data$H, centre$H, scale$H),
                  V = cbind(`(Intercept)` = rep(1, n), std_mat(data$V, centre$V, scale$V))),
    centre = centre, scale = scale, intercept = TRUE, standardized = TRUE, n = n,
    V_names = block_colnames(data$V),
    ss = c(x = n * var_pop[[ix$x]] / scale$x^2, z = n * var_pop[[ix$z]] / scale$z^2)
  )
}

# The cross-products on the sampler's scale that d_X needs, from the first
# pass and the standardisation 'st' (of either path): A = W'W and Wx = W'x
# for W = (G, V) as the sampler sees them (V with its added intercept, or a
# column of ones for no covariate). A column u = (r - c) / s of a column r
# of mean m has sum(u_i u_j) = n (S_ij + (m_i - c_i)(m_j - c_j)) / (s_i s_j);
# the column of ones has m = 1, S = 0, c = 0, s = 1.
slab_cross_products <- function(fp, st) {
  ix <- first_pass_columns(fp$dims)
  p_V <- fp$dims[["p_V"]]
  if (st$standardized) {
    V <- c(0L, ix$V[fp$varies[ix$V]])
    cV <- c(0, st$centre$V)
    sV <- c(1, st$scale$V)
  } else {
    V <- if (p_V == 0L) 0L else ix$V
    cV <- rep(0, length(V))
    sV <- rep(1, length(V))
  }
  src <- c(ix$G, V, ix$x)
  centre <- c(st$centre$G, cV, st$centre$x)
  scale <- c(st$scale$G, sV, st$scale$x)
  S <- rbind(0, cbind(0, unname(fp$S)))[src + 1L, src + 1L, drop = FALSE]
  d <- c(1, unname(fp$mean))[src + 1L] - centre
  P <- fp$n * (S + tcrossprod(d)) / tcrossprod(scale)
  w <- seq_len(length(src) - 1L)
  list(A = P[w, w, drop = FALSE], Wx = P[w, length(src)])
}
