#!/usr/bin/env bash
# Requests per CPU-second of the korvo HTTP server against Go's net/http serving the same
# routes, under wrk with 50 keep-alive connections. Both run on loopback, one after the other.
# Usage: bench/http_server.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ninja -C "$build" korvo_http_bench >/dev/null
(cd bench/go_http_peer && go build -o "$work/go_http_peer" main.go)
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"event":"issue_comment","repo":"owner/repo","issue":42,"title":"Flaky test","user":"alice","comment":"/claude fix the flaky test","branch":"","status":"","matrix_room_id":"","matrix_source":""}'
LUA

ticks=$(getconf CLK_TCK)
port=$((20000 + RANDOM % 20000))

# Prints requests per CPU-second of the server binary $1 for the wrk arguments that follow.
measure() {
  local bin=$1
  shift
  "$bin" "$port" &
  local pid=$!
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
  wrk -t2 -c50 -d2s "$@" >/dev/null
  local before after out reqs
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$(wrk -t2 -c50 -d"${seconds}s" "$@")
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$reqs" -v t=$((after - before)) -v hz="$ticks" 'BEGIN {printf "%.0f", r / (t / hz)}'
}

for route in healthz wakeup; do
  args=("http://127.0.0.1:PORT/$route")
  [ "$route" = wakeup ] && args=(-s "$work/post.lua" "${args[@]}")
  korvo=$(measure "$build/korvo_http_bench" "${args[@]/PORT/$port}")
  go=$(measure "$work/go_http_peer" "${args[@]/PORT/$port}")
  awk -v k="$korvo" -v g="$go" -v r="$route" \
    'BEGIN {printf "%-8s korvo %7d req/cpu-s   go %7d req/cpu-s   ratio %.2f\n", r, k, g, k / g}'
done
