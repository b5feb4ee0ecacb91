#!/usr/bin/env bash
# The kernel's requests against slow downloads, and a stop with transfers
# under way, measured on fileproviderd's mount of the development service.
# The service listens on loopback only; every wait has a time limit; the
# mount is undone on exit, whatever happens.
#
#   bash bench/transfers/run.sh [BUILD_DIR]
#   BENCH_SLOW=N      first opens the service holds back (50)
#   BENCH_SAMPLES=N   timed opens of the cached file, and listings (200 each)
#
# Figures:
#   - with BENCH_SLOW first opens waiting on downloads the service holds back
#     for a minute: the time to open and read a file already cached, and to
#     list a folder already listed (median, 99th percentile, slowest), timed
#     inside one Python process (no process start in the figure);
#   - the same with nothing waiting, for comparison;
#   - SIGTERM with those downloads still waiting: the time until the daemon
#     has exited (its exit status beside it).
# Installs jq, curl, bc and fuse3 with apt-get when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
slow=${BENCH_SLOW:-50}
samples=${BENCH_SAMPLES:-200}

source "$here/../lib/tools.sh"
install_missing jq curl bc fusermount3:fuse3

service="$build/bin/kestro-devservice"
ctl="$build/bin/fileproviderctl"
daemon="$build/bin/fileproviderd"
host="$build/Kestro Desktop.app/Contents/MacOS/KestroDesktopDriveHost"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-bench-transfers-XXXXXX")
root="$scratch/root"
export BENCH_RCLONE_MOUNT="" BENCH_OURS_MOUNT=""
export HOME="$scratch/home" XDG_STATE_HOME="$scratch/home/.local/state" XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$root/Kestro/Docs" "$root/Kestro/Lento" "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
source "$here/../lib/scratch_cleanup.sh"

echo "already cached" > "$root/Kestro/Docs/cached.txt"
for i in $(seq "$slow"); do echo "slow $i" > "$root/Kestro/Lento/f$i.txt"; done

"$service" --root "$root" --listen 127.0.0.1:0 --control > "$scratch/service.out" 2>&1 &
echo $! > "$scratch/service.pid"
wait_for 10 grep -q '^listening ' "$scratch/service.out"
base=$(sed -n 's/^listening //p' "$scratch/service.out" | head -1)
printf '{"baseUrl":"%s","authHeaders":{"authorization":"Bearer dev-token"}}' "$base" | "$host" configure bench Bench > /dev/null
BENCH_OURS_MOUNT=$("$ctl" domains | jq -r '.domains[] | select(.identifier == "bench") | .userVisibleRoot')
mount=$BENCH_OURS_MOUNT

setsid "$daemon" > "$scratch/daemon.log" 2>&1 < /dev/null &
echo $! > "$scratch/daemon.pid"
wait_for 10 mountpoint -q "$mount"
cat "$mount/Kestro/Docs/cached.txt" > /dev/null
ls "$mount/Kestro/Lento" > /dev/null

# Opens and reads the cached file, then lists the listed folder, $samples
# times each; prints "open|list median p99 max" in milliseconds.
timed() {
  python3 - "$mount" "$samples" <<'PY'
import os, statistics, sys, time
mount, samples = sys.argv[1], int(sys.argv[2])
def measure(step):
    runs = []
    for _ in range(samples):
        start = time.perf_counter()
        step()
        runs.append((time.perf_counter() - start) * 1000)
    runs.sort()
    return statistics.median(runs), runs[min(len(runs) - 1, int(len(runs) * 0.99))], runs[-1]
def read():
    with open(os.path.join(mount, "Kestro/Docs/cached.txt"), "rb") as f:
        f.read()
for name, step in (("open", read), ("list", lambda: os.listdir(os.path.join(mount, "Kestro/Docs")))):
    print(name, *("%.2f" % v for v in measure(step)))
PY
}

echo "nothing waiting:"
timed | sed 's/^/  /'

curl -fsS -X POST "$base/_control/fault" -d "{\"path\":\"/download/*\",\"delayMs\":60000,\"count\":$slow}" > /dev/null
for i in $(seq "$slow"); do (cat "$mount/Kestro/Lento/f$i.txt" > /dev/null 2>&1 &); done
waiting() { [ "$("$ctl" status | jq '[.domains[].transfers[] | select(.direction == "download")] | length')" -ge "$slow" ]; }
wait_for 30 waiting || echo "(fewer than $slow downloads seen waiting)"
echo "$slow first opens waiting on downloads:"
timed | sed 's/^/  /'

pid=$(cat "$scratch/daemon.pid")
start=$EPOCHREALTIME
kill -TERM "$pid"
status=0
wait "$pid" 2>/dev/null || status=$?
echo "SIGTERM with $slow downloads waiting: $(echo "($EPOCHREALTIME - $start) * 1000" | bc) ms (exit status $status)"
rm -f "$scratch/daemon.pid"
