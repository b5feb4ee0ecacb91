#!/usr/bin/env bash
# Writing through the drive folder, side by side in one run: `rclone mount
# --vfs-cache-mode writes` of `rclone serve webdav`, and fileproviderd's mount
# of the development service, both serving the same folder. Servers listen on
# loopback only; every wait has a time limit; every mount is undone on exit,
# whatever happens.
#
#   bash bench/write/run.sh [BUILD_DIR]
#   BENCH_BIG=0 bash bench/write/run.sh      # leaves out the 1 GiB case
#   BENCH_WRITE_BACK_MS=N                    # fileproviderd's write-back delay (its default, 2000)
#   BENCH_BIG_RUNS=N                         # runs of the 1 GiB case on each side (3)
#   BENCH_ONLY_BIG=1                         # the 1 GiB case alone
#
# Figures, for each side:
#   - 1,000 files of 4 KiB copied in with `cp -r`: the time for the copy to
#     return, and the time until every file is in the service's folder;
#   - a 1 GiB file copied in and closed: the time until it is in the service's
#     folder and the throughput that makes, beside `curl -T` of the same file
#     to the development service; the serving process's peak resident memory
#     above its idle size (a fresh process, so its peak is this case's); for
#     fileproviderd also the throughput of the upload itself, counted from
#     the end of the write-back delay that follows the close. Each side runs
#     it BENCH_BIG_RUNS times from the same settled state (below); the table
#     gives the median time and the highest peak memory;
#   - one save of a 1 MiB document through each save pattern (a temporary
#     renamed over it as gedit does, `sed -i`, vim with backupcopy=no,
#     truncate and rewrite, append): the time until the service's folder holds
#     the new bytes.
# "In the service's folder" is polled every 20 ms on the folder both servers
# serve; files are checked by size while waiting and by digest at the end.
# Installs rclone, jq, curl, bc, vim and fuse3 with apt-get when missing. The
# fileproviderd column is left empty while the build has no fileproviderd.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
big=${BENCH_BIG:-1}
big_runs=${BENCH_BIG_RUNS:-3}
limit=${BENCH_LIMIT:-300}  # seconds any one wait may take

source "$here/../lib/tools.sh"
install_missing rclone jq curl bc vim fusermount3:fuse3

# The drive-folder benchmark's fresh.sh starts and stops both mounts.
fresh="$here/../drive_folder/fresh.sh"
service="$build/bin/kestro-devservice"
ctl="$build/bin/fileproviderctl"
export BENCH_DAEMON="$build/bin/fileproviderd"
export BENCH_HOST="$build/Kestro Desktop.app/Contents/MacOS/KestroDesktopDriveHost"
export BENCH_RCLONE_CACHE_MODE=writes
export BENCH_CAN_DROP=0  # the write figures are about uploads, not about cold reads
export BENCH_WRITE_BACK_MS=${BENCH_WRITE_BACK_MS:-2000}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-write-XXXXXX")
export BENCH_SCRATCH=$scratch
root="$scratch/root"  # what both servers serve
mine="Kestro/Mis archivos"
export BENCH_RCLONE_MOUNT="$scratch/rclone-mount"
export BENCH_OURS_MOUNT=""
export HOME="$scratch/home" XDG_STATE_HOME="$scratch/home/.local/state" XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$root/$mine" "$BENCH_RCLONE_MOUNT" "$HOME" "$XDG_RUNTIME_DIR" "$scratch/source"
chmod 700 "$XDG_RUNTIME_DIR"

source "$here/../lib/scratch_cleanup.sh"

results="$scratch/results.tsv"  # side, figure, value
: > "$results"
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$results"; }
since() { echo "$EPOCHREALTIME - $1" | bc; }
rss_kib() { awk "/^$2:/ {print \$2}" "/proc/$1/status"; }

echo "preparing data under $scratch"
python3 - "$scratch/source" <<'PY'
import os, sys
base = sys.argv[1]
os.makedirs(os.path.join(base, "small"))
for i in range(1000):
    with open(os.path.join(base, "small", f"nota-{i:04d}.txt"), "wb") as out:
        out.write(os.urandom(4096))
# A 1 MiB text document, and the bytes each save writes over it.
line = b"una linea de un documento de texto de un mebibyte, con algo de contenido\n"
with open(os.path.join(base, "doc-v1.txt"), "wb") as out:
    out.write((line * (1048576 // len(line) + 1))[:1048576])
with open(os.path.join(base, "doc-v2.txt"), "wb") as out:
    out.write((line.upper() * (1048576 // len(line) + 1))[:1048576])
PY
if [ "$big" = 1 ]; then head -c 1073741824 /dev/urandom > "$scratch/source/big.bin"; fi

# --- the cases --------------------------------------------------------------

# All 1,000 files present at 4 KiB under DIR.
all_small() { [ "$(find "$1" -type f -size 4096c 2>/dev/null | wc -l)" = 1000 ]; }
# FILE has SIZE bytes.
has_size() { [ "$(stat -c %s "$1" 2>/dev/null)" = "$2" ]; }
# wait_size SECONDS FILE SIZE: true once FILE has SIZE bytes. One process
# polling, not a command started every 20 ms: during the 1 GiB case that would
# take CPU from the upload being timed on one side and not on the other.
wait_size() {
  python3 -c '
import os, sys, time
limit, path, size = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
end = time.monotonic() + limit
while time.monotonic() < end:
    try:
        if os.stat(path).st_size == size:
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.02)
sys.exit(1)' "$@"
}
# Before each timed 1 GiB run: the dirty pages of earlier cases written out,
# so no run pays for another's writeback, and a pause for the memory freed
# since to settle (on a virtual machine the host takes freed guest memory back
# within a second or two, and writing into it again costs several times more).
# Every run then starts from the same state, curl -T's included.
settle() { sync; sleep 3; }
# FILE has the digest of REFERENCE.
same_bytes() { has_size "$1" "$(stat -c %s "$2")" && cmp -s "$1" "$2"; }

copy_small() {  # copy_small SIDE MOUNT_DIR SERVICE_DIR
  local side=$1 target=$2 served=$3 start
  start=$EPOCHREALTIME
  if ! cp -r "$scratch/source/small" "$target/small"; then
    echo "$side: cp -r failed" >&2
    return
  fi
  record "$side" small_copy "$(since "$start")"
  if wait_for "$limit" all_small "$served/small"; then
    record "$side" small_service "$(since "$start")"
    (cd "$scratch/source/small" && sha256sum -- *) > "$scratch/want.sha"
    (cd "$served/small" && sha256sum -c --quiet "$scratch/want.sha") || record "$side" small_wrong 1
  else
    echo "$side: not every file reached the service within ${limit} s" >&2
  fi
}

copy_big() {  # copy_big SIDE MOUNT_DIR SERVICE_DIR PID_FILE NAME
  local side=$1 target=$2 served=$3 name=$5 pid start closed idle
  pid=$(cat "$4")
  idle=$(rss_kib "$pid" VmRSS)
  settle
  start=$EPOCHREALTIME
  if ! cp "$scratch/source/big.bin" "$target/$name"; then
    echo "$side: cp of 1 GiB failed" >&2
    return
  fi
  closed=$EPOCHREALTIME
  record "$side" big_close "$(since "$start")"
  if wait_size "$((limit * 2))" "$served/$name" 1073741824; then
    record "$side" big_service "$(since "$start")"
    record "$side" big_after_close "$(since "$closed")"
    same_bytes "$served/$name" "$scratch/source/big.bin" || record "$side" big_wrong 1
  else
    echo "$side: the 1 GiB file did not reach the service within $((limit * 2)) s" >&2
  fi
  record "$side" big_rss "$((($(rss_kib "$pid" VmHWM) - idle) * 1024))"
}

# One save of the 1 MiB document per pattern: PATTERN_NAME COMMAND (run in the
# document's folder, on doc.txt); the expected bytes come from the same command
# run on a local copy first (the rename pattern writes doc-v2 instead).
save_patterns() {  # save_patterns SIDE MOUNT_DIR SERVICE_DIR
  local side=$1 target=$2 served=$3 name command start
  cp "$scratch/source/doc-v1.txt" "$target/doc.txt"
  if ! wait_for "$limit" same_bytes "$served/doc.txt" "$scratch/source/doc-v1.txt"; then
    echo "$side: the document did not reach the service" >&2
    return
  fi
  local -a patterns=(
    "rename|cp '$scratch/source/doc-v2.txt' .goutputstream-BENCH && sync .goutputstream-BENCH && mv .goutputstream-BENCH doc.txt"
    "sed|sed -i '1s/^/sed /' doc.txt"
    "vim|vim -Es -u NONE -i NONE -c 'set nocompatible swapfile writebackup backupcopy=no' -c '1s/^/vim /' -c wq doc.txt < /dev/null"
    "truncate|cat '$scratch/source/doc-v1.txt' > doc.txt"
    "append|printf 'una linea al final\n' >> doc.txt"
  )
  mkdir -p "$scratch/expect"
  cp "$scratch/source/doc-v1.txt" "$scratch/expect/doc.txt"
  for entry in "${patterns[@]}"; do
    name=${entry%%|*}
    command=${entry#*|}
    (cd "$scratch/expect" && eval "$command") > /dev/null 2>&1 || true
    start=$EPOCHREALTIME
    if ! (cd "$target" && eval "$command") > /dev/null 2>&1; then
      echo "$side: the $name save failed" >&2
      continue
    fi
    if wait_for "$limit" same_bytes "$served/doc.txt" "$scratch/expect/doc.txt"; then
      record "$side" "save_$name" "$(since "$start")"
    else
      echo "$side: the $name save did not reach the service within ${limit} s" >&2
    fi
  done
}

measure_side() {  # measure_side SIDE MOUNT PID_FILE FRESH_ARG
  local side=$1 mount=$2 pidfile=$3 again=$4
  local target="$mount/$mine/$side" served="$root/$mine/$side"
  echo "measuring: $side"
  if ! mkdir -p "$target"; then
    echo "$side: cannot create a folder in the mount" >&2
    return
  fi
  if [ "${BENCH_ONLY_BIG:-0}" != 1 ]; then
    copy_small "$side" "$target" "$served"
    save_patterns "$side" "$target" "$served"
  fi
  if [ "$big" = 1 ]; then
    for run in $(seq "$big_runs"); do
      bash "$fresh" "$again"  # a fresh process: its peak memory is this case's
      copy_big "$side" "$target" "$served" "$pidfile" "big-$run.bin"
    done
  fi
}

# --- rclone -----------------------------------------------------------------
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export BENCH_RCLONE_URL="http://127.0.0.1:$port"
rclone serve webdav "$root" --addr "127.0.0.1:$port" > "$scratch/rclone-serve.log" 2>&1 &
echo $! > "$scratch/rclone-serve.pid"
wait_for 10 curl -fsS -o /dev/null "$BENCH_RCLONE_URL/"
bash "$fresh" rclone
measure_side rclone "$BENCH_RCLONE_MOUNT" "$scratch/rclone-mount.pid" rclone
fusermount3 -u "$BENCH_RCLONE_MOUNT" || fusermount3 -uz "$BENCH_RCLONE_MOUNT"
kill "$(cat "$scratch/rclone-mount.pid")" "$(cat "$scratch/rclone-serve.pid")" 2>/dev/null || true
rm -f "$scratch/rclone-mount.pid" "$scratch/rclone-serve.pid"

# --- the development service alone: curl -T -------------------------------
"$service" --root "$root" --listen 127.0.0.1:0 > "$scratch/service.out" 2>&1 &
echo $! > "$scratch/service.pid"
wait_for 10 grep -q '^listening ' "$scratch/service.out"
base=$(sed -n 's/^listening //p' "$scratch/service.out" | head -1)
if [ "$big" = 1 ]; then
  for run in $(seq "$big_runs"); do
    settle
    start=$EPOCHREALTIME
    if curl -fsS -X POST -T "$scratch/source/big.bin" -H 'authorization: Bearer dev-token' \
      -H "x-drive-path: $mine/curl-big.bin" -H 'content-type: application/octet-stream' -H 'Expect:' \
      "$base/api/desktop-drive/file" -o /dev/null; then
      record curl big_service "$(since "$start")"
    fi
    rm -f "$root/$mine/curl-big.bin"
  done
fi

# --- fileproviderd ----------------------------------------------------------
ours=skipped
if [ ! -x "$BENCH_DAEMON" ]; then
  echo "fileproviderd is not built in $build: its column is left empty"
else
  ours=ran
  export BENCH_SESSION
  BENCH_SESSION=$(printf '{"baseUrl":"%s","authHeaders":{"authorization":"Bearer dev-token"}}' "$base")
  printf '%s' "$BENCH_SESSION" | "$BENCH_HOST" configure bench Bench > /dev/null
  BENCH_OURS_MOUNT=$("$ctl" domains | jq -r '.domains[] | select(.identifier == "bench") | .userVisibleRoot')
  bash "$fresh" fileproviderd
  measure_side fileproviderd "$BENCH_OURS_MOUNT" "$scratch/daemon.pid" fileproviderd-restart
fi

# --- the table --------------------------------------------------------------
python3 - "$results" "$ours" "$big" "$BENCH_WRITE_BACK_MS" "$big_runs" <<'PY'
import math, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    side, figure, value = line.rstrip("\n").split("\t")
    runs.setdefault(figure, {}).setdefault(side, []).append(float(value))
# A figure measured more than once is its median; peak memory is the highest.
rows = {figure: {side: (max(v) if figure == "big_rss" else statistics.median(v)) for side, v in sides.items()}
        for figure, sides in runs.items()}
ours, big, delay = sys.argv[2], sys.argv[3] == "1", float(sys.argv[4]) / 1000
GiB = 1073741824
figures = [
    ("small_copy", "cp -r 1,000 files of 4 KiB: returns", "s"),
    ("small_service", "cp -r 1,000 files of 4 KiB: all on the service", "s"),
    ("big_close", "1 GiB file: written and closed", "s"),
    ("big_service", "1 GiB file: on the service", "s"),
    ("big_rate", "1 GiB file: throughput to the service", "MiB/s"),
    ("big_after_close", "1 GiB file: on the service after the close", "s"),
    ("big_rate_close", "1 GiB file: throughput counted from the close", "MiB/s"),
    ("big_rate_upload", "1 GiB file: throughput of the upload itself", "MiB/s"),
    ("big_rss", "1 GiB file: peak memory above idle", "MiB"),
    ("save_rename", "1 MiB save, temporary renamed over", "s"),
    ("save_sed", "1 MiB save, sed -i", "s"),
    ("save_vim", "1 MiB save, vim backupcopy=no", "s"),
    ("save_truncate", "1 MiB save, truncate and rewrite", "s"),
    ("save_append", "1 MiB save, append", "s"),
]
for side, seconds in rows.get("big_service", {}).items():
    rows.setdefault("big_rate", {})[side] = GiB / seconds
for side, seconds in rows.get("big_after_close", {}).items():
    rows.setdefault("big_rate_close", {})[side] = GiB / seconds
    if side == "fileproviderd" and seconds > delay:
        rows.setdefault("big_rate_upload", {})[side] = GiB / (seconds - delay)
def cell(value, unit):
    if value is None or math.isnan(value):
        return "-"
    if unit == "MiB":
        return f"{value / 1048576:.1f} MiB"
    if unit == "MiB/s":
        return f"{value / 1048576:.0f} MiB/s"
    return f"{value:.3f} s"
print()
print(f"{'figure':48} {'rclone':>11} {'fileproviderd':>14} {'curl -T':>11}")
for key, label, unit in figures:
    r = rows.get(key, {})
    if not r:
        continue
    print(f"{label:48} {cell(r.get('rclone'), unit):>11} {cell(r.get('fileproviderd'), unit):>14} "
          f"{cell(r.get('curl'), unit):>11}")
print()
for key, what in (("small_wrong", "the 1,000 files"), ("big_wrong", "the 1 GiB file")):
    for side in rows.get(key, {}):
        print(f"WRONG BYTES: {what} on the service differ from the source ({side})")
if ours != "ran":
    print("note: fileproviderd is not built: its column is empty")
if not big:
    print("note: the 1 GiB case was left out (BENCH_BIG=0)")
else:
    print(f"note: the 1 GiB figures are medians of {sys.argv[5]} runs a side; each run:")
    for key, label in (("big_close", "written and closed"), ("big_service", "on the service"),
                       ("big_after_close", "on the service after the close")):
        for side, values in runs.get(key, {}).items():
            print(f"  {label} ({side}): " + ", ".join(f"{v:.3f} s" for v in values))
r = rows.get("big_rate", {})
if r.get("fileproviderd") and r.get("curl"):
    line = f"fileproviderd's upload throughput is {r['fileproviderd'] / r['curl']:.2f} times curl -T's"
    c = rows.get("big_rate_close", {}).get("fileproviderd")
    if c:
        line += f" ({c / r['curl']:.2f} times counted from the close, the write-back delay included)"
    u = rows.get("big_rate_upload", {}).get("fileproviderd")
    if u:
        line += f"; the upload itself, after the {delay:g} s write-back delay: {u / r['curl']:.2f} times"
    print(line)
PY
