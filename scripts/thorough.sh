#!/usr/bin/env bash
# The long proof: the whole test command with every ThreadSanitizer test run
# 20 times, then every fuzzer for ten minutes (in parallel). About 40 minutes
# on 8 cores. Usage: thorough.sh [FUZZ-SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZARNEL_TSAN_REPEAT=${ZARNEL_TSAN_REPEAT:-20} "$root/scripts/test.sh"
"$root/scripts/fuzz.sh" long "${1:-600}"
