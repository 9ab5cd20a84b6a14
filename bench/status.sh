#!/usr/bin/env bash
# The operator's view under load: a real `korvo dispatcher run` with 100 busy slots and
# 10,000 queued requests (restored from a state file; one wake-up listener answers for every
# slot), measured with wrk -t1 -c1 on loopback:
#   - time per GET /status (and /status.html, /metrics; /queue, which renders the same queue,
#     for scale);
#   - the latency of a routing (a follow-up "/claude" comment: the dispatcher lock, a post to
#     the slot, a save) alone, while four connections read /status without pause, and while
#     they read /healthz (no lock: the cost of the load alone).
# Usage: bench/status.sh [build-dir] [seconds]
#   KORVO_BIN=path  measures that korvo binary instead of building one
# Run it under the machine-wide benchmark lock: flock /tmp/korvo-bench.lock bash bench/status.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
. bench/common.sh

korvo=${KORVO_BIN:-}
if [ -z "$korvo" ]; then
  ninja -C "$build" -j8 korvo >/dev/null
  korvo=$PWD/$build/korvo
fi

start_accept_all_relay

lport=$(free_port)
(cd "$work" && exec "$korvo" agent wakeup --all --port "$lport" --log-file /dev/null \
  --url "http://127.0.0.1:$lport/wakeup" --relay "http://127.0.0.1:$relay_port") \
  2>"$work/listener.log" &
track $!
wait_port "$lport" || { cat "$work/listener.log"; exit 1; }

python3 - "$work/state.json" <<'PY'
import json, sys
slots = {f"korvo-slot-{n}": {"status": "busy", "assigned_issue": n, "assigned_repo": "o/r",
                             "assigned_at": "2026-01-01T08:00:00Z"} for n in range(1, 101)}
queue = [{"evt": {"event": "issue_comment", "repo": "o/r", "issue": 1000 + i,
                  "title": f"Issue {1000 + i}", "user": "alice",
                  "comment": f"/claude fix the flaky test number {i}"},
          "intent": f"fix the flaky test number {i}"} for i in range(10000)]
json.dump({"slots": slots, "queue": queue}, open(sys.argv[1], "w"), indent=2)
PY

dport=$(free_port)
args=(dispatcher run --repo o/r --relay "http://127.0.0.1:$relay_port" --port "$dport"
      --forgejo-url http://127.0.0.1:1 --forgejo-token bench --commenter-permission none
      --state-file "$work/state.json")
# An older korvo (KORVO_BIN, for a side-by-side run) has neither probes nor /status: only the
# routing and /queue are measured then.
status=0
if "$korvo" dispatcher run --help | grep -q -- --probe-interval; then
  status=1
  args+=(--probe-interval 0)
fi
for n in $(seq 1 100); do args+=(--slot "korvo-slot-$n=http://127.0.0.1:$lport"); done
"$korvo" "${args[@]}" 2>"$work/dispatcher.log" &
track $!
for _ in $(seq 200); do
  grep -q "dispatcher: listening on :$dport" "$work/dispatcher.log" && break
  sleep 0.05
done
grep -q "restored 10000 queued items" "$work/dispatcher.log"
[ "$(grep -c 'restored slot' "$work/dispatcher.log")" = 100 ]

# latency NAME URL [wrk args...]: mean and p99 of one connection's requests.
latency() {
  local name=$1 url=$2
  shift 2
  wrk -t1 -c1 -d2s "$@" "$url" >/dev/null
  wrk -t1 -c1 -d"${seconds}s" --latency "$@" "$url" | awk -v name="$name" '
    /Latency/ && !mean { mean = $2 }
    /^ +99%/ { p99 = $2 }
    /Requests\/sec/ { rps = $2 }
    END { printf "%-28s mean %9s   p99 %9s   %8.1f req/s\n", name, mean, p99, rps }'
}

base=http://127.0.0.1:$dport
echo "100 busy slots, 10000 queued; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ $status = 1 ]; then
  echo "status document: $(curl -s "$base/status" | wc -c) bytes"
  latency "GET /status" "$base/status"
  latency "GET /status.html" "$base/status.html"
  latency "GET /metrics" "$base/metrics"
fi
latency "GET /queue (for scale)" "$base/queue"

cat >"$work/followup.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"event":"issue_comment","repo":"o/r","issue":1,"user":"alice","comment":"/claude more"}'
LUA
latency "routing alone" "$base/wakeup" -s "$work/followup.lua"
# beside PATH: the routing's latency while four connections read PATH without pause; /healthz
# takes no lock and shows what the load alone costs.
beside() {
  wrk -t2 -c4 -d"$((seconds + 4))s" "$base$1" >"$work/readers.txt" &
  local readers=$!
  track "$readers"
  sleep 1
  latency "routing beside 4 $1" "$base/wakeup" -s "$work/followup.lua"
  wait "$readers"
  echo "  (the $1 readers: $(awk '/Requests\/sec/ {print $2}' "$work/readers.txt") req/s)"
}
[ $status = 0 ] || beside /status
beside /healthz
