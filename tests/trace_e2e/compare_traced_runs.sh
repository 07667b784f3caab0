#!/usr/bin/env bash
# Runs ZELKOR traced twice with the same script, each on a card of its own, and checks that
# the two logs differ only in the time stamps and the date of the run line: the runner turns
# address randomisation off for a traced run, so every pointer a line shows is the same. Where
# the system randomises addresses, two runs with --randomize-addresses must differ, which
# shows that the comparison sees the addresses at all.
#
# Usage: compare_traced_runs.sh WORK_DIR CONFIG SCRIPT MODULE RUNNER_COMMAND...
set -euo pipefail
work=$1 config=$2 script=$3 module=$4
shift 4

rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs the traced script on card NAME with the extra options; the log is NAME/log.txt.
traced() {
    local name=$1
    shift
    "$@" --card "$work/$name" --script "$script" --trace "$config" "$module" \
        >"$work/$name.out" 2>&1 || fail "run $name ended with status $?: $(cat "$work/$name.out")"
    [ -f "$work/$name/log.txt" ] || fail "run $name left no log.txt"
}

# The log with every line's time stamp (MM:SS.mmm, docs/trace-log.md) and the run line's date
# replaced by fixed text.
masked() {
    sed -E -e 's/^[0-9]{2}:[0-9]{2}\.[0-9]{3} /MM:SS.mmm /' \
        -e 's/^psphost - run [0-9T:Z-]+ - /psphost - run DATE - /' "$1"
}

runner=("$@")
traced first "${runner[@]}"
traced second "${runner[@]}"
masked "$work/first/log.txt" >"$work/first.masked"
masked "$work/second/log.txt" >"$work/second.masked"

[ "$(head -n 1 "$work/first.masked")" = "psphost - run DATE - module '$module' - trace configuration '$config'" ] ||
    fail "the log does not start with the run line: $(head -n 1 "$work/first/log.txt")"
grep -q "^MM:SS.mmm user_main - IN  sceIoOpen 0x[0-9A-F]*('MS0:/test.zelkor')" "$work/first.masked" ||
    fail "the log shows no traced open with its time stamp and path pointer"
diff -u "$work/first.masked" "$work/second.masked" >&2 || fail "two traced runs of the same script gave different logs"

emulated=$(( ${#runner[@]} > 1 ))
if [ "$emulated" = 0 ] && [ "$(cat /proc/sys/kernel/randomize_va_space 2>/dev/null || echo 0)" != 0 ]; then
    traced randomised-first "${runner[@]}" --randomize-addresses
    traced randomised-second "${runner[@]}" --randomize-addresses
    if diff -q <(masked "$work/randomised-first/log.txt") <(masked "$work/randomised-second/log.txt") >/dev/null; then
        fail "with --randomize-addresses two runs still gave the same addresses"
    fi
fi
echo "two traced runs: $(wc -l <"$work/first/log.txt") lines each, the same but for time stamps and the date"
