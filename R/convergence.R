# Convergence statistics of one quantity from its iterations x chains matrix
# of draws: the rank-normalised split R-hat (the larger of the bulk's and the
# folded draws'), and the bulk and tail effective sample sizes, with the
# values, rules and edge cases of posterior's rhat(), ess_bulk() and
# ess_tail(): NA for draws that are constant, missing or too few, no tail ESS
# for draws that are not finite. Each piece of work is done once: the split
# draws are sorted once (in C++), for the normal scores of the bulk (its
# R-hat and its ESS) and, merged about the median, for those of the folded
# draws; the autocovariances of every split chain of the bulk and of the two
# tail indicators come from one batch of FFTs (in C++), two real chains in
# each complex transform. R-hat is NA with one chain.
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
  dim(s) <- c(N, K)
  if (anyNA(s)) return(out)

  scores <- veltro_normal_scores(s)
  sorted <- scores$sorted
  bulk <- scores$z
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
      folded <- if (is.finite(med)) veltro_folded_scores(sorted, scores$order, scores$table, med, dim(s))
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
    ess <- rep(NA_real_, 3L)
    ac <- mean_autocovariances(blocks[have], N)
    ess[have] <- vapply(seq_along(ac$acov), function(b) geyer_ess(ac$acov[[b]], N, K, ac$var_means[b]),
                        numeric(1))
    out[["ess_bulk"]] <- ess[1L]
    out[["ess_tail"]] <- min(ess[2L], ess[3L])
  }
  out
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
# averaged over the columns ('acov'), and the variance of the columns' means
# ('var_means').
mean_autocovariances <- function(blocks, N) {
  ac <- veltro_mean_autocovariances(blocks, as.integer(stats::nextn(2L * N - 1L, factors = 2L)))
  list(acov = lapply(seq_along(blocks), function(b) ac$acov[, b]), var_means = vapply(ac$means, stats::var, 0))
}

# Effective sample size of K split chains of N draws from their mean
# autocovariances 'acov' (lags 0..N-1) and the variance of their means:
# Geyer's initial positive sequence of the sums of pairs of
# autocorrelations, made monotone, and the autocorrelation time bounded
# below by 1 / log10(K N).
geyer_ess <- function(acov, N, K, var_means) {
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
