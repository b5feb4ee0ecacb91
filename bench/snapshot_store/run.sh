#!/usr/bin/env bash
# Times the snapshot store's two heaviest operations as whole processes on a
# domain file of 1,000 folders x 100 identifiers x 4 snapshots (about 26 MB),
# beside two floors on the same file: dd (read it, write it, flush it) and
# jq (parse and re-print it). Prints median wall times, the ratio to dd and
# the median peak resident memory of each (GNU time).
#
#   bash bench/snapshot_store/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-11}
bench=$build/bench/snapshot_store/snapshot_bench
[ -x "$bench" ] || { echo "build the snapshot_bench target first: ninja -C $build snapshot_bench" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is needed: apt-get install time" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/snapshot-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
dir=$work/snapshots
domain=bench-domain

read -r file size < <("$bench" generate "$dir" "$domain" 1000 100 4)
echo "domain file: $size bytes"
# identifiers looks up a folder that the save runs never touch, so its anchor
# stays in the history for every run.
anchor=$("$bench" anchor "$dir" "$domain" 100)

declare -A commands=(
  [dd]="dd if=$file of=$work/copy.dd bs=4M conv=fsync status=none"
  [jq]="jq -c . $file > $work/copy.jq"
  [save]="$bench save $dir $domain 500"
  [identifiers]="$bench identifiers $dir $domain 100 $anchor"
)
order=(dd jq save identifiers)

# Rounds of the four commands in turn, so that a shared machine's changing
# load falls on all of them alike; each run's wall time and peak memory are
# kept, and the medians are printed.
for name in "${order[@]}"; do : >"$work/$name.runs"; done
for round in $(seq 0 "$runs"); do
  for name in "${order[@]}"; do
    begin=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" sh -c "{ ${commands[$name]}; } >/dev/null"
    end=$(date +%s%N)
    # An output left dirty in the page cache would be flushed during the next
    # command's fsync; removing it drops it unwritten.
    rm -f "$work"/copy.*
    # Round 0 warms the page cache and is not counted.
    [ "$round" = 0 ] || echo "$(( (end - begin) / 1000 )) $(cat "$work/rss")" >>"$work/$name.runs"
  done
done

median() {  # median of column $2 of file $1
  sort -n -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

dd_median=$(median "$work/dd.runs" 1)
printf '%-12s %12s %10s %14s\n' command "median ms" "x dd" "peak RSS MiB"
for name in "${order[@]}"; do
  awk -v n="$name" -v m="$(median "$work/$name.runs" 1)" -v d="$dd_median" -v r="$(median "$work/$name.runs" 2)" \
    'BEGIN { printf "%-12s %12.1f %10.2f %14.1f\n", n, m / 1000, m / d, r / 1024 }'
done
