#!/usr/bin/env bash
# Start-up time and idle memory of one or more engine builds against a
# minimal C server, in one run, sides alternating:
#
#   exec to the first 200 answer of GET /api/video/health (a client that
#     connects again at once after every refusal), for each engine started
#     headless (--server) and for the reference, a C server of a few lines
#     (accept, read, write a fixed 200 JSON answer) compiled here;
#   idle memory SETTLE_MS after that answer, from /proc/PID/smaps_rollup:
#     resident (Rss), proportional (Pss) and private (Private_Clean +
#     Private_Dirty; like Pss it depends on which other processes map the
#     same files at the time) and anonymous (the process's own pages: heap,
#     stacks, relocated data);
#   the same for each engine starting with a full history (HISTORY jobs in
#     its jobs.json);
#   which shared objects each engine maps at idle, what they hold resident,
#     and the share of libcurl with what only it brings in (its TLS stack).
#
# Usage: startup_bench.sh [LABEL=]ENGINE...   (env: RUNS=15 SETTLE_MS=3000
#        HISTORY=500, 0 for none)
# ENGINE is a built zarnel-video-engine (Release), with its "web" folder
# beside it. Every start gets fresh private HOME, XDG_* and TMPDIR folders and
# ZARNEL_VIDEO_AUTO_UPDATE=0; where the kernel allows it the whole run is in
# a network namespace of its own (the engine's port is fixed), else port 8767
# must be free. Prints medians and ratios as Markdown tables.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-15}
settle=${SETTLE_MS:-3000}
history=${HISTORY:-500}
port=8767

(($# >= 1)) || { echo "usage: startup_bench.sh [LABEL=]ENGINE..." >&2; exit 2; }
labels=() engines=()
for arg in "$@"; do
  label=${arg%%=*} path=${arg#*=}
  [[ $arg == *=* ]] || { label="engine $((${#engines[@]} + 1))"; path=$arg; }
  [[ -x $path ]] || { echo "startup_bench: $path is not an executable" >&2; exit 2; }
  labels+=("$label") engines+=("$(readlink -f "$path")")
done

# shellcheck source=bench/port.sh
source "$root/bench/port.sh"
if [[ -z ${ZARNEL_BENCH_NETNS:-} ]] && unshare -n true 2>/dev/null; then
  # shellcheck disable=SC2016  # the inner shell expands them
  exec unshare -n env ZARNEL_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
    "$(readlink -f "$0")" "$@"
fi
if busy $port; then echo "startup_bench: port $port is in use" >&2; exit 2; fi

dir=$(mktemp -d)
cleanup() { rm -rf "$dir"; }
trap cleanup EXIT

# The client: spawns the server, asks for health until a 200 answer, waits,
# reads the server's memory, copies its smaps, ends it (SIGTERM, then SIGKILL
# after 5 s). Prints "startup_us rss_kb pss_kb private_kb anonymous_kb".
cat >"$dir/probe.c" <<'EOF'
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* One request on a new connection; 1 when the answer is a 200. */
static int ask(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return 0;
  }
  struct timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char request[128];
  int n = snprintf(request, sizeof request,
                   "GET /api/video/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                   "Connection: close\r\n\r\n", port);
  char head[16] = {0}, buffer[4096];
  size_t got = 0;
  if (send(fd, request, (size_t)n, MSG_NOSIGNAL) == n) {
    ssize_t r;
    while ((r = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      for (ssize_t i = 0; i < r && got < sizeof head - 1; ++i) head[got++] = buffer[i];
    }
  }
  close(fd);
  return strncmp(head, "HTTP/1.1 200", 12) == 0;
}

static long field(const char* text, const char* name) {
  const char* at = strstr(text, name);
  return at ? atol(at + strlen(name)) : 0;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: probe PORT SETTLE_MS SMAPS_COPY PROGRAM [ARG...]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  double start = now_us();
  pid_t pid;
  if (posix_spawn(&pid, argv[4], NULL, NULL, argv + 4, environ) != 0) {
    perror("probe: spawn");
    return 1;
  }
  int answered = 0, status;
  while (!answered && now_us() - start < 10e6) {
    answered = ask(port);
    if (!answered && waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "probe: %s ended before answering\n", argv[4]);
      return 1;
    }
  }
  double micros = now_us() - start;
  long rss = 0, pss = 0, private_kb = 0, anonymous = 0;
  if (answered) {
    usleep((useconds_t)atoi(argv[2]) * 1000);
    char path[64], text[8192] = {0};
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
    FILE* f = fopen(path, "r");
    if (f) {
      fread(text, 1, sizeof text - 1, f);
      fclose(f);
    }
    rss = field(text, "\nRss:");
    pss = field(text, "\nPss:");
    private_kb = field(text, "\nPrivate_Clean:") + field(text, "\nPrivate_Dirty:");
    anonymous = field(text, "\nAnonymous:");
    if (strcmp(argv[3], "-") != 0) {
      snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
      FILE* in = fopen(path, "r");
      FILE* out = fopen(argv[3], "w");
      size_t n;
      while (in && out && (n = fread(text, 1, sizeof text, in)) > 0) fwrite(text, 1, n, out);
      if (in) fclose(in);
      if (out) fclose(out);
    }
  }
  kill(pid, SIGTERM);
  double stop = now_us();
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (now_us() - stop > 5e6) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  if (!answered) {
    fprintf(stderr, "probe: %s did not answer within 10 s\n", argv[4]);
    return 1;
  }
  printf("%.0f %ld %ld %ld %ld\n", micros, rss, pss, private_kb, anonymous);
  return 0;
}
EOF

# The reference: as little as a server can be.
cat >"$dir/reference.c" <<'EOF'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 38\r\n"
      "Connection: close\r\n\r\n{\"ok\":true,\"ytDlp\":true,\"ffmpeg\":true}";
  if (argc < 2) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 128) != 0) return 1;
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    char request[4096];
    if (read(c, request, sizeof request) > 0 && write(c, answer, sizeof answer - 1) < 0) {
    }
    close(c);
  }
}
EOF
cc -O2 -Wall -Wextra -Werror "$dir/probe.c" -o "$dir/probe"
cc -O2 -Wall -Wextra -Werror "$dir/reference.c" -o "$dir/reference"

# A full history: finished jobs in the API's form, as the engine keeps them.
if ((history > 0)); then
  {
    printf '{"version":1,"jobs":['
    for i in $(seq "$history"); do
      ((i > 1)) && printf ','
      printf '{"id":"%08x-0000-4000-8000-%012x","status":"completed","progress":100.0,' "$i" "$i"
      printf '"title":"示例视频 %d：一段足够长的标题，像网页上的那样","mode":"mp4",' "$i"
      printf '"requestedMode":"mp4","filename":"示例视频 %d.mp4",' "$i"
      printf '"url":"https://media.example.test/watch?v=%011d",' "$i"
      printf '"createdAt":"2026-12-01T08:%02d:%02d.000Z","finishedAt":"2026-12-01T09:%02d:%02d.000Z"}' \
        $((i / 60 % 60)) $((i % 60)) $((i / 60 % 60)) $((i % 60))
    done
    printf ']}'
  } >"$dir/jobs.json"
fi

# Sides: the reference, then each engine, with a full history when asked.
side_names=("reference (C)") side_cmds=("$dir/reference $port") side_jobs=(0) side_engine=(-1)
for i in "${!engines[@]}"; do
  side_names+=("${labels[$i]}") side_cmds+=("${engines[$i]} --server") side_jobs+=(0)
  side_engine+=("$i")
  if ((history > 0)); then
    side_names+=("${labels[$i]}, $history jobs kept") side_cmds+=("${engines[$i]} --server")
    side_jobs+=(1) side_engine+=(-1)
  fi
done
nsides=${#side_names[@]}

# One start of side S with fresh private folders; appends its figures.
measure() {
  local s=$1 keep=$2 run="$dir/run"
  rm -rf "$run"
  mkdir -p "$run"/{home,state,data,config,tmp}
  if ((${side_jobs[$s]})); then
    mkdir "$run/state/zarnel-video-engine"
    chmod 700 "$run/state/zarnel-video-engine"
    install -m 600 "$dir/jobs.json" "$run/state/zarnel-video-engine/jobs.json"
  fi
  local smaps=-
  ((keep)) && smaps="$dir/smaps.$s"
  # shellcheck disable=SC2086  # the command is a program and plain words
  env -i PATH=/usr/bin:/bin HOME="$run/home" XDG_STATE_HOME="$run/state" \
    XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" TMPDIR="$run/tmp" \
    ZARNEL_VIDEO_AUTO_UPDATE=0 "$dir/probe" $port "$settle" "$smaps" ${side_cmds[$s]} \
    >>"$dir/result.$s"
  rm -rf "$run"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for s in $(seq 0 $((nsides - 1))); do measure "$s" 0; done  # warm the page cache
for s in $(seq 0 $((nsides - 1))); do : >"$dir/result.$s"; done
for r in $(seq "$runs"); do
  for k in $(seq 0 $((nsides - 1))); do
    s=$(((k + r) % nsides))
    measure "$s" $((r == runs))
  done
  echo "run $r of $runs done (load average $(cut -d' ' -f1 /proc/loadavg))" >&2
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() {  # median COLUMN FILE
  awk -v c="$1" '{print $c}' "$2" | sort -n | awk '{a[NR] = $1} END {
    print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1000}'; }

echo
echo "== start-up and idle memory ($(nproc) cores, load average $load_before before and" \
  "$load_after after; medians of $runs starts per side, sides alternating; memory" \
  "${settle} ms after the first answer)"
echo
echo "| side | exec to first answer | ÷ reference | RSS | PSS | private | anonymous |"
echo "|---|---|---|---|---|---|---|"
start0=$(median 1 "$dir/result.0")
declare -A med
for s in $(seq 0 $((nsides - 1))); do
  for c in 1 2 3 4 5; do med[$s,$c]=$(median $c "$dir/result.$s"); done
  printf '| %s | %s ms | %s | %s kB | %s kB | %s kB | %s kB |\n' "${side_names[$s]}" \
    "$(ms "${med[$s,1]}")" "$(ratio "${med[$s,1]}" "$start0")" "${med[$s,2]%.*}" "${med[$s,3]%.*}" \
    "${med[$s,4]%.*}" "${med[$s,5]%.*}"
done

if ((${#engines[@]} > 1)); then
  echo
  echo "| against ${labels[0]} | exec to first answer | RSS | PSS | private | anonymous |"
  echo "|---|---|---|---|---|---|"
  for s in $(seq 0 $((nsides - 1))); do
    ((s > 0)) || continue
    # The first engine's side of the same kind (with or without history).
    base=1
    ((${side_jobs[$s]})) && base=2
    ((s == base)) && continue
    printf '| %s | %s | %s | %s | %s | %s |\n' "${side_names[$s]}" \
      "$(ratio "${med[$s,1]}" "${med[$base,1]}")" "$(ratio "${med[$s,2]}" "${med[$base,2]}")" \
      "$(ratio "${med[$s,3]}" "${med[$base,3]}")" "$(ratio "${med[$s,4]}" "${med[$base,4]}")" \
      "$(ratio "${med[$s,5]}" "${med[$base,5]}")"
  done
fi

# Resolved paths of the shared objects that libcurl brings in and nothing
# else the engine links needs.
deps() { ldd "$1" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
  xargs -r readlink -f | sort -u; }
curl_only() {
  local engine=$1 curl="" others=() name path
  while read -r name; do
    path=$(ldd "$engine" | awk -v n="$name" '$1 == n && $3 ~ /^\// {print $3}')
    [[ -n $path ]] || continue
    if [[ $name == libcurl* ]]; then curl=$path; else others+=("$path"); fi
  done < <(readelf -d "$engine" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [[ -n $curl ]] || return 0
  comm -23 <({ readlink -f "$curl"; deps "$curl"; } | sort -u) \
    <(for p in "${others[@]}"; do readlink -f "$p"; deps "$p"; done | sort -u)
}

for i in "${!engines[@]}"; do
  s=1
  for j in $(seq 0 $((nsides - 1))); do
    if ((side_engine[j] == i)); then s=$j; fi
  done
  [[ -s $dir/smaps.$s ]] || continue
  # name rss pss private, per mapped file ([heap], [stack], [anon] as such).
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = NF >= 6 ? $6 : "[anon]"}
       /^Rss:/ {rss[name] += $2} /^Pss:/ {pss[name] += $2}
       /^Private_(Clean|Dirty):/ {prv[name] += $2}
       END {for (n in rss) print n, rss[n], pss[n], prv[n]}' "$dir/smaps.$s" |
    sort -k2,2nr >"$dir/objects.$s"
  curl_only "${engines[$i]}" >"$dir/curl.$i"
  echo
  echo "== ${labels[$i]}: what is resident at idle, by mapping (last run)"
  echo
  echo "| mapping | RSS | PSS | private |"
  echo "|---|---|---|---|"
  awk '{printf "| %s | %d kB | %d kB | %d kB |\n", $1, $2, $3, $4}' "$dir/objects.$s"
  awk -v list="$(cat "$dir/curl.$i")" 'BEGIN {n = split(list, names, "\n"); for (k = 1; k <= n; k++) curl[names[k]] = 1}
       $1 ~ /\.so/ {m++; r += $2; p += $3; v += $4}
       ($1 in curl) {cn++; cr += $2; cp += $3; cv += $4}
       END {
         printf "| all %d shared objects | %d kB | %d kB | %d kB |\n", m, r, p, v
         if (cn) printf "| libcurl and the %d objects only it brings | %d kB | %d kB | %d kB |\n", cn - 1, cr, cp, cv
       }' "$dir/objects.$s"
done
