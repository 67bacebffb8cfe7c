# Mutation testing of the sampler's sources: each row of the table below is
# a single-term change of one file in src/. Each is applied in turn to a copy
# of this checkout, which is built and installed into a temporary library;
# the test files that match the row's filter then run against that build in
# a fresh R process. A mutation is
#   caught    when at least one test fails (or errors),
#   survived  when every test passes: the suite cannot tell the change apart,
#   crashed   when the R process running the tests dies (a segmentation
#             fault, an abort) instead of reporting a failure,
#   unbuilt   when the mutated sources do not compile.
# The table printed at the end is also written to mutate-results.md in the
# working directory. The tests run without NOT_CRAN, so the slow ones that
# CRAN skips (fuzzing, child sessions, memory) are left out.
#   Rscript tools/mutate.R              # every row
#   Rscript tools/mutate.R keep         # the rows whose id matches a regular expression
# Exit status 1 when a row of the keep rule or the store ("keep-", "store-")
# is not caught.
args <- commandArgs(TRUE)
pick <- if (length(args) > 0L) args[[1L]] else "."
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))

# id, file (or files, changed together), the text to change (it must occur
# exactly once, unless 'all'), its replacement, the test files to run (a
# regular expression on their names), and whether every occurrence is
# replaced.
fast <- "native|chains|stops"
mutations <- list(
  list("keep-after-burn-in", "model.h", "return iter > run.burn_in &&", "return iter >= run.burn_in &&", fast),
  list("keep-remainder", "model.h", "% run.thin == 0;", "% run.thin == 1;", fast),
  list("keep-slot", "model.h", "return (iter - run.burn_in) / run.thin - 1;",
       "return (iter - run.burn_in) / run.thin;", fast),
  list("keep-count-plus", "model.h", "return (run.n_iter - run.burn_in) / run.thin;",
       "return (run.n_iter - run.burn_in) / run.thin + 1;", fast),
  list("keep-count-minus", "model.h", "return (run.n_iter - run.burn_in) / run.thin;",
       "return (run.n_iter - run.burn_in) / run.thin - 1;", fast),
  list("keep-count-span", "model.h", "return (run.n_iter - run.burn_in) / run.thin;",
       "return (run.n_iter - run.burn_in + 1) / run.thin;", fast),
  list("keep-driver-not", "driver.cpp", "if (is_kept(run, iter)) {", "if (!is_kept(run, iter)) {", fast),
  list("keep-driver-slot", "driver.cpp", "record_kept_iteration(store, kept_slot(run, iter),",
       "record_kept_iteration(store, kept_slot(run, iter + 1),", fast),
  list("store-capacity", "draw_store.cpp", "store.keep_capacity = kept_count(run);",
       "store.keep_capacity = kept_count(run) + 1;", fast),
  list("store-column-size", "draw_store.cpp", "store.Beta_XZ_draws.zeros(cap);",
       "store.Beta_XZ_draws.zeros(cap - 1);", fast),
  list("store-rows-size", "draw_store.cpp", "const arma::uword rows = keep_first_stage ? cap : 0;",
       "const arma::uword rows = keep_first_stage ? cap - 1 : 0;", fast),
  list("store-count", "draw_store.cpp", "store.n_keep = slot + 1;", "store.n_keep = slot;", fast),
  list("store-index", "draw_store.cpp", "store.mu_draws(k) = s.mu;", "store.mu_draws(k + 1) = s.mu;", fast),
  list("store-row-index", "draw_store.cpp", "store.Pi_Z_draws.row(k) = s.Pi_Z;",
       "store.Pi_Z_draws.row(k + 1) = s.Pi_Z;", fast),
  list("store-sum", "draw_store.cpp", "store.sum_rho += s.rho;", "store.sum_rho += s.gamma;", fast),
  list("store-parameter-draw", "draw_store.cpp", "store.sigma_Y_sq_draws(k) = s.sigma_Y_sq;",
       "store.sigma_Y_sq_draws(k) = s.sigma_Z_sq;", fast),
  list("store-parameter-row", "draw_store.cpp", "store.Alpha_Y_draws.row(k) = s.Alpha_Y;",
       "store.Alpha_Y_draws.row(k) = s.Alpha_Z;", fast),
  list("result-length", "result.cpp", "const int n = store.n_keep;", "const int n = store.n_keep + 1;", fast),
  list("result-mean", "result.cpp", "std::max(store.n_keep, 1)", "std::max(store.n_keep, 2)", fast),
  list("loglik-sign", "draw_store.cpp", "(L2PI + std::log(s.sigma_X_sq)) * (-0.5 * n)",
       "(L2PI + std::log(s.sigma_X_sq)) * (0.5 * n)", fast),
  list("outcome-shape", "stage_outcome.cpp", "+ 4.0) * 0.5 + prior.a_sigma", "+ 3.0) * 0.5 + prior.a_sigma", fast),
  list("cache-fit", "row_sums.cpp", "if (instruments || covariates) r.fit =",
       "if (instruments && covariates) r.fit =", fast),
  list("block-mu-prior", "stage_outcome_block.cpp", "A(0, 0) = n + 1.0 / n;", "A(0, 0) = n + 1.0;", fast),
  list("block-beta-z-prior", "stage_outcome_block.cpp", "A(iF, iF) += fixed.d_Z / prior.g_beta;",
       "A(iF, iF) += fixed.d_Z * prior.g_beta;", fast),
  list("block-schur", "stage_outcome_block.cpp", "Q(j, k) = UtU - arma::dot(X.col(j), X.col(k));",
       "Q(j, k) = UtU;", fast),
  list("block-rows-Fty", "row_sums.cpp", "Fy[j] += f[j] * y_[i];", "Fy[j] += f[j];", fast),
  list("block-moments-sum", "moment_sums.cpp", "out.sum(j) = static_cast<double>(inner(*F[j], ones_form_));",
       "out.sum(j) = static_cast<double>(inner(*F[j], *F[j]));", "native"),
  list("block-fixed-Vty", "setup.cpp", "fixed.Vty = V.t() * Y.col(0);", "fixed.Vty = V.t() * X.col(0);", fast),
  list("moments-residual-mu", "moment_sums.cpp", "if (t.mu) l_[0] = -static_cast<double>(s.mu);",
       "if (t.mu) l_[0] = static_cast<double>(s.mu);", "moments"),
  list("stream-jump", "random.cpp", "for (std::uint64_t j = 0; j < index; ++j) engine_.jump();",
       "for (std::uint64_t j = 1; j < index; ++j) engine_.jump();", "threads"),
  list("stream-key", "chains.cpp", "starts[k].key = (high << 32) | low;", "starts[k].key = low;", "threads"),
  list("stream-index", "chains.cpp", "starts[k].stream = static_cast<std::uint64_t>(INTEGER(s)[2]);",
       "starts[k].stream = static_cast<std::uint64_t>(INTEGER(s)[2] / 2);", "threads"),
  list("stream-normal-sd", "random.cpp", "return mean + sd * boost::random::normal_distribution",
       "return mean + sd * sd * boost::random::normal_distribution", "threads"),
  list("stream-gamma-scale", "random.cpp", "gamma_distribution<double>(shape, 1.0)(engine_);",
       "gamma_distribution<double>(shape, scale)(engine_);", "threads"),
  list("stream-bernoulli", "random.cpp", "(p)(engine_) ? 1.0 : 0.0;", "(p)(engine_) ? 0.0 : 1.0;", "threads"),
  list("mvn-semidefinite-root", "random.cpp", "values[i] = std::sqrt(std::max(values[i], 0.0));",
       "values[i] = std::max(values[i], 0.0);", "threads"),
  list("chains-start-gamma", "chains.cpp", "starts[k].gamma_init, init_sd);",
       "starts[0].gamma_init, init_sd);", "threads"),
  list("moments-gemv-column", "moment_sums.cpp", "t2 += a2[i] * xi;", "t2 += a1[i] * xi;", "moments"),
  list("moments-gemv-add", "moment_sums.cpp", "t += a2[i] * x2;", "t += a2[i] * x1;", "moments"),
  list("moments-TWT-entry", "moment_sums.cpp", "own.W_orig.at(i + 3, j) = own.W_orig.at(j, i + 3) = t3;",
       "own.W_orig.at(i + 3, j) = own.W_orig.at(j, i + 3) = t2;", "moments"),
  list("moments-rhs-row", "moment_sums.cpp", "u3 += M[r3] * cj;", "u3 += M[r2] * cj;", "moments"),
  list("dense-pivot", "dense.h", "for (arma::uword k = 0; k < j; ++k) d -= L.at(j, k) * L.at(j, k);",
       "for (arma::uword k = 1; k < j; ++k) d -= L.at(j, k) * L.at(j, k);", fast),
  list("dense-positive", "dense.h", "if (!(d > 0.0)) return false;", "if (!(d > -1e300)) return false;",
       "native|robustness|checks"),
  list("dense-inverse", "dense.h", "for (arma::uword k = i; k < n; ++k) t += work.at(k, i) * work.at(k, j);",
       "for (arma::uword k = i + 1; k < n; ++k) t += work.at(k, i) * work.at(k, j);", fast),
  list("dense-draw", "random.cpp", "for (arma::uword j = 0; j < k; ++j) t += D.at(i, j) * z[j];",
       "for (arma::uword j = 1; j < k; ++j) t += D.at(i, j) * z[j];", "threads|native")
)
mutations <- lapply(mutations, function(m) {
  list(id = m[[1]], file = m[[2]], from = m[[3]], to = m[[4]], tests = m[[5]],
       all = length(m) > 5L && isTRUE(m[[6]]))
})
mutations <- Filter(function(m) grepl(pick, m$id), mutations)
if (length(mutations) == 0L) stop("no mutation matches '", pick, "'")

owd <- setwd(root)
deps <- system2(file.path(R.home("bin"), "Rscript"), file.path("tools", "install-deps.R"), stdout = TRUE)
setwd(owd)
if (!is.null(attr(deps, "status"))) stop("tools/install-deps.R failed")
deps <- deps[length(deps)]
work <- tempfile("veltro-mutate-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
copy <- file.path(work, "VELTRO")
lib <- file.path(work, "lib")
dir.create(lib)
files <- list.files(root, recursive = TRUE, all.files = FALSE)
files <- files[!grepl("^(\\.git|bench|vignettes)/|\\.(o|so|dll)$", files)]
for (d in unique(dirname(files))) dir.create(file.path(copy, d), recursive = TRUE, showWarnings = FALSE)
invisible(file.copy(file.path(root, files), file.path(copy, files)))
# The vignette is not needed for the tests; without it the build is quicker.
desc <- read.dcf(file.path(copy, "DESCRIPTION"))
desc <- desc[, setdiff(colnames(desc), "VignetteBuilder"), drop = FALSE]
write.dcf(desc, file.path(copy, "DESCRIPTION"))

Sys.setenv(MAKEFLAGS = Sys.getenv("MAKEFLAGS", paste0("-j", max(1L, parallel::detectCores() - 1L))))
install <- function() {
  # --preclean: the Makefile does not know that every source includes the
  # headers, so a changed header must rebuild everything.
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "INSTALL", "--preclean", "--no-test-load", "--no-docs",
                                    paste0("--library=", lib), shQuote(copy)),
                                  stdout = TRUE, stderr = TRUE))
  is.null(attr(out, "status"))
}

run_tests <- function(filter) {
  summary_file <- file.path(work, "summary.rds")
  unlink(summary_file)
  code <- sprintf(paste0(
    "res <- as.data.frame(testthat::test_dir(%s, package = 'VELTRO', load_package = 'installed', ",
    "filter = %s, reporter = 'silent', stop_on_failure = FALSE)); ",
    "saveRDS(c(tests = nrow(res), failed = sum(res$failed > 0 | res$error)), %s)"),
    deparse(file.path(root, "tests", "testthat")), deparse(filter), deparse(summary_file))
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                     stdout = FALSE, stderr = FALSE,
                                     env = c(paste0("R_LIBS=", lib, .Platform$path.sep, deps), "NOT_CRAN=")))
  if (!file.exists(summary_file)) return(list(outcome = "crashed", detail = sprintf("exit status %s", status)))
  s <- readRDS(summary_file)
  if (s[["failed"]] > 0) {
    list(outcome = "caught", detail = sprintf("%d of %d tests failed", s[["failed"]], s[["tests"]]))
  } else {
    list(outcome = "survived", detail = sprintf("all %d tests passed", s[["tests"]]))
  }
}

if (!install()) stop("the unmutated copy does not build")
base <- run_tests(fast)
if (base$outcome != "survived") stop("the unmutated build does not pass the tests: ", base$detail)

rows <- list()
for (m in mutations) {
  paths <- file.path(copy, "src", m$file)
  originals <- lapply(paths, readLines)
  texts <- vapply(originals, paste, "", collapse = "\n")
  n_hits <- sum(vapply(texts, function(t) sum(gregexpr(m$from, t, fixed = TRUE)[[1L]] > 0L), 0))
  if (n_hits == 0L || (!m$all && n_hits != 1L)) {
    stop(sprintf("mutation %s: '%s' occurs %d times in src/%s", m$id, m$from, n_hits,
                 paste(m$file, collapse = ", ")))
  }
  for (i in seq_along(paths)) writeLines(gsub(m$from, m$to, texts[[i]], fixed = TRUE), paths[[i]])
  started <- Sys.time()
  result <- if (install()) run_tests(m$tests) else list(outcome = "unbuilt", detail = "")
  for (i in seq_along(paths)) writeLines(originals[[i]], paths[[i]])
  secs <- as.numeric(Sys.time() - started, units = "secs")
  cat(sprintf("%-20s %-9s %s (%.0f s)\n", m$id, result$outcome, result$detail, secs))
  rows[[length(rows) + 1L]] <- data.frame(
    id = m$id, file = paste(m$file, collapse = ", "),
    change = sprintf("`%s` -> `%s`%s", m$from, m$to, if (m$all) " (every one)" else ""),
    tests = m$tests, outcome = result$outcome, detail = result$detail)
}
results <- do.call(rbind, rows)
md <- c("| mutation | file | change | tests | outcome | detail |", "|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %s | %s |", results$id, results$file,
                gsub("|", "\\|", results$change, fixed = TRUE), gsub("|", "\\|", results$tests, fixed = TRUE),
                results$outcome, results$detail))
writeLines(md, "mutate-results.md")
counts <- table(results$outcome)
cat(sprintf("\n%d mutations: %s\n", nrow(results),
            paste(sprintf("%d %s", as.vector(counts), names(counts)), collapse = ", ")))
must <- grepl("^(keep|store)-", results$id)
missed <- results$id[must & results$outcome != "caught"]
if (length(missed) > 0L) {
  cat("not caught:", paste(missed, collapse = ", "), "\n")
  quit(status = 1L)
}
