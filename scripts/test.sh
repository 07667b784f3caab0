#!/usr/bin/env bash
# Sets up, builds and runs every test: a short fuzzing run of every fuzz target, the mipsel
# build under qemu (the console's own 32-bit ABI), the ThreadSanitizer build with its thread
# tests, the helgrind and DRD thread check, the sanitizer build and the normal build (last,
# so that its summary closes the output). Each phase prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

phase() {
  local name=$1
  shift
  echo "=== $name ==="
  local start=$SECONDS
  "$@"
  echo "=== $name: $((SECONDS - start)) s ==="
}

phase "set-up" scripts/setup.sh
phase "fuzz smoke run" scripts/fuzz.sh 60
phase "mipsel build and tests" scripts/test-mipsel.sh
phase "tsan build" scripts/build.sh tsan
phase "tsan tests" ctest --preset tsan
phase "thread check" scripts/threadcheck.sh
for preset in sanitize default; do
  phase "$preset build" scripts/build.sh "$preset"
  phase "$preset tests" ctest --preset "$preset"
done
