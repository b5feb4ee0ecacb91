#!/usr/bin/env bash
# Times the snapshot store's two heaviest operations as whole processes on a
# domain file of 1,000 folders x 100 identifiers x 4 snapshots (about 26 MB),
# beside two floors on the same file: dd (read it, write it, flush it) and
# jq (parse and re-print it). Prints median wall times, the ratio to dd and
# the peak resident memory of each.
#
#   bash bench/snapshot_store/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-15}
bench=$build/bench/snapshot_store/snapshot_bench
[ -x "$bench" ] || { echo "build the snapshot_bench target first: ninja -C $build snapshot_bench" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed: apt-get install hyperfine" >&2; exit 1; }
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
  [dd]="dd if=$file of=$work/copy bs=4M conv=fsync status=none"
  [jq]="jq -c . $file > $work/copy"
  [save]="$bench save $dir $domain 500"
  [identifiers]="$bench identifiers $dir $domain 100 $anchor"
)
order=(dd jq save identifiers)

args=()
for name in "${order[@]}"; do args+=(-n "$name" "${commands[$name]}"); done
hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$work/times.json" "${args[@]}" >/dev/null

peak_kib() {  # median peak RSS over 5 runs, KiB
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$work/rss" sh -c "${commands[$1]} >/dev/null"
    cat "$work/rss"
  done | sort -n | sed -n 3p
}

dd_median=$(jq '.results[] | select(.command=="dd") | .median' "$work/times.json")
printf '%-12s %12s %10s %14s\n' command "median ms" "x dd" "peak RSS MiB"
for name in "${order[@]}"; do
  median=$(jq ".results[] | select(.command==\"$name\") | .median" "$work/times.json")
  rss=$(peak_kib "$name")
  awk -v n="$name" -v m="$median" -v d="$dd_median" -v r="$rss" \
    'BEGIN { printf "%-12s %12.1f %10.2f %14.1f\n", n, m * 1000, m / d, r / 1024 }'
done
