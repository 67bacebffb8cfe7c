# Runs the testthat suite against the installed VELTRO, prints a closing line
# "tests: N passed, N failed, N skipped" (counting test blocks) and exits
# non-zero when any test failed.
Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
results <- testthat::test_dir("tests/testthat", package = "VELTRO", load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- df$failed > 0 | df$error
skipped <- !failed & df$skipped
label <- Sys.getenv("VELTRO_TEST_LABEL", "tests")
cat(sprintf("%s: %d passed, %d failed, %d skipped\n", label, sum(!failed & !skipped), sum(failed), sum(skipped)))
if (any(failed)) quit(status = 1L)
