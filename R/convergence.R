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
#
# The statistics are those of Vehtari, Gelman, Simpson, Carpenter and
# Buerkner ("Rank-normalization, folding, and localization: an improved
# R-hat for assessing convergence of MCMC", Bayesian Analysis 16, 2021): the
# potential scale reduction of Gelman and Rubin (1992) on split chains, of
# the rank-normalised draws and of their folded distances to the median; the
# bulk ESS of the rank-normalised draws and the tail ESS, the smaller of the
# ESS of the indicators of the 5% and 95% quantiles; each ESS by Geyer's
# initial monotone sequence (geyer_ess() below). Quantiles are of type 7 of
# Hyndman and Fan (1996), R's default.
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

# Effective sample size of K split chains of N draws each, from their mean
# autocovariances 'acov' (lags 0..N-1) and the variance of their means, by
# Geyer's initial monotone sequence estimator (Geyer 1992, "Practical Markov
# chain Monte Carlo", Statistical Science 7, section 3.3) applied to several
# chains as Vehtari, Gelman, Simpson, Carpenter and Buerkner describe it
# ("Rank-normalization, folding, and localization", Bayesian Analysis 16,
# 2021, section 3.2, and the Stan reference manual's chapter on effective
# sample size):
#   * the autocorrelation of the pooled chains at lag t is
#     1 - (W - acov[t]) / v, with W the chains' mean variance and v the
#     estimate of the marginal variance that R-hat uses, W (N - 1) / N plus
#     the variance of the chains' means;
#   * the sums of adjacent pairs, lags 2m and 2m + 1, are the terms of the
#     sequence; it ends at the first term that is not positive, or at the
#     term of the first even lag from N - 5 on;
#   * every term before the end is lowered to the smallest term before it,
#     which makes the sequence monotone;
#   * the autocorrelation time is 2 (sum of those terms) - 1, plus the even
#     autocorrelation of the term that ended the sequence when that one is
#     positive or its term is exactly zero; 2 when the first term ends it;
#   * it is bounded below by 1 / log10(K N), so that the size is at most
#     K N log10(K N), with a warning when the bound is reached.
# The rules of the end and of the bound are those of posterior's ess_bulk(),
# whose values this gives to rounding.
geyer_ess <- function(acov, N, K, var_means) {
  within <- acov[1L] * N / (N - 1)
  marginal <- within * (N - 1) / N + (if (K > 1L) var_means else 0)
  rho <- 1 - (within - acov) / marginal
  rho[1L] <- 1
  last <- max(0, ceiling((N - 5) / 2))
  even <- rho[2 * (0:last) + 1]
  terms <- even + rho[2 * (0:last) + 2]
  ends <- match(TRUE, is.nan(terms) | !(terms > 0), nomatch = last + 1L)
  if (ends == 1L) {
    time <- 2
  } else {
    end_even <- even[ends]
    counted <- isTRUE(end_even > 0) || isTRUE(terms[ends] >= 0)
    time <- 2 * sum(cummin(terms[seq_len(ends - 1L)])) - 1 + (if (counted) end_even else 0)
  }
  draws <- K * N
  floor_time <- 1 / log10(draws)
  if (time < floor_time) {
    warning(sprintf("The effective sample size is capped at %s (the number of draws times its log10): the draws ",
                    format(draws / floor_time, digits = 4)),
            "are more anticorrelated than an estimate of it can follow.", call. = FALSE)
    time <- floor_time
  }
  draws / time
}
