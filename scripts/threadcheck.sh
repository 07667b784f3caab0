#!/usr/bin/env bash
# Thread checking of the trace plug-in: its concurrency tests and the trace soak (at a reduced
# size) under valgrind's helgrind.
#
#   scripts/threadcheck.sh
#
# Builds build/threadcheck (-O1 -g, no sanitizers). valgrind is told to keep its own mappings
# above 0x50000000 (--aspace-minaddr), so that the console's memory can lie at the console's
# addresses (video memory at 0x04000000, user memory at 0x08800000). Ends non-zero on any
# report or failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

buildDir=build/threadcheck
cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS=-O1" "-DCMAKE_CXX_FLAGS=-O1" >/dev/null
cmake --build "$buildDir" -j "$(nproc)" --target trace_core_tests trace_calls_tests trace_soak_tests

# The concurrency tests of both trace test programs, and the soak at a reduced size.
export PSP_SOAK_CALLS="${PSP_SOAK_CALLS:-2000}"
programs=(
  "tests/trace_core/trace_core_tests --gtest_filter=ConcurrencyTest.*"
  "tests/trace_calls/trace_calls_tests --gtest_filter=CallConcurrencyTest.*"
  "tests/soak/trace_soak_tests"
)

failed=0
passed=0
for program in "${programs[@]}"; do
  read -r -a command <<<"$program"
  echo "=== helgrind: ${command[*]}"
  if valgrind --tool=helgrind --error-exitcode=1 --quiet --aspace-minaddr=0x50000000 \
       --suppressions=tests/soak/threadcheck.supp "$buildDir/${command[0]}" "${command[@]:1}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "threadcheck: $passed passed, $failed failed"
[ "$failed" = 0 ]
