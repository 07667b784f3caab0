#!/usr/bin/env bash
# Sets up, builds and runs every test: a short fuzzing run of every fuzz target, the mipsel
# build under qemu, the thread check of the trace plug-in, the sanitizer build and the normal
# build (last, so that its summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "=== fuzz smoke run ==="
scripts/fuzz.sh 60

echo "=== mipsel build ==="
scripts/test-mipsel.sh

echo "=== thread check ==="
scripts/threadcheck.sh

for preset in sanitize default; do
  echo "=== $preset build ==="
  scripts/build.sh "$preset"
  ctest --preset "$preset"
done
