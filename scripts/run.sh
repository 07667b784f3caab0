#!/usr/bin/env bash
# Sets up, builds, and runs the speed test on the desktop stand-in (the main job).
# Extra arguments go to the runner before the module file, e.g. --card DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
exec build/default/host/psphost "$@" build/default/speedtest/ZELKOR.so
