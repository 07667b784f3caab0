# shellcheck shell=bash
# What the fio comparison's scripts need before their passes, shared by them: sourced after
# their options set root, buildDirectory and workDirectory. Checks that the runner, ZELKOR,
# fio and strace are there; makes the work folder and sources the settling (settle.sh); sets
# runner, module, card (the runner's card folder, made empty), scratch (a temporary folder;
# both removed at exit) and bytePattern (fio's buffer: the bytes 0 to 255 over and over).

: "${root:?set root before sourcing workspace.sh}"
: "${buildDirectory:?set buildDirectory before sourcing workspace.sh}"
: "${workDirectory:?set workDirectory before sourcing workspace.sh}"

runner="$buildDirectory/host/psphost"
module="$buildDirectory/speedtest/ZELKOR.so"
for needed in "$runner" "$module"; do
  [ -e "$needed" ] || { echo "missing $needed: build first (scripts/build.sh)" >&2; exit 2; }
done
for tool in fio strace; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 2; }
done

mkdir -p "$workDirectory"
# shellcheck source=bench/speedtest/settle.sh
source "$root/bench/speedtest/settle.sh"
card="$workDirectory/card"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch" "$card"' EXIT
mkdir -p "$card"
# shellcheck disable=SC2034 # read by the scripts that source this file
bytePattern="0x$(for ((byte = 0; byte < 256; byte++)); do printf '%02x' "$byte"; done)"
