#!/usr/bin/env bash
# Times a traced call of the plug-in against strace in one run:
# - trace_calls_bench gives the medians of a direct call and of the same call traced through
#   traceSyscall (logged before and after, buffered), and of the readability check;
# - strace times an equivalent loop of system calls (dd copying one byte at a time: a read and
#   a write per byte), once plainly and once traced into a file; the difference of two loop
#   lengths cancels start-up.
# Prints the added cost per call of both and their ratio.
#
#   bench/trace_calls/compare_strace.sh [build directory, default build/default]
set -euo pipefail
cd "$(dirname "$0")/../.."
buildDir="${1:-build/default}"
bench="$buildDir/bench/trace_calls/trace_calls_bench"
repetitions="${REPETITIONS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ ! -x "$bench" ]; then
  echo "no $bench: build the target trace_calls_bench first" >&2
  exit 1
fi
# A kernel without 32-bit x86 support runs the benchmark under qemu-user.
launcher=()
if ! "$bench" --benchmark_list_tests >/dev/null 2>&1; then
  launcher=(qemu-i386)
  echo "note: the kernel does not run $bench; running it under qemu-i386 (emulated times)"
fi

"${launcher[@]}" "$bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null

# Seconds one dd run takes to copy count single bytes, plainly or under strace.
timeDd() {
  local count="$1"
  shift
  local start end
  start=$(date +%s%N)
  "$@" dd if=/dev/zero of=/dev/null bs=1 count="$count" status=none
  end=$(date +%s%N)
  echo $((end - start))
}
shortCount=2000
longCount=20000
straceLog="$work/strace.log"
plainShort=$(timeDd $shortCount)
plainLong=$(timeDd $longCount)
tracedShort=$(timeDd $shortCount strace -o "$straceLog")
tracedLong=$(timeDd $longCount strace -o "$straceLog")

python3 - "$work/bench.json" "$plainShort" "$plainLong" "$tracedShort" "$tracedLong" $shortCount $longCount <<'PY'
import json, sys
report, plainShort, plainLong, tracedShort, tracedLong, shortCount, longCount = sys.argv[1:]
medians = {}
for entry in json.load(open(report))["benchmarks"]:
    if entry.get("aggregate_name") == "median":
        name = entry["run_name"].split("/")[0]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
        medians[name] = entry["real_time"] * scale
calls = 2 * (int(longCount) - int(shortCount))  # a read and a write per byte
plain = (int(plainLong) - int(plainShort)) / calls
straced = (int(tracedLong) - int(tracedShort)) / calls
straceAdded = straced - plain
direct = medians["BM_DirectCall"]
print(f"system call, plain:                 {plain:10.1f} ns")
print(f"system call under strace:           {straced:10.1f} ns  (adds {straceAdded:.1f} ns)")
print(f"direct call:                        {direct:10.1f} ns")
for name in ("BM_TracedCallPathOnStack", "BM_TracedCallPathInStaticData", "BM_TracedCallPathOnHeap"):
    added = medians[name] - direct
    print(f"{name[3:]:<36}{medians[name]:10.1f} ns  (adds {added:.1f} ns, {straceAdded / added:.0f}x cheaper than strace)")
for name in ("BM_ReadableCheckOnStack", "BM_ReadableCheckStaticData", "BM_ReadableCheckProcessVmReadv",
             "BM_ReadableCheckPipeWrite"):
    print(f"{name[3:]:<36}{medians[name]:10.1f} ns")
PY
