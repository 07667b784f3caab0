#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, native, address and undefined-behaviour
# sanitizers) and runs every target for SECONDS (default 60), each from its seed corpus in
# fuzz/corpus/<target>. `scripts/fuzz.sh 60` is the smoke run of the test command;
# docs/reliability.md gives the long runs.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   scripts/fuzz.sh --minimize [TARGET...]
#
# PSP_FUZZ_JOBS=N runs at most N targets at once (default: all at once).
# PSP_FUZZ_RUNS=N ends each target after N executions, or after SECONDS if that comes first.
#
# Built in the "fuzz" preset (build/fuzz; PSP_BUILD_JOBS=N bounds its compile jobs). The
# corpus grown by a run stays in build/fuzz/corpus/<target>, and an input that finds a fault
# is saved in build/fuzz/findings/<target>/ and shown. Ends non-zero on any finding. Each
# target's line gives its executions, time, rate, coverage (edges) and features at the end.
#
# --minimize merges the seeds and the grown corpus of each target into the smallest set of
# inputs that keeps their coverage (libFuzzer's -merge=1) and makes that the new seed corpus
# in fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

allTargets=(trace_call_fuzz event_dump_fuzz console_fuzz resolve_path_fuzz script_fuzz trace_config_fuzz
            module_file_fuzz)

minimize=0
if [ "${1:-}" = "--minimize" ]; then
  minimize=1
  shift
  seconds=0
else
  seconds="${1:-60}"
  shift || true
fi
targets=("$@")
if [ "${#targets[@]}" = 0 ]; then
  targets=("${allTargets[@]}")
fi
jobs="${PSP_FUZZ_JOBS:-${#targets[@]}}"
runs="${PSP_FUZZ_RUNS:-}"

buildDir=build/fuzz
scripts/build.sh fuzz

PSP_FUZZ_TMP="$(mktemp -d /dev/shm/psp-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)"
export PSP_FUZZ_TMP
trap 'rm -rf "$PSP_FUZZ_TMP"' EXIT
export ASAN_OPTIONS="allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if [ "$minimize" = 1 ]; then
  for target in "${targets[@]}"; do
    merged="$buildDir/merged/$target"
    rm -rf "$merged"
    mkdir -p "$merged" "$buildDir/corpus/$target"
    "$buildDir/fuzz/$target" -merge=1 "$merged" "fuzz/corpus/$target" "$buildDir/corpus/$target" \
      >"$buildDir/$target.merge.log" 2>&1
    rm -rf "fuzz/corpus/$target"
    mv "$merged" "fuzz/corpus/$target"
    echo "$target: $(find "fuzz/corpus/$target" -type f | wc -l) seeds, $(du -sk "fuzz/corpus/$target" | cut -f1) KiB"
  done
  exit 0
fi

# Starts one target in the background; its log is build/fuzz/<target>.log.
start() {
  local target=$1
  local corpus="$buildDir/corpus/$target"
  local findings="$buildDir/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  local options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048
                 -artifact_prefix="$findings/")
  if [ -n "$runs" ]; then
    options+=(-runs="$runs")
  fi
  if [ -f "fuzz/dict/$target.dict" ]; then
    options+=(-dict="fuzz/dict/$target.dict")
  fi
  "$buildDir/fuzz/$target" "${options[@]}" "$corpus" >"$buildDir/$target.log" 2>&1 &
  targetOf[$!]=$target
  running=$((running + 1))
}

# Waits for whichever target ends first and prints its figures or its finding.
finishOne() {
  local pid status=0
  wait -n -p pid || status=$?
  running=$((running - 1))
  local target=${targetOf[$pid]}
  local log="$buildDir/$target.log"
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    local executions time rate last
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    last=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    echo "$target: ${executions:-?} executions in ${time:-?} s (${rate:-?}/s), ${last:-no coverage line}, no finding"
  else
    failed=$((failed + 1))
    echo "$target: FINDING (log $log, inputs in $buildDir/findings/$target/)"
    grep -E "ERROR|SUMMARY|fuzz check failed|runtime error|^    #[0-9]" "$log" | head -30 || true
  fi
}

declare -A targetOf
running=0
passed=0
failed=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    finishOne
  fi
  start "$target"
done
while [ "$running" -gt 0 ]; do
  finishOne
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
