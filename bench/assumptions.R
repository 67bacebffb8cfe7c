# VELTRO against two-stage least squares with product instruments, side by
# side on the same simulated data sets, where the model's assumptions hold and
# where one of them fails. For each scenario and method: the mean of the
# estimates of Beta_XZ (true value 0.25), Beta_X (0.5, the effect of x at
# z = 0) and Beta_Z (-0.3, that of z at x = 0), the root mean squared error,
# coverage and mean width of the 95% intervals of Beta_XZ, the coverage of
# those of the main effects, the share of VELTRO fits that raised an assumption warning,
# and the median time of a fit.
#   Rscript bench/assumptions.R        (writes bench/results/assumptions.md)
# 2SLS is ivreg::ivreg() when the ivreg package is installed, otherwise the
# same estimator written out below (two least-squares stages, homoskedastic
# standard errors from the residuals of the observed exposures).
source("bench/common.R")

n <- 2000L
reps <- as.integer(Sys.getenv("VELTRO_BENCH_REPS", "100"))
cores <- min(6L, parallel::detectCores())
truth <- c(Beta_X = 0.5, Beta_XZ = 0.25, Beta_Z = -0.3)

# One data set. The outcome depends on the observed exposures, which share an
# unobserved confounder u with it:
#   y = 0.5 x + 0.25 x z - 0.3 z + u + e.
# "model": as "hold", but the outcome depends on the fitted exposures, as the
#   model writes it: y = 0.5 x_fit + 0.25 x_fit z_fit - 0.3 z_fit + u + e;
# "hold": x on g1..g3, z on h1..h3, first-stage errors correlated at about
#   0.3 through u;
# "shared": h1, an instrument of z, also moves x (the model's first stage of x
#   leaves it out);
# "collinear": the two first-stage errors share a component and correlate at
#   about 0.96.
simulate <- function(scenario, seed) {
  set.seed(seed)
  G <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("g", 1:3)))
  H <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("h", 1:3)))
  u <- rnorm(n)
  x_fit <- 1 + drop(G %*% c(0.6, 0.4, -0.3))
  z_fit <- 1 + drop(H %*% c(0.5, -0.4, 0.3))
  if (scenario == "shared") x_fit <- x_fit + 0.6 * H[, 1]
  if (scenario == "collinear") {
    w <- rnorm(n)
    x <- x_fit + w + 0.2 * rnorm(n) + 0.3 * u
    z <- z_fit + w + 0.2 * rnorm(n) + 0.3 * u
  } else {
    x <- x_fit + 0.8 * u + rnorm(n)
    z <- z_fit + 0.5 * u + rnorm(n)
  }
  if (scenario == "model") {
    x <- x_fit
    z <- z_fit
  }
  y <- truth[["Beta_X"]] * x + truth[["Beta_XZ"]] * x * z + truth[["Beta_Z"]] * z + u + rnorm(n)
  if (scenario == "model") {
    x <- x_fit + 0.8 * u + rnorm(n)
    z <- z_fit + 0.5 * u + rnorm(n)
  }
  data.frame(y = y, x = x, z = z, G, H)
}

# Two-stage least squares of y on x, z and x z, with the instruments, their
# products g_j h_k and a constant as instruments of all three.
tsls <- function(d) {
  if (requireNamespace("ivreg", quietly = TRUE)) {
    fit <- ivreg::ivreg(y ~ x * z | (g1 + g2 + g3) * (h1 + h2 + h3), data = d)
    ci <- stats::confint(fit)
    k <- c("x", "x:z", "z")
    out <- cbind(estimate = stats::coef(fit)[k], lwr = ci[k, 1L], upr = ci[k, 2L])
    rownames(out) <- names(truth)
    return(out)
  }
  W <- stats::model.matrix(~ (g1 + g2 + g3) * (h1 + h2 + h3), d)
  X <- cbind(1, x = d$x, z = d$z, `x:z` = d$x * d$z)
  X_hat <- W %*% qr.coef(qr(W), X)
  b <- qr.coef(qr(X_hat), d$y)
  resid <- d$y - drop(X %*% b)
  sigma2 <- sum(resid^2) / (n - ncol(X))
  se <- sqrt(diag(sigma2 * solve(crossprod(X_hat))))
  q <- stats::qt(0.975, n - ncol(X))
  k <- c(2L, 4L, 3L)
  out <- cbind(estimate = b[k], lwr = b[k] - q * se[k], upr = b[k] + q * se[k])
  rownames(out) <- names(truth)
  out
}

veltro_fit <- function(d, f) {
  warned <- FALSE
  mixed <- TRUE
  fit <- withCallingHandlers(
    veltro(f, data = d, n_iter = 2000, burn_in = 500, chains = 2, verbose = FALSE),
    warning = function(w) {
      if (grepl("also predict|first-stage residuals", conditionMessage(w))) warned <<- TRUE
      if (grepl("R-hat above", conditionMessage(w))) mixed <<- FALSE
      invokeRestart("muffleWarning")
    })
  ci <- confint(fit, parm = names(truth))
  list(table = cbind(estimate = coef(fit)[names(truth)], lwr = ci[, 1L], upr = ci[, 2L]),
       warned = warned, mixed = mixed)
}

methods <- list(
  "VELTRO, own instruments" = function(d) veltro_fit(d, y ~ x * z | g1 + g2 + g3 | h1 + h2 + h3),
  "VELTRO, h1 in both parts" = function(d) veltro_fit(d, y ~ x * z | g1 + g2 + g3 + h1 | h1 + h2 + h3),
  "2SLS, product instruments" = function(d) list(table = tsls(d), warned = NA, mixed = TRUE)
)
scenarios <- c(model = "both hold, outcome on the fitted exposures", hold = "both assumptions hold", shared = "h1 (an instrument of z) also moves x",
               collinear = "first-stage errors correlated at 0.96")

one_rep <- function(job) {
  d <- simulate(job$scenario, job$seed)
  lapply(methods, function(m) {
    t0 <- bench::hires_time()
    r <- m(d)
    r$seconds <- as.numeric(bench::hires_time() - t0)
    r
  })
}

jobs <- unlist(lapply(names(scenarios), function(s) lapply(seq_len(reps), function(r) list(scenario = s, seed = 1000L + r))),
               recursive = FALSE)
started <- Sys.time()
results <- parallel::mclapply(jobs, one_rep, mc.cores = cores, mc.set.seed = FALSE)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
failed <- vapply(results, inherits, NA, "try-error")
if (any(failed)) stop(results[[which(failed)[1L]]], call. = FALSE)

rows <- list()
for (s in names(scenarios)) {
  mine <- results[vapply(jobs, function(j) j$scenario == s, NA)]
  for (m in names(methods)) {
    mixed <- vapply(mine, function(r) r[[m]]$mixed, NA)
    kept <- mine[mixed]
    one <- function(par, fits = kept) {
      est <- vapply(fits, function(r) r[[m]]$table[par, "estimate"], 0)
      lwr <- vapply(fits, function(r) r[[m]]$table[par, "lwr"], 0)
      upr <- vapply(fits, function(r) r[[m]]$table[par, "upr"], 0)
      c(mean = mean(est), rmse = sqrt(mean((est - truth[[par]])^2)),
        coverage = mean(lwr <= truth[[par]] & truth[[par]] <= upr), width = mean(upr - lwr))
    }
    xz <- one("Beta_XZ")
    xz_all <- one("Beta_XZ", mine)
    bx <- one("Beta_X")
    bz <- one("Beta_Z")
    warned <- vapply(mine, function(r) r[[m]]$warned, NA)
    rows[[length(rows) + 1L]] <- data.frame(
      scenario = scenarios[[s]], method = m, unmixed = mean(!mixed),
      xz_mean = xz[["mean"]], xz_rmse = xz[["rmse"]], xz_rmse_all = xz_all[["rmse"]], xz_cover = xz[["coverage"]], xz_width = xz[["width"]],
      x_mean = bx[["mean"]], x_cover = bx[["coverage"]], z_mean = bz[["mean"]], z_cover = bz[["coverage"]],
      warned = if (all(is.na(warned))) NA else mean(warned),
      seconds = stats::median(vapply(mine, function(r) r[[m]]$seconds, 0)))
  }
}
tab <- do.call(rbind, rows)

f3 <- function(v) formatC(v, digits = 3, format = "f")
pct <- function(v) ifelse(is.na(v), "", sprintf("%.0f%%", 100 * v))
lines <- c(
  "# VELTRO against 2SLS with product instruments",
  "",
  sprintf(paste0("%d data sets of n = %d per scenario (seeds 1001 to %d), the same data sets for every method; ",
                 "true Beta_XZ = 0.25, Beta_X = 0.5 (the effect of x at z = 0), Beta_Z = -0.3; both exposures ",
                 "have mean about 1. The outcome depends on the observed exposures (in the first scenario on ",
                 "the fitted ones, as the model writes it) and shares an unobserved confounder with both. VELTRO: 2 chains x 1,500 ",
                 "kept draws, posterior means and central 95%% intervals. 2SLS: %s, instruments g1..g3, h1..h3 ",
                 "and their nine products, 95%% t intervals."),
          reps, n, 1000L + reps,
          if (requireNamespace("ivreg", quietly = TRUE)) "ivreg::ivreg()" else
            "the two least-squares stages written out in bench/assumptions.R (ivreg was not installed)"),
  "",
  paste0("| scenario | method | Beta_XZ mean | RMSE | coverage | width | Beta_X mean | coverage | ",
         "Beta_Z mean | coverage | assumption warning | R-hat warning | RMSE, all fits | s per fit |"),
  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", tab$scenario, tab$method,
          f3(tab$xz_mean), f3(tab$xz_rmse), pct(tab$xz_cover), f3(tab$xz_width), f3(tab$x_mean), pct(tab$x_cover),
          f3(tab$z_mean), pct(tab$z_cover), pct(tab$warned), ifelse(grepl("^2SLS", tab$method), "", pct(tab$unmixed)),
          f3(tab$xz_rmse_all), formatC(tab$seconds, digits = 2, format = "g")),
  "",
  paste0("The columns from Beta_XZ mean to Beta_Z's coverage are over the fits whose chains mixed (no R-hat ",
         "warning; the share that warned is the R-hat column: there one chain sat in a distant mode, which the ",
         "user is told of); RMSE, all fits is that of Beta_XZ over every fit. Coverage is that of the central 95% ",
         "intervals; width the mean width of those of Beta_XZ; the assumption warning is the share of fits that ",
         "warned of instruments predicting the other exposure or of collinear first-stage residuals; s per fit ",
         "the median elapsed seconds of one fit."),
  "",
  sprintf("Run in %.0f s on %d cores; %s; %s.", elapsed, cores, R.version.string, blas_info())
)
dir.create("bench/results", showWarnings = FALSE)
writeLines(lines, "bench/results/assumptions.md")
cat(lines, sep = "\n")
