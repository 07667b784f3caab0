#!/usr/bin/env bash
# Thread checking under valgrind: the trace plug-in's concurrency tests, the trace soak (at a
# reduced size) and the host layer's tests, each under helgrind and under DRD, all at once.
#
#   scripts/threadcheck.sh
#
# Builds the "threadcheck" preset (build/threadcheck) with -O1 -fno-inline -g: every function
# keeps a frame of its own, which the suppressions of tests/soak/threadcheck.supp name.
# valgrind keeps its own mappings above 0x50000000 (--aspace-minaddr), so that the console's
# memory can lie at the console's addresses (video memory at 0x04000000, user memory at
# 0x08800000), and follows no jump into a callee within one translation
# (--vex-guest-chase=no), so that reported stacks are exact. valgrind runs one thread at a
# time; its default hand-over lets a thread spinning for the plug-in's buffer lock take the
# turn back again and again while the holder never runs, so the turns go round in order
# (--fair-sched=yes). A run still going after runLimit seconds is stopped and counted as
# failed.
# Each run writes build/threadcheck/logs/TOOL-PROGRAM.log, with a ready suppression entry
# under every report; a run that reports or fails has its log printed. At the end, how often
# each suppression was used. Ends non-zero on any report or failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

buildDir=build/threadcheck
logDir=$buildDir/logs
scripts/build.sh threadcheck

# One copy of the suppressions per tool: the file's placeholder kind becomes the tool's own.
rm -rf "$logDir"
mkdir -p "$logDir"
sed 's/^   threadcheck:Race$/   Helgrind:Race/' tests/soak/threadcheck.supp >"$logDir/helgrind.supp"
sed 's/^   threadcheck:Race$/   drd:ConflictingAccess/' tests/soak/threadcheck.supp >"$logDir/drd.supp"

export PSP_SOAK_CALLS="${PSP_SOAK_CALLS:-2000}"
runLimit=600
declare -A programs=(
  [trace_core]="tests/trace_core/trace_core_tests --gtest_filter=ConcurrencyTest.*"
  [trace_calls]="tests/trace_calls/trace_calls_tests --gtest_filter=CallConcurrencyTest.*"
  [trace_soak]="tests/soak/trace_soak_tests"
  [host]="tests/host/host_tests"
)

# Runs one program under one tool; its log ends with the seconds it took.
check() {
  local tool=$1 log=$2
  shift 2
  local start=$SECONDS status=0
  timeout --kill-after=10 "$runLimit" valgrind --tool="$tool" --error-exitcode=1 -s --fair-sched=yes \
    --aspace-minaddr=0x50000000 --vex-guest-chase=no --read-inline-info=yes --num-callers=20 \
    --gen-suppressions=all --suppressions="$logDir/$tool.supp" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "stopped: still running after $runLimit s" >>"$log"
  fi
  echo "seconds: $((SECONDS - start))" >>"$log"
  return "$status"
}

start=$SECONDS
runs=()
for tool in helgrind drd; do
  for name in "${!programs[@]}"; do
    read -r -a command <<<"${programs[$name]}"
    check "$tool" "$logDir/$tool-$name.log" "$buildDir/${command[0]}" "${command[@]:1}" &
    runs+=("$!:$tool-$name")
  done
done

failed=0
passed=0
for run in "${runs[@]}"; do
  pid=${run%%:*}
  name=${run#*:}
  if wait "$pid"; then
    passed=$((passed + 1))
    echo "$name: no report, $(tail -n 1 "$logDir/$name.log")"
  else
    failed=$((failed + 1))
    echo "=== $name: reports or failures ($logDir/$name.log)"
    cat "$logDir/$name.log"
  fi
done
echo "all runs at once: $((SECONDS - start)) s"

echo "=== suppressions used (count, name), all runs together"
grep -h "used_suppression:" "$logDir"/*.log | awk '{count = $3; $1 = $2 = $3 = ""; sub(/^ +/, ""); sub(/ [^ ]*:[0-9]+$/, ""); used[$0] += count}
  END {for (name in used) printf "%8d %s\n", used[name], name}' | sort -k2
echo "threadcheck: $passed passed, $failed failed"
[ "$failed" = 0 ]
