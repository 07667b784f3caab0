# shellcheck shell=bash
# The settling before a write pass, shared by the fio comparison's scripts: sourced after
# workDirectory is set (a folder on the card's disk, which must not be tmpfs). Sets
# deviceDirectory (the disk's block device statistics) and counts in unquietPasses the
# passes before which the disk did not go quiet.

: "${workDirectory:?set workDirectory before sourcing settle.sh}"
if [ "$(stat -f -c %T "$workDirectory")" = tmpfs ]; then
  echo "$workDirectory is on tmpfs: the comparison needs a real disk" >&2
  exit 2
fi
# The block device under the card directory: its request counters tell when it is idle.
deviceDirectory="/sys/dev/block/$(stat -c '%Hd:%Ld' "$workDirectory")"
[ -r "$deviceDirectory/stat" ] || { echo "no block device statistics at $deviceDirectory" >&2; exit 2; }
unquietPasses=0

# Syncs, waits 5 s, then until the card's disk has had nothing in flight and completed no
# read, write, discard or flush for 0.3 s, or 2 s more have passed.
settle() {
  local previous="" current quiet=0 tenths
  sync
  sleep 5
  for ((tenths = 0; tenths < 20; tenths++)); do
    # Fields: reads, writes, in flight, discards, flushes completed.
    current="$(awk '{print $1, $5, $9, $12, $16}' "$deviceDirectory/stat")"
    if [ "$current" = "$previous" ] && [ "$(awk '{print $3}' <<<"$current")" = 0 ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -ge 3 ] && break
    else
      quiet=0
    fi
    previous="$current"
    sleep 0.1
  done
  [ "$quiet" -ge 3 ] || unquietPasses=$((unquietPasses + 1))
}
