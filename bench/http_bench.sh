#!/bin/sh
# The engine's HTTP server alone, in one run: health requests per second with
# one connection per request (wrk, 64 clients, "Connection: close"), the p50
# and p99 latency of health requests while 2,000 silent connections are held
# (bench/idle_clients.cc), and the engine's resident memory idle, under load
# and with the silent connections held (VmRSS).
#
#   bench/http_bench.sh [BUILD_DIR] [SECONDS]
#
# Uses a Release build (made when missing) and the real executable on its
# service port 8767, which must be free.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-release}
secs=${2:-5}
port=8767
idle=2000

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
if ss -ltn "sport = :$port" | grep -q LISTEN; then
  echo "port $port is taken; stop the engine that holds it first" >&2
  exit 1
fi

if [ ! -x "$build/bin/zarnel-video-engine" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNEL_TESTS=OFF \
    -DZARNEL_BENCH=OFF -DZARNEL_TRAY=OFF >/dev/null
fi
cmake --build "$build" --target zarnel-video-engine >/dev/null
idle_clients="$build/idle_clients"
c++ -O2 -std=c++20 -Wall -Wextra -Werror "$root/bench/idle_clients.cc" -o "$idle_clients"

# Silent connections need descriptors on the client side too.
ulimit -n "$(ulimit -Hn)"

"$build/bin/zarnel-video-engine" --server &
engine=$!
trap 'kill $engine 2>/dev/null; wait $engine 2>/dev/null || true' EXIT INT TERM
until curl -sf "http://127.0.0.1:$port/api/video/health" >/dev/null; do
  kill -0 $engine 2>/dev/null || { echo "the engine did not start" >&2; exit 1; }
  sleep 0.05
done

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$engine/status"; }

rss_idle=$(rss_kb)

wrk -t2 -c64 -d"${secs}s" -H "Connection: close" "http://127.0.0.1:$port/api/video/health" \
  >"$build/wrk.out" &
wrk_pid=$!
sleep $((secs / 2 + 1))
rss_load=$(rss_kb)
wait $wrk_pid
rps=$(awk '/Requests\/sec/ {print $2}' "$build/wrk.out")
errors=$(awk '/Non-2xx|Socket errors/ {print}' "$build/wrk.out")

latency=$("$idle_clients" latency $port $idle 2000 /api/video/health $engine)

echo "== engine HTTP server ($(nproc) cores, wrk -t2 -c64 -d${secs}s -H 'Connection: close')"
echo "health requests/s (one connection each):  $rps ${errors:+($errors)}"
echo "health latency with $idle idle connections: $latency"
echo "resident memory: idle ${rss_idle} kB, under load ${rss_load} kB, with idle connections: see rss_kb above"
