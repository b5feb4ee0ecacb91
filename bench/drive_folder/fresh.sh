#!/usr/bin/env bash
# Puts one side of the drive-folder benchmark in its cold state; run.sh calls
# it before each cold run (hyperfine --prepare) with its state in the
# environment (BENCH_SCRATCH, BENCH_CAN_DROP, ...).
#
#   fresh.sh local            the kernel's caches dropped
#   fresh.sh rclone           a new rclone mount with an empty VFS cache
#                             (--vfs-cache-mode BENCH_RCLONE_CACHE_MODE, full by default)
#   fresh.sh fileproviderd    a new daemon over the domain configured anew
#                             (an empty item store and content cache)
#   fresh.sh fileproviderd-restart   a new daemon over the same domain
set -euo pipefail
scratch=$BENCH_SCRATCH

drop_caches() {
  sync
  if [ "${BENCH_CAN_DROP:-0}" = 1 ]; then echo 3 > /proc/sys/vm/drop_caches; fi
}

unmount() {
  if mountpoint -q "$1"; then fusermount3 -u "$1" 2>/dev/null || fusermount3 -uz "$1"; fi
}

stop() {  # stop PID_FILE: ends the process and waits for it
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
  rm -f "$1"
}

wait_mounted() {
  for _ in $(seq 1000); do
    mountpoint -q "$1" && return 0
    sleep 0.01
  done
  echo "fresh.sh: $1 was not mounted within 10 s" >&2
  return 1
}

case $1 in
  local)
    drop_caches
    ;;
  rclone)
    unmount "$BENCH_RCLONE_MOUNT"
    stop "$scratch/rclone-mount.pid"
    unmount "$BENCH_RCLONE_MOUNT"
    rm -rf "$scratch/rclone-cache"
    drop_caches
    setsid rclone mount :webdav: "$BENCH_RCLONE_MOUNT" --webdav-url "$BENCH_RCLONE_URL" --vfs-cache-mode "${BENCH_RCLONE_CACHE_MODE:-full}" \
      --cache-dir "$scratch/rclone-cache" > "$scratch/rclone-mount.log" 2>&1 < /dev/null &
    echo $! > "$scratch/rclone-mount.pid"
    wait_mounted "$BENCH_RCLONE_MOUNT"
    ;;
  fileproviderd | fileproviderd-restart)
    stop "$scratch/daemon.pid"
    unmount "$BENCH_OURS_MOUNT"
    if [ "$1" = fileproviderd ]; then
      "$BENCH_HOST" clear bench Bench > /dev/null
      printf '%s' "$BENCH_SESSION" | "$BENCH_HOST" configure bench Bench > /dev/null
    fi
    drop_caches
    echo "$EPOCHREALTIME" > "$scratch/daemon.started"
    setsid "$BENCH_DAEMON" ${BENCH_WRITE_BACK_MS:+--write-back-delay "$BENCH_WRITE_BACK_MS"} > "$scratch/daemon.log" 2>&1 < /dev/null &
    echo $! > "$scratch/daemon.pid"
    wait_mounted "$BENCH_OURS_MOUNT"
    ;;
  *)
    echo "fresh.sh: unknown side $1" >&2
    exit 2
    ;;
esac
