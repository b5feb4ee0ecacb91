#!/usr/bin/env bash
# Times `fileproviderctl enumerate` of a 100,000-entry folder (listing, items,
# snapshot save, JSON out to /dev/null) against curl posting the same listing
# request to /dev/null, on one development service in one run. Prints the
# median wall time and peak RSS of each, their ratio, and the enumeration's
# peak RSS over the listing's size.
#
#   bash bench/enumerate/run.sh [BUILD_DIR] [RUNS]
#
# Scratch data goes to a temporary folder under $TMPDIR (or /tmp), removed at
# the end. Needs curl, jq, bc and GNU time (/usr/bin/time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-5}
ctl="$build/bin/fileproviderctl"
service="$build/bin/kestro-devservice"
info="$build/bin/KestroDesktopDriveFileProvider.appex/Contents/Info.json"
for tool in curl jq bc /usr/bin/time "$ctl" "$service"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-enumerate-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
root="$scratch/root"
export HOME="$scratch/home"
export XDG_STATE_HOME="$HOME/.local/state"
folder="Kestro/Mis archivos/big"
mkdir -p "$root/$folder" "$HOME"

echo "preparing: 100,000 empty files"
python3 - "$root/$folder" <<'PY'
import os, sys
folder = sys.argv[1]
for i in range(100_000):
    open(os.path.join(folder, f"documento-{i:06d}.txt"), "wb").close()
PY

"$service" --root "$root" --listen 127.0.0.1:0 > "$scratch/service.out" &
pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$scratch/service.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^listening //p' "$scratch/service.out" | head -1)

# The session, where the host tool installs it: the extension's container.
extension_id=$(jq -r .CFBundleIdentifier "$info")
support="$HOME/Library/Containers/$extension_id/Data/Library/Application Support/KestroDesktopDrive"
mkdir -p "$support"
(umask 077 && printf '{"baseUrl":"%s","authHeaders":{"authorization":"Bearer dev-token"}}' "$base" \
  > "$support/session-bench.json")

container="path:$(printf '%s' "$folder" | base64 -w0)"
auth=(-H 'authorization: Bearer dev-token' -H 'x-desktop-platform: mac' -H 'content-type: application/json')
list_body=$(jq -cn --arg p "$folder" '{path: $p}')
curl -s "${auth[@]}" --data "$list_body" "$base/api/desktop-drive/list" -o "$scratch/list.json"
listing_bytes=$(stat -c %s "$scratch/list.json")
"$ctl" --domain bench enumerate "$container" > "$scratch/enumerate.json"
items=$(jq '.calls[0].didEnumerateItems | length' "$scratch/enumerate.json")
[ "$items" = 100000 ] || { echo "enumerate gave $items items" >&2; exit 1; }
document_bytes=$(stat -c %s "$scratch/enumerate.json")
rm "$scratch/enumerate.json"

# timed NAME COMMAND...: one run, its wall seconds and peak RSS (KiB)
# appended to NAME's record.
timed() {
  local name=$1; shift
  /usr/bin/time -f '%e %M' -o "$scratch/time.out" "$@" >/dev/null 2>&1 || { echo "$name failed" >&2; exit 1; }
  cat "$scratch/time.out" >> "$scratch/$name.runs"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
wall() { cut -d' ' -f1 "$scratch/$1.runs" | median; }
rss() { cut -d' ' -f2 "$scratch/$1.runs" | median; }

enumerate_cmd=("$ctl" --domain bench enumerate "$container")
curl_cmd=(curl -s "${auth[@]}" --data "$list_body" "$base/api/desktop-drive/list" -o /dev/null)
# One warm-up each, then the two in turn, so that a drift of the machine's
# speed touches both alike.
"${enumerate_cmd[@]}" >/dev/null
"${curl_cmd[@]}"
: > "$scratch/enumerate.runs"
: > "$scratch/curl.runs"
for _ in $(seq "$runs"); do
  timed enumerate "${enumerate_cmd[@]}"
  timed curl "${curl_cmd[@]}"
done

snapshot_file=$(ls "$support/EnumerationSnapshots/"*.json)
echo
echo "listing: $listing_bytes bytes; enumerate document: $document_bytes bytes;" \
  "snapshot file: $(stat -c %s "$snapshot_file") bytes; medians of $runs runs"
printf '%-22s %10s %12s\n' command "wall s" "peak RSS MiB"
printf '%-22s %10s %12.1f\n' "fileproviderctl" "$(wall enumerate)" "$(echo "$(rss enumerate)/1024" | bc -l)"
printf '%-22s %10s %12.1f\n' "curl" "$(wall curl)" "$(echo "$(rss curl)/1024" | bc -l)"
echo "wall time fileproviderctl / curl: $(echo "$(wall enumerate)/$(wall curl)" | bc -l | cut -c1-5) (target: under 8)"
echo "peak RSS / listing size: $(echo "$(rss enumerate)*1024/$listing_bytes" | bc -l | cut -c1-5) (target: under 4)"
