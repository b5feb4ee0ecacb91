"""Times whole processes, several commands in turn, and prints a table.

    python3 time_in_turn.py RUNS LISTING_BYTES NAME COMMAND_JSON [NAME COMMAND_JSON ...]

COMMAND_JSON is a command's argument list as a JSON array. After one warm-up
run of each, the commands run one after another for RUNS rounds, so that a
drift of the machine's speed (other work on it) touches all alike; each
process writes to /dev/null, and a command that fails ends the script with
status 1. Per command: the minimum and median wall time (a monotonic clock
around the process), the minimum user and system CPU time and the median peak
RSS (both from wait4). Then the ratio of the first command's wall time to each
other's, of the minimums (the figures least disturbed by other work) and of
the medians, and the first command's peak RSS over LISTING_BYTES.
"""
import json
import os
import statistics
import subprocess
import sys
import time


def run_once(argv):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv[0]} failed with status {code}")
    return wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss * 1024


def main():
    runs, listing_bytes = int(sys.argv[1]), int(sys.argv[2])
    rest = sys.argv[3:]
    commands = [(rest[i], json.loads(rest[i + 1])) for i in range(0, len(rest), 2)]
    for _, argv in commands:
        run_once(argv)
    samples = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, argv in commands:
            samples[name].append(run_once(argv))

    print(f"{'command':<16} {'min s':>8} {'median s':>9} {'user s':>8} {'sys s':>8} {'RSS MiB':>8}")
    wall = {}
    rss = {}
    for name, _ in commands:
        walls, users, systems, peaks = zip(*samples[name])
        wall[name] = (min(walls), statistics.median(walls))
        rss[name] = statistics.median(peaks)
        print(f"{name:<16} {wall[name][0]:8.3f} {wall[name][1]:9.3f} {min(users):8.3f} {min(systems):8.3f} "
              f"{rss[name] / 2**20:8.1f}")
    first = commands[0][0]
    for name, _ in commands[1:]:
        print(f"wall time {first} / {name}: {wall[first][0] / wall[name][0]:.2f} of the minimums, "
              f"{wall[first][1] / wall[name][1]:.2f} of the medians")
    print(f"peak RSS of {first} / listing size: {rss[first] / listing_bytes:.2f}")


main()
