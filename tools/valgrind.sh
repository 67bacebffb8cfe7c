#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck (R -d valgrind) against a
# normal build of VELTRO, then lists every error record and every definitely
# lost block whose stack passes through the package's shared object. Exits
# non-zero when there is one. Set VELTRO_VALGRIND_FILTER to a regular
# expression to run only some test files (for example "native").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compile the package's sources in parallel.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

lib=$(Rscript tools/install-deps.R | tail -n 1)
work=$(mktemp -d)
mkdir -p "$work/lib" "$work/logs"
mkdir "$work/src-copy"
tar --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$work/src-copy"
R CMD INSTALL --preclean --library="$work/lib" "$work/src-copy" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

cat > "$work/run.R" <<RUN
Sys.setenv(NOT_CRAN = "true", VELTRO_TEST_LABEL = "valgrind")
filter <- Sys.getenv("VELTRO_VALGRIND_FILTER")
res <- testthat::test_dir("$root/tests/testthat", package = "VELTRO", load_package = "installed",
                          filter = if (nzchar(filter)) filter else NULL, stop_on_failure = FALSE,
                          reporter = "summary")
df <- as.data.frame(res)
cat(sprintf("valgrind: %d passed, %d failed\n", sum(!(df\$failed > 0 | df\$error)), sum(df\$failed > 0 | df\$error)))
RUN

R_LIBS="$work/lib:$lib" R -d "valgrind --tool=memcheck --leak-check=full --track-origins=yes --log-file=$work/logs/vg.%p.log" \
  --vanilla --no-echo -f "$work/run.R" || true

Rscript - "$work/logs" <<'SUMMARY'
logs <- list.files(commandArgs(TRUE)[1], full.names = TRUE)
records <- unlist(lapply(logs, function(f) {
  lines <- sub("^==[0-9]+== ?", "", readLines(f))
  split(lines, cumsum(lines == ""))
}), recursive = FALSE)
text <- vapply(records, function(r) paste(r[r != ""], collapse = "\n"), "")
is_error <- grepl("^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination)", text)
is_lost <- grepl("definitely lost in loss record", text, fixed = TRUE)
ours <- grepl("VELTRO.so", text, fixed = TRUE)
summaries <- unlist(lapply(logs, function(f) grep("ERROR SUMMARY", readLines(f), value = TRUE)))
cat(sprintf("valgrind: %d process logs; %d error records and %d definitely lost records in all, ",
            length(logs), sum(is_error), sum(is_lost)))
cat(sprintf("%d error records and %d definitely lost records through VELTRO.so\n",
            sum(is_error & ours), sum(is_lost & ours)))
if (any((is_error | is_lost) & ours)) {
  writeLines(text[(is_error | is_lost) & ours])
  quit(status = 1L)
}
SUMMARY
