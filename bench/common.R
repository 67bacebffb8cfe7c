# Shared set-up of the benchmarks: run from the package root after
# installing VELTRO (Rscript tools/demo.R or R CMD INSTALL .). Each script
# prints its table and writes it to bench/results/.
# Each script names what it needs beyond R and stops with that message when
# something is missing; nothing is installed from here.
bench_script <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) == 1L) file.path("bench", basename(file)) else "this benchmark"
})
needs <- function(packages, also = character(0)) {
  missing <- packages[!vapply(packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) == 0L) return(invisible(TRUE))
  and <- function(x) if (length(x) < 2L) x else paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
  what <- sprintf("the R package%s %s", if (length(packages) > 1L) "s" else "", and(packages))
  if (length(also) > 0L) what <- paste0(what, if (length(packages) > 1L) ", and " else " and ", and(also))
  stop(sprintf("%s needs %s; install %s first.", bench_script, what,
               if (length(packages) + length(also) > 1L) "them" else "it"), call. = FALSE)
}
needs(c("VELTRO", "bench"))
suppressPackageStartupMessages(library(VELTRO))
options(matprod = "blas")

# Data simulated from the model, with 3 instruments per exposure and 2
# covariates unless told otherwise.
bench_data <- function(n, p_G = 3, p_H = 3, p_V = 2, seed = 1) {
  set.seed(seed)
  G <- matrix(rnorm(n * p_G), n)
  H <- matrix(rnorm(n * p_H), n)
  V <- cbind(1, matrix(rnorm(n * (p_V - 1)), n))
  x_fit <- drop(G %*% rep(c(0.6, -0.4, 0.3), length.out = p_G)) + drop(V %*% rep(0.2, p_V))
  z_fit <- drop(H %*% rep(c(0.5, 0.4, -0.3), length.out = p_H)) + drop(V %*% rep(-0.1, p_V))
  X <- x_fit + rnorm(n)
  Z <- z_fit + rnorm(n)
  Y <- 0.5 * x_fit + 0.25 * x_fit * z_fit - 0.3 * z_fit + drop(V %*% rep(0.3, p_V)) + rnorm(n)
  list(X = matrix(X), Z = matrix(Z), Y = matrix(Y), G = G, H = H, V = V)
}

# The 24 arguments of the native routine, with unit-information g scales.
native_args <- function(d, n_iter, burn_in = 0L, thin = 1L) {
  n <- nrow(d$X)
  c(d, list(n_iter = as.integer(n_iter), burn_in = as.integer(burn_in), thin = as.integer(thin),
            a_sigma = 0.01, b_sigma = 0.01, a_rho = 1, b_rho = 1, nu1 = 0.001,
            g_pi_x = n, g_alpha = n, g_pi_z = n, g_beta = n, g_xz = n, ridge = 0,
            gamma_init = 1L, init_sd = 0, verbose = FALSE, keep_first_stage = FALSE))
}

run_native <- function(args) do.call(VELTRO:::veltro_gibbs, unname(args))

# The arguments of native_args() for the several-chain routines, up to the
# seeds: the prior settings as one list.
chains_args <- function(args) {
  prior <- c("a_sigma", "b_sigma", "a_rho", "b_rho", "nu1", "g_pi_x", "g_alpha", "g_pi_z", "g_beta", "g_xz",
             "ridge")
  c(args[c("X", "Z", "Y", "G", "H", "V", "n_iter", "burn_in", "thin")], list(prior = args[prior]),
    args[c("gamma_init", "init_sd", "verbose", "keep_first_stage")])
}

# One chain of the several-chain routine on the arguments of native_args():
# on R's generator (seed NULL, the chain of run_native()) or on the stream
# 'seed', under the path and the update of gamma given.
run_native_on <- function(args, path = "direct", update = "conditional", seed = NULL) {
  seeds <- if (is.null(seed)) NULL else list(seed)
  do.call(VELTRO:::veltro_gibbs_chains,
          unname(c(chains_args(args), list(seeds, 1L, list(path = path, update = update)))))[[1L]]
}

# The BLAS actually mapped into this process: sessionInfo() names the library
# R was linked with, not one loaded over it with LD_PRELOAD.
openblas_loaded <- function() {
  maps <- if (file.exists("/proc/self/maps")) readLines("/proc/self/maps") else character(0)
  any(grepl("openblas", maps))
}

blas_info <- function() {
  si <- utils::sessionInfo()
  info <- sprintf("BLAS: %s; LAPACK: %s", si$BLAS, si$LAPACK)
  if (openblas_loaded()) {
    info <- paste0(info, "; OpenBLAS loaded over it (LD_PRELOAD), ",
                   Sys.getenv("OPENBLAS_NUM_THREADS", "default"), " thread(s)")
  }
  info
}

# The data of one call in the layout of the calls timed here: outcome y,
# exposures x and z, p instruments each (g1, ..., h1, ...) and two covariates
# (v1, v2), from bench_data(); a data frame for a formula call ('df'), else
# the vectors and matrices of a matrix call ('m'), and their size in MiB
# ('mb'). Nothing else of the simulation is kept.
call_data <- function(n, p, formula) {
  d <- bench_data(n, p_G = p, p_H = p, p_V = 3)
  V <- d$V[, -1L, drop = FALSE]
  colnames(V) <- c("v1", "v2")
  G <- d$G
  H <- d$H
  colnames(G) <- paste0("g", seq_len(p))
  colnames(H) <- paste0("h", seq_len(p))
  if (formula) {
    df <- data.frame(x = drop(d$X), z = drop(d$Z), y = drop(d$Y), G, H, V)
    return(list(df = df, mb = as.numeric(object.size(df)) / 2^20))
  }
  m <- list(X = drop(d$X), Z = drop(d$Z), Y = drop(d$Y), G = G, H = H, V = V)
  list(m = m, mb = as.numeric(object.size(m)) / 2^20)
}

# A field of /proc/self/status ("VmRSS", "VmHWM") in MiB.
proc_status <- function(key) {
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE))) / 1024
}

write_result <- function(table, name, note = character(0)) {
  path <- file.path("bench", "results", paste0(name, ".md"))
  lines <- c(paste("#", name), "", paste("Run", format(Sys.time(), "%Y-%m-%d %H:%M"), "on",
             parallel::detectCores(), "cores;", blas_info()), note, "",
             knitr_table(table))
  writeLines(lines, path)
  print(table, row.names = FALSE)
  cat("\nwritten to", path, "\n")
}

knitr_table <- function(df) {
  fmt <- vapply(df, function(v) if (is.numeric(v)) format(signif(v, 4), scientific = FALSE) else as.character(v),
                character(nrow(df)))
  fmt <- matrix(fmt, nrow = nrow(df))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(fmt, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

# The two builds of a side-by-side script, the libraries named on its command
# line: c(before = , after = ).
two_builds <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) != 2L) stop("Give the libraries of the two builds: <before> <after>.", call. = FALSE)
  c(before = args[[1]], after = args[[2]])
}
