#!/usr/bin/env bash
# The dispatcher's event intake under load: POST /wakeup with an issue_comment event that
# holds no command (parsed, looked at, answered 200), on a real `korvo dispatcher run`,
# against the Go peer doing the same work (../shared/bench/intake). wrk -t2 on loopback,
# one server after the other; reports requests per second, p99 latency and requests per
# CPU-second of the server (completed requests / the server's user+system CPU time).
# Usage: bench/dispatcher.sh [build-dir] [seconds] [connections]
#   KORVO_BIN=path  measures that korvo binary instead of building one
#   BENCH_LOAD=1    two compiles keep both cores busy while the servers are measured
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
conns=${3:-50}
shared=${KORVO_SHARED:-$(cd ../shared 2>/dev/null && pwd || echo /work/shared)}
lua=$shared/bench/wakeup.lua
. bench/common.sh

korvo=${KORVO_BIN:-}
if [ -z "$korvo" ]; then
  ninja -C "$build" korvo >/dev/null
  korvo=$build/korvo
fi
(cd "$shared/bench/intake" && GOFLAGS=-mod=mod GOPROXY=off go build -o "$work/go-intake" .)

start_accept_all_relay

ticks=$(getconf CLK_TCK)

start_compile_load

# measure NAME PID PORT: warm-up, then one measured wrk run; prints one result line.
measure() {
  local name=$1 pid=$2 p=$3 before after out
  wrk -t2 -c"$conns" -d2s -s "$lua" "http://127.0.0.1:$p/wakeup" >/dev/null
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" -s "$lua" "http://127.0.0.1:$p/wakeup")
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  awk -v name="$name" -v cpu=$((after - before)) -v hz="$ticks" '
    /^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); r[kv[1]] = kv[2] }
      errs = r["err_connect"] + r["err_read"] + r["err_write"] + r["err_status"] + r["err_timeout"]
      printf "%-6s %9.0f req/s   p99 %6.2f ms   %9.0f req/cpu-s   errors %d\n",
        name, r["rps"], r["p99_us"] / 1000, r["requests"] / (cpu / hz), errs
      print r["requests"] / (cpu / hz) > "/dev/stderr"
    }' <<<"$out" 2>"$work/$name.cpu"
}

kport=$(free_port)
"$korvo" dispatcher run --repo o/r --relay "http://127.0.0.1:$relay_port" --port "$kport" \
  --slot korvo-slot-1=http://127.0.0.1:1 --forgejo-token bench --state-file "" \
  2>"$work/korvo.log" &
kpid=$!
track "$kpid"
wait_port "$kport"
measure korvo "$kpid" "$kport"
kill -TERM "$kpid"; wait "$kpid" || true

gport=$(free_port)
"$work/go-intake" -addr "127.0.0.1:$gport" 2>"$work/go.log" &
gpid=$!
track "$gpid"
wait_port "$gport"
measure go "$gpid" "$gport"

awk -v k="$(cat "$work/korvo.cpu")" -v g="$(cat "$work/go.cpu")" \
  'BEGIN {printf "ratio  %.2f (korvo / go, requests per CPU-second; target >= 1.5)\n", k / g}'
