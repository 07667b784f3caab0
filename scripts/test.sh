#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build and the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for preset in default sanitize; do
  echo "=== $preset build ==="
  scripts/build.sh "$preset"
  ctest --preset "$preset"
done
