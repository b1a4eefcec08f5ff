#!/bin/sh
# A large download through the tools' forward proxy against the same
# download without it, in one run, as guard/direct ratios of the median wall
# time, with Debian's yt-dlp and with curl (see bench/proxy_driver.cc).
#
#   bench/proxy_bench.sh [runs] [mebibytes]     (default 7 runs, 512 MiB)
#
# Environment: BUILD_DIR (default build/bench-rel).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
mebibytes=${2:-512}
build=${BUILD_DIR:-"$root/build/bench-rel"}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target proxy_driver >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarnel-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
export TMPDIR="$scratch"
"$build/bin/proxy_driver" --runs "$runs" --mebibytes "$mebibytes"
