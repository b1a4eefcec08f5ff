#!/bin/sh
# Wall time of one download through the engine's pipeline against the same
# yt-dlp and FFmpeg commands run directly (probe, download, check, with the
# engine's argument lists), on local media served through http_proxy. Builds
# the driver in Release, then alternates engine and direct runs and prints
# the medians and the ratio engine/direct for each mode.
#
#   bench/pipeline_bench.sh [runs]        (default 5 runs of each side)
#
# Wall time is the goal; CPU time (driver plus reaped tools) is printed beside
# it because it is far less disturbed by other load on the machine.
#
# Environment: BUILD_DIR (default build/bench-rel), MEDIA (default long.mp4;
# the tests' media names: clip.mp4, long.mp4, clip.webm, audio.m4a).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build=${BUILD_DIR:-"$root/build/bench-rel"}
media=${MEDIA:-long.mp4}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pipeline_driver >/dev/null

# Nothing of the caller's may steer the tools: a private temporary folder,
# and no proxy exceptions (the driver sets http_proxy and HOME itself).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarnel-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
export TMPDIR="$scratch"

for mode in mp4 mp3; do
  echo "== $mode"
  "$build/bin/pipeline_driver" --mode "$mode" --runs "$runs" --media "$media"
done
