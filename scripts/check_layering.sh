#!/usr/bin/env bash
# Fails on an include that runs against the layering of core/:
#   platform <- policy <- net <- tools <- jobs <- server <- app
# An area may include its own headers and those of the areas before it, and
# names them by their path from the source root ("core/net/…"), never
# relatively. Prints each offending line.
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
order=(platform policy net tools jobs server)
status=0
for i in "${!order[@]}"; do
  area=${order[$i]}
  allowed=$(printf '%s|' "${order[@]:0:$((i + 1))}")
  allowed=${allowed%|}
  while IFS= read -r line; do
    echo "layering: $line"
    status=1
  done < <(grep -HnE '^#\s*include\s*"' "$root/core/$area"/*.{h,cc} 2>/dev/null |
             grep -vE "#\s*include\s*\"(core/($allowed)/[a-z0-9_]+\.(h|inc)|build_config\.h)\"" || true)
done
# The entry may use every area; the tray module sees only itself.
while IFS= read -r line; do
  echo "layering: $line"
  status=1
done < <(grep -HnE '^#\s*include\s*"' "$root/app"/tray/*.{h,cc} 2>/dev/null |
           grep -vE '#\s*include\s*"app/tray/[a-z0-9_]+\.h"' || true)
exit $status
