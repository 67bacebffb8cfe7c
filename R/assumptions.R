# Two assumptions of the model that the data can contradict, checked once
# before the sampler runs:
#
# * each exposure's first stage uses only its own instruments: x on G and the
#   covariates, z on H and the covariates. If H also predicts x given G (or G
#   predicts z given H), the part of x that H explains is left out of x's
#   fitted values, moves the outcome through z's fitted values instead, and
#   biases Beta_Z and Beta_XZ. Checked by the partial F of H in the regression
#   of x on (covariates, G, H), and of G in that of z.
# * the errors of the equations are independent. First-stage residuals of x
#   and z that are almost collinear say that one exposure is nearly a function
#   of the other and the instruments (such as experience = age - education - 6),
#   which the model cannot represent.
#
# Everything comes from one covariance matrix of the columns (V, G, H, x, z),
# formed in one pass over the rows, so the check costs about as much as one
# cross-product of the data, at any n.

# The covariance-based least squares of column 'y' on columns 'A' of the
# scaled covariance C: the residual sum of squares (per n - 1), the rank of A
# and the coefficients (0 for aliased columns). The rank is that of the
# package's collinearity rule (share_cholesky()): a column of A whose
# variance left after the ones before it is below 1e-12 of its own is
# aliased. A residual below 1e-10 of the variance of y is rounding, and is 0:
# y is then a combination of A (an exogenous exposure, its own instrument).
cov_regression <- function(C, y, A) {
  if (length(A) == 0L) return(list(rss = C[y, y], rank = 0L, coef = numeric(0)))
  ch <- share_cholesky(C[A, A, drop = FALSE])
  k <- which(ch$kept)
  if (length(k) == 0L) return(list(rss = C[y, y], rank = 0L, coef = numeric(length(A))))
  L <- ch$L[k, k, drop = FALSE]
  w <- forwardsolve(L, C[A[k], y])
  b <- numeric(length(A))
  b[k] <- backsolve(t(L), w)
  rss <- C[y, y] - sum(w^2)
  list(rss = if (rss > 1e-10 * C[y, y]) rss else 0, rank = length(k), coef = b)
}

# The partial F statistics of the other exposure's instruments in each first
# stage, and the correlation of the two first-stage residuals. 'data' holds X,
# Z, G, H and V (the columns the sampler sees, without constant ones).
assumption_checks <- function(data) {
  M <- cbind(data$V, data$G, data$H, data$X, data$Z)
  assumption_checks_cov(stats::cov(M), length(data$X), ncol(data$V), ncol(data$G), ncol(data$H))
}

# The same checks from a moments object or the first pass of a fit
# (rows_first_pass()), whose population covariance of (V, G, H, x, z, y)
# holds everything they need.
assumption_checks_moments <- function(mom) {
  p <- mom$dims
  k <- p[["p_V"]] + p[["p_G"]] + p[["p_H"]] + 2L
  assumption_checks_cov(unname(mom$S[seq_len(k), seq_len(k), drop = FALSE]), mom$n,
                        p[["p_V"]], p[["p_G"]], p[["p_H"]])
}

# The checks from the covariance matrix C of (V, G, H, x, z) of n rows.
assumption_checks_cov <- function(C, n, p_V, p_G, p_H) {
  cols_V <- seq_len(p_V)
  cols_G <- p_V + seq_len(p_G)
  cols_H <- p_V + p_G + seq_len(p_H)
  x <- ncol(C) - 1L
  z <- ncol(C)
  # Correlation scale, so that the rank tolerance does not depend on units;
  # constant columns (usable only with a ridge) are left out.
  s <- sqrt(pmax(diag(C), 0))
  keep <- s > 0
  s[!keep] <- 1
  C <- C / outer(s, s)
  usable <- function(cols) cols[keep[cols]]
  cross <- function(y, own, other) {
    base <- usable(c(cols_V, own))
    r0 <- cov_regression(C, y, base)
    r1 <- cov_regression(C, y, usable(c(cols_V, own, other)))
    df1 <- r1$rank - r0$rank
    df2 <- n - 1L - r1$rank
    F <- if (df1 > 0 && df2 > 0 && r1$rss > 0) ((r0$rss - r1$rss) / df1) / (r1$rss / df2) else NA_real_
    c(F = F, df1 = df1, df2 = df2,
      p_value = if (is.na(F)) NA_real_ else stats::pf(F, df1, df2, lower.tail = FALSE))
  }
  # Residual covariance of x on A and z on B: C_xz - b_x'C_Az - C_xB b_z + b_x'C_AB b_z.
  A <- usable(c(cols_V, cols_G))
  B <- usable(c(cols_V, cols_H))
  rx <- cov_regression(C, x, A)
  rz <- cov_regression(C, z, B)
  cov_e <- C[x, z] - sum(rx$coef * C[A, z]) - sum(C[x, B] * rz$coef) +
    drop(crossprod(rx$coef, C[A, B, drop = FALSE] %*% rz$coef))
  r <- if (rx$rss > 0 && rz$rss > 0) cov_e / sqrt(rx$rss * rz$rss) else NA_real_
  list(cross = rbind(X = cross(x, cols_G, cols_H), Z = cross(z, cols_H, cols_G)),
       residual_correlation = max(min(r, 1), -1))
}

# The sentences of the assumption warnings; character(0) when none applies.
# A cross partial F with p below 'alpha' fires the first, a residual
# correlation beyond 'max_cor' in absolute value the second.
assumption_warnings <- function(checks, labels, alpha = 0.001, max_cor = 0.9) {
  out <- character(0)
  name <- function(e) {
    v <- labels[[paste0("Beta_", e)]]
    if (is.null(v) || identical(v, paste0("Beta_", e))) e else v
  }
  cross <- checks$cross
  for (e in c("X", "Z")) {
    row <- cross[e, ]
    if (is.na(row[["p_value"]]) || row[["p_value"]] >= alpha) next
    other <- if (e == "X") "Z" else "X"
    affected <- if (e == "X") "Beta_Z" else "Beta_X"
    out <- c(out, sprintf(paste0(
      "The instruments of %s also predict %s beyond its own instruments and the covariates (partial F %s on ",
      "%d and %d df, p = %s). The model takes each exposure's first stage to use only its own instruments, so ",
      "the part of %s that they explain is left out of its fitted values and is taken up by %s, which is then ",
      "biased, and through the product Beta_XZ can be too. Put the instruments that predict both exposures ",
      "in both instrument parts of the formula (or in both G and H)."),
      name(other), name(e), format_signif(row[["F"]], 3), as.integer(row[["df1"]]),
      as.integer(row[["df2"]]), format_signif(row[["p_value"]], 2), name(e), affected))
  }
  r <- checks$residual_correlation
  if (!is.na(r) && abs(r) > max_cor) {
    out <- c(out, sprintf(paste0(
      "The first-stage residuals of %s and %s correlate at %s: one exposure is nearly a function of the ",
      "other and the instruments (for example one defined from the other, as experience = age - education ",
      "- 6). The model takes the errors of its equations as independent; with exposures this entangled its ",
      "Beta_XZ rests on that and on each first stage being complete, and can differ much from that of 2SLS ",
      "with product instruments. Check how the exposures are defined and whether each one's instruments ",
      "also predict the other."),
      name("X"), name("Z"), formatC(r, digits = 3, format = "f")))
  }
  out
}
