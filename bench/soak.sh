#!/usr/bin/env bash
# Soak: 200,000 requests (health, job polls, malformed heads, clients that
# vanish, slow clients, stalled connections) to the real engine on port 8767,
# then checks that its descriptors, threads and resident memory are back to
# where they were after a warm-up.
#
# Usage: soak.sh [REQUESTS] (env: THREADS=16 STALLED=200 ZARNEL_ENGINE=<path>)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
requests=${1:-200000}
threads=${THREADS:-16}
stalled=${STALLED:-200}
port=8767

build="$root/build/bench-release"
engine=${ZARNEL_ENGINE:-}
if [[ -z $engine ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNEL_TESTS=OFF \
    -DZARNEL_BENCH=OFF -DZARNEL_TRAY=OFF >/dev/null
  cmake --build "$build" --target zarnel-video-engine >/dev/null
  engine="$build/bin/zarnel-video-engine"
fi
mkdir -p "$build"
client="$build/soak_client"
c++ -O2 -std=c++20 -Wall -Wextra -Werror -pthread "$root/bench/soak_client.cc" -o "$client"

source "$root/bench/port.sh"
claim_port soak $port "$0" "$@"
dir=$(mktemp -d)
engine_pid=
cleanup() {
  [[ -n $engine_pid ]] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/home"
HOME="$dir/home" ZARNEL_VIDEO_YTDLP=/bin/false ZARNEL_VIDEO_FFMPEG=/bin/false "$engine" --server &
engine_pid=$!
for _ in $(seq 500); do busy $port && break; sleep 0.01; done

job=$(curl -fsS -X POST -H 'Origin: http://localhost:3000' -H 'x-zarnel-request: 1' \
  -H 'Content-Type: application/json' --data '{"url":"https://media.example.test/clip","mode":"mp3"}' \
  "http://127.0.0.1:$port/api/video/jobs")
id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$job")

fds() { ls "/proc/$engine_pid/fd" | wc -l; }
tasks() { ls "/proc/$engine_pid/task" | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$engine_pid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$engine_pid/stat"; }

# Warm-up: every worker thread has served and allocated once.
"$client" $port "$id" 5000 "$threads" 0 >/dev/null
sleep 1
fd0=$(fds) task0=$(tasks) rss0=$(rss)
echo "soak: after warm-up: fds $fd0, threads $task0, rss ${rss0} kB"

"$client" $port "$id" "$requests" "$threads" "$stalled" | sed 's/^/soak: /'
during_fds=$(fds)
# Stalled connections end at the engine's 5-second limit.
sleep 7
fd1=$(fds) task1=$(tasks) rss1=$(rss)
c0=$(cpu); sleep 2; c1=$(cpu)
echo "soak: right after the load: fds $during_fds"
echo "soak: 7 s later: fds $fd1, threads $task1, rss ${rss1} kB; cpu while idle $((c1 - c0)) ticks in 2 s"

fail=0
[[ $fd1 -eq $fd0 ]] || { echo "soak: descriptors leaked: $fd0 -> $fd1" >&2; fail=1; }
[[ $task1 -eq $task0 ]] || { echo "soak: threads changed: $task0 -> $task1" >&2; fail=1; }
# Allocator caches may keep a little; more than 1 MiB of growth is a leak.
(( rss1 - rss0 <= 1024 )) || { echo "soak: resident memory grew: $rss0 -> $rss1 kB" >&2; fail=1; }
(( c1 - c0 <= 2 )) || { echo "soak: the idle engine uses CPU" >&2; fail=1; }
kill -0 "$engine_pid" || { echo "soak: the engine died" >&2; fail=1; }
[[ $fail -eq 0 ]] && echo "soak: descriptors, threads and memory back to their levels"
exit "$fail"
