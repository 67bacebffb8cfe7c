#!/usr/bin/env bash
# The whole test suite of VELTRO, from a fresh clone on a fresh machine:
# installs the R packages that are missing (tools/install-deps.R), builds the
# package with its vignette, installs that build into a temporary library,
# regenerates NAMESPACE and man/ from the roxygen comments with roxygen2 and
# fails when they differ from the committed files, renders README.Rmd and
# fails when README.md differs from the result,
# runs the testthat suite against it, runs R CMD check on the built tarball,
# which must report no ERROR and no WARNING, then runs the suite once more
# against a build of the same tarball with the sanitizers (tools/sanitize.sh).
# No VELTRO is installed anywhere outside the temporary directory, and one
# installed elsewhere is never the one tested.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compile the package's sources in parallel.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"

deps=$(Rscript tools/install-deps.R | tail -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib"
export R_LIBS="$lib:$deps${R_LIBS:+:$R_LIBS}"

(cd "$work" && R CMD build --no-manual "$root")
tarball=$(ls "$work"/VELTRO_*.tar.gz)
R CMD INSTALL --library="$lib" "$tarball"
tested=$(Rscript -e 'cat(normalizePath(dirname(find.package("VELTRO"))))')
if [[ "$tested" != "$(cd "$lib" && pwd -P)" ]]; then
  echo "the VELTRO that R loads is in $tested, not the build under test in $lib" >&2
  exit 1
fi
echo "testing the build of $(basename "$tarball") installed in $lib"

# NAMESPACE and man/ as roxygen2 writes them from the sources, in a copy,
# against the committed ones.
rox="$work/roxygen"
mkdir "$rox"
tar --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$rox"
(cd "$rox" && Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)' > "$work/roxygen.log" 2>&1) ||
  { cat "$work/roxygen.log"; exit 1; }
if ! diff -r "$root/man" "$rox/man" || ! diff "$root/NAMESPACE" "$rox/NAMESPACE"; then
  echo "NAMESPACE or man/ differ from what roxygen2 $(Rscript -e 'cat(format(packageVersion("roxygen2")))') writes from the sources: regenerate them" >&2
  exit 1
fi
echo "NAMESPACE and man/ are as roxygen2 writes them"

# README.md as README.Rmd renders it with the build under test.
Rscript tools/readme.R "$work/README.md" > "$work/readme.log" 2>&1 || { cat "$work/readme.log"; exit 1; }
if ! diff "$root/README.md" "$work/README.md"; then
  echo "README.md differs from what README.Rmd renders (above, < committed, > rendered): run Rscript tools/readme.R and commit README.md" >&2
  exit 1
fi
echo "README.md is what README.Rmd renders"

Rscript tools/run-tests.R

(cd "$work" && R CMD check --no-manual --no-tests "$tarball") || true
log="$work/VELTRO.Rcheck/00check.log"
status=$(grep '^Status:' "$log" || echo "Status: no result")
echo "R CMD check: $status"
if grep -qE '(ERROR|WARNING)' <<<"$status" || [[ "$status" == "Status: no result" ]]; then
  cat "$log"
  exit 1
fi

# The same suite once more against a build of the same tarball with
# AddressSanitizer and UndefinedBehaviorSanitizer.
VELTRO_DEPS_LIB="$deps" bash tools/sanitize.sh "$tarball"
