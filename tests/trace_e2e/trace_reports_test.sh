#!/usr/bin/env bash
# The runner's trace reports of ZELKOR runs: a run ended by the script's quit, with the summary
# in a file and the timeline, whose counts must match the log's IN lines; and a run ended by
# --timeout while frames go on, whose timeline must still be a whole JSON array, and whose
# summary goes to standard error.
#
# Usage: trace_reports_test.sh WORK_DIR CHECKER MODULE FILE_CONFIG FILE_SCRIPT FRAME_CONFIG
#                              TIMEOUT_SCRIPT RUNNER_COMMAND...
set -euo pipefail
work=$1 checker=$2 module=$3 fileConfig=$4 fileScript=$5 frameConfig=$6 timeoutScript=$7
shift 7

rm -rf "$work"
mkdir -p "$work/quit" "$work/timeout"

fail() {
    echo "FAIL: $*" >&2
    for output in "$work"/*/runner.out; do
        echo "--- $output:" >&2
        head -c 5000 "$output" >&2
    done
    exit 1
}

status=0
"$@" --card "$work/quit/ms0" --script "$fileScript" --trace "$fileConfig" \
    --trace-summary="$work/quit/summary.txt" --trace-timeline "$work/quit/timeline.json" \
    "$module" >"$work/quit/runner.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the quit run ended with status $status"
if grep -q '% time' "$work/quit/runner.out"; then
    fail "the summary went to the runner's output although a file was named"
fi
python3 "$checker" "$work/quit/ms0/log.txt" "$work/quit/timeline.json" --summary "$work/quit/summary.txt" \
    --counts-match || fail "the quit run's reports"
# The scratch file's first removal finds nothing: the summary counts it as an error.
grep -Eq ' 1 sceIoRemove$' "$work/quit/summary.txt" || fail "sceIoRemove's error not counted: $(cat "$work/quit/summary.txt")"
grep -q '"result":"0x80010002 (no such file or directory)"' "$work/quit/timeline.json" ||
    fail "the failed removal's result is not named in the timeline"

status=0
"$@" --card "$work/timeout/ms0" --script "$timeoutScript" --vblank real --timeout 3 --trace "$frameConfig" \
    --trace-summary --trace-timeline "$work/timeout/timeline.json" \
    "$module" >"$work/timeout/runner.out" 2>"$work/timeout/runner.err" || status=$?
cat "$work/timeout/runner.err" >>"$work/timeout/runner.out"
[ "$status" = 4 ] || fail "the timeout run ended with status $status"
[ "$(tail -c 2 "$work/timeout/timeline.json")" = "]" ] || fail "the timeout run's timeline does not end the array"
python3 "$checker" "$work/timeout/ms0/log.txt" "$work/timeout/timeline.json" || fail "the timeout run's timeline"
grep -q ' sceDisplayWaitVblankStart$' "$work/timeout/runner.err" || fail "no summary on standard error"
grep -q ' total$' "$work/timeout/runner.err" || fail "no totals line on standard error"
echo "trace reports: as expected"
