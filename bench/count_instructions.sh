#!/usr/bin/env bash
# Instructions per round trip of one channel, counted by callgrind: the
# round-trip program run for 1000 and 3000 round trips, the difference over
# 2000 (set-up and tear-down cancel out). A count, not a time: the machine's
# load does not move it.
#
# Usage: count_instructions.sh PATH/TO/round_trip_count
# Prints: FIGURE instructions_per_round_trip <n>
set -euo pipefail
program=${1:?usage: $0 PATH/TO/round_trip_count}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

count() {
  valgrind --tool=callgrind --callgrind-out-file="$dir/out.$1" "$program" "$1" 2>"$dir/log.$1" || {
    cat "$dir/log.$1" >&2
    return 1
  }
  # "Collected : <instructions>" in callgrind's own summary.
  awk '/Collected :/ { print $NF }' "$dir/log.$1"
}

low=$(count 1000)
high=$(count 3000)
echo "instructions: ${low} for 1000 round trips, ${high} for 3000"
awk -v l="$low" -v h="$high" 'BEGIN { printf "FIGURE instructions_per_round_trip %.0f\n", (h - l) / 2000 }'
