#!/usr/bin/env bash
# Times DriveApi against curl on the same development service, one process per
# exchange: list of a 100,000-entry folder, download and upload of a 1 GiB file.
# Prints the median wall time and peak RSS of each, and the ratios.
#
#   bash bench/drive_api/run.sh [BUILD_DIR] [RUNS]
#
# Scratch data (about 2 GiB) goes to a temporary folder under $TMPDIR (or
# /tmp), removed at the end. Needs curl, jq and GNU time (/usr/bin/time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-5}
bench="$build/bench/drive_api/drive_api_bench"
service="$build/bin/kestro-devservice"
for tool in curl jq /usr/bin/time "$bench" "$service"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
root="$scratch/root"
export HOME="$scratch/home"
mkdir -p "$root/Kestro/Mis archivos/big" "$HOME"

echo "preparing: 100,000 files and a 1 GiB file"
python3 - "$root/Kestro/Mis archivos/big" <<'PY'
import os, sys
folder = sys.argv[1]
for i in range(100_000):
    with open(os.path.join(folder, f"documento-{i:06d}.txt"), "wb") as f:
        f.write(b"x" * (i % 97))
PY
head -c 1073741824 /dev/urandom > "$scratch/one-gib.bin"

"$service" --root "$root" --listen 127.0.0.1:0 --download-ttl 3600 > "$scratch/service.out" &
pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$scratch/service.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^listening //p' "$scratch/service.out" | head -1)
"$bench" session "$base"

auth=(-H 'authorization: Bearer dev-token' -H 'x-desktop-platform: mac')
list_body='{"path":"Kestro/Mis archivos/big"}'
curl -s "${auth[@]}" -H 'content-type: application/json' --data "$list_body" "$base/api/desktop-drive/list" \
  -o "$scratch/list.json"
response_bytes=$(stat -c %s "$scratch/list.json")
cp "$scratch/one-gib.bin" "$root/Kestro/Mis archivos/one-gib.bin"
download_url=$(curl -s "${auth[@]}" -H 'content-type: application/json' \
  --data '{"path":"Kestro/Mis archivos/one-gib.bin"}' "$base/api/desktop-drive/file-url" | jq -r .result.url)

# measure NAME COMMAND...: runs the command $runs times after one warm-up and
# records each run's wall seconds and peak RSS (KiB).
measure() {
  local name=$1; shift
  "$@" >/dev/null 2>&1 || { echo "$name failed:" >&2; "$@" >&2 || true; exit 1; }
  : > "$scratch/$name.runs"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$scratch/time.out" "$@" >/dev/null 2>&1
    cat "$scratch/time.out" >> "$scratch/$name.runs"
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
wall() { cut -d' ' -f1 "$scratch/$1.runs" | median; }
rss() { cut -d' ' -f2 "$scratch/$1.runs" | median; }

measure list_api "$bench" list "Kestro/Mis archivos/big"
measure list_curl curl -s "${auth[@]}" -H 'content-type: application/json' --data "$list_body" \
  "$base/api/desktop-drive/list" -o /dev/null
measure download_api "$bench" download "$download_url" "$scratch/downloaded.bin"
measure download_curl curl -s -o "$scratch/downloaded-curl.bin" "$download_url"
cmp -s "$scratch/downloaded.bin" "$scratch/one-gib.bin" || { echo "download differs" >&2; exit 1; }
measure upload_api "$bench" upload "$scratch/one-gib.bin" "Kestro/Mis archivos/uploaded.bin"
measure upload_curl curl -s "${auth[@]}" -H 'x-drive-path: Kestro/Mis archivos/uploaded-curl.bin' \
  -H 'content-type: application/octet-stream' -H 'Expect:' -X POST -T "$scratch/one-gib.bin" \
  "$base/api/desktop-drive/file" -o /dev/null

echo
echo "list response: $response_bytes bytes; medians of $runs runs"
printf '%-10s %12s %12s %14s %14s %10s\n' exchange "api wall s" "curl wall s" "api RSS MiB" "curl RSS MiB" "api/curl"
for x in list download upload; do
  a=$(wall ${x}_api); c=$(wall ${x}_curl)
  printf '%-10s %12s %12s %14.1f %14.1f %10.2f\n' "$x" "$a" "$c" "$(echo "$(rss ${x}_api)/1024" | bc -l)" \
    "$(echo "$(rss ${x}_curl)/1024" | bc -l)" "$(echo "$a/$c" | bc -l)"
done
echo "list peak RSS / response size: $(echo "$(rss list_api)*1024/$response_bytes" | bc -l | cut -c1-5)"
echo "throughput (GiB/s): download api $(echo "1/$(wall download_api)" | bc -l | cut -c1-5)," \
  "curl $(echo "1/$(wall download_curl)" | bc -l | cut -c1-5);" \
  "upload api $(echo "1/$(wall upload_api)" | bc -l | cut -c1-5), curl $(echo "1/$(wall upload_curl)" | bc -l | cut -c1-5)"
