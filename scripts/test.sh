#!/usr/bin/env bash
# Builds and runs every test: the GCC build with warnings as errors, then the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer; builds
# the optimised engine; then clang's thread-safety analysis, ThreadSanitizer
# and the fuzzers.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" test
# The browser suite's tooling (playwright-core drives Debian's Chromium; no
# browser is ever downloaded).
# Installed again whenever a package of web/package.json is missing.
if ! (cd "$root/web" && node -e 'for (const n of Object.keys(require("./package.json").devDependencies)) require("fs").statSync(`node_modules/${n}/package.json`)' 2>/dev/null); then
  (cd "$root/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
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

# The optimised build that run.sh and the benchmarks use: at -O3 GCC warns of
# things the Debug build never sees, and warnings are errors. The tests are
# left out: they run in the builds above, and compiling them again at -O3
# would take CI on two cores several minutes.
echo "== release"
cmake -S "$root" -B "$root/build/release-all" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZARNEL_TESTS=OFF >/dev/null
cmake --build "$root/build/release-all"

# Clang's thread-safety analysis (-Wthread-safety, warnings as errors) over
# the engine: the lock annotations must hold wherever a lock is taken.
echo "== thread-safety"
cmake -S "$root" -B "$root/build/tsa" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZARNEL_TESTS=OFF -DZARNEL_BENCH=OFF -DZARNEL_TRAY=OFF >/dev/null
cmake --build "$root/build/tsa" --target zarnel-video-engine

# ThreadSanitizer over the concurrent parts: the tools' forward proxy and the
# desktop command limit, the server (many connections), the job registry and
# pipeline (submit racing submit, cancel racing the pipeline) and the whole
# engine under fault injection.
echo "== tsan"
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNEL_SANITIZE=thread \
  -DZARNEL_BENCH=OFF -DZARNEL_TRAY=OFF >/dev/null
tsan_targets=()
for t in platform_tests net_tests tools_tests server_tests jobs_tests app_tests; do
  [[ -n $(find "$root/tests/${t%_tests}" -name '*_test.cc' 2>/dev/null) ]] && tsan_targets+=("$t")
done
cmake --build "$tsan" --target zarnel-video-engine "${tsan_targets[@]}"
suites=$(for t in "${tsan_targets[@]}"; do "$tsan/bin/$t" --gtest_list_tests | grep -v '^ ' | sed 's/\.$//'; done | paste -sd'|')
# The runs of the real tools are slow under ThreadSanitizer and start no
# thread of ours; the scripted tools cover the same paths. ZARNEL_TSAN_REPEAT
# runs each test that many times (scripts/thorough.sh).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan" -j "$jobs" --output-on-failure -R "^($suites)\\." -E RealTools \
  --repeat "until-fail:${ZARNEL_TSAN_REPEAT:-1}"

# The fuzzers, briefly, from their seed corpora (scripts/fuzz.sh long runs
# them for ten minutes each).
echo "== fuzz"
"$root/scripts/fuzz.sh" short
