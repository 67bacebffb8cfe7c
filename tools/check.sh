#!/usr/bin/env bash
# The whole test suite of VELTRO, from a fresh clone on a fresh machine:
# installs the R packages that are missing, builds the package with its
# vignette, installs it, runs the testthat suite, then R CMD check on the
# built tarball, which must report no ERROR and no WARNING.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compile the package's sources in parallel.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"

lib=$(Rscript tools/install-deps.R | tail -n 1)
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && R CMD build --no-manual "$root")
tarball=$(ls "$work"/VELTRO_*.tar.gz)
R CMD INSTALL --library="$lib" "$tarball"

Rscript tools/run-tests.R

(cd "$work" && R CMD check --no-manual --no-tests "$tarball") || true
log="$work/VELTRO.Rcheck/00check.log"
status=$(grep '^Status:' "$log" || echo "Status: no result")
echo "R CMD check: $status"
if grep -qE '(ERROR|WARNING)' <<<"$status" || [[ "$status" == "Status: no result" ]]; then
  cat "$log"
  exit 1
fi

# The same suite once more against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer.
bash tools/sanitize.sh
