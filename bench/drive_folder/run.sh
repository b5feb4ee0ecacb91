#!/usr/bin/env bash
# The drive as a folder, side by side in one run: the same data read from the
# local disk (the floor), through `rclone mount --vfs-cache-mode full` of
# `rclone serve webdav`, and through fileproviderd's mount of the development
# service. Servers listen on loopback only; every mount is undone on exit,
# whatever happens.
#
#   bash bench/drive_folder/run.sh [BUILD_DIR] [RUNS]
#
# Data: 10,000 and 100,000 empty files in one folder each, one 1 GiB file, and
# 5,000 files in 200 folders. Figures: `ls -l` cold and warm, `cat` of 1 GiB
# cold and warm, `find` warm (hyperfine medians), the resident memory of the
# serving process after listing 100,000 entries, and (fileproviderd only) how
# soon the 10,000-entry folder lists after the daemon starts with the service
# stopped. Cold: a fresh mount with an empty cache and the kernel's caches
# dropped (fresh.sh; the table says when /proc/sys/vm/drop_caches is not
# writable). Installs rclone, hyperfine, jq and fuse3 with apt-get when missing.
# The fileproviderd column is left empty while the build has no fileproviderd.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-5}
cold_runs=${COLD_RUNS:-3}

source "$here/../lib/tools.sh"
install_missing rclone hyperfine jq curl bc fusermount3:fuse3

service="$build/bin/kestro-devservice"
ctl="$build/bin/fileproviderctl"
export BENCH_DAEMON="$build/bin/fileproviderd"
export BENCH_HOST="$build/Kestro Desktop.app/Contents/MacOS/KestroDesktopDriveHost"
fresh="$here/fresh.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-folder-XXXXXX")
export BENCH_SCRATCH=$scratch
root="$scratch/root"  # what both servers serve
data_rel="Kestro/Mis archivos/bench"
data="$root/$data_rel"
export BENCH_RCLONE_MOUNT="$scratch/rclone-mount"
export BENCH_OURS_MOUNT=""
export HOME="$scratch/home" XDG_STATE_HOME="$scratch/home/.local/state" XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$data" "$BENCH_RCLONE_MOUNT" "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

source "$here/../lib/scratch_cleanup.sh"

export BENCH_CAN_DROP=0
if (echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null; then BENCH_CAN_DROP=1; fi

echo "preparing data under $scratch"
python3 - "$data" <<'PY'
import os, sys
base = sys.argv[1]
for name, count in (("d10k", 10_000), ("d100k", 100_000)):
    os.makedirs(os.path.join(base, name))
    for i in range(count):
        open(os.path.join(base, name, f"documento-{i:06d}.txt"), "wb").close()
for d in range(200):
    folder = os.path.join(base, "tree", f"carpeta-{d:03d}")
    os.makedirs(folder)
    for f in range(25):
        with open(os.path.join(folder, f"nota-{f:02d}.txt"), "wb") as out:
            out.write(b"x" * 1000)
PY
mkdir -p "$data/big"
head -c 1073741824 /dev/urandom > "$data/big/one-gib.bin"

results="$scratch/results.tsv"  # side, figure, seconds or bytes
: > "$results"
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$results"; }

# The median wall time of COMMAND over RUNS runs, PREPARE before each.
timed() {  # timed RUNS PREPARE COMMAND
  local json="$scratch/hyperfine.json"
  if ! hyperfine --style none --runs "$1" --prepare "$2" --export-json "$json" "$3" > "$scratch/hyperfine.log" 2>&1
  then
    echo "failed: $3 (see below)" >&2
    tail -5 "$scratch/hyperfine.log" >&2
    echo nan
    return
  fi
  jq -r '.results[0].median' "$json"
}

measure_side() {  # measure_side SIDE DIR PID_FILE
  local side=$1 dir=$2 pidfile=$3
  local cold="bash '$fresh' $side"
  echo "measuring: $side"
  record "$side" ls10k_cold "$(timed "$cold_runs" "$cold" "ls -l '$dir/d10k' > /dev/null")"
  record "$side" ls10k_warm "$(timed "$runs" "ls -l '$dir/d10k' > /dev/null" "ls -l '$dir/d10k' > /dev/null")"
  record "$side" ls100k_cold "$(timed "$cold_runs" "$cold" "ls -l '$dir/d100k' > /dev/null")"
  if [ -n "$pidfile" ]; then
    ls -l "$dir/d100k" > /dev/null
    record "$side" rss100k "$(($(awk '/^VmRSS/ {print $2}' "/proc/$(cat "$pidfile")/status") * 1024))"
  fi
  record "$side" cat1g_cold "$(timed "$cold_runs" "$cold" "cat '$dir/big/one-gib.bin' > /dev/null")"
  record "$side" cat1g_warm "$(timed "$runs" "cat '$dir/big/one-gib.bin' > /dev/null" \
    "cat '$dir/big/one-gib.bin' > /dev/null")"
  record "$side" find_warm "$(timed "$runs" "find '$dir/tree' > /dev/null" "find '$dir/tree' > /dev/null")"
}

# --- local disk -------------------------------------------------------------
measure_side local "$data" ""

# --- rclone -----------------------------------------------------------------
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export BENCH_RCLONE_URL="http://127.0.0.1:$port"
rclone serve webdav "$root" --addr "127.0.0.1:$port" > "$scratch/rclone-serve.log" 2>&1 &
echo $! > "$scratch/rclone-serve.pid"
wait_for 10 curl -fsS -o /dev/null "$BENCH_RCLONE_URL/"
bash "$fresh" rclone
measure_side rclone "$BENCH_RCLONE_MOUNT/$data_rel" "$scratch/rclone-mount.pid"
fusermount3 -u "$BENCH_RCLONE_MOUNT" || fusermount3 -uz "$BENCH_RCLONE_MOUNT"
kill "$(cat "$scratch/rclone-mount.pid")" "$(cat "$scratch/rclone-serve.pid")" 2>/dev/null || true
rm -f "$scratch/rclone-mount.pid" "$scratch/rclone-serve.pid"

# --- fileproviderd ----------------------------------------------------------
ours=skipped
listing_bytes=0
if [ ! -x "$BENCH_DAEMON" ]; then
  echo "fileproviderd is not built in $build: its column is left empty"
else
  ours=ran
  "$service" --root "$root" --listen 127.0.0.1:0 > "$scratch/service.out" 2>&1 &
  echo $! > "$scratch/service.pid"
  wait_for 10 grep -q '^listening ' "$scratch/service.out"
  base=$(sed -n 's/^listening //p' "$scratch/service.out" | head -1)
  export BENCH_SESSION
  BENCH_SESSION=$(printf '{"baseUrl":"%s","authHeaders":{"authorization":"Bearer dev-token"}}' "$base")
  printf '%s' "$BENCH_SESSION" | "$BENCH_HOST" configure bench Bench > /dev/null
  BENCH_OURS_MOUNT=$("$ctl" domains | jq -r '.domains[] | select(.identifier == "bench") | .userVisibleRoot')
  curl -fsS -H 'authorization: Bearer dev-token' -H 'x-desktop-platform: mac' -H 'content-type: application/json' \
    --data "$(jq -cn --arg p "$data_rel/d100k" '{path: $p}')" "$base/api/desktop-drive/list" -o "$scratch/list.json"
  listing_bytes=$(stat -c %s "$scratch/list.json")
  bash "$fresh" fileproviderd
  measure_side fileproviderd "$BENCH_OURS_MOUNT/$data_rel" "$scratch/daemon.pid"

  # Restart with the service stopped: the folder listed before lists again,
  # from the item store, soon after the daemon starts.
  ls -l "$BENCH_OURS_MOUNT/$data_rel/d10k" > /dev/null
  kill "$(cat "$scratch/service.pid")"
  while kill -0 "$(cat "$scratch/service.pid")" 2>/dev/null; do sleep 0.02; done
  rm -f "$scratch/service.pid"
  # Timed from the daemon's start (fresh.sh notes it), not from the old one's stop.
  listed() { [ "$(ls "$BENCH_OURS_MOUNT/$data_rel/d10k" | wc -l)" = 10000 ]; }
  if bash "$fresh" fileproviderd-restart && wait_for 10 listed; then
    record fileproviderd restart10k "$(echo "$EPOCHREALTIME - $(cat "$scratch/daemon.started")" | bc)"
  else
    record fileproviderd restart10k nan
  fi
fi

# --- the table --------------------------------------------------------------
python3 - "$results" "$BENCH_CAN_DROP" "$ours" "$listing_bytes" <<'PY'
import math, sys
rows = {}
for line in open(sys.argv[1]):
    side, figure, value = line.rstrip("\n").split("\t")
    rows.setdefault(figure, {})[side] = float(value)
can_drop, ours, listing = sys.argv[2] == "1", sys.argv[3], int(sys.argv[4])
figures = [
    ("ls10k_cold", "ls -l 10,000 entries, cold", "s"),
    ("ls10k_warm", "ls -l 10,000 entries, warm", "s"),
    ("ls100k_cold", "ls -l 100,000 entries, cold", "s"),
    ("rss100k", "RSS after listing 100,000 entries", "MiB"),
    ("cat1g_cold", "cat 1 GiB, cold", "s"),
    ("cat1g_warm", "cat 1 GiB, warm", "s"),
    ("find_warm", "find 5,000 files in 200 folders, warm", "s"),
    ("restart10k", "10,000 entries listed after a restart", "s"),
]
def cell(value, unit):
    if value is None or math.isnan(value):
        return "-"
    return f"{value / 1048576:.0f} MiB" if unit == "MiB" else f"{value:.3f} s"
print()
print(f"{'figure':42} {'local disk':>11} {'rclone':>11} {'fileproviderd':>14}")
for key, label, unit in figures:
    r = rows.get(key, {})
    print(f"{label:42} {cell(r.get('local'), unit):>11} {cell(r.get('rclone'), unit):>11} "
          f"{cell(r.get('fileproviderd'), unit):>14}")
print()
if not can_drop:
    print("note: /proc/sys/vm/drop_caches is not writable: the local disk's cold figures are warm ones, "
          "the mounts' cold figures are fresh mounts with empty caches")
if ours != "ran":
    print("note: fileproviderd is not built: its column is empty")
if listing:
    rss = rows.get("rss100k", {}).get("fileproviderd")
    line = f"the 100,000-entry listing is {listing / 1048576:.1f} MiB on the wire"
    if rss and not math.isnan(rss):
        line += f"; fileproviderd's RSS is {rss / listing:.2f} times that"
    print(line)
PY
