# Simulation-based calibration of the native sampler. Each data set draws
# every parameter from its prior and the data from the model, in the model's
# generative order; the sampler is run on the data as generated, and the rank
# of each true value among the kept (thinned) draws is recorded. When the
# sampler draws from the posterior, each rank is uniform on 0..L (L kept
# draws). Ranked: Beta_X, Beta_XZ, Beta_Z and gamma (gamma is 0/1: ties with
# the truth are broken uniformly at random, which keeps the rank uniform).
#
# Runs: the collapsed update of gamma and the outcome block (veltro()'s
# default) on the direct and on the moments path, with gamma started at 1,
# and on the direct path started at 0 and with weak instruments; the joint
# update of gamma and the causal pair alone on the direct path; as a
# contrast, the conditional update (gamma given the current pair) with the
# same narrow spike on the direct path, from either start of gamma.
#   Rscript bench/sbc.R              (writes bench/results/sbc.md and sbc.png)
#   Rscript bench/sbc.R 200 100      (200 data sets in each of the two main
#                                     runs and 100 in the others: a quick check)
# Each data set has its own seed: 100000 k + i for run k and data set i, plus
# VELTRO_SBC_SEEDS (default 0), which gives a rerun fresh data sets; a rerun
# under VELTRO_SBC_NAME (default "sbc") writes bench/results/<name>.md/.png.
# VELTRO_SBC_ROUTINE=streams runs each chain through the several-chain
# routine on a stream of its own (keyed by two draws after the data set's
# seed), as veltro() runs chains on threads and futures; by default the
# 24-argument routine on R's generator.
source("bench/common.R")
needs(c("posterior", "withr"))

args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1L) as.integer(args[1]) else 2000L
n_sets_other <- if (length(args) >= 2L) as.integer(args[2]) else 1000L
seed_offset <- as.integer(Sys.getenv("VELTRO_SBC_SEEDS", "0"))
result_name <- Sys.getenv("VELTRO_SBC_NAME", "sbc")
routine <- Sys.getenv("VELTRO_SBC_ROUTINE", "gibbs")
cores <- min(5L, parallel::detectCores())

# The prior. Proper, moderately informative error variances keep the data
# sets sane; g scales n, but the slab's, which is veltro()'s default
# g_xz = d_X, with the spike nu1 = 0.01 / g_xz, both set once d_X is known
# (see simulate_set()). 'instruments' scales the instruments' g: 1 gives
# strong instruments (they explain about p / (p + 2) of an exposure's
# variance), 1/25 weak ones (a first-stage F of about 5 to 8).
prior_settings <- function(n, instruments = 1) {
  list(a_sigma = 3, b_sigma = 2, a_rho = 1, b_rho = 1,
       g_pi_x = instruments * n, g_alpha = n, g_pi_z = instruments * n, g_beta = n)
}

# The run: L kept draws, 'thin' iterations apart, after the burn-in (500 and
# 20 by default, longer in the weak-instrument run, whose chains mix slower).
# L + 1 rank values fill 'bins' bins of equal width.
L <- 199L
bins <- 20L
stopifnot((L + 1L) %% bins == 0L)

# A draw from N(0, scale (A'A)^-1).
draw_g_prior <- function(A, scale) {
  R <- chol(crossprod(A))
  sqrt(scale) * backsolve(R, rnorm(ncol(A)))
}
draw_inverse_gamma <- function(shape, rate) 1 / rgamma(1, shape = shape, rate = rate)

# One data set in the model's generative order. The design (n, the numbers of
# instruments and covariates, G, H, V) varies from set to set; V always holds
# a constant column. The prior scales d_X, d_XZ, d_Z are functions of x and z
# (the squared lengths of the least-squares fits of x on [G V], z on [H V]
# and of their product), so x and z come first, then d and the slab's scale
# g_xz = d_X with the spike nu1 = 0.01 / g_xz, then the outcome's parameters
# given them.
simulate_set <- function(instruments = 1) {
  n <- sample(100:200, 1)
  p_G <- sample(2:3, 1)
  p_H <- sample(2:3, 1)
  p_V <- sample(1:2, 1)
  pr <- prior_settings(n, instruments)
  G <- matrix(rnorm(n * p_G), n)
  H <- matrix(rnorm(n * p_H), n)
  V <- cbind(1, matrix(rnorm(n * (p_V - 1L)), n))

  sigma_X_sq <- draw_inverse_gamma(pr$a_sigma, pr$b_sigma)
  Pi_X <- draw_g_prior(G, pr$g_pi_x * sigma_X_sq)
  Alpha_X <- draw_g_prior(V, pr$g_alpha * sigma_X_sq)
  sigma_Z_sq <- draw_inverse_gamma(pr$a_sigma, pr$b_sigma)
  Pi_Z <- draw_g_prior(H, pr$g_pi_z * sigma_Z_sq)
  Alpha_Z <- draw_g_prior(V, pr$g_alpha * sigma_Z_sq)
  x_fit <- drop(G %*% Pi_X + V %*% Alpha_X)
  z_fit <- drop(H %*% Pi_Z + V %*% Alpha_Z)
  x <- x_fit + rnorm(n, sd = sqrt(sigma_X_sq))
  z <- z_fit + rnorm(n, sd = sqrt(sigma_Z_sq))

  x_hat <- stats::lm.fit(cbind(G, V), x)$fitted.values
  z_hat <- stats::lm.fit(cbind(H, V), z)$fitted.values
  d <- c(d_X = sum(x_hat^2), d_XZ = sum((x_hat * z_hat)^2), d_Z = sum(z_hat^2))
  pr$g_xz <- d[["d_X"]]
  pr$nu1 <- min(0.01 / pr$g_xz, 0.5)

  sigma_Y_sq <- draw_inverse_gamma(pr$a_sigma, pr$b_sigma)
  rho <- rbeta(1, pr$a_rho, pr$b_rho)
  gamma <- rbinom(1, 1, rho)
  Beta_Z <- rnorm(1, 0, sqrt(pr$g_beta * sigma_Y_sq / d[["d_Z"]]))
  s <- pr$g_xz * if (gamma == 1L) 1 else pr$nu1
  Beta_X <- rnorm(1, 0, sqrt(s * sigma_Y_sq / d[["d_X"]]))
  Beta_XZ <- rnorm(1, 0, sqrt(s * sigma_Y_sq / d[["d_XZ"]]))
  mu <- rnorm(1, 0, sqrt(n * sigma_Y_sq))
  Alpha_Y <- draw_g_prior(V, pr$g_alpha * sigma_Y_sq)
  y <- mu + Beta_X * x_fit + Beta_XZ * x_fit * z_fit + Beta_Z * z_fit +
    drop(V %*% Alpha_Y) + rnorm(n, sd = sqrt(sigma_Y_sq))

  list(data = list(X = matrix(x), Z = matrix(z), Y = matrix(y), G = G, H = H, V = V),
       truth = c(Beta_X = Beta_X, Beta_XZ = Beta_XZ, Beta_Z = Beta_Z, gamma = gamma),
       F = c(F_x = first_stage_F(x, G, V), F_z = first_stage_F(z, H, V)),
       d = d, prior = pr, dims = c(n = n, p_G = p_G, p_H = p_H, p_V = p_V))
}

# Partial F statistic of the instruments A in the regression of e on [A V].
first_stage_F <- function(e, A, V) {
  rss <- function(M) sum(stats::lm.fit(M, e)$residuals^2)
  full <- rss(cbind(A, V))
  ((rss(V) - full) / ncol(A)) / (full / (length(e) - ncol(A) - ncol(V)))
}

# Rank of the truth among the draws, ties broken uniformly at random.
rank_of <- function(truth, draws) {
  below <- sum(draws < truth)
  ties <- sum(draws == truth)
  below + sample.int(ties + 1L, 1) - 1L
}

# Effective sample size of the kept draws, per kept draw (NA when constant).
ess_per_draw <- function(v) {
  if (length(unique(v)) < 2L) return(NA_real_)
  posterior::ess_basic(v) / length(v)
}

parameters <- c("Beta_X", "Beta_XZ", "Beta_Z", "gamma")

# One data set: simulate, fit on the given path and update, rank.
sbc_one <- function(seed, path, update, gamma_init, instruments = 1, thin = 20L, burn_in = 500L) {
  set.seed(seed)
  set <- simulate_set(instruments)
  pr <- set$prior
  a <- c(set$data, list(n_iter = burn_in + L * thin, burn_in = burn_in, thin = thin),
         pr[c("a_sigma", "b_sigma", "a_rho", "b_rho", "nu1",
              "g_pi_x", "g_alpha", "g_pi_z", "g_beta", "g_xz")],
         list(ridge = 0, gamma_init = gamma_init, init_sd = 0, verbose = FALSE, keep_first_stage = FALSE))
  fit <- if (routine == "streams") {
    stream <- c(sample.int(.Machine$integer.max, 2L, replace = TRUE), 0L)
    run_native_on(a, path, update, seed = stream)
  } else {
    run_native_on(a, path, update)
  }
  draws <- list(Beta_X = fit$Beta_X_draws, Beta_XZ = fit$Beta_XZ_draws,
                Beta_Z = fit$Beta_Z_draws, gamma = fit$gamma_draws)
  stopifnot(all(lengths(draws) == L))
  ranks <- vapply(parameters, function(p) rank_of(set$truth[[p]], draws[[p]]), numeric(1))
  # A uniform jitter within the rank: continuous uniform on (0, 1) under calibration.
  u <- (ranks + runif(length(ranks))) / (L + 1L)
  names(u) <- parameters
  gp <- attr(fit, "gamma_probability")
  c(seed = seed, set$dims, set$F, truth_gamma = set$truth[["gamma"]],
    rank = ranks, u = u,
    ess = vapply(draws, ess_per_draw, numeric(1)),
    gamma_changes = sum(diff(draws$gamma) != 0),
    pip = mean(draws$gamma),
    pip_rb = if (is.null(gp)) NA_real_ else mean(gp),
    d_error = max(abs(fit$prior_scale[names(set$d)] / set$d - 1)),
    moments_ran = attr(fit, "path") == "moments")
}

run_sbc <- function(label, seeds, path, update, gamma_init, instruments = 1, thin = 20L,
                    burn_in = 500L) {
  t0 <- proc.time()[["elapsed"]]
  rows <- parallel::mclapply(seeds, sbc_one, path = path, update = update, gamma_init = gamma_init,
                             instruments = instruments, thin = thin, burn_in = burn_in,
                             mc.cores = cores, mc.preschedule = TRUE)
  failed <- vapply(rows, inherits, logical(1), "try-error")
  if (any(failed)) stop(sprintf("%s: %d of %d fits failed; first: %s", label, sum(failed),
                                length(rows), rows[[which(failed)[1]]]), call. = FALSE)
  out <- as.data.frame(do.call(rbind, rows))
  cat(sprintf("%s: %d data sets in %.0f s\n", label, nrow(out), proc.time()[["elapsed"]] - t0))
  out
}

design <- data.frame(
  run = c("collapsed, direct", "collapsed, moments", "collapsed, direct, gamma from 0",
          "collapsed, direct, weak instruments", "joint, direct",
          "conditional, direct", "conditional, direct, gamma from 0"),
  path = c("direct", "moments", "direct", "direct", "direct", "direct", "direct"),
  update = c("collapsed", "collapsed", "collapsed", "collapsed", "joint", "conditional", "conditional"),
  gamma_init = c(1L, 1L, 0L, 1L, 1L, 1L, 0L),
  instruments = c(1, 1, 1, 1 / 25, 1, 1, 1),
  burn_in = c(500L, 500L, 500L, 2000L, 500L, 500L, 500L),
  thin = c(20L, 20L, 20L, 100L, 20L, 20L, 20L),
  sets = c(n_sets, n_sets, n_sets_other, n_sets_other, n_sets_other, n_sets_other, n_sets_other))
t_start <- proc.time()[["elapsed"]]
runs <- lapply(seq_len(nrow(design)), function(k) {
  seeds <- seed_offset + 100000L * k + seq_len(design$sets[k])
  run_sbc(design$run[k], seeds, design$path[k], design$update[k], design$gamma_init[k],
          design$instruments[k], design$thin[k], design$burn_in[k])
})
names(runs) <- design$run

# The two paths draw the same random numbers in the same order, so the direct
# path on the moments run's first data sets must give the same ranks.
n_same <- min(300L, n_sets)
same <- run_sbc("collapsed, direct, on the moments run's data sets",
                seed_offset + 200000L + seq_len(n_same), "direct", "collapsed", 1L)
rank_cols <- paste0("rank.", parameters)
same_ranks <- sum(rowSums(same[rank_cols] != runs[["collapsed, moments"]][seq_len(n_same), rank_cols]) == 0)
wall <- proc.time()[["elapsed"]] - t_start

# Uniformity tests of one run's ranks of one parameter: chi-square over
# 'bins' equal bins, and Kolmogorov-Smirnov on the jittered ranks.
uniformity <- function(r, p) {
  counts <- tabulate(r[[paste0("rank.", p)]] %/% ((L + 1L) %/% bins) + 1L, bins)
  expected <- nrow(r) / bins
  chi2 <- sum((counts - expected)^2 / expected)
  ks <- suppressWarnings(stats::ks.test(r[[paste0("u.", p)]], "punif"))
  ess <- r[[paste0("ess.", p)]]
  data.frame(chi2 = chi2, p_chi2 = stats::pchisq(chi2, bins - 1L, lower.tail = FALSE),
             ks_D = unname(ks$statistic), p_ks = ks$p.value,
             ess_median = stats::median(ess, na.rm = TRUE),
             ess_q05 = unname(stats::quantile(ess, 0.05, na.rm = TRUE)),
             constant_chains = sum(is.na(ess)))
}
table <- do.call(rbind, lapply(names(runs), function(run) {
  do.call(rbind, lapply(parameters, function(p) {
    cbind(data.frame(run = run, parameter = p, sets = nrow(runs[[run]])), uniformity(runs[[run]], p))
  }))
}))

# Under calibration the posterior inclusion probability is E(gamma | data), so
# the mean of (true gamma - PIP) over data sets is 0: its z statistic, from
# gamma's conditional probabilities under the joint update and from the kept
# gamma draws otherwise.
pip_z <- function(r) {
  pip <- if (all(is.finite(r$pip_rb))) r$pip_rb else r$pip
  e <- r$truth_gamma - pip
  mean(e) / (stats::sd(e) / sqrt(length(e)))
}

# gamma's rank is random given the chain: the truth is tied with every kept
# draw of its own value. The p-value of the KS test over fresh draws of those
# ties (their median over 'redraws'), from the counts of kept gamma = 1, tells
# an unlucky draw of the ties from a chain whose counts are off.
ks_over_ties <- function(r, redraws = 500L) {
  ones <- round(r$pip * L)
  zeros <- L - ones
  ties <- ifelse(r$truth_gamma == 1, ones, zeros)
  below <- ifelse(r$truth_gamma == 1, zeros, 0)
  withr::with_seed(1, stats::median(replicate(redraws, {
    u <- (below + floor(runif(nrow(r)) * (ties + 1)) + runif(nrow(r))) / (L + 1L)
    suppressWarnings(stats::ks.test(u, "punif")$p.value)
  })))
}

# The indicator in each run: how often the kept gamma changed state, and the
# inclusion probability by the true gamma.
gamma_table <- do.call(rbind, lapply(names(runs), function(run) {
  r <- runs[[run]]
  data.frame(run = run, sets = nrow(r),
             F_x_median = stats::median(r$F_x), F_z_median = stats::median(r$F_z),
             moments_ran = mean(r$moments_ran),
             never_changed = mean(r$gamma_changes == 0),
             median_changes = stats::median(r$gamma_changes),
             pip_if_gamma_1 = mean(r$pip[r$truth_gamma == 1]),
             pip_if_gamma_0 = mean(r$pip[r$truth_gamma == 0]),
             rb_pip_if_gamma_1 = mean(r$pip_rb[r$truth_gamma == 1]),
             rb_pip_if_gamma_0 = mean(r$pip_rb[r$truth_gamma == 0]),
             pip_z = pip_z(r),
             p_ks_ties_median = ks_over_ties(r),
             max_d_error = max(r$d_error))
}))

# Rank histograms, with the band that holds a bin's count with probability
# 0.99 under uniform ranks.
grDevices::png(file.path("bench", "results", paste0(result_name, ".png")), width = 1200,
               height = 280 * length(runs) + 40)
graphics::par(mfrow = c(length(runs), length(parameters)), mar = c(4, 4, 3, 1), oma = c(0, 0, 2, 0))
for (run in names(runs)) {
  r <- runs[[run]]
  band <- stats::qbinom(c(0.005, 0.995), nrow(r), 1 / bins)
  for (p in parameters) {
    counts <- tabulate(r[[paste0("rank.", p)]] %/% ((L + 1L) %/% bins) + 1L, bins)
    ylim <- c(0, max(counts, band[2]) * 1.05)
    graphics::plot(NA, xlim = c(0, bins), ylim = ylim, xaxs = "i", yaxs = "i",
                   main = sprintf("%s: %s", run, p), xlab = sprintf("rank bin (%d bins)", bins),
                   ylab = "data sets")
    graphics::rect(0, band[1], bins, band[2], col = grDevices::adjustcolor("steelblue", 0.25), border = NA)
    graphics::rect(seq_len(bins) - 1, 0, seq_len(bins), counts, col = grDevices::adjustcolor("grey40", 0.6),
                   border = "grey20")
    graphics::abline(h = nrow(r) / bins, col = "steelblue", lwd = 2)
  }
}
graphics::mtext(sprintf("Ranks of the truth among %d kept draws; band: 99%% of a bin's count under uniform ranks", L),
                outer = TRUE, cex = 0.9)
invisible(grDevices::dev.off())

note <- c(
  "",
  sprintf(paste(if (routine == "streams") paste("Simulation-based calibration of the several-chain routine",
                "(veltro_gibbs_chains), each chain on a xoshiro256++ stream of its own, as veltro() runs",
                "chains on threads and futures.") else "Simulation-based calibration of the native routine.",
                "Each data set: n uniform on",
                "100..200, 2 or 3 instruments per exposure, V a constant column or a constant and one",
                "normal covariate; every parameter drawn from its prior in the model's generative order",
                "(first stages and x, z; then d_X, d_XZ, d_Z from x and z; then sigma_Y_sq, rho, gamma,",
                "Beta_Z, the causal pair, mu, Alpha_Y and y). Prior: a_sigma = 3, b_sigma = 2,",
                "a_rho = b_rho = 1, every g = n (the instruments' g_pi_x = g_pi_z = n / 25 in the",
                "weak-instrument run) but the slab's g_xz = d_X, nu1 = 0.01 / g_xz, ridge = 0; gamma starts at 1 (at 0 where",
                "the run says so), the pair at 0. Chain: 500 burn-in iterations, then %d kept draws 20",
                "iterations apart (2000 and 100 in the weak-instrument run).",
                "Ranks of the truth among the %d kept draws (gamma's ties broken at random); chi-square",
                "over %d bins (df %d) and Kolmogorov-Smirnov on the ranks jittered within their unit",
                "(uniform on (0, 1) under calibration). ess_median and ess_q05: median and 5 %% quantile",
                "over data sets of the kept draws' effective sample size per draw (posterior::ess_basic);",
                "constant_chains: fits whose kept draws of the parameter never changed (no ESS). %d cores,",
                "%.0f s in all."),
          L, L, bins, bins - 1L, cores, wall))
write_result(table, result_name, note)
cat("\n")
print(gamma_table, row.names = FALSE)
path_md <- file.path("bench", "results", paste0(result_name, ".md"))
cat(c("", "## The indicator", "",
      paste("F_x_median, F_z_median: median first-stage F of x and z; never_changed: share of fits whose kept gamma never changed state; median_changes: changes",
            "of state among the kept draws; pip_if_gamma_1 and pip_if_gamma_0: mean inclusion",
            "probability (share of kept gamma = 1) over the data sets whose true gamma is 1 and 0;",
            "rb_: the same from each kept draw's conditional probability of gamma = 1 (joint and collapsed updates",
            "only); pip_z: z statistic of the mean of (true gamma - inclusion probability), 0 in",
            "expectation under calibration; max_d_error: largest relative difference of the routine's",
            "d_X, d_XZ, d_Z from this script's; moments_ran: share of fits the moments path ran;",
            "p_ks_ties_median: median KS p-value of gamma's ranks over 500 fresh draws of the ties",
            "with the truth (the table above has one such draw)."),
      "", knitr_table(gamma_table), "",
      sprintf(paste("The direct path on the moments run's first %d data sets gave the same ranks of all",
                    "four parameters in %d of them."), n_same, same_ranks)),
    file = path_md, sep = "\n", append = TRUE)

# A paragraph for the README, from this run's figures.
joint <- table[table$run %in% c("collapsed, direct", "collapsed, moments"), ]
n_tests <- 2L * nrow(joint)
level <- 0.05 / n_tests
p_all <- c(joint$p_chi2, joint$p_ks)
worst <- joint[which.min(pmin(joint$p_chi2, joint$p_ks)), ]
g <- function(run, col) gamma_table[gamma_table$run == run, col]
e <- function(run) table$ess_median[table$run == run & table$parameter == "gamma"]
verdict <- if (min(p_all) >= level) {
  sprintf(paste("the ranks of Beta_X, Beta_XZ, Beta_Z and gamma are consistent with uniform ranks on",
                "both the direct and the moments path: chi-square and Kolmogorov-Smirnov p-values from %.2f to %.2f, none below",
                "the Bonferroni level %.4f of the %d tests"), min(p_all), max(p_all), level, n_tests)
} else {
  sprintf(paste("the chi-square and Kolmogorov-Smirnov p-values of the ranks of Beta_X, Beta_XZ, Beta_Z",
                "and gamma on the direct and the moments path range from %.2g to %.2f; the smallest, for",
                "%s on the %s path, is below the Bonferroni level %.4f of the %d tests (see",
                "bench/results/sbc.md)"), min(p_all), max(p_all), worst$parameter,
          sub("collapsed, ", "", worst$run), level, n_tests)
}
other <- table[table$run %in% c("collapsed, direct, gamma from 0", "collapsed, direct, weak instruments"), ]
p_other <- c(other$p_chi2, other$p_ks)
others <- sprintf(paste("Started from gamma = 0, and with weak instruments (a median first-stage F of",
                        "%.1f for x), %s data sets each, the p-values range from %.2g to %.2f%s."),
                  g("collapsed, direct, weak instruments", "F_x_median"), format(n_sets_other, big.mark = ","),
                  min(p_other), max(p_other),
                  if (min(p_other) >= 0.05 / length(p_other)) {
                    sprintf(", none below the Bonferroni level %.4f", 0.05 / length(p_other))
                  } else {
                    sprintf(", the smallest below the Bonferroni level %.4f", 0.05 / length(p_other))
                  })
readme <- sprintf(paste(
  "**Calibration.** Simulation-based calibration (`bench/sbc.R`) draws every parameter from its prior",
  "in the model's generative order, simulates a data set (n from 100 to 200, two or three instruments",
  "per exposure, the slab g_xz = d_X and spike nu1 = 0.01 / g_xz of veltro()'s defaults), runs the native",
  "sampler with the collapsed update (the default) on it and",
  "ranks the true value among %d thinned draws. Over %s data sets on each path %s. %s: the",
  "mean of the true gamma minus the PIP is %.1f and %.1f standard errors from 0 on the two paths.",
  "%s With the same narrow spike the conditional update (the native",
  "routine's default: gamma drawn given the current causal pair) mixes badly: the median effective",
  "sample size of gamma (over the fits whose gamma changed state) is %.2f per kept draw against %.2f",
  "with the collapsed update, and started from",
  "gamma = 0 it gives the data sets with a true effect a mean PIP of %.2f, against %.2f for the collapsed",
  "update from the same start (its PIP is off by z = %.1f standard errors), so its answer depends on",
  "where the chain starts."),
  L, format(n_sets, big.mark = ","), verdict,
  if (max(abs(c(g("collapsed, direct", "pip_z"), g("collapsed, moments", "pip_z")))) < 3) {
    "The inclusion probability is calibrated"
  } else {
    "The inclusion probability is not calibrated"
  },
  g("collapsed, direct", "pip_z"), g("collapsed, moments", "pip_z"), others,
  e("conditional, direct"), e("collapsed, direct"),
  g("conditional, direct, gamma from 0", "pip_if_gamma_1"), g("collapsed, direct, gamma from 0", "pip_if_gamma_1"),
  g("conditional, direct, gamma from 0", "pip_z"))
cat(c("", "## For the README", "", readme), file = path_md, sep = "\n", append = TRUE)
cat("\n", readme, "\n", sep = "")
