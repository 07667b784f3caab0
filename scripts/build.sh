#!/usr/bin/env bash
# Configures one CMake preset and builds with one build preset (both Ninja). Every script
# builds through here.
#
#   scripts/build.sh [CONFIGURE_PRESET [BUILD_PRESET]]
#
# CONFIGURE_PRESET defaults to "default", BUILD_PRESET to CONFIGURE_PRESET (e.g.
# `scripts/build.sh default bench` builds the benchmarks in build/default).
# PSP_BUILD_JOBS=N bounds the compile jobs (default: one per core); PSP_BUILD_NICE=N lowers
# their priority by N (default 0).
set -euo pipefail
cd "$(dirname "$0")/.."
configurePreset="${1:-default}"
buildPreset="${2:-$configurePreset}"

# A folder that another generator configured (before the presets named Ninja) is configured
# afresh, its outputs kept: CMake refuses to change a folder's generator.
folder="build/$configurePreset"
if [ -f "$folder/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$folder/CMakeCache.txt"; then
  rm -rf "$folder/CMakeCache.txt" "$folder/CMakeFiles"
fi

cmake --preset "$configurePreset" >/dev/null
nice -n "${PSP_BUILD_NICE:-0}" cmake --build --preset "$buildPreset" -j "${PSP_BUILD_JOBS:-$(nproc)}"
