#!/usr/bin/env bash
# Sets up, builds, and runs the speed test on the desktop stand-in (the main job).
# Extra arguments go to the runner before the module file, e.g. --card DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
runner=(build/default/host/psphost)
# A kernel that cannot run 32-bit programs runs the runner under qemu's user-mode emulation.
if grep -q '^PSP_HOST_RUNS_32BIT:INTERNAL=OFF' build/default/CMakeCache.txt; then
  runner=(qemu-i386 "${runner[@]}")
fi
exec "${runner[@]}" "$@" build/default/speedtest/ZELKOR.so
