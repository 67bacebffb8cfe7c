#!/usr/bin/env bash
# Builds VELTRO with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the whole test suite against that build. R itself is not instrumented: the
# compiler flags reach the package through a user Makevars, and the ASan
# runtime is preloaded into R. Any invalid access or undefined behaviour
# aborts the run, so a pass means the sanitizers found nothing.
#   bash tools/sanitize.sh [VELTRO_x.y.z.tar.gz]
# With a tarball (tools/check.sh passes the one it built and tested) that
# build is the one instrumented; without one, a copy of this checkout. The
# instrumented build goes to a temporary library that comes first on R_LIBS.
# VELTRO_DEPS_LIB names the library of the other packages, when known;
# otherwise tools/install-deps.R finds or fills it.
set -euo pipefail
tarball=""
if [[ $# -gt 0 ]]; then tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compile the package's sources in parallel.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"

lib="${VELTRO_DEPS_LIB:-}"
if [[ -z "$lib" ]]; then lib=$(Rscript tools/install-deps.R | tail -n 1); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib"

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cat > "$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
export R_MAKEVARS_USER="$work/Makevars"

# Build from the tarball or from a copy, so that no sanitized object is left
# in the checkout.
pkg_source="$tarball"
if [[ -z "$pkg_source" ]]; then
  pkg_source="$work/src-copy"
  mkdir "$pkg_source"
  tar --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$pkg_source"
fi
R CMD INSTALL --preclean --no-test-load --library="$work/lib" "$pkg_source" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

so="$work/lib/VELTRO/libs/VELTRO.so"
symbols=$(nm -D "$so")
if ! grep -q '__asan_report' <<<"$symbols" || ! grep -q '__ubsan_handle' <<<"$symbols"; then
  echo "the package was not built with the sanitizers" >&2
  exit 1
fi

asan=$(gcc -print-file-name=libasan.so)
export R_LIBS="$work/lib:$lib${R_LIBS:+:$R_LIBS}"
tested=$(Rscript -e 'cat(normalizePath(dirname(find.package("VELTRO"))))')
if [[ "$tested" != "$(cd "$work/lib" && pwd -P)" ]]; then
  echo "the VELTRO that R loads is in $tested, not the sanitized build in $work/lib" >&2
  exit 1
fi
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=8192:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
LD_PRELOAD="$asan" VELTRO_TEST_LABEL=sanitizers Rscript tools/run-tests.R
