#!/usr/bin/env bash
# Fails on an include that runs against the layering of core/:
#   platform <- policy <- net <- tools <- jobs <- server <- app
# An area may include its own headers and those of the areas before it, and
# names them by their path from the source root ("core/net/…"), never
# relatively. Of jobs and tools, the server includes only their service
# interfaces and the values those return. Prints each offending line.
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
# The server knows the jobs and the keeper by their interfaces only: of
# those areas it includes the two services and the values they return.
while IFS= read -r line; do
  echo "layering: $line"
  status=1
done < <(grep -HnE '^#\s*include\s*"core/(jobs|tools)/' "$root/core/server"/*.{h,cc} 2>/dev/null |
           grep -vE '"core/(jobs/(job_service|video_job_snapshot)|tools/(tools_service|tools_status))\.h"' || true)
# The entry may use every area; the tray module sees only itself.
while IFS= read -r line; do
  echo "layering: $line"
  status=1
done < <(grep -HnE '^#\s*include\s*"' "$root/app"/tray/*.{h,cc} 2>/dev/null |
           grep -vE '#\s*include\s*"app/tray/[a-z0-9_]+\.h"' || true)
exit $status
