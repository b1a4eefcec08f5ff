#!/usr/bin/env bash
# Slow readers of the job list: the engine starts with a kept history of
# 500 finished jobs whose links are 8 KiB long (the longest accepted), then
# 40 clients ask for the list and read nothing (bench/slow_readers.cc). The
# engine's resident memory is sampled before, while they wait and after they
# leave. Given another engine binary (today's main, say), it runs the same
# against it and prints the ratios, this tree's engine over the other's.
#
# Usage: slow_readers.sh [OTHER_ENGINE] (env: READERS=40 JOBS=500
#        ZARNEL_ENGINE=<this tree's engine>)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
other=${1:-}
readers=${READERS:-40}
jobs=${JOBS:-500}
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
driver="$build/slow_readers"
c++ -O2 -std=c++20 -Wall -Wextra -Werror -pthread "$root/bench/slow_readers.cc" -o "$driver"

source "$root/bench/port.sh"
claim_port slow_readers $port "$0" "$@"
dir=$(mktemp -d)
engine_pid=
cleanup() {
  [[ -n $engine_pid ]] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# The history as the engine writes it: newest first, distinct times.
plant() {
  mkdir -p "$1/zarnel-video-engine"
  python3 - "$jobs" >"$1/zarnel-video-engine/jobs.json" <<'PY'
import json, sys, uuid, datetime
count = int(sys.argv[1])
start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
jobs = []
for i in range(count):
    base = "https://media.example.test/watch?v=%06d&pad=" % i
    url = base + "x" * (8192 - len(base))
    t = (start + datetime.timedelta(seconds=count - i)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    jobs.append({"id": str(uuid.UUID(int=i + 1, version=4)), "status": "completed",
                 "progress": 100.0, "title": "clip %d" % i, "mode": "mp4",
                 "requestedMode": "mp4", "filename": "clip %d.mp4" % i, "url": url,
                 "createdAt": t, "finishedAt": t})
print(json.dumps({"version": 1, "jobs": jobs}, separators=(",", ":")))
PY
}

# measure ENGINE: prints the driver's line.
measure() {
  rm -rf "$dir/state" "$dir/home"
  mkdir -p "$dir/home"
  plant "$dir/state"
  HOME="$dir/home" XDG_STATE_HOME="$dir/state" ZARNEL_VIDEO_YTDLP=/bin/false \
    ZARNEL_VIDEO_FFMPEG=/bin/false "$1" --server 2>/dev/null &
  engine_pid=$!
  for _ in $(seq 500); do busy $port && break; sleep 0.01; done
  "$driver" $port "$engine_pid" "$readers"
  kill "$engine_pid"
  wait "$engine_pid" 2>/dev/null || true
  engine_pid=
}

field() { sed -E "s/.*$1=([0-9.-]+).*/\1/" <<<"$2"; }

mine=$(measure "$engine")
echo "this tree: $mine"
[[ -z $other ]] && exit 0
theirs=$(measure "$other")
echo "other:     $theirs"
for f in list_bytes rss_during_kb rss_after_1s_kb rss_after_8s_kb; do
  a=$(field $f "$mine") b=$(field $f "$theirs")
  awk -v f=$f -v a="$a" -v b="$b" 'BEGIN { printf "ratio %s: %.3f\n", f, a / b }'
done
b0=$(field rss_before_kb "$mine") b1=$(field rss_before_kb "$theirs")
awk -v a="$(( $(field rss_during_kb "$mine") - b0 ))" -v b="$(( $(field rss_during_kb "$theirs") - b1 ))" \
  'BEGIN { printf "ratio of growth while held (during - before): %.3f\n", a / b }'
