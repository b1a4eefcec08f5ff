#!/bin/sh
# Wall time of one download through the engine's pipeline against the tools
# run directly, on local media served through http_proxy, as ratios:
#   engine/(a)  (a) = the engine's own commands in sequence: probe, download
#               by address, CHECKS FFmpeg checks (default 1)
#   engine/(b)  (b) = the least work for the same verified file: one plain
#               download with the same format options, one check
#   (c)/(a)     (c) = (a) with the probe's JSON in a file and the download
#               reading it (--load-info-json) instead of the page
# plus what the probe alone costs. Cases: long.mp4 as mp4 and as mp3, and
# clip.webm as mp4 (recoded). Builds the driver in Release, runs the four
# sides in rotation, prints every run and the medians. Every round checks
# that all sides deliver the same file; afterwards merged DASH and an
# audio-only page are checked the same way, unmeasured.
#
#   bench/pipeline_bench.sh [runs]        (default 7 runs of each side)
#
# Wall time is the goal; CPU time (driver plus reaped tools) is printed beside
# it because it is far less disturbed by other load on the machine.
#
# Environment: BUILD_DIR (default build/bench-rel), CHECKS (default 1; 2 is
# the engine's pipeline before it checked a file only once).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
build=${BUILD_DIR:-"$root/build/bench-rel"}
checks=${CHECKS:-1}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pipeline_driver >/dev/null

# Nothing of the caller's may steer the tools: a private temporary folder,
# and no proxy exceptions (the driver sets http_proxy and HOME itself).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarnel-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
export TMPDIR="$scratch"

driver() { "$build/bin/pipeline_driver" --checks "$checks" "$@"; }

for case in long.mp4:mp4 long.mp4:mp3 clip.webm:mp4; do
  echo "== ${case%:*} as ${case#*:}"
  driver --media "${case%:*}" --mode "${case#*:}" --runs "$runs"
done
for case in dash/manifest.mpd:mp4 audio.m4a:mp3; do
  echo "== ${case%:*} as ${case#*:} (same file from every side, not timed)"
  driver --media "${case%:*}" --mode "${case#*:}" --runs 0
done
