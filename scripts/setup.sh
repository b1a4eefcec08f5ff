#!/usr/bin/env bash
# Installs the Debian packages the engine needs, only those that are missing,
# so a second run costs seconds. Usage: setup.sh [run|test|bench]...
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev
       nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libgtk-3-dev libayatana-appindicator3-dev)
runtime=(yt-dlp ffmpeg python3 gpgv ca-certificates libglib2.0-bin xdg-utils dbus)
tests=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
       gnupg openssl xvfb xauth xdotool imagemagick fonts-wqy-microhei python3 python3-dbus python3-gi
       gir1.2-glib-2.0 gir1.2-atspi-2.0 at-spi2-core dbus-x11 chromium procps psmisc lintian)
bench=(wrk nginx-light valgrind)

wanted=("${build[@]}" "${runtime[@]}")
for group in "$@"; do
  case "$group" in
    run) ;;
    test) wanted+=("${tests[@]}") ;;
    bench) wanted+=("${tests[@]}" "${bench[@]}") ;;
    *) echo "setup.sh: unknown group '$group' (run, test, bench)" >&2; exit 2 ;;
  esac
done

# Only the browser tests need Node.js and npm (the engine serves its page
# itself); the machine's own Node.js (which may come from another repository
# and carry npm itself) is used when present.
if [[ " $* " == *" test "* || " $* " == *" bench "* ]]; then
  command -v node >/dev/null || wanted+=(nodejs)
  command -v npm >/dev/null || wanted+=(npm)
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing Debian packages: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
