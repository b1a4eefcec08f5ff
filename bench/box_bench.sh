#!/usr/bin/env bash
# What a box costs per tool run: the box program running a tool that does
# nothing (/bin/true), with a door and without, against the same tool run
# directly, in one run, sides alternating. Each side is timed from spawn to
# reaped exit; medians, the box's extra time and the ratio.
#
# Usage: box_bench.sh [BOX]   (env: RUNS=300)
# BOX is a built zarnel-tool-box (default build/release-all/bin/zarnel-tool-box).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
box=${1:-$root/build/release-all/bin/zarnel-tool-box}
runs=${RUNS:-300}
[[ -x $box ]] || { echo "no box program at $box (build the release first)" >&2; exit 1; }
"$box" --check || { echo "this system allows no box" >&2; exit 1; }
python3 - "$box" "$runs" <<'PY'
import os, socket, statistics, subprocess, sys, time
box, runs = sys.argv[1], int(sys.argv[2])
door, _ = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
# The door goes in as descriptor 3, as the engine passes it.
if door.fileno() != 3:
    os.dup2(door.fileno(), 3, inheritable=False)
sides = {
    "direct": (["/bin/true"], ()),
    "box, no way out": ([box, "--", "/bin/true"], ()),
    "box with a door": ([box, "--door", "--", "/bin/true"], (3,)),
}
times = {name: [] for name in sides}
for _ in range(runs):
    for name, (argv, fds) in sides.items():
        start = time.perf_counter_ns()
        subprocess.run(argv, check=True, pass_fds=fds)
        times[name].append((time.perf_counter_ns() - start) / 1e6)
base = statistics.median(times["direct"])
print(f"{runs} runs each, medians (ms):\n")
print("| side | spawn to exit | extra | ÷ direct |\n|---|---|---|---|")
for name, values in times.items():
    m = statistics.median(values)
    print(f"| {name} | {m:.2f} ms | {m - base:+.2f} ms | {m / base:.2f} |")
PY
