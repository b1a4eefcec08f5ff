#!/usr/bin/env bash
# Builds the engine and starts it headless on 127.0.0.1:8767, with Debian's
# yt-dlp and ffmpeg linked beside it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" run
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNEL_TESTS=OFF -DZARNEL_BENCH=OFF >/dev/null
cmake --build "$build"
exec "$build/bin/zarnel-video-engine" --server
