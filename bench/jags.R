# Effective samples per second of Beta_X, Beta_XZ and Beta_Z: the native
# sampler against JAGS running the same model (bench/veltro.jags), at
# n = 500 and 5,000, on the same data. The posterior means of the two are
# printed side by side, which validates the JAGS model. Needs JAGS itself
# (Debian: apt-get install jags) and the R packages rjags and posterior.
#   Rscript bench/jags.R
source("bench/common.R")
needs(c("rjags", "posterior"), also = "JAGS")

n_iter <- as.integer(Sys.getenv("VELTRO_JAGS_ITER", "2000"))
burn_in <- n_iter %/% 4L
vars <- c("Beta_X", "Beta_XZ", "Beta_Z")

rows <- lapply(c(500, 5000), function(n) {
  d <- bench_data(n)
  a <- native_args(d, n_iter, burn_in)
  set.seed(1)
  t_native <- system.time(fit <- run_native(a))[["elapsed"]]
  native_draws <- cbind(Beta_X = fit$Beta_X_draws, Beta_XZ = fit$Beta_XZ_draws, Beta_Z = fit$Beta_Z_draws)
  ps <- fit$prior_scale

  jd <- list(n = n, x = drop(d$X), z = drop(d$Z), y = drop(d$Y), G = d$G, H = d$H, V = d$V,
             GtG = crossprod(d$G), HtH = crossprod(d$H), VtV = crossprod(d$V),
             zero_G = rep(0, ncol(d$G)), zero_H = rep(0, ncol(d$H)), zero_V = rep(0, ncol(d$V)),
             g_pi_x = n, g_alpha = n, g_pi_z = n, g_beta = n, g_xz = n, nu1 = a$nu1,
             d_X = ps[["d_X"]], d_XZ = ps[["d_XZ"]], d_Z = ps[["d_Z"]],
             a_rho = a$a_rho, b_rho = a$b_rho, a_sigma = a$a_sigma, b_sigma = a$b_sigma)
  inits <- list(Pi_X = rep(0, ncol(d$G)), Pi_Z = rep(0, ncol(d$H)), Beta_X = 0, Beta_XZ = 0, Beta_Z = 0,
                gamma = 1, rho = 0.5, .RNG.name = "base::Mersenne-Twister", .RNG.seed = 1)
  t_jags <- system.time({
    model <- rjags::jags.model("bench/veltro.jags", data = jd, inits = inits, n.chains = 1, quiet = TRUE)
    update(model, burn_in, progress.bar = "none")
    samples <- rjags::coda.samples(model, vars, n.iter = n_iter - burn_in, progress.bar = "none")
  })[["elapsed"]]
  jags_draws <- as.matrix(samples[[1]])[, vars]

  ess <- function(m) apply(m, 2, posterior::ess_bulk)
  e_native <- ess(native_draws) / t_native
  e_jags <- ess(jags_draws) / t_jags
  data.frame(n = n, variable = vars, native_mean = colMeans(native_draws), jags_mean = colMeans(jags_draws),
             native_ess_per_s = e_native, jags_ess_per_s = e_jags, ratio = e_native / e_jags,
             native_s = t_native, jags_s = t_jags)
})
write_result(do.call(rbind, rows), "jags",
             sprintf("%d iterations, %d burn-in, one chain each; ess = posterior::ess_bulk; ratio = native / JAGS.",
                     n_iter, burn_in))
