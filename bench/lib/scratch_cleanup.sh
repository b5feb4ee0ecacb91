# Sourced by the benchmarks that mount the same folder two ways. On exit,
# whatever happened: both mounts undone (lazily if busy), every server whose
# pid file sits in $scratch stopped, and $scratch removed. Expects scratch,
# BENCH_RCLONE_MOUNT and BENCH_OURS_MOUNT to be set.
cleanup() {
  set +e
  for m in "$BENCH_RCLONE_MOUNT" "$BENCH_OURS_MOUNT"; do
    [ -n "$m" ] && mountpoint -q "$m" && { fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m"; }
  done
  for f in "$scratch"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  wait 2>/dev/null
  sleep 0.2
  for m in "$BENCH_RCLONE_MOUNT" "$BENCH_OURS_MOUNT"; do
    [ -n "$m" ] && mountpoint -q "$m" && fusermount3 -uz "$m"
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
