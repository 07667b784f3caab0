#!/usr/bin/env bash
# Runs ZELKOR under the runner with its file calls traced, then checks the card's log.txt:
# IN and OUT lines for the scratch file's calls with the path decoded and the results, in the
# order the passes make them, nothing about log.txt itself, and the stop line last.
#
# Usage: traced_zelkor_test.sh WORK_DIR CONFIG SCRIPT MODULE RUNNER_COMMAND...
set -euo pipefail
work=$1 config=$2 script=$3 module=$4
shift 4

rm -rf "$work"
mkdir -p "$work"
log=$work/ms0/log.txt
status=0
"$@" --card "$work/ms0" --script "$script" --trace "$config" "$module" >"$work/runner.out" 2>&1 || status=$?

fail() {
    echo "FAIL: $*" >&2
    echo "--- runner output:" >&2
    cat "$work/runner.out" >&2
    if [ -f "$log" ]; then
        echo "--- log.txt (start):" >&2
        head -c 20000 "$log" >&2
    fi
    exit 1
}

[ "$status" = 0 ] || fail "the runner ended with status $status"
[ -f "$log" ] || fail "the card holds no log.txt"

hex='0x[0-9A-F]+'
pointer='0x[0-9A-F]{8,16}'
descriptor='0x[0-9A-F]{1,7}'  # a non-negative descriptor; an error would be 0x8xxxxxxx
path="$pointer\('MS0:/test\.zelkor'\)"
calls=(
    "user_main - IN  sceIoRemove $path\$"
    "user_main - OUT sceIoRemove $path = $hex\$"
    "user_main - IN  sceIoOpen $path, 0x202, 0x1FF\$"
    "user_main - OUT sceIoOpen $path, 0x202, 0x1FF = $descriptor\$"
    "user_main - OUT sceIoLseek $descriptor, 0x0, 0x0, 0x0, 0 = 0x0\$"
    "user_main - IN  sceIoWrite $descriptor, $pointer:\$"
    "^00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F >\.{16}<\$"
    "^F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF, 0x400\$"
    "user_main - OUT sceIoWrite $descriptor, $pointer:\$"
    "^F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF, 0x400 = 0x400\$"
    "user_main - IN  sceIoSync $pointer\('ms0:'\), 0x1\$"
    "user_main - OUT sceIoSync $pointer\('ms0:'\), 0x1 = 0x0\$"
    "user_main - IN  sceIoClose $descriptor\$"
    "user_main - OUT sceIoClose $descriptor = 0x0\$"
    "user_main - IN  sceIoOpen $path, 0x1, 0x1FF\$"
    "user_main - OUT sceIoOpen $path, 0x1, 0x1FF = $descriptor\$"
    "user_main - OUT sceIoLseek $descriptor, 0x0, 0x0, 0x0, 2 = 0x400\$"
    # The read buffer is shown by type code 0, a plain number: 0x8800010 in user memory.
    "user_main - IN  sceIoRead $descriptor, $hex, 0x400\$"
    "user_main - OUT sceIoRead $descriptor, $hex, 0x400 = 0x400\$"
    "user_main - OUT sceIoClose $descriptor = 0x0\$"
    "user_main - IN  sceIoRemove $path\$"
    "user_main - OUT sceIoRemove $path = 0x0\$"
)
# Each line must come after the one before it.
previous=0
for pattern in "${calls[@]}"; do
    found=$(tail -n +"$((previous + 1))" "$log" | grep -En -m1 -- "$pattern" | cut -d: -f1 || true)
    [ -n "$found" ] || fail "no line after line $previous matches: $pattern"
    previous=$((previous + found))
done

if grep -n 'log\.txt' "$log" >&2; then
    fail "the log mentions its own file"
fi
[ "$(grep -c 'OmbrelTrace - module_stop' "$log")" = 1 ] || fail "not exactly one stop line"
[ "$(tail -n 1 "$log")" = "OmbrelTrace - module_stop" ] || fail "the stop line is not the last line"
echo "log.txt: $(wc -l <"$log") lines, as expected"
