#!/usr/bin/env bash
# Sets up, builds, and runs the speed test on the desktop stand-in (the main job). Builds
# only what the run needs, in the "run" preset (build/run): the runner psphost, ZELKOR and
# the trace plug-in that psphost's --trace loads by default; no tests, no benchmarks.
# Extra arguments go to the runner before the module file, e.g. --card DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
scripts/build.sh run
exec build/run/host/psphost "$@" build/run/speedtest/ZELKOR.so
