#!/usr/bin/env bash
# Measures the speed test's write and read MB/s side by side with fio's for the same job, on
# the same card directory and the same sizes, and prints per size and direction the median
# ratio ours/fio next to the band within which fio's own fio-against-fio ratio lies.
#
# The equivalent fio job: one synchronous call at a time (psync, iodepth 1) of 16 MiB
# blocks, with no access-pattern advice to the kernel (--fadvise_hint=0), as the host layer
# gives none. Like the speed test, one fio process writes the file and then reads it back.
# The write pass writes a fresh file (removed before, no preallocation, created by the job's
# own open right before its first write, as the speed test creates its file: without
# --create_on_open fio's main process creates it some 250 ms before) of the speed test's
# byte pattern (0x00 to 0xFF over and over) and ends with an fsync, as the speed test's
# write pass ends with the card sync (an fsync of the file written and of its folder) and
# the close. Its figure is the bytes over the sum of the write calls' latencies, from fio's
# latency log, and the fsync's time (strace -T, stopping fio at that call alone), which is
# what the speed test's pass time covers. fio's own write bandwidth does not: its run time
# also holds, outside those calls, its clock's start before the file's open, the open and
# the drop of cached pages, some 5 ms after the fsync in which its job makes no system call
# before it closes the file for the verify phase, and the rounding up to a whole
# millisecond: 2-10 ms in all (medians 4-6) on a pass of about 200 ms, against 0.07-1.35 ms
# of the speed test's pass outside its calls (write_calls.sh times both tools' calls).
# Then fio's verify phase with a null check
# (--verify=null --do_verify=1) syncs, drops the file's cached pages (--invalidate=1, which
# at the write's open finds nothing cached: the file is new) and reads the file back, call
# after call, into the buffers the write filled: as the speed test reads its file right
# after its write pass, into the same buffer, the cached pages dropped at the open. The
# read figure is the bytes over the sum of the read calls' latencies from fio's own latency
# log. A read in a fio process of its own is not the same: fio touches a read buffer for
# the first time inside its first read call, and the second of two loops, which this
# script counted before, came out 2-6 % slower than the speed test's read after its write.
#
# The method:
# - Pairs. Every round runs one fio-against-fio pair (A, B) and one speed-test-against-fio
#   pair, their four runs in one of four orders in turn, chosen so that each tool follows
#   each other tool exactly once in four rounds (a Williams design) and goes first in its
#   pair in two of them. So neither side of a ratio is more often the first write of a pair,
#   or more often the run after the speed test (or after fio), than the other, and both
#   kinds of pair see the machine in the same state over the run. Use a multiple of 4
#   rounds.
# - Settling. Before each tool's write pass the script removes the old file, syncs (which
#   also waits for the discards of the removed file's blocks: the card's file system may be
#   mounted with online discard), waits 5 s, and then waits until the card's disk has
#   nothing in flight and has completed no request for 0.3 s (at most 2 s more: the machine
#   may be shared). So no pass pays for the writes, discards or cache flushes left by the
#   one before, and every write pass starts from the same memory state: on a virtual machine
#   whose kernel reports free memory to the host (free page reporting, as here), memory that
#   has been free for a second or two goes back to the host, and a write that fills its page
#   cache from it pays a fault on the host per page. The write calls of a 64 MiB pass took
#   some 35 ms when they found their memory still in place and some 130 ms when they did
#   not, and which one a pass got depended on how long ago the pass before had freed its
#   memory (with no pause both tools wrote about 600-700 MB/s, spread 150-790; after 5 s
#   both about 300, spread 120-370 for the speed test and 200-710 for fio). After 5 s every
#   pass starts with its memory given back. That dependence on the run before is the
#   likeliest cause of the slow first write of a pair that the old order (A always first)
#   showed. Each read pass follows its own write pass at once, in both tools: the speed test
#   cannot be paused between its two phases.
# - Figures. Per size and direction: the medians of both tools' MB/s over the rounds; the
#   median of the per-pair ratios ours/fio; and the band: where the median of that many
#   fio-against-fio ratios falls 95 % of the time, i.e. how far from 1 a median ratio strays
#   when both sides are the same tool. A and B are the same job in a balanced order, so the
#   band is centred on 1 by construction: it is resampled from the A/B ratios and their
#   reciprocals. (A confidence interval of the A/B median, used before, is centred on that
#   median instead, and the median ratio of two equal tools lies outside it about one time
#   in six.)
#   The A/A median, the full spreads of both ratios and the medians by position in a pair
#   (first or second) are printed too.
#
# Usage: bench/speedtest/compare_fio.sh [--rounds N] [--sizes "64 256"] [--dir DIR] [--build DIR]
# DIR must be on a real disk (not tmpfs); default /var/tmp/zelkor-bench. Every figure is
# left in DIR/results.txt. The last lines are the summary, one per size and direction:
#   summary SIZE_MIB DIRECTION ratio=R band=LO-HI ours=X fio=Y
# The exit status is 0 when every measurement was made, whatever the figures.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds=20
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
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a positive number" >&2; exit 2; }

# shellcheck source=bench/speedtest/workspace.sh
source "$root/bench/speedtest/workspace.sh"
# One line per measurement, kept after the run: TOOL SIZE DIRECTION MBPS CALLS PAIR POSITION.
results="$workDirectory/results.txt"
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

# Runs one speed test of $1 MiB as the $3rd of pair $2; appends "ours SIZE write|read MBPS
# CHUNKS PAIR POSITION".
runSpeedTest() {
  local mebibytes="$1" pair="$2" position="$3" screen
  speedTestScript "$mebibytes" >"$scratch/run.script"
  rm -f "$card/test.zelkor"
  settle
  screen="$("$runner" --script "$scratch/run.script" --screen --card "$card" "$module")"
  python3 - "$mebibytes" "$pair" "$position" "$screen" >>"$results" <<'PYTHON'
import re, sys
size, pair, position, screen = sys.argv[1:5]
for direction, label in (("write", "WRITE"), ("read", "READ")):
    match = re.search(r"Average %s Time = [0-9.]+ sec\. \( ([0-9.]+) MB/s ?\) +using ([0-9]+) chunk" % label, screen)
    if not match:
        sys.exit("no %s average on the screen:\n%s" % (direction, screen))
    print("ours", size, direction, match.group(1), match.group(2), pair, position)
PYTHON
}

# Runs one fio write pass and its read pass of $1 MiB as tool $2, the $4th of pair $3;
# appends "TOOL SIZE write|read MBPS CALLS PAIR POSITION" and checks the bytes moved and the
# calls made.
runFio() {
  local mebibytes="$1" tool="$2" pair="$3" position="$4" file="$card/fio.file"
  local common=(--filename="$file" --bs=16M --size="${mebibytes}M" --ioengine=psync --iodepth=1
                --fadvise_hint=0 --output-format=json)
  rm -f "$file" "$scratch"/pass_*.log
  settle
  # strace times the end fsync, which no log of fio's holds; it stops fio at that call alone.
  # The call's time is on its line, or on its "resumed" line when strace had to split it.
  strace -f --seccomp-bpf -T -e trace=fsync -o "$scratch/pass.trace" \
    fio --name=pass --rw=write --invalidate=1 --fallocate=none --create_on_open=1 --end_fsync=1 --buffer_pattern="$bytePattern" \
    --verify=null --do_verify=1 --verify_state_save=0 --write_lat_log="$scratch/pass" --log_avg_msec=0 \
    "${common[@]}" >"$scratch/pass.json"
  rm -f "$file"
  python3 - "$mebibytes" "$tool" "$pair" "$position" "$scratch" >>"$results" <<'PYTHON'
import json, re, sys
size, tool, pair, position, scratch = sys.argv[1:6]
sizeBytes = int(size) * 1048576
calls = sizeBytes // 16777216
job = json.load(open(scratch + "/pass.json"))["jobs"][0]
for direction in ("write", "read"):
    moved = job[direction]
    if moved["io_bytes"] != sizeBytes or moved["total_ios"] != calls:
        sys.exit("fio %s moved %d bytes in %d calls" % (direction, moved["io_bytes"], moved["total_ios"]))
# Latency log lines: time (ms), latency (ns), direction (0 read, 1 write), block size, ...
fields = [line.split(",") for line in open(scratch + "/pass_lat.1.log")]
latencies = {direction: [int(f[1]) / 1e9 for f in fields if int(f[2]) == code] for direction, code in (("write", 1), ("read", 0))}
for direction, logged in latencies.items():
    if len(logged) != calls:
        sys.exit("fio logged %d %s calls, not %d" % (len(logged), direction, calls))
syncs = [float(m.group(1)) for m in (re.search(r"fsync\b.*<([0-9.]+)>$", line.strip()) for line in open(scratch + "/pass.trace")) if m]
if len(syncs) != 1:
    sys.exit("fio made %d fsync calls, not 1" % len(syncs))
print(tool, size, "write", "%.3f" % (int(size) / (sum(latencies["write"]) + syncs[0])), calls, pair, position)
print(tool, size, "read", "%.3f" % (int(size) / sum(latencies["read"])), calls, pair, position)
PYTHON
}

# Runs one tool's write and read pass of $1 MiB in round $3: $2 is ours, fio (the speed
# test's partner), fioA or fioB (the fio-against-fio pair). Its position in its pair is 1
# when its partner has not yet run in this round.
declare -A ranInRound
runTool() {
  local mebibytes="$1" tool="$2" round="$3" pair position=1 partner
  case "$tool" in
    ours) pair="of$round"; partner=fio ;;
    fio) pair="of$round"; partner=ours ;;
    fioA) pair="aa$round"; partner=fioB ;;
    fioB) pair="aa$round"; partner=fioA ;;
  esac
  [ "${ranInRound[$partner]:-}" = "$round" ] && position=2
  ranInRound[$tool]="$round"
  if [ "$tool" = ours ]; then
    runSpeedTest "$mebibytes" "$pair" "$position"
  else
    runFio "$mebibytes" "$tool" "$pair" "$position"
  fi
}

# The orders of the four runs of a round, used in turn: each tool follows each other tool
# exactly once in four rounds (a Williams design), and goes first in its pair in two.
roundOrders=("fioA fioB fio ours" "fioB ours fioA fio" "ours fio fioB fioA" "fio fioA ours fioB")

echo "card directory: $card ($(stat -f -c %T "$workDirectory") on $(basename "$(readlink -f "$deviceDirectory")")), $rounds rounds per size, sizes: $sizes MiB"
echo "load at start: $(cat /proc/loadavg)"
for mebibytes in $sizes; do
  echo "== $mebibytes MiB: $rounds rounds of a fio-against-fio pair and a speed-test-against-fio pair"
  for ((round = 0; round < rounds; round++)); do
    for tool in ${roundOrders[round % 4]}; do
      runTool "$mebibytes" "$tool" "$round"
    done
  done
done
echo "load at end: $(cat /proc/loadavg)"
echo "the disk was not quiet within 2 s before $unquietPasses of $(($(wc -l <"$results") / 2)) passes"

python3 - "$results" <<'PYTHON'
import math, random, statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]

def figures(tool, size, direction):
    """{pair: (MB/s, calls, position)} of one tool."""
    return {r[5]: (float(r[3]), int(r[4]), int(r[6])) for r in rows if r[0] == tool and r[1] == size and r[2] == direction}

def nullBand(selfRatios, draws=20000):
    """The central 95 % of the medians of len(selfRatios) fio-against-fio ratios: where a
    median ratio falls when both sides are the same tool. A and B are the same job in a
    balanced order, so A/B and B/A are equally likely and the band is built from both
    (log ratios and their negatives), resampled with a fixed seed."""
    logs = [math.log(r) for r in selfRatios]
    pool = logs + [-value for value in logs]
    draw = random.Random(1)
    medians = sorted(statistics.median(draw.choices(pool, k=len(selfRatios))) for _ in range(draws))
    return math.exp(medians[int(0.025 * draws)]), math.exp(medians[int(0.975 * draws) - 1])

def byPosition(measurements):
    first = [m[0] for m in measurements if m[2] == 1]
    second = [m[0] for m in measurements if m[2] == 2]
    return "%7.1f %7.1f" % (statistics.median(first) if first else float("nan"),
                            statistics.median(second) if second else float("nan"))

summaries = []
print()
print("%-5s %-5s %9s %9s %7s %15s %15s %7s %15s %15s %15s" % (
    "size", "dir", "ours MB/s", "fio MB/s", "ratio", "spread ours/fio", "band (A/A)", "A/A", "spread A/A",
    "ours 1st 2nd", "fio 1st 2nd"))
for size in sorted({r[1] for r in rows}, key=int):
    for direction in ("write", "read"):
        ours, fio = figures("ours", size, direction), figures("fio", size, direction)
        fioA, fioB = figures("fioA", size, direction), figures("fioB", size, direction)
        for pair in ours:
            if ours[pair][1] != fio[pair][1]:
                sys.exit("call counts differ in pair %s: ours %d, fio %d" % (pair, ours[pair][1], fio[pair][1]))
        ratios = [ours[pair][0] / fio[pair][0] for pair in ours]
        selfRatios = [fioA[pair][0] / fioB[pair][0] for pair in fioA]
        ratio = statistics.median(ratios)
        low, high = nullBand(selfRatios)
        oursMedian = statistics.median(m[0] for m in ours.values())
        fioMedian = statistics.median(m[0] for m in fio.values())
        print("%-5s %-5s %9.1f %9.1f %7.3f %7.3f-%-7.3f %7.3f-%-7.3f %7.3f %7.3f-%-7.3f %15s %15s" % (
            size + "M", direction, oursMedian, fioMedian, ratio, min(ratios), max(ratios), low, high,
            statistics.median(selfRatios), min(selfRatios), max(selfRatios), byPosition(ours.values()),
            byPosition(list(fio.values()) + list(fioA.values()) + list(fioB.values()))))
        summaries.append("summary %s %s ratio=%.3f band=%.3f-%.3f ours=%.1f fio=%.1f" % (
            size, direction, ratio, low, high, oursMedian, fioMedian))
print()
print("\n".join(summaries))
PYTHON
