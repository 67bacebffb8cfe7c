# The two paths of the native sampler side by side in one run: the direct
# path (sums over the rows at every iteration) and the moments path (moment
# tensors formed once), against n and the number of instruments, with the
# moments' set-up cost, the peak memory above the data, and the path that
# veltro()'s switch picks for a fit of one chain. Also the plain-R sampler at n = 500.
#   Rscript bench/paths.R            (writes bench/results/paths.md and paths.png)
source("bench/common.R")
source("bench/plain_r_sampler.R")

# Seconds per call of the native routine on a path, median of 'reps' runs.
time_call <- function(d, path, n_iter, reps = 5) {
  a <- native_args(d, n_iter)
  m <- bench::mark(run_native_on(a, path), iterations = reps, check = FALSE, memory = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}

# Per iteration and set-up (the call's fixed cost) of one path, from a call of
# one iteration and a call of k iterations.
path_cost <- function(d, path, k) {
  t1 <- time_call(d, path, 1L)
  tk <- time_call(d, path, k)
  per <- (tk - t1) / (k - 1)
  c(per = per, setup = max(t1 - per, 0))
}

# Iterations per timed call, so that a call takes a fraction of a second.
direct_iters <- function(n, p) max(5L, as.integer(min(2000, 0.5 / (n * (20 * p^2 + 250) * 1e-9))))

grid <- rbind(
  data.frame(p = 3, n = c(500, 1000, 5000, 50000, 400000, 1e6)),
  data.frame(p = 10, n = c(5000, 50000)),
  data.frame(p = 30, n = 5000),
  data.frame(p = 100, n = 5000)
)
rows <- lapply(seq_len(nrow(grid)), function(i) {
  p <- grid$p[i]
  n <- grid$n[i]
  d <- bench_data(n, p_G = p, p_H = p, p_V = 2)
  auto <- VELTRO:::fit_path(n, p, p, ncol(d$V), 1L)
  direct <- path_cost(d, "direct", direct_iters(n, p))
  # Fifty or more instruments each: the fourth moments take minutes to form
  # (28.7 million doubles at p = 100), so the moments path is not timed.
  moments <- if (p < 50) path_cost(d, "moments", if (p > 10) 3000L else 20000L) else c(per = NA, setup = NA)
  cat(sprintf("p = %d, n = %g: direct %.3g ms, moments %.3g ms per iteration\n", p, n,
              1e3 * direct[["per"]], 1e3 * moments[["per"]]))
  data.frame(instruments = p, n = n, auto_path = auto,
             direct_ms = 1e3 * direct[["per"]], moments_ms = 1e3 * moments[["per"]],
             speed_up = direct[["per"]] / moments[["per"]],
             moments_setup_ms = 1e3 * (moments[["setup"]] - direct[["setup"]]),
             setup_in_direct_iters = (moments[["setup"]] - direct[["setup"]]) / direct[["per"]])
})
table <- do.call(rbind, rows)

# Peak resident memory above the data of one call, in a child R (Linux).
peak_above_data <- function(n, path) {
  callr::r(function(n, path) {
    suppressPackageStartupMessages(library(VELTRO))
    source("bench/common.R")
    d <- bench_data(n)
    a <- native_args(d, 20L)
    gc()
    kb <- function(key) {
      s <- readLines("/proc/self/status")
      as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), s, value = TRUE)))
    }
    before <- kb("VmRSS")
    run_native_on(a, path)
    (kb("VmHWM") - before) / 1024
  }, list(n = n, path = path))
}
memory <- data.frame(n = 1e6, data_MiB = 1e6 * 11 * 8 / 2^20,
                     direct_peak_MiB = peak_above_data(1e6, "direct"),
                     moments_peak_MiB = peak_above_data(1e6, "moments"))

# Minor page faults of one call at n = 1e6, in a child R each: a loop that
# allocated length-n vectors would fault afresh at every iteration.
page_faults <- function(path, n_iter) {
  callr::r(function(path, n_iter) {
    suppressPackageStartupMessages(library(VELTRO))
    source("bench/common.R")
    a <- native_args(bench_data(1e6), n_iter)
    faults <- function() as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10])
    gc()
    before <- faults()
    run_native_on(a, path)
    faults() - before
  }, list(path = path, n_iter = n_iter))
}
faults <- do.call(rbind, lapply(c("direct", "moments"), function(path) {
  data.frame(path = path, faults_5_iterations = page_faults(path, 5L),
             faults_105_iterations = page_faults(path, 105L))
}))

# The plain-R sampler of the same conditionals at n = 500.
d500 <- bench_data(500)
plain <- bench::mark(do.call(plain_r_gibbs, native_args(d500, 100L)), iterations = 3, check = FALSE,
                     memory = FALSE, filter_gc = FALSE)
plain_ms <- 1e3 * as.numeric(plain$median) / 100
at500 <- table[table$instruments == 3 & table$n == 500, ]
versus_plain <- data.frame(n = 500, plain_R_ms = plain_ms, direct_ms = at500$direct_ms,
                           moments_ms = at500$moments_ms, plain_over_direct = plain_ms / at500$direct_ms,
                           plain_over_moments = plain_ms / at500$moments_ms)

write_result(table, "paths", c(
  "Milliseconds per iteration (whole iterations, draws included; median of 5 calls), instruments",
  "per exposure with 2 covariates; auto_path = the path the switch picks; moments_setup_ms = the",
  "moments path's extra fixed cost, also in direct iterations. Peak memory above the data at",
  "n = 1e6 (3 instruments each), and the plain-R sampler at n = 500, follow."))
lines <- c(readLines("bench/results/paths.md"), "", "Peak resident memory above the data, MiB:", "",
           knitr_table(memory), "", "Minor page faults of one call at n = 1e6:", "", knitr_table(faults),
           "", "Against the plain-R sampler (ms per iteration):", "",
           knitr_table(versus_plain))
writeLines(lines, "bench/results/paths.md")
print(memory, row.names = FALSE)
print(faults, row.names = FALSE)
print(versus_plain, row.names = FALSE)

three <- table[table$instruments == 3, ]
png("bench/results/paths.png", width = 720, height = 480)
plot(three$n, three$direct_ms, log = "xy", type = "b", pch = 19, col = "firebrick",
     ylim = range(c(three$direct_ms, three$moments_ms)), xlab = "n (observations)",
     ylab = "milliseconds per iteration", main = "Cost per iteration, 3 instruments each, 2 covariates")
lines(three$n, three$moments_ms, type = "b", pch = 17, col = "steelblue")
auto_m <- three$auto_path == "moments"
points(three$n[auto_m], three$moments_ms[auto_m], cex = 2, col = "steelblue")
points(three$n[!auto_m], three$direct_ms[!auto_m], cex = 2, col = "firebrick")
legend("topleft", c("direct path", "moments path", "chosen by the switch"),
       col = c("firebrick", "steelblue", "grey30"), pch = c(19, 17, 1), lty = c(1, 1, NA), bty = "n")
invisible(dev.off())
