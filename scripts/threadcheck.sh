#!/usr/bin/env bash
# Thread checking of the trace plug-in: its concurrency tests and the trace soak (at a reduced
# size) under valgrind's helgrind. ThreadSanitizer does not support the 32-bit target.
#
#   scripts/threadcheck.sh [ROUNDS]
#
# Builds build/threadcheck (-m32, -O1 -g, no sanitizers). Valgrind's x86 tools are 32-bit
# programs themselves: on a kernel that cannot run 32-bit x86 programs (IA-32 emulation off)
# they cannot start, and neither runs under qemu-i386. There the script says so and instead
# runs the same tests ROUNDS times (default 20) under qemu-i386 and, when the mipsel build
# exists (scripts/test-mipsel.sh), under qemu-mipsel: a stress run, not a race detector.
# Ends non-zero on any report or failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

rounds="${1:-20}"
buildDir=build/threadcheck
cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS=-m32 -O1" "-DCMAKE_CXX_FLAGS=-m32 -O1" \
  -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 -DCMAKE_MODULE_LINKER_FLAGS=-m32 >/dev/null
cmake --build "$buildDir" -j "$(nproc)" --target trace_core_tests trace_calls_tests trace_soak_tests

# The concurrency tests of both trace test programs, and the soak at a reduced size.
export PSP_SOAK_CALLS="${PSP_SOAK_CALLS:-2000}"
programs=(
  "tests/trace_core/trace_core_tests --gtest_filter=ConcurrencyTest.*"
  "tests/trace_calls/trace_calls_tests --gtest_filter=CallConcurrencyTest.*"
  "tests/soak/trace_soak_tests"
)

probeDir="$(mktemp -d)"
trap 'rm -rf "$probeDir"' EXIT
echo 'int main(void) { return 0; }' >"$probeDir/probe.c"
gcc -m32 "$probeDir/probe.c" -o "$probeDir/probe"

failed=0
passed=0
if "$probeDir/probe" 2>/dev/null; then
  for program in "${programs[@]}"; do
    read -r -a command <<<"$program"
    echo "=== helgrind: ${command[*]}"
    if valgrind --tool=helgrind --error-exitcode=1 --quiet \
         --suppressions=tests/soak/threadcheck.supp "$buildDir/${command[0]}" "${command[@]:1}"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done
else
  echo "This kernel cannot run 32-bit x86 programs, so valgrind's x86 tools cannot start here."
  echo "Stress run instead: the same tests, $rounds rounds, under emulation (no race detection)."
  emulators=("qemu-i386|$buildDir")
  if [ -d build/mipsel/tests ]; then
    cmake -S . -B build/mipsel >/dev/null
    cmake --build build/mipsel -j "$(nproc)" --target trace_core_tests trace_calls_tests trace_soak_tests
    emulators+=("qemu-mipsel -L /usr/mipsel-linux-gnu|build/mipsel")
  fi
  for pair in "${emulators[@]}"; do
    read -r -a emulator <<<"${pair%%|*}"
    dir="${pair##*|}"
    for program in "${programs[@]}"; do
      read -r -a command <<<"$program"
      echo "=== ${emulator[0]}: ${command[*]} x $rounds"
      if "${emulator[@]}" "$dir/${command[0]}" "${command[@]:1}" --gtest_repeat="$rounds" --gtest_brief=1; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
      fi
    done
  done
fi
echo "threadcheck: $passed passed, $failed failed"
[ "$failed" = 0 ]
