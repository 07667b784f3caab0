#!/usr/bin/env bash
# Builds the modules, the host layer, the runner and every test for 32-bit little-endian
# MIPS (cmake/mipsel.toolchain.cmake) and runs the tests under qemu-user.
#
#   scripts/test-mipsel.sh [extra ctest arguments, e.g. -R Trace]
#
# CTest runs each test binary, the runner psphost of the end-to-end tests included, through
# qemu-mipsel (CMAKE_CROSSCOMPILING_EMULATOR). The benchmarks are not built: there is no
# Google Benchmark for mipsel. Build directory: build/mipsel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

buildDir=build/mipsel
cmake -S . -B "$buildDir" -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel.toolchain.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$buildDir" -j "$(nproc)"
# Emulated tests run several times slower than native ones: allow for it.
ctest --test-dir "$buildDir" --output-on-failure -j "$(nproc)" --timeout 900 "$@"
