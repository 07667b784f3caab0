#!/usr/bin/env bash
# What tracing adds to one call: the plug-in's against strace's, in one run.
# - trace_calls_bench gives the medians of a direct call and of the same call traced through
#   traceSyscall (logged before and after, buffered into 64 KiB, time stamps and thread names
#   on) with its path in the caller's static data, on its stack, in user memory, and on the
#   host's heap (the memory the readability check has to ask the kernel about);
# - strace times an equivalent loop of system calls: dd copying one byte at a time (a read
#   and a write per byte), plainly and traced into a file; the difference of two loop lengths
#   cancels start-up, and the median of several rounds stands.
# Prints the added cost per call of both and how many times cheaper ours is, then one
# "summary" line per figure for scripts/bench.sh.
#
#   bench/trace_calls/compare_strace.sh [--build DIR] [--bench-json FILE] [--rounds N]
#
# --bench-json takes the benchmark's figures from a JSON report of trace_calls_bench made in
# the same run (scripts/bench.sh passes its own) instead of running the benchmark here.
set -euo pipefail
cd "$(dirname "$0")/../.."
buildDir=build/default
benchJson=""
rounds=5
repetitions="${REPETITIONS:-10}"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) buildDir="$2"; shift 2 ;;
    --bench-json) benchJson="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
command -v strace >/dev/null || { echo "strace is missing: run scripts/setup.sh" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -z "$benchJson" ]; then
  bench="$buildDir/bench/trace_calls/trace_calls_bench"
  [ -x "$bench" ] || { echo "no $bench: build the target trace_calls_bench first" >&2; exit 2; }
  benchJson="$work/bench.json"
  "$bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$benchJson" --benchmark_out_format=json >/dev/null
fi

# Nanoseconds one dd run takes to copy count single bytes, plainly or under strace.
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
: >"$work/dd.txt"
for ((round = 0; round < rounds; round++)); do
  echo "$(timeDd $shortCount) $(timeDd $longCount) $(timeDd $shortCount strace -o "$straceLog") $(timeDd $longCount strace -o "$straceLog")" >>"$work/dd.txt"
done

python3 - "$benchJson" "$work/dd.txt" $shortCount $longCount <<'PY'
import json, statistics, sys
report, ddTimes, shortCount, longCount = sys.argv[1:]
medians = {}
for entry in json.load(open(report))["benchmarks"]:
    if entry.get("aggregate_name") == "median":
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
        medians[entry["run_name"].split("/")[0]] = entry["real_time"] * scale
calls = 2 * (int(longCount) - int(shortCount))  # a read and a write per byte
plain, straced = [], []
for line in open(ddTimes):
    plainShort, plainLong, tracedShort, tracedLong = map(int, line.split())
    plain.append((plainLong - plainShort) / calls)
    straced.append((tracedLong - tracedShort) / calls)
plainCall = statistics.median(plain)
stracedCall = statistics.median(straced)
straceAdded = stracedCall - plainCall
direct = medians["BM_DirectCall"]
print(f"system call, plain (median of {len(plain)} rounds):   {plainCall:10.1f} ns")
print(f"system call under strace:               {stracedCall:10.1f} ns  adds {straceAdded:.1f} ns")
print(f"direct call:                            {direct:10.1f} ns")
placements = [("static data", "BM_TracedCallPathInStaticData", "staticData"),
              ("stack", "BM_TracedCallPathOnStack", "stack"),
              ("user memory", "BM_TracedCallPathInUserMemory", "userMemory"),
              ("heap (the kernel copies)", "BM_TracedCallPathOnHeap", "heap")]
summaries = [f"summary strace added_ns={straceAdded:.1f} plain_ns={plainCall:.1f}"]
for label, name, key in placements:
    added = medians[name] - direct
    ratio = straceAdded / added if added > 0 else float("inf")
    print(f"traced call, path in {label:<18}{medians[name]:10.1f} ns  adds {added:.1f} ns: {ratio:.0f}x cheaper than strace")
    summaries.append(f"summary traced {key} added_ns={added:.1f} ratio={ratio:.1f}")
print("\n".join(summaries))
PY
