#!/usr/bin/env bash
# Runs ZELKOR.so in the runner from a script whose end delivers the quit request during a
# test run, RUNS times, and checks every time that the program ended at once with status 0,
# leaving the run's scratch file whole on the card (a 64 MiB run: 67108864 bytes).
#
# Usage: quit_keeps_scratch_file.sh CASE.script RUNS [EMULATOR...] PSPHOST ZELKOR.so
#
# The script's comment lines "# screen shows: TEXT" and "# screen lacks: TEXT" say what the
# screen at the end must show or must not show, so that each run is known to have quit in
# the phase it means to.
set -uo pipefail

script="$1"
runs="$2"
shift 2
module="${*: -1}"
runner=("${@:1:$#-1}")
scratchBytes=67108864

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mapfile -t shows < <(sed -n 's/^# screen shows: //p' "$script")
mapfile -t lacks < <(sed -n 's/^# screen lacks: //p' "$script")

fail() {
  echo "run $run: $*; the runner's output:" >&2
  cat "$work/output" >&2
  exit 1
}

for ((run = 1; run <= runs; run++)); do
  rm -rf "$work/card"
  "${runner[@]}" --script "$script" --screen --timeout 120 --card "$work/card" "$module" >"$work/output" 2>&1
  status=$?
  [ "$status" = 0 ] || fail "the runner ended with status $status"
  for text in "${shows[@]}"; do
    grep -qF -- "$text" "$work/output" || fail "the screen does not show \"$text\""
  done
  for text in "${lacks[@]}"; do
    ! grep -qF -- "$text" "$work/output" || fail "the screen shows \"$text\""
  done
  [ -f "$work/card/test.zelkor" ] || fail "the card holds no scratch file"
  size=$(stat -c %s "$work/card/test.zelkor")
  [ "$size" = "$scratchBytes" ] || fail "the scratch file holds $size bytes, not $scratchBytes"
done
echo "$runs runs: the scratch file stayed on the card every time"
