#!/usr/bin/env bash
# Every benchmark of the project in one run, summed up in one table: each benchmark's median,
# each ratio, and each speed target with met or not met, all from figures measured in this run.
#
#   scripts/bench.sh [--no-fio] [--no-strace] [--no-callgrind] [--no-lttng] [--repetitions N]
#                    [--fio-rounds N] [--fio-sizes "64 256"] [--dir DIR] [--keep DIR]
#
#   --no-fio         leave out the speed test against fio (it takes minutes)
#   --no-strace      leave out strace (the comparison and the count of system calls)
#   --no-callgrind   leave out the instruction counts
#   --no-lttng       leave out LTTng-UST recording the same traced call
#   --repetitions N  repetitions of each Google Benchmark (default 10; the median stands)
#   --fio-rounds N   rounds of the fio comparison (its own default when not given)
#   --fio-sizes S    the sizes in MiB the fio comparison runs (its own default, 64 and 256)
#   --dir DIR        folder for the fio comparison's files: its card, fio's file and its
#                    results.txt; on a real disk, not tmpfs (default /var/tmp/zelkor-bench);
#                    the LTTng session's trace goes to DIR/lttng-trace (default a temporary
#                    folder), removed once its discarded events are counted
#   --keep DIR       keep every raw figure (JSON reports, callgrind dumps, outputs) in DIR
#
# Builds the benchmarks first, in the native default preset (build preset "bench").
# Benchmarks are figures, not tests: the script ends with 0 whatever the targets say, and
# non-zero only when something could not be run. The table's items are explained above it and
# in docs/benchmarks.md.
set -euo pipefail
cd "$(dirname "$0")/.."

runFio=1
runStrace=1
runCallgrind=1
runLttng=1
repetitions=10
fioRounds=""
fioSizes=""
fioDir=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-fio) runFio=0; shift ;;
    --no-strace) runStrace=0; shift ;;
    --no-callgrind) runCallgrind=0; shift ;;
    --no-lttng) runLttng=0; shift ;;
    --repetitions) repetitions="$2"; shift 2 ;;
    --fio-rounds) fioRounds="$2"; shift 2 ;;
    --fio-sizes) fioSizes="$2"; shift 2 ;;
    --dir) fioDir="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work="$(cd "$keep" && pwd)"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi

scripts/setup.sh
buildDir=build/default
echo "=== building the default preset"
scripts/build.sh default bench >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }

loadBefore="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date -u '+%Y-%m-%d %H:%M UTC')"

benchOptions=(--benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true --benchmark_out_format=json)
echo "=== log writer: trace_core_bench"
"$buildDir/bench/trace_core/trace_core_bench" "${benchOptions[@]}" --benchmark_out="$work/trace_core.json" >/dev/null
echo "=== traced calls: trace_calls_bench, under the runner's system-call filter"
"$buildDir/bench/trace_calls/trace_calls_bench" --syscall-filter "${benchOptions[@]}" \
  --benchmark_out="$work/trace_calls.json" >/dev/null

# The runner's whole run with and without its sandbox (Landlock, the capability drop and the
# system-call filter in the module's process): ZELKOR up to its title, then the script's quit.
echo "=== the runner's start-up with the sandbox and with --no-sandbox: hyperfine"
startupCard="$work/startup-card"
mkdir -p "$startupCard"
printf 'wait-text Zelkor\nquit\n' >"$work/startup.script"
startupRun="$buildDir/host/psphost --card $startupCard --script $work/startup.script"
hyperfine --style none --warmup 3 --runs "$((repetitions * 3))" --export-json "$work/startup.json" \
  "$startupRun $buildDir/speedtest/ZELKOR.so" "$startupRun --no-sandbox $buildDir/speedtest/ZELKOR.so" >/dev/null

# LTTng-UST recording the same traced call, into a session of its own (docs/benchmarks.md,
# "LTTng-UST side by side"). lttng_calls_bench holds the plug-in's traced calls too, so both
# tracers run interleaved in one process. Runs in a subshell: its LTTNG_HOME and its clean-up
# stay inside. Leaves "$work/lttng.txt": "ran discarded=N" or "not run: REASON".
lttngSideBySide() (
  status="$work/lttng.txt"
  notRun() { echo "not run: $1" >"$status"; echo "LTTng-UST: not run: $1"; }
  if [ "$runLttng" = 0 ]; then notRun "--no-lttng"; return 0; fi
  if ! grep -q '^LTTNG_UST_FOUND:INTERNAL=1' "$buildDir/CMakeCache.txt"; then
    notRun "liblttng-ust-dev missing"; return 0
  fi
  if ! command -v lttng >/dev/null || ! command -v lttng-sessiond >/dev/null; then
    notRun "lttng-tools missing"; return 0
  fi
  lttngTargets=(lttng_calls_bench)
  [ "$runCallgrind" = 1 ] && lttngTargets+=(lttng_instruction_counts)
  if ! cmake --build "$buildDir" -j "$(nproc)" --target "${lttngTargets[@]}" >"$work/lttng-build.log" 2>&1; then
    notRun "${lttngTargets[*]} did not build ($work/lttng-build.log)"; return 0
  fi

  # The daemon's configuration, its automatic sessions and its default output stay in a folder
  # of this run. A root daemon's sockets are in /var/run/lttng whatever LTTNG_HOME says, so a
  # root daemon already running is used as it is, and left running.
  LTTNG_HOME="$(mktemp -d)"
  export LTTNG_HOME
  if [ -n "$fioDir" ]; then
    traceDir="$fioDir/lttng-trace"
  else
    traceDir="$(mktemp -d)"
  fi
  session="zelkor-bench-$$"
  daemonPid=""
  sessionMade=0
  # shellcheck disable=SC2317  # called by the EXIT trap
  cleanUp() {
    [ "$sessionMade" = 0 ] || lttng destroy "$session" >>"$work/lttng-session.log" 2>&1 || true
    if [ -n "$daemonPid" ]; then
      kill "$daemonPid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$daemonPid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$traceDir" "$LTTNG_HOME"
  }
  trap cleanUp EXIT

  if ! lttng list >/dev/null 2>&1; then
    if ! lttng-sessiond --daemonize --no-kernel >"$work/lttng-sessiond.log" 2>&1; then
      notRun "no session daemon could be started: $(tail -1 "$work/lttng-sessiond.log")"; return 0
    fi
    if [ "$(id -u)" = 0 ]; then
      daemonPid="$(cat /var/run/lttng/lttng-sessiond.pid 2>/dev/null || true)"
    else
      daemonPid="$(cat "$LTTNG_HOME/.lttng/lttng-sessiond.pid" 2>/dev/null || true)"
    fi
  fi

  # Every event reaches the trace, as every line reaches the plug-in's log: a full buffer makes
  # the traced thread wait for the consumer (blocking timeout "inf", which the programs allow
  # with LTTNG_UST_ALLOW_BLOCKING) instead of losing the event. 8 MiB a processor (8
  # sub-buffers of 1 MiB, four times LTTng's default) for bursts. The trace files rotate, as
  # the plug-in's benchmark removes its log now and then.
  mkdir -p "$traceDir"
  {
    lttng create "$session" --output="$traceDir" && sessionMade=1 &&
      lttng enable-channel -u -s "$session" --subbuf-size=1M --num-subbuf=8 --blocking-timeout=inf \
        --tracefile-size=64M --tracefile-count=2 calls &&
      lttng enable-event -u -s "$session" -c calls 'traced_call:*' &&
      lttng add-context -u -s "$session" -c calls -t vtid -t procname &&
      lttng start "$session"
  } >"$work/lttng-session.log" 2>&1 || { notRun "the session could not be made ($(tail -1 "$work/lttng-session.log"))"; return 0; }

  # A program waits for its registration with the daemon before main (3 s by default): on a
  # busy host longer, so that its first benchmark does not start before the session records.
  export LTTNG_UST_ALLOW_BLOCKING=1 LTTNG_UST_REGISTER_TIMEOUT=30000
  echo "=== LTTng-UST against the plug-in: lttng_calls_bench in session $session"
  if ! "$buildDir/bench/lttng_calls/lttng_calls_bench" "${benchOptions[@]}" \
    --benchmark_filter='^BM_(DirectCall|TracedCallPath(InStaticData|OnStack|InUserMemory)|Lttng[A-Za-z]+)(/|$)' \
    --benchmark_out="$work/lttng.json" >"$work/lttng-bench.log" 2>&1; then
    notRun "lttng_calls_bench failed ($(tail -1 "$work/lttng-bench.log"))"; return 0
  fi
  # The instruction counts of LTTng's calls, beside the plug-in's in the table's last rows.
  if [ "$runCallgrind" = 1 ]; then
    echo "=== instruction counts of LTTng-UST's calls: callgrind"
    mkdir -p "$work/callgrind"
    valgrind --tool=callgrind --collect-atstart=no --aspace-minaddr=0x50000000 \
      --callgrind-out-file="$work/callgrind/counts.lttng.%p" "$buildDir/bench/lttng_calls/lttng_instruction_counts" \
      >"$work/callgrind-lttng.log" 2>&1 || echo "LTTng-UST: no instruction counts ($work/callgrind-lttng.log)"
  fi
  # Events the tracer could not put into a full buffer (none, unless blocking was refused),
  # per channel, as the session daemon counted them once the session stopped.
  lttng stop "$session" >>"$work/lttng-session.log" 2>&1 || true
  lttng list "$session" >"$work/lttng-list.txt" 2>&1 || true
  discarded="$(awk -F: '/Discarded events:|Lost packets:/ { sum += $2; seen = 1 } END { print seen ? sum : "unknown" }' \
    "$work/lttng-list.txt")"
  echo "ran discarded=$discarded" >"$status"
  echo "LTTng-UST: session $session stopped, events discarded: $discarded"
)
lttngSideBySide || echo "LTTng-UST: the comparison ended early" >&2

counts="$buildDir/bench/instruction_counts/instruction_counts"
if [ "$runStrace" = 1 ]; then
  echo "=== strace against the plug-in"
  bench/trace_calls/compare_strace.sh --build "$buildDir" --bench-json "$work/trace_calls.json" | tee "$work/strace.txt"
  # System calls of one traced call: the difference of two runs of different lengths.
  echo "=== system calls per traced call"
  for countCase in PathInStaticData PathOnStack PathInUserMemory PathOnHeap ThreePointersOnHeap; do
    for calls in 20000 40000; do
      strace -f -c -o "$work/syscalls-$countCase-$calls.txt" "$counts" "tracedCall$countCase" "$calls" >/dev/null
    done
  done
fi

if [ "$runCallgrind" = 1 ]; then
  echo "=== instruction counts: callgrind"
  mkdir -p "$work/callgrind"
  # valgrind's own memory kept above the console's addresses, where the host maps console memory.
  valgrind --tool=callgrind --collect-atstart=no --aspace-minaddr=0x50000000 \
    --callgrind-out-file="$work/callgrind/counts.%p" "$counts" >"$work/callgrind.log" 2>&1
fi

fioStatus=0
if [ "$runFio" = 1 ]; then
  echo "=== the speed test against fio: bench/speedtest/compare_fio.sh"
  fioOptions=(--build "$PWD/$buildDir")
  [ -n "$fioRounds" ] && fioOptions+=(--rounds "$fioRounds")
  [ -n "$fioSizes" ] && fioOptions+=(--sizes "$fioSizes")
  [ -n "$fioDir" ] && fioOptions+=(--dir "$fioDir")
  # Its verdicts go into the table; a comparison that ends non-zero still leaves its figures.
  bench/speedtest/compare_fio.sh "${fioOptions[@]}" 2>&1 | tee "$work/fio.txt" || fioStatus=$?
fi

loadAfter="$(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" "$runFio" "$runStrace" "$runCallgrind" "$started" "$(nproc)" "$loadBefore" "$loadAfter" "$fioStatus" <<'PY'
import glob, json, os, re, sys
work, runFio, runStrace, runCallgrind, started, cores, loadBefore, loadAfter, fioStatus = sys.argv[1:]

def medians(report):
    # The median of the repetitions; with one repetition there is only the run itself.
    figures, single = {}, {}
    for entry in json.load(open(os.path.join(work, report)))["benchmarks"]:
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
        name = entry["run_name"].split("/")[0]
        if entry.get("aggregate_name") == "median":
            figures[name] = entry["real_time"] * scale
        elif entry.get("run_type") == "iteration":
            single[name] = entry["real_time"] * scale
    return figures or single

core = medians("trace_core.json")
calls = medians("trace_calls.json")
rows = []  # item, what, figure, target, result

def time(ns):
    if ns >= 1e7:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1000:.2f} us" if ns >= 10000 else f"{ns:.1f} ns"

def row(item, what, figure, target="", met=None):
    result = "" if met is None else ("met" if met else "NOT MET")
    rows.append((item, what, figure, target, result))

buffered = core["logWriteBuffered"]
row("1", "logWrite buffered, 60-byte line into 64 KiB", time(buffered), "<= 25 ns", buffered <= 25)
direct, bare = core["logWriteDirect"], core["bareOpenWriteClose"]
row("2", "logWrite direct (open, write, close)", time(direct))
row("2", "bare sceIoOpen + sceIoWrite + sceIoClose", time(bare))
row("2", "direct logWrite / bare calls", f"{direct / bare:.2f}x", "<= 1.30x", direct / bare <= 1.30)

directCall = calls["BM_DirectCall"]
row("3", "direct call (the hooked function alone)", time(directCall))
places = [("in static data", "InStaticData", "staticData"), ("on the stack", "OnStack", "stack"),
          ("in user memory", "InUserMemory", "userMemory")]
for label, suffix, _ in places:
    traced = calls["BM_TracedCallPath" + suffix]
    added = traced - directCall
    row("3", f"traced call, path {label}: {time(traced)}, added", time(added), "<= 150 ns", added <= 150)
heapAdded = calls["BM_TracedCallPathOnHeap"] - directCall
row("4", "traced call, path on the host's heap: added", time(heapAdded), "<= 2.5 us", heapAdded <= 2500)
threeAdded = calls["BM_TracedCallThreePointersOnHeap"] - directCall
row("4", "traced call, path, word and pair on the host's heap: added", time(threeAdded))
for name, label in [("BM_PathCopyInStaticData", "static data"), ("BM_PathCopyOnStack", "stack"),
                    ("BM_PathCopyInUserMemory", "user memory"),
                    ("BM_PathCopyOnHeapByProcessVmReadv", "heap, process_vm_readv"),
                    ("BM_PathCopyOnHeapByPipe", "heap, pipe (fallback)")]:
    row("3/4", f"readability check's copy of the path, {label}", time(calls[name]))

untimed, timed = calls["BM_TargetUntimed"], calls["BM_TargetTimedForSummary"]
row("7", f"--trace-summary's timing of a call (target {time(timed)} timed, {time(untimed)} not): added",
    time(timed - untimed), "<= 30 ns", timed - untimed <= 30)
row("7", "one read of the cycle clock (two per timed call)", time(calls["BM_CycleClockRead"]))
row("7", "one CLOCK_MONOTONIC read (the cycle clock where no counter is fit)", time(calls["BM_MonotonicClockRead"]))
tracedUntimed, tracedTimed = calls["BM_TracedCallUntimedTarget"], calls["BM_TracedCallTimedForSummary"]
row("7", f"traced call with the summary's timing ({time(tracedTimed)}, without {time(tracedUntimed)}): added",
    time(tracedTimed - tracedUntimed))

startup = [result["median"] * 1e9 for result in json.load(open(os.path.join(work, "startup.json")))["results"]]
row("S", "psphost run of ZELKOR to its title and a quit, in the sandbox", time(startup[0]))
row("S", "the same run with --no-sandbox", time(startup[1]))
row("S", "the sandbox's share: sandboxed / --no-sandbox", f"{startup[0] / startup[1]:.2f}x", "stated")

def syscallCounts(name):
    counts = {}
    for line in open(os.path.join(work, name)):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts

if runStrace == "1":
    # A flush opens the log beneath the card root's descriptor (openat2), checks it, writes, closes.
    logFileCalls = {"openat", "openat2", "newfstatat", "write", "close"}
    for label, suffix, _ in places + [("on the heap", "OnHeap", "heap"), ("", "", "")]:
        countCase = "Path" + suffix if suffix else "ThreePointersOnHeap"
        short = syscallCounts(f"syscalls-{countCase}-20000.txt")
        long = syscallCounts(f"syscalls-{countCase}-40000.txt")
        perCall = {call: (long.get(call, 0) - short.get(call, 0)) / 20000 for call in set(short) | set(long)}
        total = sum(perCall.values())
        # Rounded to one in a thousand calls: thread start and end leave a stray call either way.
        other = {call: n for call, n in perCall.items() if call not in logFileCalls and round(n, 3) != 0}
        otherText = ", ".join(f"{call} {n:.3f}" for call, n in sorted(other.items())) or "none"
        if suffix in ("OnHeap", ""):
            readv = perCall.get("process_vm_readv", 0)
            what = "path on the heap" if suffix else "path, word and pair on the heap"
            row("4", f"system calls per traced call, {what}: {total:.3f} ({otherText})",
                f"{readv:.3f} process_vm_readv", "<= 2 (one per line)", readv <= 2.0005)
        else:
            row("3", f"system calls per traced call, path {label}: {total:.3f} (log file's own I/O of "
                f"flushes; besides: {otherText})", f"{sum(other.values()):.3f} besides", "0 besides the log's I/O",
                sum(other.values()) == 0)
    summary = {}
    for line in open(os.path.join(work, "strace.txt")):
        if line.startswith("summary "):
            fields = line.split()
            values = dict(field.split("=") for field in fields[2:] if "=" in field)
            summary[fields[1] if fields[1] == "strace" else fields[2]] = values
    straceAdded = float(summary["strace"]["added_ns"])
    row("5", "strace: added per system call", time(straceAdded))
    for label, _, key in places:
        ratio = float(summary[key]["ratio"])
        row("5", f"strace's added cost / ours, path {label}", f"{ratio:.0f}x", ">= 300x", ratio >= 300)
    row("5", "strace's added cost / ours, path on the heap", f"{float(summary['heap']['ratio']):.1f}x")
else:
    row("3", "system calls per traced call", "not run (--no-strace)", "0 besides the log's I/O", None)
    row("5", "strace comparison", "not run (--no-strace)", ">= 300x", None)

def lttngRows():
    # LTTng-UST's two events against the plug-in's two lines, both from lttng_calls_bench's one
    # process (random interleaving), each against that process's direct call.
    target = "<= 0.75x"
    path = os.path.join(work, "lttng.txt")
    status = open(path).read().strip() if os.path.exists(path) else "not run: no status"
    if not status.startswith("ran "):
        row("L", "LTTng-UST side by side", f"LTTng-UST: {status}", target, None)
        return
    discarded = status.split("=", 1)[1]
    row("L", "LTTng-UST session: events discarded (lttng list, after lttng stop)", discarded, "0",
        discarded == "0")
    side = medians("lttng.json")
    # The traced thread's own processor time (Google Benchmark's CPU time, read on the thread
    # that runs the loop): without the waits for LTTng's consumer when its buffers are full.
    threadTime = {}
    for entry in json.load(open(os.path.join(work, "lttng.json")))["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]]
            threadTime[entry["run_name"].split("/")[0]] = entry["cpu_time"] * scale
    direct = side["BM_DirectCall"]
    row("L", "direct call, same process", time(direct))
    for label, suffix, _ in places:
        lttng, ours = side.get("BM_LttngCallPath" + suffix), side.get("BM_TracedCallPath" + suffix)
        if lttng is None or ours is None:
            row("L", f"ours / LTTng-UST's added cost, path {label}", "not run: no median in lttng.json", target, None)
            continue
        lttngAdded, oursAdded = lttng - direct, ours - direct
        row("L", f"LTTng-UST, two events per call, path {label}: {time(lttng)}, added", time(lttngAdded))
        row("L", f"ours / LTTng-UST's added cost, path {label} (ours {time(oursAdded)} added, same process)",
            f"{oursAdded / lttngAdded:.2f}x", target, oursAdded / lttngAdded <= 0.75)
        directThread = threadTime["BM_DirectCall"]
        oursThread = threadTime["BM_TracedCallPath" + suffix] - directThread
        lttngThread = threadTime["BM_LttngCallPath" + suffix] - directThread
        row("L", f"the same in the traced thread's processor time (ours {time(oursThread)}, "
            f"LTTng-UST {time(lttngThread)} added)", f"{oursThread / lttngThread:.2f}x", "stated")
    # The lighter form: after the call, the name and the result alone (the OUT line has more).
    light, ours = side.get("BM_LttngCallResultOnlyPathOnStack"), side.get("BM_TracedCallPathOnStack")
    if light is not None and ours is not None:
        row("L", f"LTTng-UST, IN and a result-only event, path on the stack: {time(light)}, added",
            time(light - direct))
        row("L", "ours / that lighter LTTng-UST's added cost, path on the stack",
            f"{(ours - direct) / (light - direct):.2f}x", "stated")

lttngRows()

if runCallgrind == "1":
    perOperation = {"logWriteBuffered": 200000, "logWriteDirect": 2000}
    # The traced calls whose path the readability check places in-process.
    instructionTargets = {"tracedCallPathInStaticData": 1500, "tracedCallPathOnStack": 1500,
                          "tracedCallPathInUserMemory": 1500}
    for dump in sorted(glob.glob(os.path.join(work, "callgrind", "counts.*"))):
        text = open(dump).read()
        name = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
        total = re.search(r"^totals: (\d+)", text, re.M)
        if not name or not total:
            continue
        count = perOperation.get(name.group(1), 20000)
        unit = "line" if name.group(1).startswith("logWrite") else "call"
        instructions = int(total.group(1)) / count
        if name.group(1) in instructionTargets:
            row("-", f"instructions per {unit}: {name.group(1)} (callgrind)", f"{instructions:.0f}",
                f"<= {instructionTargets[name.group(1)]}", instructions <= instructionTargets[name.group(1)])
        else:
            row("-", f"instructions per {unit}: {name.group(1)} (callgrind)", f"{instructions:.0f}")
else:
    row("-", "instruction counts", "not run (--no-callgrind)", "<= 1500 per traced call", None)

fioSummaries = []
if runFio == "1":
    pattern = re.compile(r"^summary (\d+) (write|read) ratio=([\d.]+) band=([\d.]+)-([\d.]+) ours=([\d.]+) fio=([\d.]+)\s*$")
    for line in open(os.path.join(work, "fio.txt")):
        match = pattern.match(line)
        if match:
            fioSummaries.append(match.groups())
    if not fioSummaries:
        row("6", f"speed test against fio: compare_fio.sh ended with status {fioStatus}",
            "no summary lines", "in the band and 0.90-1.10", False)
    for size, direction, ratio, low, high, ours, fio in fioSummaries:
        r, lo, hi = float(ratio), float(low), float(high)
        row("6", f"{size} MiB {direction}: ours {ours} MB/s, fio {fio} MB/s, fio-against-fio band {low}-{high}",
            f"{r:.3f}", "in the band and 0.90-1.10", lo <= r <= hi and 0.90 <= r <= 1.10)
else:
    row("6", "speed test against fio", "not run (--no-fio)", "in the band and 0.90-1.10", None)

print()
print(f"Benchmarks of {started}: {cores} cores, load average {loadBefore} before, {loadAfter} after;"
      " medians of Google Benchmark repetitions, native default build")
print("""Items (docs/benchmarks.md):
  1    logWrite buffered
  2    logWrite direct against the bare open, write and close of the same line
  3    a traced call whose path the readability check copies in-process (static data, stack, user memory):
       the time it adds, and its system calls; the traced calls run under the runner's system-call filter
  4    the same traced call with its path on the host's heap, which the kernel copies; and with three
       pointer arguments there (path, word, pair), which one kernel call per line copies
  3/4  the readability check's copy of the path alone
  5    strace's added cost per system call against ours
  L    LTTng-UST recording the same call (two events: IN with the arguments and the path, OUT
       with them and the result) in an active session, against ours in the same process
  7    what --trace-summary's timing adds to a hooked call
  S    the runner's whole run with its sandbox against --no-sandbox (hyperfine)
  6    the speed test against fio; MB/s are MiB/s (bytes / 1,048,576 per second)
  -    instructions per line or call (callgrind); a target for the traced calls of item 3""")
headers = ("item", "figure", "median", "target", "")
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(5)]
line = "| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |"
print(line)
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print("| " + " | ".join(str(v).ljust(w) for v, w in zip(r, widths)) + " |")
judged = [r for r in rows if r[4] in ("met", "NOT MET")]
unmet = [r for r in judged if r[4] == "NOT MET"]
notRun = [r for r in rows if r[3] and r[4] == "" and r[3] != "stated"]
print(f"\ntargets met: {len(judged) - len(unmet)} of {len(judged)}" + (f"; not run: {len(notRun)}" if notRun else ""))
PY
