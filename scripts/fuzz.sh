#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage in the core libraries too) and runs
# them from the seed corpora in fuzz/corpus.
#
#   fuzz.sh short        every target briefly, one after another (CI)
#   fuzz.sh long [SECS]  every target for SECS seconds (default 600), all in
#                        parallel; the grown corpora stay in the build folder
#
# Environment: ZARNEL_FUZZ_BUILD (default build/fuzz), ZARNEL_FUZZ_SHORT
# (seconds per target in short mode, default 6). A finding leaves its input
# in <build>/artifacts/<target>/ and makes the script fail; replay it with
# <build>/bin/<target> <file>.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-short}
build=${ZARNEL_FUZZ_BUILD:-$root/build/fuzz}

case "$mode" in
  short) seconds=${ZARNEL_FUZZ_SHORT:-6} ;;
  long) seconds=${2:-600} ;;
  *) echo "usage: fuzz.sh short | long [SECONDS]" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZARNEL_FUZZ=ON -DZARNEL_SANITIZE=fuzzer-no-link,address,undefined \
  -DZARNEL_TESTS=OFF -DZARNEL_BENCH=OFF -DZARNEL_TRAY=OFF -DZARNEL_LINK_SYSTEM_TOOLS=OFF >/dev/null
targets=()
for src in "$root"/fuzz/*_fuzzer.cc; do targets+=("$(basename "$src" .cc)"); done
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {  # run TARGET SECONDS -> log in <build>/logs/TARGET.log
  local target=$1 secs=$2
  local seeds="$root/fuzz/corpus/${target%_fuzzer}"
  local corpus="$build/corpus/${target%_fuzzer}"
  local artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  local dicts=()
  [[ -f "$root/fuzz/${target%_fuzzer}.dict" ]] && dicts=(-dict="$root/fuzz/${target%_fuzzer}.dict")
  # Writes go to the build folder's corpus; the committed seeds are read only.
  "$build/bin/$target" "$corpus" "$seeds" "${dicts[@]}" -max_total_time="$secs" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$build/logs/$target.log" 2>&1
}

failed=()
if [[ $mode == short ]]; then
  for t in "${targets[@]}"; do
    echo "fuzz: $t for ${seconds}s"
    run "$t" "$seconds" || failed+=("$t")
  done
else
  pids=()
  for t in "${targets[@]}"; do
    echo "fuzz: $t for ${seconds}s (log $build/logs/$t.log)"
    run "$t" "$seconds" & pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed+=("${targets[$i]}"); done
fi

for t in "${targets[@]}"; do
  stats=$(grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/logs/$t.log" | tail -1 || true)
  echo "fuzz: $t: ${stats:-no stats}"
done
if [[ ${#failed[@]} -ne 0 ]]; then
  for t in "${failed[@]}"; do
    echo "fuzz: FINDING in $t (see $build/logs/$t.log):" >&2
    grep -E 'ERROR:|runtime error|accepted|Test unit written' "$build/logs/$t.log" | head -5 >&2 || true
  done
  exit 1
fi
echo "fuzz: no findings"
