#!/usr/bin/env bash
# Speed and size of the engine side by side with nginx on this machine, in
# one run: the engine on its port 8767, Debian's nginx on a free port with the
# same answers and the same response head, one request per connection.
#
#   wrk, 64 connections, "Connection: close", alternately engine and nginx:
#     health, and polling an existing job (nginx serves a same-size file)
#   idle_clients: sequential health requests, each on a new connection,
#     while 5,000 silent connections are held (p50/p99)
#   resident memory idle and with 5,000 silent connections
#   exec to first answered health request (median of several starts)
#
# Usage: compare_nginx.sh   (env: SECONDS_PER_RUN=10 ROUNDS=3 IDLE=5000
#        REQUESTS=2000 STARTS=9 LINK=static ZARNEL_ENGINE=<path of a built engine>)
# Prints each figure and each ratio; exits 1 when a goal is missed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${SECONDS_PER_RUN:-10}
rounds=${ROUNDS:-3}
idle=${IDLE:-5000}
requests=${REQUESTS:-2000}
starts=${STARTS:-9}
port=8767

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "compare_nginx: $tool is missing (scripts/setup.sh bench)" >&2; exit 2; }
done

# LINK=static measures a fully static engine: only the library code it uses
# becomes resident.
build="$root/build/bench-release"
link=()
if [[ ${LINK:-} == static ]]; then
  build="$root/build/bench-static"
  link=(-DCMAKE_EXE_LINKER_FLAGS=-static -DBoost_USE_STATIC_LIBS=ON)
fi
engine=${ZARNEL_ENGINE:-}
if [[ -z $engine ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNEL_TESTS=OFF \
    -DZARNEL_BENCH=OFF -DZARNEL_TRAY=OFF "${link[@]}" >/dev/null
  cmake --build "$build" --target zarnel-video-engine >/dev/null
  engine="$build/bin/zarnel-video-engine"
fi
mkdir -p "$build"
idle_clients="$build/idle_clients"
c++ -O2 -std=c++20 -Wall -Wextra -Werror "$root/bench/idle_clients.cc" -o "$idle_clients"

source "$root/bench/port.sh"
claim_port compare_nginx $port "$0" "$@"

dir=$(mktemp -d)
chmod 755 "$dir"  # nginx workers started by root run as nobody
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# The engine, with stand-in tools: executable (health says ready) and
# failing at once (the polled job ends quickly and stays put).
mkdir -p "$dir/home"
start_engine() {
  HOME="$dir/home" ZARNEL_VIDEO_YTDLP=/bin/false ZARNEL_VIDEO_FFMPEG=/bin/false "$engine" --server &
  engine_pid=$!
  pids+=("$engine_pid")
  for _ in $(seq 500); do busy $port && return 0; sleep 0.01; done
  echo "compare_nginx: the engine did not start" >&2; exit 1
}
start_engine
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
curl -fsS "http://127.0.0.1:$port/api/video/health" >/dev/null
rss_idle=$(rss_kb "$engine_pid")

origin="Origin: http://localhost:3000"
job=$(curl -fsS -X POST -H "$origin" -H 'x-zarnel-request: 1' -H 'Content-Type: application/json' \
  --data '{"url":"https://media.example.test/clip","mode":"mp4"}' "http://127.0.0.1:$port/api/video/jobs")
id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$job")
for _ in $(seq 200); do
  body=$(curl -fsS -H "$origin" "http://127.0.0.1:$port/api/video/jobs/$id")
  grep -q '"status":"failed"' <<<"$body" && break
  sleep 0.05
done
health=$(curl -fsS "http://127.0.0.1:$port/api/video/health")

# nginx on a free port, worker_processes = nproc.
nport=18767
while busy $nport; do nport=$((nport + 1)); done
mkdir -p "$dir/www/api/video/jobs" "$dir/tmp"
printf '%s' "$body" >"$dir/www/api/video/jobs/$id"
sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$nport|g" -e "s|@WORKERS@|$(nproc)|g" \
  -e "s|@HEALTH@|$health|g" "$root/bench/nginx/nginx.conf.template" >"$dir/nginx.conf"
nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" &
pids+=($!)
for _ in $(seq 500); do busy $nport && break; sleep 0.01; done
cmp <(curl -fsS "http://127.0.0.1:$nport/api/video/jobs/$id") <(printf '%s' "$body") >/dev/null \
  || { echo "compare_nginx: nginx serves another job body" >&2; exit 1; }

# wrk: requests per second; fails on any answer that is not 2xx.
rate() {  # rate PORT PATH [HEADER]
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" -H "Connection: close" ${3:+-H "$3"} "http://127.0.0.1:$1$2")
  if grep -q -E 'Non-2xx|Socket errors: connect [1-9]' <<<"$out"; then
    echo "compare_nginx: errors from $1$2:" >&2; echo "$out" >&2; exit 1
  fi
  awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out"
}
median() { tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

eh=() nh=() ej=() nj=()
for r in $(seq "$rounds"); do
  eh+=("$(rate $port /api/video/health)")
  nh+=("$(rate $nport /api/video/health)")
  ej+=("$(rate $port "/api/video/jobs/$id" "$origin")")
  nj+=("$(rate $nport "/api/video/jobs/$id" "$origin")")
  echo "round $r: health engine ${eh[-1]}/s nginx ${nh[-1]}/s; job engine ${ej[-1]}/s nginx ${nj[-1]}/s"
done
eh_m=$(echo "${eh[@]}" | median) nh_m=$(echo "${nh[@]}" | median)
ej_m=$(echo "${ej[@]}" | median) nj_m=$(echo "${nj[@]}" | median)
rss_after_load=$(rss_kb "$engine_pid")

# Sequential requests while silent connections are held.
ep99=() np99=() erss=()
for r in 1 2 3; do
  e=$("$idle_clients" latency $port "$idle" "$requests" /api/video/health "$engine_pid")
  n=$("$idle_clients" latency $nport "$idle" "$requests" /api/video/health)
  echo "idle $idle, round $r: engine $e; nginx $n"
  ep99+=("$(sed -E 's/.*p99_us=([0-9.]+).*/\1/' <<<"$e")")
  np99+=("$(sed -E 's/.*p99_us=([0-9.]+).*/\1/' <<<"$n")")
  erss+=("$(sed -E 's/.*rss_kb=([0-9]+).*/\1/' <<<"$e")")
  sleep 6  # the silent connections time out on both servers
done
ep99_m=$(echo "${ep99[@]}" | median) np99_m=$(echo "${np99[@]}" | median)
rss_held=$(echo "${erss[@]}" | median)

# Exec to first answer: the engine restarted several times.
kill "$engine_pid"; wait "$engine_pid" 2>/dev/null || true
while busy $port; do sleep 0.05; done
st=()
for _ in $(seq "$starts"); do
  out=$(HOME="$dir/home" ZARNEL_VIDEO_YTDLP=/bin/false ZARNEL_VIDEO_FFMPEG=/bin/false \
    "$idle_clients" startup $port /api/video/health "$engine" --server)
  st+=("$(sed -E 's/startup_us=//' <<<"$out")")
done
st_m=$(echo "${st[@]}" | median)

# The same for nginx, as a reference for what exec costs on this machine.
kill "${pids[1]}"; wait "${pids[1]}" 2>/dev/null || true
while busy $nport; do sleep 0.05; done
nst=()
for _ in $(seq "$starts"); do
  out=$("$idle_clients" startup $nport /api/video/health "$(command -v nginx)" -c "$dir/nginx.conf" \
    -p "$dir" -e "$dir/error.log")
  nst+=("$(sed -E 's/startup_us=//' <<<"$out")")
done
nst_m=$(echo "${nst[@]}" | median)

missed=0
check() {  # check TEXT VALUE GOAL OP
  local result=ok
  awk -v v="$2" -v g="$3" -v op="$4" 'BEGIN {exit !(op == ">=" ? v >= g : op == "<=" ? v <= g : v < g)}' \
    || { result=MISSED; missed=1; }
  echo "$1 (goal $4 $3: $result)"
}
hr=$(ratio "$eh_m" "$nh_m") jr=$(ratio "$ej_m" "$nj_m") pr=$(ratio "$ep99_m" "$np99_m")
echo
echo "== engine vs nginx ($(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); wrk -t2 -c64 -d${secs}s, median of $rounds rounds)"
check "health throughput: engine $eh_m/s, nginx $nh_m/s, ratio $hr" "$hr" 1.0 '>='
check "job poll throughput: engine $ej_m/s, nginx $nj_m/s, ratio $jr" "$jr" 1.0 '>='
check "p99 with $idle idle: engine ${ep99_m}us, nginx ${np99_m}us, ratio $pr" "$pr" 1.2 '<='
check "resident memory idle: ${rss_idle} kB (after load ${rss_after_load} kB)" "$rss_idle" 4096 '<'
check "resident memory with $idle idle: ${rss_held} kB" "$rss_held" 65536 '<'
check "exec to first health answer: median ${st_m}us of $starts (nginx ${nst_m}us, ratio $(ratio "$st_m" "$nst_m"))" "$st_m" 10000 '<'
exit "$missed"
