#!/usr/bin/env bash
# Builds the engine and starts it headless on 127.0.0.1:8767, with Debian's
# yt-dlp and ffmpeg linked beside it, and serves the video page beside it on
# http://localhost:8766 (bound to 127.0.0.1). Ctrl+C stops both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" run
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNEL_TESTS=OFF -DZARNEL_BENCH=OFF >/dev/null
cmake --build "$build"

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if command -v node >/dev/null; then
  node "$root/web/serve.mjs" &
  pids+=($!)
else
  echo "run.sh: node is missing, so the video page is not served (install nodejs)" >&2
fi
"$build/bin/zarnel-video-engine" --server &
pids+=($!)

# Whichever ends first (a failed start, for instance) ends the other.
status=0
wait -n || status=$?
exit "$status"
