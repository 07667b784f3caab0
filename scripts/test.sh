#!/usr/bin/env bash
# Sets up, builds and runs every test: shellcheck of every script, a short fuzzing run of
# every fuzz target, the mipsel build under qemu (the console's own 32-bit ABI), the
# ThreadSanitizer build with its thread tests, the helgrind and DRD thread check, the sanitizer
# build and the normal build.
#
# After the set-up and shellcheck, six chains of phases run side by side, each building only
# what it runs: fuzz; mipsel; tsan; the thread check; sanitize; default. The builds run at a
# lower priority (PSP_BUILD_NICE), so that the test runs beside them, some of which measure time, get
# the processors first; the fuzz run takes four targets at a time (each single-threaded) and
# the thread check's valgrind runs are single-threaded. The test code of every build is cheap to
# compile (tests/CMakeLists.txt: a shared precompiled header, one translation unit per test
# executable, the optimization each preset gives it in PSP_TEST_CODE_OPTIONS), so that the
# processors' time goes mostly to the code under test and to the runs. Each phase's output goes
# to build/test-logs/<phase>.log; a line gives each phase's time and processor time (user and
# system) as it ends, and the log of a phase that fails is printed at the end. Then the phase
# times once more with the processor time of all phases, and last the default tests' output,
# so that ctest's summary of the normal build closes the output. Ends non-zero when any phase
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."

logDir=build/test-logs
rm -rf "$logDir"
mkdir -p "$logDir"
started=$SECONDS
# Six builds at once: four compile jobs each keep the processors busy without crowding them.
export PSP_BUILD_NICE=10 PSP_BUILD_JOBS=4

# Runs one phase, its output into its log; prints its time and the processor time (user and
# system) of everything it ran, and marks it failed in the log folder when it fails.
phase() {
  local name=$1
  shift
  local log="$logDir/$name.log" cpu="$logDir/$name.cpu"
  local start=$SECONDS status=0 TIMEFORMAT="%U %S"
  { time "$@" >"$log" 2>&1 || status=$?; } 2>"$cpu"
  local took="$((SECONDS - start)) s (from $((start - started)) s to $((SECONDS - started)) s)"
  took+=", processor $(awk '{printf "%.0f s", $1 + $2}' "$cpu")"
  if [ "$status" = 0 ]; then
    echo "$name: $took" | tee -a "$logDir/times"
  else
    echo "$name: FAILED with status $status, $took" | tee -a "$logDir/times"
    touch "$logDir/$name.failed"
  fi
  return "$status"
}

# Every shell script of the project.
checkScripts() {
  local scripts=(scripts/*.sh .ci/run)
  mapfile -t -O "${#scripts[@]}" scripts < <(find tests bench -name '*.sh' | sort)
  shellcheck "${scripts[@]}"
}

phase set-up scripts/setup.sh || { cat "$logDir/set-up.log"; exit 1; }
phase shellcheck checkScripts || true

(phase "fuzz build" scripts/build.sh fuzz && PSP_FUZZ_JOBS=4 phase "fuzz smoke run" scripts/fuzz.sh 60) &
(phase "mipsel build" scripts/build.sh mipsel && phase "mipsel tests" ctest --preset mipsel) &
(phase "tsan build" scripts/build.sh tsan && phase "tsan tests" ctest --preset tsan) &
(phase "thread check build" scripts/build.sh threadcheck && phase "thread check" scripts/threadcheck.sh) &
(phase "sanitize build" scripts/build.sh sanitize && phase "sanitize tests" ctest --preset sanitize) &
(phase "default build" scripts/build.sh default && phase "default tests" ctest --preset default) &
wait

for failed in "$logDir"/*.failed; do
  [ -e "$failed" ] || continue
  name=$(basename "$failed" .failed)
  [ "$name" = "default tests" ] && continue
  echo "=== $name: its log ($logDir/$name.log)"
  cat "$logDir/$name.log"
done
echo "=== phase times (side by side after set-up and shellcheck), all in $((SECONDS - started)) s," \
  "processor $(cat "$logDir"/*.cpu | awk '{total += $1 + $2} END {printf "%.0f s", total}')"
cat "$logDir/times"
echo "=== default tests"
if [ -e "$logDir/default tests.log" ]; then
  cat "$logDir/default tests.log"
fi
! compgen -G "$logDir/*.failed" >/dev/null
