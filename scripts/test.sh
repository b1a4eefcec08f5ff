#!/usr/bin/env bash
# Builds and runs every test: the GCC build with warnings as errors, then the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" test
jobs=$(nproc)

suite() {  # suite NAME CMAKE-ARGS...
  local name=$1; shift
  local build="$root/build/$name"
  echo "== $name"
  cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
  cmake --build "$build"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure
}

suite test -DCMAKE_BUILD_TYPE=Debug
suite asan -DCMAKE_BUILD_TYPE=Debug -DZARNEL_SANITIZE=address,undefined -DZARNEL_BENCH=OFF -DZARNEL_TRAY=OFF
