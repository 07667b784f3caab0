#!/usr/bin/env bash
# Builds the modules, the host layer, the runner and every test for the console's own 32-bit
# ABI (mipsel, cmake/mipsel.toolchain.cmake) and runs the tests under qemu-user. This is the
# build in which the records have exactly the console's offsets.
#
#   scripts/test-mipsel.sh [extra ctest arguments, e.g. -R Trace]
#
# CTest runs each test binary, the runner psphost of the end-to-end tests included, through
# qemu-mipsel (CMAKE_CROSSCOMPILING_EMULATOR). The benchmarks are not built: there is no
# Google Benchmark for mipsel. Build directory: build/mipsel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh mipsel
ctest --preset mipsel "$@"
