#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, native, address and undefined-behaviour
# sanitizers) and runs every target for SECONDS (default 60), all at once, each from its
# seed corpus in fuzz/corpus/<target>. This is the CI smoke run; docs/reliability.md gives
# the longer runs.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Build directory build/fuzz; the corpus grown by a run stays in build/fuzz/corpus/<target>,
# and an input that finds a fault is saved in build/fuzz/findings/<target>/ and shown.
# Ends non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds="${1:-60}"
shift || true
targets=("$@")
if [ "${#targets[@]}" = 0 ]; then
  targets=(trace_call_fuzz event_dump_fuzz console_fuzz resolve_path_fuzz)
fi

buildDir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$buildDir" -DPSP_FUZZ=ON -DPSP_SANITIZE=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link" "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$buildDir" --target fuzzers -j "$(nproc)"

export PSP_FUZZ_TMP="$(mktemp -d /dev/shm/psp-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)"
trap 'rm -rf "$PSP_FUZZ_TMP"' EXIT
export ASAN_OPTIONS="allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

pids=()
for target in "${targets[@]}"; do
  corpus="$buildDir/corpus/$target"
  findings="$buildDir/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048
           -artifact_prefix="$findings/")
  if [ -f "fuzz/dict/$target.dict" ]; then
    options+=(-dict="fuzz/dict/$target.dict")
  fi
  "$buildDir/fuzz/$target" "${options[@]}" "$corpus" >"$buildDir/$target.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for index in "${!targets[@]}"; do
  target="${targets[$index]}"
  log="$buildDir/$target.log"
  if wait "${pids[$index]}"; then
    passed=$((passed + 1))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "$target: ${runs:-?} executions (${rate:-?}/s), no finding"
  else
    failed=$((failed + 1))
    echo "$target: FINDING (log $log, inputs in $buildDir/findings/$target/)"
    grep -E "ERROR|SUMMARY|fuzz check failed|runtime error|^    #[0-9]" "$log" | head -30 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
