#!/usr/bin/env bash
# Runs ZELKOR.so in the runner from a button script and compares the screens it prints
# (each "screen" command, then the screen at the end) with the script's .expected file.
#
# Usage: run_e2e.sh CASE.script [EMULATOR...] PSPHOST ZELKOR.so
#
# CASE.expected holds the screens in order, each ended by a line "=====". Within a screen
# a line is compared literally, except that a line starting with "~" is an extended regular
# expression that must match the whole screen line, and a line "..." accepts the rest of
# that screen. Trailing empty lines of a screen are not compared.
# The card must not hold the scratch file after the run, unless the script has a line
# "# card: not checked".
set -uo pipefail

script="$1"
shift
module="${*: -1}"
runner=("${@:1:$#-1}")
expected="${script%.script}.expected"

card="$(mktemp -d)"
output="$(mktemp)"
trap 'rm -rf "$card" "$output"' EXIT

"${runner[@]}" --script "$script" --screen --timeout 240 --card "$card" "$module" >"$output"
status=$?
if [ "$status" != 0 ]; then
  echo "the runner ended with status $status; its output:" >&2
  cat "$output" >&2
  exit 1
fi

# Splits the runner's output into screens of 34 lines and the expected file at "=====",
# then compares them screen by screen.
failures=0
mapfile -t actualLines <"$output"
mapfile -t expectedLines <"$expected"
screenRows=34
screenCount=$(( ${#actualLines[@]} / screenRows ))
expectedIndex=0
for ((screen = 0; screen < screenCount; screen++)); do
  rows=("${actualLines[@]:screen * screenRows:screenRows}")
  last=$((screenRows - 1))
  while ((last >= 0)) && [ -z "${rows[last]}" ]; do
    last=$((last - 1))
  done
  row=0
  acceptRest=0
  while ((expectedIndex < ${#expectedLines[@]})) && [ "${expectedLines[expectedIndex]}" != "=====" ]; do
    want="${expectedLines[expectedIndex]}"
    expectedIndex=$((expectedIndex + 1))
    if [ "$want" = "..." ]; then
      acceptRest=1
      continue
    fi
    got="${rows[row]:-}"
    if [[ "$want" == "~"* ]]; then
      [[ "$got" =~ ^${want:1}$ ]] || { echo "screen $((screen + 1)) row $row: '$got' does not match /${want:1}/" >&2; failures=$((failures + 1)); }
    elif [ "$got" != "$want" ]; then
      echo "screen $((screen + 1)) row $row: '$got' is not '$want'" >&2
      failures=$((failures + 1))
    fi
    row=$((row + 1))
  done
  expectedIndex=$((expectedIndex + 1))
  if ((acceptRest == 0 && row <= last)); then
    echo "screen $((screen + 1)) has more rows than expected, from row $row: '${rows[row]}'" >&2
    failures=$((failures + 1))
  fi
done
if ((expectedIndex < ${#expectedLines[@]})); then
  echo "the runner printed $screenCount screen(s); more are expected" >&2
  failures=$((failures + 1))
fi

if ! grep -qx "# card: not checked" "$script" && [ -e "$card/test.zelkor" ]; then
  echo "the scratch file was left on the card" >&2
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "--- the runner printed:" >&2
  cat "$output" >&2
  exit 1
fi
echo "$(basename "$script"): $screenCount screen(s) as expected"
