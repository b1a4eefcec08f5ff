# Sourced by the benchmarks that run the real engine on its fixed port.

# True when something answers on 127.0.0.1:PORT.
busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# claim_port NAME PORT SCRIPT ARGS...: when another engine holds the port,
# root re-runs the whole script in a private network namespace with its own
# loopback; otherwise a taken port ends the script.
claim_port() {
  local name=$1 port=$2 script=$3
  shift 3
  if busy "$port" && [[ -z ${ZARNEL_BENCH_NETNS:-} ]] && unshare -n true 2>/dev/null; then
    echo "port $port is in use here: measuring in a private network namespace" >&2
    exec unshare -n env ZARNEL_BENCH_NETNS=1 ZARNEL_ENGINE="$engine" \
      bash -c 'ip link set lo up && exec "$0" "$@"' "$script" "$@"
  fi
  if busy "$port"; then echo "$name: port $port is in use; stop the engine first" >&2; exit 2; fi
}
