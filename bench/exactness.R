# Exactness of the sampler: (1) a plain-R transcription of the full
# conditionals (tests/testthat/helper-reference.R) reproduces the native
# chain from the same seed, for the three updates of gamma (conditional,
# joint, collapsed) and both paths of the sums, and leaves R's generator in
# the same state; (2) every full conditional of the transcription, the
# collapsed update's outcome block, and gamma's conditional with the causal
# pair or the whole outcome block integrated out, agree with the model's log
# joint density and marginals written independently
# (tests/testthat/helper-logjoint.R).
#   Rscript bench/exactness.R
source("bench/common.R")
needs("withr")
for (f in c("helper-data.R", "helper-reference.R", "helper-logjoint.R", "helper-paths.R",
           "helper-conditionals.R")) {
  source(file.path("tests", "testthat", f))
}

# (1) Whole chains, 200 iterations each, on designs of several shapes.
configs <- list(
  "n 40, one instrument each" = list(data = sim_data(n = 40, p_G = 1, p_H = 1, p_V = 1, seed = 2)),
  "n 50, 3 + 4 instruments, random start" = list(data = sim_data(n = 50, p_G = 3, p_H = 4, p_V = 2, seed = 3),
                                                 init_sd = 0.5, gamma_init = 0L),
  "n 80, ridge 0.1, thin 3" = list(data = sim_data(n = 80, p_G = 2, p_H = 2, p_V = 3, seed = 4),
                                   ridge = 0.1, thin = 3L),
  "n 60, other hyperparameters" = list(data = sim_data(n = 60, seed = 5), nu1 = 0.2, g_xz = 5, g_beta = 2,
                                       g_pi_x = 3, g_pi_z = 7, g_alpha = 11, a_sigma = 0.5, b_sigma = 3,
                                       a_rho = 2, b_rho = 0.5),
  "n 200, narrow spike nu1 = 0.01 / n" = list(data = sim_data(n = 200, seed = 6), nu1 = 0.01 / 200),
  "n 200, slab g_xz = 20, nu1 = 0.01 / g_xz" = list(data = sim_data(n = 200, seed = 7), g_xz = 20, nu1 = 0.01 / 20)
)
rel_diff <- function(a, b) {
  num <- function(x) unlist(lapply(x, as.numeric))
  a <- num(a)
  b <- num(b)
  max(abs(a - b) / pmax(1, abs(b)))
}
rows <- list()
for (update in c("conditional", "joint", "collapsed")) {
  for (path in c("direct", "moments")) {
    for (name in names(configs)) {
      args <- do.call(gibbs_args, c(configs[[name]], list(n_iter = 200L, burn_in = 20L)))
      set.seed(11)
      native <- call_chain(args, path = path, update = update)
      seed_native <- rng_state()
      set.seed(11)
      reference <- do.call(ref_gibbs, c(args, list(update = update)))
      attr(native, "path") <- NULL
      rows[[length(rows) + 1L]] <- data.frame(
        update = update, path = path, design = name,
        max_rel_difference = rel_diff(native[names(reference)], reference),
        gamma_draws_identical = identical(native$gamma_draws, reference$gamma_draws),
        gamma_changes = sum(abs(diff(native$gamma_draws))),
        same_rng_state = identical(seed_native, rng_state()))
    }
  }
}
chains <- do.call(rbind, rows)

# (2) Each block's conditional against the log joint: with the rest held, log
# conditional - log joint must not vary with the block's value.
args <- conditional_args()
fx <- do.call(ref_fixed, args)
d <- model_prior_scales(args)
set.seed(31)
state <- function(gamma) random_state(fx, gamma)
values <- function(cond) block_values(cond, k = 6)
spread <- list()
for (block in names(ref_conditionals)) {
  worst <- 0
  for (gamma in 0:1) {
    for (rep in 1:3) {
      st <- state(gamma)
      cond <- ref_conditionals[[block]](st, fx)
      v <- values(cond)
      gap <- vapply(v, function(x) ref_log_density(cond, x) - log_joint(ref_set_block(st, block, x), args, d), 0)
      worst <- max(worst, diff(range(gap)))
    }
  }
  spread[[block]] <- worst
}
# gamma with the pair integrated out: its log-odds against the n-dimensional
# normal marginal of the outcome residual.
marginal_gap <- 0
for (rep in 1:6) {
  st <- state(1L)
  x_fit <- drop(args$G %*% st$Pi_X + args$V %*% st$Alpha_X)
  z_fit <- drop(args$H %*% st$Pi_Z + args$V %*% st$Alpha_Z)
  U <- cbind(x_fit, x_fit * z_fit)
  r <- drop(args$Y) - st$mu - st$Beta_Z * z_fit - drop(args$V %*% st$Alpha_Y)
  lm_s <- function(s) log_mvn(r, st$sigma_Y_sq * (diag(length(r)) + s * U %*% diag(1 / d[c("d_X", "d_XZ")]) %*% t(U)))
  odds <- lm_s(args$g_xz) + log(st$rho) - lm_s(args$nu1 * args$g_xz) - log(1 - st$rho)
  marginal_gap <- max(marginal_gap, abs(ref_gamma_marginal(st, fx)$log_odds - odds))
}
# The collapsed update: gamma's log-odds against the n-dimensional normal
# marginal of y with the whole outcome block integrated out, and the block's
# conditional against the log joint.
collapsed_gap <- 0
block_spread <- 0
for (rep in 1:6) {
  st <- state(rep %% 2L)
  lm_s <- function(s) log_outcome_marginal(st, args, d, s)
  odds <- lm_s(args$g_xz) + log(st$rho) - lm_s(args$nu1 * args$g_xz) - log(1 - st$rho)
  collapsed_gap <- max(collapsed_gap, abs(ref_gamma_collapsed(st, fx)$log_odds - odds))
  cond <- ref_outcome_block(st, fx)
  gap <- vapply(values(cond), function(x) {
    ref_log_density(cond, x) - log_joint(ref_set_block(st, "outcome_block", x), args, d)
  }, 0)
  block_spread <- max(block_spread, diff(range(gap)))
}
conditionals <- data.frame(block = c(names(spread), "outcome block (collapsed update)",
                                     "gamma, pair integrated out", "gamma, outcome block integrated out"),
                           max_spread_of_log_conditional_minus_log_joint = c(unlist(spread), block_spread,
                                                                             marginal_gap, collapsed_gap))

write_result(chains, "exactness", c(
  "",
  "Native chain against the plain-R transcription (tests/testthat/helper-reference.R), 200 iterations, same",
  "seed: the largest difference of any element of the result list relative to max(1, |value|), whether",
  "the gamma draws and R's generator state after the run are identical, and how often gamma changed.",
  "Below the chains: each block's full conditional against the model's log joint density; the spread of",
  "log conditional - log joint over values of the block (0 up to rounding when the conditional is exact)."))
cat("\n")
lines <- c(readLines(file.path("bench", "results", "exactness.md")), "", knitr_table(conditionals))
writeLines(lines, file.path("bench", "results", "exactness.md"))
print(conditionals, row.names = FALSE)
