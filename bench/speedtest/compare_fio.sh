#!/usr/bin/env bash
# Measures the speed test's write and read MB/s side by side with fio's for the same job,
# on the same card directory and the same sizes, and prints the median ratio ours/fio with
# its spread, next to the band that fio measured against itself.
#
# The equivalent fio job: one synchronous call at a time (psync, iodepth 1) of 16 MiB
# blocks, with no access-pattern advice to the kernel (--fadvise_hint=0), as the host layer
# gives none. A write pass writes a fresh file (removed before, no preallocation) of the speed
# test's byte pattern (0x00 to 0xFF over and over) and ends with an fsync, as the speed
# test's write pass ends with the card sync and the close; its figure is fio's bandwidth.
# A read pass reads the file with its cached pages dropped first (--invalidate=1), as the
# host layer drops them when the speed test opens the file for reading. fio reads into a
# buffer of its own that it touches for the first time inside its first read call, while
# the speed test's buffer is filled before any clock starts; on a virtual machine that first
# touch can cost more than the transfer. So the read job runs two loops (the cache dropped
# before each), and its figure is the second loop's bytes over the sum of that loop's call
# latencies from fio's own latency log. Every measurement starts after a sync, so that
# neither tool pays for dirty pages left by the other (or by anybody).
#
# Usage: bench/speedtest/compare_fio.sh [--rounds N] [--sizes "64 256"] [--dir DIR] [--build DIR]
# DIR must be on a real disk (not tmpfs); default /var/tmp/zelkor-bench. Every figure is
# left in DIR/results.txt.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds=10
sizes="64 256"
workDirectory=/var/tmp/zelkor-bench
buildDirectory="$root/build/default"

while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --dir) workDirectory="$2"; shift 2 ;;
    --build) buildDirectory="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

runner="$buildDirectory/host/psphost"
module="$buildDirectory/speedtest/ZELKOR.so"
for needed in "$runner" "$module"; do
  [ -e "$needed" ] || { echo "missing $needed: build first (scripts/build.sh)" >&2; exit 2; }
done
command -v fio >/dev/null || { echo "fio is missing: run scripts/setup.sh" >&2; exit 2; }
# A kernel without 32-bit x86 support runs the runner under qemu-user, which passes the
# file calls straight to the kernel: the transfers themselves are not emulated.
launcher=()
if ! "$runner" --help >/dev/null 2>&1; then
  launcher=(qemu-i386)
  echo "note: the kernel does not run $runner; running it under qemu-i386"
fi

mkdir -p "$workDirectory"
if [ "$(stat -f -c %T "$workDirectory")" = tmpfs ]; then
  echo "$workDirectory is on tmpfs: the comparison needs a real disk" >&2
  exit 2
fi
card="$workDirectory/card"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch" "$card"' EXIT
mkdir -p "$card"
# One line per measurement, kept after the run: TOOL SIZE DIRECTION MBPS CALLS.
results="$workDirectory/results.txt"
bytePattern="0x$(for ((byte = 0; byte < 256; byte++)); do printf '%02x' "$byte"; done)"
: >"$results"

# The button script that sets the test size to $1 MiB with one write and one read pass,
# runs the test and waits for its end.
speedTestScript() {
  local mebibytes="$1" upPresses circlePresses
  case "$mebibytes" in
    64) upPresses=24; circlePresses=0 ;;
    256) upPresses=25; circlePresses=16 ;;  # 128 MiB, then 16 steps of 8 MiB
    *) echo "no button path to $mebibytes MiB" >&2; exit 2 ;;
  esac
  echo "press TRIANGLE"
  echo "wait 1"
  for ((i = 0; i < upPresses; i++)); do echo "press UP"; echo "wait 1"; done
  for ((i = 0; i < circlePresses; i++)); do echo "press CIRCLE"; echo "wait 1"; done
  echo "wait-text Test Size is $((mebibytes * 1024))KB"
  echo "press START"
  echo "wait-text Average READ Time"
}

# Runs one speed test of $1 MiB; appends "ours SIZE write|read MBPS CHUNKS".
runSpeedTest() {
  local mebibytes="$1" screen
  speedTestScript "$mebibytes" >"$scratch/run.script"
  sync
  screen="$("${launcher[@]}" "$runner" --script "$scratch/run.script" --screen --card "$card" "$module")"
  python3 - "$mebibytes" "$screen" >>"$results" <<'PYTHON'
import re, sys
size, screen = sys.argv[1], sys.argv[2]
for direction, label in (("write", "WRITE"), ("read", "READ")):
    match = re.search(r"Average %s Time = [0-9.]+ sec\. \( ([0-9.]+) MB/s ?\) +using ([0-9]+) chunk" % label, screen)
    if not match:
        sys.exit("no %s average on the screen:\n%s" % (direction, screen))
    print("ours", size, direction, match.group(1), match.group(2))
PYTHON
}

# Runs one fio write pass and one fio read pass of $1 MiB as tool $2; appends
# "TOOL SIZE write|read MBPS CALLS" and checks the bytes moved and the calls made.
runFio() {
  local mebibytes="$1" tool="$2" file="$card/fio.file"
  local common=(--filename="$file" --bs=16M --size="${mebibytes}M" --ioengine=psync --iodepth=1
                --fadvise_hint=0 --output-format=json)
  rm -f "$file" "$scratch"/readlat_*.log
  sync
  fio --name=write --rw=write --fallocate=none --end_fsync=1 --buffer_pattern="$bytePattern" "${common[@]}" \
    >"$scratch/write.json"
  sync
  fio --name=read --rw=read --invalidate=1 --loops=2 --write_lat_log="$scratch/readlat" --log_avg_msec=0 \
    "${common[@]}" >"$scratch/read.json"
  rm -f "$file"
  python3 - "$mebibytes" "$tool" "$scratch" >>"$results" <<'PYTHON'
import json, sys
size, tool, scratch = sys.argv[1:4]
sizeBytes = int(size) * 1048576
calls = sizeBytes // 16777216
write = json.load(open(scratch + "/write.json"))["jobs"][0]["write"]
if write["io_bytes"] != sizeBytes or write["total_ios"] != calls:
    sys.exit("fio write moved %d bytes in %d calls" % (write["io_bytes"], write["total_ios"]))
print(tool, size, "write", "%.3f" % (write["bw_bytes"] / 1048576.0), write["total_ios"])
read = json.load(open(scratch + "/read.json"))["jobs"][0]["read"]
if read["io_bytes"] != 2 * sizeBytes or read["total_ios"] != 2 * calls:
    sys.exit("fio read moved %d bytes in %d calls over two loops" % (read["io_bytes"], read["total_ios"]))
# Latency log lines: time (ms), latency (ns), direction, block size, ...
latencies = [int(line.split(",")[1]) for line in open(scratch + "/readlat_lat.1.log")]
if len(latencies) != 2 * calls:
    sys.exit("fio logged %d read calls, not %d" % (len(latencies), 2 * calls))
secondLoop = sum(latencies[calls:]) / 1e9
print(tool, size, "read", "%.3f" % (int(size) / secondLoop), calls)
PYTHON
}

echo "card directory: $card ($(stat -f -c %T "$workDirectory")), $rounds rounds per size, sizes: $sizes MiB"
for mebibytes in $sizes; do
  echo "== $mebibytes MiB: fio against fio"
  for ((round = 0; round < rounds; round++)); do
    runFio "$mebibytes" fioA
    runFio "$mebibytes" fioB
  done
  echo "== $mebibytes MiB: speed test against fio, alternating order"
  for ((round = 0; round < rounds; round++)); do
    if ((round % 2 == 0)); then
      runSpeedTest "$mebibytes"
      runFio "$mebibytes" fio
    else
      runFio "$mebibytes" fio
      runSpeedTest "$mebibytes"
    fi
  done
done

python3 - "$results" <<'PYTHON'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
ok = True
def figures(tool, size, direction):
    return [(float(r[3]), int(r[4])) for r in rows if r[0] == tool and r[1] == size and r[2] == direction]
print()
print("%-6s %-5s %9s %9s %7s %17s %17s  %s" % ("size", "dir", "ours MB/s", "fio MB/s", "median", "spread ours/fio", "band fio/fio", "verdict"))
for size in sorted({r[1] for r in rows}, key=int):
    for direction in ("write", "read"):
        ours, fio = figures("ours", size, direction), figures("fio", size, direction)
        fioA, fioB = figures("fioA", size, direction), figures("fioB", size, direction)
        for (_, ourCalls), (_, fioCalls) in zip(ours, fio):
            if ourCalls != fioCalls:
                print("call counts differ: ours %d, fio %d" % (ourCalls, fioCalls))
                ok = False
        ratios = [o[0] / f[0] for o, f in zip(ours, fio)]
        band = [a[0] / b[0] for a, b in zip(fioA, fioB)]
        median = statistics.median(ratios)
        low, high = min(band), max(band)
        within = low <= median <= high and 0.90 <= median <= 1.10
        ok = ok and within
        print("%-6s %-5s %9.1f %9.1f %7.3f %8.3f..%-7.3f %8.3f..%-7.3f  %s (calls %d)" % (
            size + "M", direction, statistics.median(o[0] for o in ours), statistics.median(f[0] for f in fio),
            median, min(ratios), max(ratios), low, high, "ok" if within else "OUTSIDE", ours[0][1]))
sys.exit(0 if ok else 1)
PYTHON
