#!/usr/bin/env bash
# Times the calls of the speed test's 64 MiB write pass and of compare_fio.sh's fio write
# job one by one, in alternating runs on the same card directory, each after the same
# settling as in compare_fio.sh. Per pass it prints the tool's own time for the pass (the
# speed test's screen, fio's write run time), each write call, their sum, the sync, and
# the own time outside those calls; then the medians of each column per tool. The speed
# test's calls are timed by the trace plug-in (a few hundred nanoseconds each), fio's write
# calls by its latency log and its end fsync, which no log of fio's holds, by strace (-T),
# stopping fio at that call alone (--seccomp-bpf).
#
# Usage: bench/speedtest/write_calls.sh [--rounds N] [--dir DIR] [--build DIR]
# Every pass's line is left in DIR/write_calls.txt.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds=12
workDirectory=/var/tmp/zelkor-bench
buildDirectory="$root/build/default"

while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --dir) workDirectory="$2"; shift 2 ;;
    --build) buildDirectory="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a positive number" >&2; exit 2; }

# shellcheck source=bench/speedtest/workspace.sh
source "$root/bench/speedtest/workspace.sh"
results="$workDirectory/write_calls.txt"
: >"$results"

{
  echo "press TRIANGLE"
  echo "wait 1"
  for ((i = 0; i < 24; i++)); do echo "press UP"; echo "wait 1"; done
  echo "wait-text Test Size is 65536KB"
  echo "press START"
  echo "wait-text Average READ Time"
} >"$scratch/run.script"

# The speed test's write and sync calls, timed by the trace plug-in (a few hundred
# nanoseconds each).
cat >"$scratch/trace.conf" <<'CONFIG'
call sceIoWrite 0 - logAfter
call sceIoSync 0 - logAfter
CONFIG

# Prints "TOOL ROUND OWN WRITE1..WRITE4 WRITES SYNC OUTSIDE" in ms: the tool's own time for
# the pass, each write call, their sum, the sync, and the own time outside the write and sync
# calls. $1 is the tool, $2 the round, $3 the own time in seconds, $4 the write calls'
# durations in microseconds, comma-separated, $5 the sync's.
record() {
  python3 - "$@" <<'PYTHON'
import sys
tool, round_, own = sys.argv[1], sys.argv[2], float(sys.argv[3]) * 1000
writes = [float(v) / 1000 for v in sys.argv[4].split(",")]
sync = float(sys.argv[5]) / 1000
if len(writes) != 4:
    sys.exit("%s: %d write calls, not 4" % (tool, len(writes)))
print(tool, round_, *["%.3f" % v for v in [own] + writes + [sum(writes), sync, own - sum(writes) - sync]])
PYTHON
}

runOurs() {
  local round="$1" screen seconds durations sync
  rm -f "$card/test.zelkor" "$card/log.txt"
  settle
  screen="$("$runner" --trace "$scratch/trace.conf" --trace-timeline "$scratch/ours.json" \
    --script "$scratch/run.script" --screen --card "$card" "$module")"
  seconds="$(sed -n 's/.*Average WRITE Time = \([0-9.]*\) sec.*/\1/p' <<<"$screen")"
  [ -n "$seconds" ] || { echo "no write average on the screen:" >&2; echo "$screen" >&2; exit 1; }
  # The write pass's calls: its four writes and the sync after them.
  read -r durations sync < <(python3 - "$scratch/ours.json" <<'PYTHON'
import json, sys
events = sorted((e for e in json.load(open(sys.argv[1])) if e.get("ph") == "X"), key=lambda e: e["ts"])
writes = [e for e in events if e["name"] == "sceIoWrite"][:4]
sync = [e for e in events if e["name"] == "sceIoSync"][0]
print(",".join(str(e["dur"]) for e in writes), sync["dur"])
PYTHON
)
  record ours "$round" "$seconds" "$durations" "$sync" >>"$results"
}

# fio's write job as in compare_fio.sh. Its write calls come from its latency log; its
# end_fsync is in no log of fio's, so strace times that one call (-T), stopping fio at
# nothing else (--seccomp-bpf).
runFio() {
  local round="$1" file="$card/fio.file" seconds durations sync
  rm -f "$file" "$scratch"/pass_*.log
  settle
  strace -f --seccomp-bpf -T -e trace=fsync -o "$scratch/fio.trace" \
    fio --name=pass --filename="$file" --bs=16M --size=64M --ioengine=psync --iodepth=1 --fadvise_hint=0 \
    --output-format=json --rw=write --invalidate=1 --fallocate=none --create_on_open=1 --end_fsync=1 --buffer_pattern="$bytePattern" \
    --verify=null --do_verify=1 --verify_state_save=0 --write_lat_log="$scratch/pass" --log_avg_msec=0 \
    >"$scratch/fio.json"
  rm -f "$file"
  read -r seconds durations sync < <(python3 - "$scratch" <<'PYTHON'
import json, re, sys
job = json.load(open(sys.argv[1] + "/fio.json"))["jobs"][0]
# Latency log lines: time (ms), latency (ns), direction (1 write), block size, ...
fields = [line.split(",") for line in open(sys.argv[1] + "/pass_lat.1.log")]
writes = [int(f[1]) / 1000 for f in fields if int(f[2]) == 1]
syncs = [float(m.group(1)) * 1e6 for m in (re.search(r"fsync\b.*<([\d.]+)>$", line.strip()) for line in open(sys.argv[1] + "/fio.trace")) if m]
if len(syncs) != 1:
    sys.exit("fio made %d fsync calls, not 1" % len(syncs))
print(job["write"]["runtime"] / 1000, ",".join("%.3f" % w for w in writes), "%.3f" % syncs[0])
PYTHON
)
  record fio "$round" "$seconds" "$durations" "$sync" >>"$results"
}

echo "card directory: $card, $rounds rounds of one speed-test and one fio 64 MiB write pass, alternating which goes first"
echo "load at start: $(cat /proc/loadavg)"
for ((round = 0; round < rounds; round++)); do
  if ((round % 2 == 0)); then runOurs "$round"; runFio "$round"; else runFio "$round"; runOurs "$round"; fi
done
echo "load at end: $(cat /proc/loadavg)"

python3 - "$results" <<'PYTHON'
import statistics, sys
columns = ["own", "write1", "write2", "write3", "write4", "writes", "sync", "outside"]
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
print("%-5s %-6s" % ("tool", "round") + "".join("%9s" % c for c in columns) + "   (ms)")
for row in rows:
    print("%-5s %-6s" % (row[0], row[1]) + "".join("%9s" % v for v in row[2:]))
print("medians:")
for tool in ("ours", "fio"):
    mine = [row[2:] for row in rows if row[0] == tool]
    medians = ["%.2f" % statistics.median(float(r[column]) for r in mine) for column in range(len(columns))]
    print("%-5s %-6s" % (tool, "median") + "".join("%9s" % v for v in medians))
PYTHON
