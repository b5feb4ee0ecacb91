#!/usr/bin/env bash
# Times `fileproviderctl enumerate` of a 100,000-entry folder (listing, items,
# snapshot save, JSON out to /dev/null) against curl posting the same listing
# request to /dev/null. The development service answers both with one
# prepared listing held in memory, so that the time it would take to build a
# listing from disk does not hide the client's. Prints, per command, the
# minimum and median wall time, CPU times and peak RSS (time_in_turn.py),
# their ratio, and the enumeration's peak RSS over the listing's size.
#
#   bash bench/enumerate/run.sh [BUILD_DIR] [RUNS]
#
# Scratch data goes to a temporary folder under $TMPDIR (or /tmp), removed at
# the end. Needs curl, jq and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-10}
ctl="$build/bin/fileproviderctl"
service="$build/bin/kestro-devservice"
info="$build/bin/KestroDesktopDriveFileProvider.appex/Contents/Info.json"
for tool in curl jq python3 "$ctl" "$service"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-enumerate-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
export HOME="$scratch/home"
export XDG_STATE_HOME="$HOME/.local/state"
folder="Kestro/Mis archivos/Oficina"
mkdir -p "$scratch/root" "$HOME"

echo "preparing: a listing of 100,000 entries"
python3 "$here/make_listing.py" "$folder" "$scratch/list.json" 100000
listing_bytes=$(stat -c %s "$scratch/list.json")

"$service" --root "$scratch/root" --listen 127.0.0.1:0 --control > "$scratch/service.out" &
pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$scratch/service.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^listening //p' "$scratch/service.out" | head -1)
curl -sf -H "x-drive-path: $folder" --data-binary @"$scratch/list.json" "$base/_control/listing" >/dev/null

# The session, where the host tool installs it: the extension's container.
extension_id=$(jq -r .CFBundleIdentifier "$info")
support="$HOME/Library/Containers/$extension_id/Data/Library/Application Support/KestroDesktopDrive"
mkdir -p "$support"
(umask 077 && printf '{"baseUrl":"%s","authHeaders":{"authorization":"Bearer dev-token"}}' "$base" \
  > "$support/session-bench.json")

container="path:$(printf '%s' "$folder" | base64 -w0)"
auth=(-H 'authorization: Bearer dev-token' -H 'x-desktop-platform: mac' -H 'content-type: application/json')
list_body=$(jq -cn --arg p "$folder" '{path: $p}')
curl -s "${auth[@]}" --data "$list_body" "$base/api/desktop-drive/list" -o "$scratch/answer.json"
cmp -s "$scratch/answer.json" "$scratch/list.json" || { echo "the service did not answer the prepared listing" >&2; exit 1; }
"$ctl" --domain bench enumerate "$container" > "$scratch/enumerate.json"
items=$(jq '.calls[0].didEnumerateItems | length' "$scratch/enumerate.json")
[ "$items" = 100000 ] || { echo "enumerate gave $items items" >&2; exit 1; }
document_bytes=$(stat -c %s "$scratch/enumerate.json")
rm "$scratch/enumerate.json" "$scratch/answer.json"

enumerate_cmd=("$ctl" --domain bench enumerate "$container")
curl_cmd=(curl -s "${auth[@]}" --data "$list_body" "$base/api/desktop-drive/list" -o /dev/null)
as_json() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }

echo
echo "listing: $listing_bytes bytes; enumerate document: $document_bytes bytes; $runs runs each"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
python3 "$here/time_in_turn.py" "$runs" "$listing_bytes" \
  fileproviderctl "$(as_json "${enumerate_cmd[@]}")" curl "$(as_json "${curl_cmd[@]}")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "targets: fileproviderctl within 8 times curl's wall time; peak RSS under 4 times the listing's size"
