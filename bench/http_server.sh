#!/usr/bin/env bash
# The korvo HTTP server against Go's net/http serving the same two routes, one after the other
# on loopback:
#   - wrk -t2 with 50 keep-alive connections on each route: requests per second, p99 latency
#     and requests per CPU-second of the server (completed requests / its user+system time);
#   - 10,000 idle connections opened and held: the growth of the server's resident memory
#     (target for korvo: under 20 MB).
# Usage: bench/http_server.sh [build-dir] [seconds]
#   KORVO_HTTP_BENCH=path  measures that server binary instead of building one
#   BENCH_LOAD=1           two compiles keep both cores busy while the servers are measured
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-8}
idle=10000
. bench/common.sh

bench=${KORVO_HTTP_BENCH:-}
if [ -z "$bench" ]; then
  ninja -C "$build" korvo_http_bench >/dev/null
  bench=$build/korvo_http_bench
fi
(cd bench/go_http_peer && go build -o "$work/go_http_peer" main.go)
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"event":"issue_comment","repo":"owner/repo","issue":42,"title":"Flaky test","user":"alice","comment":"/claude fix the flaky test","branch":"","status":"","matrix_room_id":"","matrix_source":""}'
LUA
# Opens N connections, holds them idle, says so, and keeps them until its input closes.
cat >"$work/hold.py" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
print("held", flush=True)
sys.stdin.read()
PY
ulimit -n "$(ulimit -Hn)"

start_compile_load

ticks=$(getconf CLK_TCK)
port=$(free_port)
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Prints "req/s p99-ms req/cpu-s" of the server binary $1 for the wrk arguments that follow.
measure() {
  local bin=$1
  shift
  "$bin" "$port" &
  local pid=$!
  wait_port "$port"
  wrk -t2 -c50 -d2s "$@" >/dev/null
  local before after out
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$(wrk -t2 -c50 -d"${seconds}s" --latency "$@")
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v t=$((after - before)) -v hz="$ticks" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v
    }
    /requests in/ { reqs = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f %.0f\n", rps, p99, reqs / (t / hz) }' <<<"$out"
}

# Prints the growth of the resident memory of server binary $1 (KiB) with $idle connections.
idle_growth() {
  "$1" "$port" $((idle + 100)) &
  local pid=$!
  wait_port "$port"
  sleep 0.5
  local before after
  before=$(rss_kb "$pid")
  mkfifo "$work/hold.in"
  python3 "$work/hold.py" "$port" "$idle" <"$work/hold.in" >"$work/hold.out" &
  local holder=$!
  exec 4>"$work/hold.in"
  for _ in $(seq 300); do
    grep -q held "$work/hold.out" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  after=$(rss_kb "$pid")
  exec 4>&-
  wait "$holder" 2>/dev/null || true
  rm -f "$work/hold.in" "$work/hold.out"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo $((after - before))
}

printf "%-8s %-6s %9s %8s %11s\n" route server req/s "p99 ms" req/CPU-s
for route in healthz wakeup; do
  args=("http://127.0.0.1:PORT/$route")
  [ "$route" = wakeup ] && args=(-s "$work/post.lua" "${args[@]}")
  read -r krps kp99 kcpu < <(measure "$bench" "${args[@]/PORT/$port}")
  read -r grps gp99 gcpu < <(measure "$work/go_http_peer" "${args[@]/PORT/$port}")
  printf "%-8s %-6s %9d %8.2f %11d\n" "$route" korvo "$krps" "$kp99" "$kcpu"
  printf "%-8s %-6s %9d %8.2f %11d\n" "$route" go "$grps" "$gp99" "$gcpu"
  awk -v k="$kcpu" -v g="$gcpu" -v r="$route" \
    'BEGIN {printf "%-8s ratio  %.2f (korvo / go, requests per CPU-second)\n", r, k / g}'
done
k=$(idle_growth "$bench")
g=$(idle_growth "$work/go_http_peer")
awk -v k="$k" -v g="$g" -v n="$idle" 'BEGIN {
  printf "%d idle connections: korvo +%.1f MB, go +%.1f MB resident (target for korvo: < 20 MB)\n",
    n, k * 1024 / 1e6, g * 1024 / 1e6 }'
