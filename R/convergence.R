# Convergence statistics of one quantity from its iterations x chains matrix
# of draws: the rank-normalised split R-hat (the larger of the bulk's and the
# folded draws'), and the bulk and tail effective sample sizes, with the
# values, rules and edge cases of posterior's rhat(), ess_bulk() and
# ess_tail(): NA for draws that are constant, missing or too few, no tail ESS
# for draws that are not finite. Each piece of work is done once: the split
# draws are sorted once, for the bulk (its R-hat and its ESS) and, merged
# about the median, for the folded draws; the autocovariances of every split
# chain of the bulk and of the two tail indicators come from one batch of
# FFTs, two real chains in each complex transform. R-hat is NA with one
# chain.
convergence_stats <- function(d) {
  d <- as.matrix(d)
  storage.mode(d) <- "double"
  n <- nrow(d)
  m <- ncol(d)
  if (n < 4L) {
    # Too few draws to split each chain in halves of two: the answers are NA
    # or meaningless, and posterior's own are kept.
    return(c(rhat = if (m > 1L) posterior::rhat(d) else NA_real_,
             ess_bulk = posterior::ess_bulk(d), ess_tail = posterior::ess_tail(d)))
  }
  out <- c(rhat = NA_real_, ess_bulk = NA_real_, ess_tail = NA_real_)
  # The chains split in halves, the middle draw of an odd count left out, as
  # the columns of s (their order matters to no statistic).
  N <- n %/% 2L
  s <- if (n %% 2L == 0L) d else d[-(N + 1L), , drop = FALSE]
  K <- 2L * m
  S <- N * K
  dim(s) <- c(N, K)
  if (anyNA(s)) return(out)

  den <- S - 2 * (3 / 8) + 1
  # S is even, and the scores of the ranks r and S + 1 - r are opposite.
  table <- qnorm((seq_len(S %/% 2L) - 3 / 8) / den)
  table <- c(table, -rev(table))
  o <- order(s, method = "radix")
  sorted <- s[o]
  bulk <- if (sorted[1L] == sorted[S]) NULL else normal_scores(sorted, o, table, den, dim(s))
  ind <- list(NULL, NULL)
  if (!anyNA(d)) {
    # The order statistics of all draws, middle draws included, that the
    # median and the tail's quantiles need.
    total <- n * m
    mid <- (total + 1L) %/% 2L + if (total %% 2L == 0L) 0:1 else 0L
    index <- 1 + (total - 1) * c(0.05, 0.95)
    ranked <- if (n %% 2L == 0L) sorted else
      sort.int(as.vector(d), partial = unique(c(1L, mid, floor(index), ceiling(index), total)))
    if (m > 1L && !is.null(bulk)) {
      med <- if (length(mid) == 1L) ranked[mid] else mean(ranked[mid])
      folded <- if (is.finite(med)) folded_scores(sorted, o, med, table, den, dim(s))
      if (!is.null(folded)) out[["rhat"]] <- max(split_rhat(bulk), split_rhat(folded))
    }
    # The indicators of the 5% and 95% quantiles of all draws; none when the
    # draws are not finite or (nearly) constant.
    lowest <- ranked[1L]
    highest <- ranked[total]
    if (is.finite(lowest) && is.finite(highest) && !(abs(highest - lowest) < .Machine$double.eps)) {
      ind <- lapply(type7_quantiles(ranked, index), function(q) {
        I <- s <= q
        if (all(I) || !any(I)) NULL else I + 0
      })
    }
  }
  blocks <- list(bulk, ind[[1L]], ind[[2L]])
  have <- !vapply(blocks, is.null, logical(1))
  if (N >= 3L && any(have)) {
    # The sequence of autocorrelations usually ends long before lag N: first
    # transforms padded to N + N/4, exact up to lag L - N, and the full
    # padding only for a block whose sequence goes on beyond that.
    ess <- rep(NA_real_, 3L)
    full <- stats::nextn(2L * N - 1L, factors = 2L)
    short <- stats::nextn(N + N %/% 4L + 8L)
    for (L in if (short < full) c(short, full) else full) {
      todo <- which(have & is.na(ess))
      if (length(todo) == 0L) break
      ac <- mean_autocovariances(blocks[todo], N, L)
      ess[todo] <- vapply(seq_along(todo), function(b) {
        geyer_ess(ac$acov[[b]], N, K, ac$var_means[b], ac$exact)
      }, numeric(1))
    }
    out[["ess_bulk"]] <- ess[1L]
    out[["ess_tail"]] <- min(ess[2L], ess[3L])
  }
  out
}

# The normal scores qnorm((r - 3/8) / (S + 1/4)) of the ranks r of S values
# (tied values share their average rank), in the values' places and in the
# shape 'dims', from the values sorted and their order o. 'table' holds the
# scores of the ranks 1..S, 'den' is S + 1/4.
normal_scores <- function(sorted, o, table, den, dims) {
  S <- length(sorted)
  tie <- which(sorted[-1L] == sorted[-S])
  zs <- table
  if (length(tie) > 0L) {
    # The runs of tied values, by their first and last place.
    brk <- c(TRUE, diff(tie) > 1L)
    first <- tie[brk]
    last <- tie[c(brk[-1L], TRUE)] + 1L
    len <- last - first + 1L
    at <- sequence(len, first)
    r <- rep.int((first + last) / 2, len)
    zs[at] <- table[r]
    half <- r != trunc(r)
    if (any(half)) zs[at[half]] <- qnorm((r[half] - 3 / 8) / den)
  }
  z <- numeric(S)
  z[o] <- zs
  dim(z) <- dims
  z
}

# The normal scores of |x - med| from the values x sorted and their order o:
# the values below the median, reversed, and those above it are each sorted
# by their distance to it, and are merged. NULL when every distance is the
# same.
folded_scores <- function(sorted, o, med, table, den, dims) {
  S <- length(sorted)
  below <- findInterval(med, sorted, left.open = TRUE)
  lo <- rev(seq_len(below))
  hi <- seq.int(below + 1L, length.out = S - below)
  a <- med - sorted[lo]
  b <- sorted[hi] - med
  pa <- seq_along(a) + if (below > 0L) findInterval(a, b, left.open = TRUE) else integer(0)
  pb <- seq_along(b) + if (below > 0L) findInterval(b, a) else 0L
  fs <- numeric(S)
  fs[pa] <- a
  fs[pb] <- b
  if (fs[1L] == fs[S]) return(NULL)
  of <- integer(S)
  of[pa] <- o[lo]
  of[pb] <- o[hi]
  normal_scores(fs, of, table, den, dims)
}

# R-hat of the columns (split chains) of z.
split_rhat <- function(z) {
  N <- nrow(z)
  means <- colMeans(z)
  within <- colSums((z - rep(means, each = N))^2) / (N - 1)
  sqrt((N * stats::var(means) / mean(within) + N - 1) / N)
}

# Type 7 quantiles (R's default) of the values x, sorted at least at the
# places around 'index' = 1 + (length(x) - 1) * probs.
type7_quantiles <- function(x, index) {
  lo <- floor(index)
  hi <- ceiling(index)
  qs <- x[lo]
  i <- which(index > lo & x[hi] != qs)
  h <- (index - lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * x[hi[i]]
  qs
}

# For each matrix of 'blocks' (N rows, an even number of columns): the
# autocovariances at lags 0..N-1 of its columns, each about its own mean,
# averaged over the columns ('acov'); the variance of the columns' means
# ('var_means'); and the largest lag whose autocovariance is exact ('exact').
# The columns are zero-padded to length L: the FFT's circular correlations
# are the linear ones up to lag L - N, at every lag for L >= 2N - 1 (the
# default). Two real columns go as the real and imaginary parts of one
# complex transform, their power spectra adding up to
# (|F(k)|^2 + |F(-k)|^2) / 2; the summed spectra of two blocks go back
# through one inverse transform in the same way.
mean_autocovariances <- function(blocks, N, L = stats::nextn(2L * N - 1L, factors = 2L)) {
  width <- vapply(blocks, ncol, integer(1))
  y <- do.call(cbind, blocks)
  means <- colMeans(y)
  y <- y - rep(means, each = N)
  block <- rep.int(seq_along(blocks), width)
  zero <- rowsum(colSums(y^2), block, reorder = FALSE)[, 1L] / (N * width)
  odd <- seq.int(1L, ncol(y), by = 2L)
  Z <- matrix(0i, L, length(odd))
  Z[seq_len(N), ] <- complex(real = y[, odd], imaginary = y[, odd + 1L])
  pairs <- diag(length(blocks))[block[odd], , drop = FALSE]
  spectra <- Mod(stats::mvfft(Z))^2 %*% pairs
  spectra <- spectra + spectra[c(1L, L:2L), , drop = FALSE]
  nb <- length(blocks)
  even <- seq_len(nb %/% 2L) * 2L
  im <- matrix(0, L, (nb + 1L) %/% 2L)
  im[, seq_along(even)] <- spectra[, even]
  back <- stats::mvfft(matrix(complex(real = spectra[, seq.int(1L, nb, by = 2L)], imaginary = im), L), inverse = TRUE)
  acov <- lapply(seq_len(nb), function(b) {
    p <- (b + 1L) %/% 2L
    raw <- if (b %% 2L == 1L) Re(back[seq_len(N), p]) else Im(back[seq_len(N), p])
    a <- raw / (2 * L * N * width[b])
    a[1L] <- zero[b]
    a
  })
  list(acov = acov, var_means = vapply(seq_along(blocks), function(b) stats::var(means[block == b]), 0),
       exact = min(L - N, N - 1L))
}

# Effective sample size of K split chains of N draws from their mean
# autocovariances 'acov' (lags 0..N-1) and the variance of their means:
# Geyer's initial positive sequence of the sums of pairs of
# autocorrelations, made monotone, and the autocorrelation time bounded
# below by 1 / log10(K N). 'acov' holds the autocovariances up to lag
# 'exact'; NA when the sequence needs more of them.
geyer_ess <- function(acov, N, K, var_means, exact = N - 1L) {
  mean_var <- acov[1L] * N / (N - 1)
  var_plus <- mean_var * (N - 1) / N
  if (K > 1L) var_plus <- var_plus + var_means
  rho <- 1 - (mean_var - acov) / var_plus
  rho[1L] <- 1
  # The pairs (t, t + 1) for even lags t up to the first even t >= N - 5;
  # the sequence ends at the first pair whose sum is not positive, which is
  # kept when the sum is zero.
  last <- max(0, 2 * ceiling((N - 5) / 2))
  t <- seq.int(0, last, by = 2)
  pair <- rho[t + 1] + rho[t + 2]
  j <- which(is.nan(pair) | !(pair > 0))[1L]
  if (is.na(j)) j <- length(t)
  max_t <- t[j]
  if (max_t + 1 > exact) return(NA_real_)
  rho_hat <- numeric(N)
  if (max_t > 0) {
    rho_hat[seq_len(max_t)] <- rho[seq_len(max_t)]
    if (!is.nan(pair[j]) && pair[j] >= 0) rho_hat[max_t + 1:2] <- rho[max_t + 1:2]
  }
  if (rho[max_t + 1] > 0) rho_hat[max_t + 1] <- rho[max_t + 1]
  # Monotone: no pair's sum above the sum of the pair before it.
  if (max_t >= 4) {
    sums <- pair[t < max_t]
    low <- cummin(sums)
    up <- which(sums[-1L] > low[-length(low)])
    if (length(up) > 0L) rho_hat[c(2 * up + 1, 2 * up + 2)] <- rep(low[up] / 2, 2L)
  }
  ess <- K * N
  tau_hat <- -1 + 2 * sum(rho_hat[1:max_t]) + rho_hat[max_t + 1]
  tau_bound <- 1 / log10(ess)
  if (tau_hat < tau_bound) {
    warning("The ESS has been capped to avoid unstable estimates.", call. = FALSE)
    tau_hat <- tau_bound
  }
  ess / tau_hat
}
