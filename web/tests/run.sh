#!/usr/bin/env bash
# Runs the browser suite against a built engine:
#   web/tests/run.sh [path/to/zarnel-video-engine]
# Installs the test tooling from the lock file on first use (Chromium itself
# is Debian's, never downloaded). Where the kernel allows it, the suite runs in
# a network namespace of its own: only a private loopback exists there, so
# nothing can leave the machine and an engine already running on port 8767
# (a developer's, another suite's) is not in the way.
set -euo pipefail
web=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -ge 1 ]]; then
  ZARNEL_ENGINE=$(realpath "$1")
  export ZARNEL_ENGINE
fi
# The driver (playwright-core) knows Chromium's local-network permissions only
# from the releases that need Node.js 20; Debian 12's own nodejs is 18.
if (( $(node -p 'process.versions.node.split(".")[0]') < 20 )); then
  echo "browser tests skipped: they need Node.js 20 or later (found $(node --version))" >&2
  exit 77
fi
if ! (cd "$web" && node -e 'for (const n of Object.keys(require("./package.json").devDependencies)) require("fs").statSync(`node_modules/${n}/package.json`)' 2>/dev/null); then
  (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
cd "$web"
suite=(node --test --test-concurrency=1 tests/page.test.mjs tests/jobs.test.mjs tests/a11y.test.mjs tests/origins.test.mjs tests/tools.test.mjs)
if [[ -z "${ZARNEL_WEB_IN_NETNS:-}" ]] && unshare -rn true 2>/dev/null; then
  export ZARNEL_WEB_IN_NETNS=1
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "${suite[@]}"
fi
exec "${suite[@]}"
