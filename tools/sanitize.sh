#!/usr/bin/env bash
# Builds VELTRO with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the whole test suite against that build. R itself is not instrumented: the
# compiler flags reach the package through a user Makevars, and the ASan
# runtime is preloaded into R. Any invalid access or undefined behaviour
# aborts the run, so a pass means the sanitizers found nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compile the package's sources in parallel.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"

lib=$(Rscript tools/install-deps.R | tail -n 1)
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

# Build from a copy so that no sanitized object is left in the checkout.
mkdir "$work/src-copy"
tar --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$work/src-copy"
R CMD INSTALL --preclean --no-test-load --library="$work/lib" "$work/src-copy" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

so="$work/lib/VELTRO/libs/VELTRO.so"
symbols=$(nm -D "$so")
if ! grep -q '__asan_report' <<<"$symbols" || ! grep -q '__ubsan_handle' <<<"$symbols"; then
  echo "the package was not built with the sanitizers" >&2
  exit 1
fi

asan=$(gcc -print-file-name=libasan.so)
export R_LIBS="$work/lib:$lib${R_LIBS:+:$R_LIBS}"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=8192:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
LD_PRELOAD="$asan" VELTRO_TEST_LABEL=sanitizers Rscript tools/run-tests.R
