#!/usr/bin/env bash
# korvo-relay under load on loopback, beside the relay of an earlier build and the Go peer
# (bench/go_relay_peer: the relay's hot path in idiomatic Go), in one run. Each relay is
# started fresh for each measure, pinned to SERVER_CPUS; the load tools run on TOOL_CPUS.
#   intake R    R registrations (R in INTAKE_REGS) for issues of the webhook's repository
#               that it does not name (matched against, never delivered to), then wrk -t2
#               -c50 POSTs the forge's 6.5-KB signed issue_comment delivery with a new
#               delivery ID each time: webhooks accepted per second and per CPU-second of
#               the relay; with R > 0 also the median time of the last 100 registrations
#   deliver M   relayload (bench/relayload): M wildcard targets, each a listener of its own,
#               200 webhooks one every 20 ms: the relay's CPU time, and the delivery latency
#               (webhook sent to target's handler) p50/p99 over every event and target
#   hanging H   korvo_relay_bench: one answering target beside H registrations of a socket
#               that accepts and never answers, 400 webhooks one every 20 ms: the answering
#               target's latency p50/p99 (H = 0 is its idle figure); korvo relays only
# Usage: bench/relay.sh [build-dir] [earlier-build-dir]
#   the earlier build dir (optional) holds korvo-relay built from the previous commit
#   ROUNDS (2), WRK_SECONDS (10), INTAKE_REGS ("0 1000"), DELIVER_TARGETS (50),
#   HANGING ("0 300"), SERVER_CPUS (2,3), TOOL_CPUS (4-9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
old=${2:-}
rounds=${ROUNDS:-2}
seconds=${WRK_SECONDS:-10}
intake_regs=${INTAKE_REGS:-"0 1000"}
deliver_targets=${DELIVER_TARGETS:-50}
hanging=${HANGING:-"0 300"}
server_cpus=${SERVER_CPUS:-2,3}
tool_cpus=${TOOL_CPUS:-4-9}
. bench/common.sh

ninja -C "$build" korvo-relay korvo_relay_bench >/dev/null
relay_bench=$build/korvo_relay_bench
(cd bench/go_relay_peer && GOFLAGS=-mod=mod GOPROXY=off go build -o "$work/go-relay" .)
(cd bench/relayload && GOFLAGS=-mod=mod GOPROXY=off go build -o "$work/relayload" .)
kinds="korvo"
[ -n "$old" ] && kinds="$kinds earlier"
kinds="$kinds go"

python3 - "$work/body.json" <<'PY'
import json, sys
doc = json.load(open("tests/fixtures/forge-webhooks/issue_comment-created.json"))
open(sys.argv[1], "w").write(doc["body_raw"])
PY
secret=bench-secret
sig=$(openssl dgst -sha256 -hmac "$secret" <"$work/body.json" | awk '{print $NF}')
repo=korvo-admin/demo

cat >"$work/hook.lua" <<'LUA'
local f = assert(io.open(os.getenv("BODY"), "rb"))
local body = f:read("*a")
f:close()
local sig = os.getenv("SIG")
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
function request()
  n = n + 1
  return wrk.format("POST", "/hooks/forge", {
    ["Content-Type"] = "application/json",
    ["X-Gitea-Event"] = "issue_comment",
    ["X-Gitea-Event-Type"] = "issue_comment",
    ["X-Gitea-Delivery"] = "wrk-" .. tid .. "-" .. n,
    ["X-Gitea-Signature"] = sig,
  }, body)
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d rps=%.1f p99_us=%d errors=%d refused=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
LUA

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
secs() { awk -v a="$1" -v b="$2" -v t="$ticks" 'BEGIN {printf "%.2f", (b - a) / t}'; }
field() { sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" <<<" $2"; }

# start_relay KIND NAME: sets pid and port.
start_relay() {
  local kind=$1 name=$2
  port=$(free_port)
  case $kind in
    korvo | earlier)
      local bin=$build/korvo-relay
      [ "$kind" = earlier ] && bin=$old/korvo-relay
      KORVO_RELAY_SECRET=$secret taskset -c "$server_cpus" "$bin" --listen "127.0.0.1:$port" \
        --store "$work/$name.json" 2>"$work/$name.log" &
      ;;
    go) RELAY_SECRET=$secret taskset -c "$server_cpus" "$work/go-relay" -addr "127.0.0.1:$port" \
      2>"$work/$name.log" & ;;
  esac
  pid=$!
  track "$pid"
  wait_port "$port"
}
stop_relay() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

table=$work/table
printf '%-8s %-5s %-12s %10s %10s %9s %9s %12s %9s %9s\n' relay round measure "hooks/s" \
  "hook p99" "CPU s" refused "accepted/cpu" "p50 ms" "p99 ms" >"$table"
row() { printf '%-8s %-5s %-12s %10s %10s %9s %9s %12s %9s %9s\n' "$@" | tee -a "$table"; }

echo "relay bench: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load avg $(cut -d' ' -f1-3 /proc/loadavg)," \
  "relays on CPUs $server_cpus, tools on $tool_cpus"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round (load avg $(cut -d' ' -f1-3 /proc/loadavg))"
  for kind in $kinds; do
    for regs in $intake_regs; do
      start_relay "$kind" "$kind-intake-$regs-$round"
      reg=-
      if ((regs > 0)); then
        out=$(taskset -c "$tool_cpus" "$work/relayload" -relay "http://127.0.0.1:$port" \
          -secret $secret -body "$work/body.json" -repo $repo -match 0 -other "$regs" -webhooks 0)
        reg=$(field reg_last100_p50_ms "$out")
      fi
      BODY=$work/body.json SIG=$sig taskset -c "$tool_cpus" wrk -t2 -c50 -d2s -s "$work/hook.lua" \
        "http://127.0.0.1:$port" >/dev/null
      c0=$(cpu_ticks "$pid")
      out=$(BODY=$work/body.json SIG=$sig taskset -c "$tool_cpus" wrk -t2 -c50 -d"${seconds}s" \
        -s "$work/hook.lua" "http://127.0.0.1:$port" | grep '^RESULT')
      c1=$(cpu_ticks "$pid")
      cpu=$(secs "$c0" "$c1")
      requests=$(field requests "$out") refused=$(field refused "$out")
      row "$kind" "$round" "intake $regs" "$(field rps "$out")" \
        "$(awk -v u="$(field p99_us "$out")" 'BEGIN {printf "%.2fms", u / 1000}')" "$cpu" \
        "$((refused + $(field errors "$out")))" \
        "$(awk -v r=$((requests - refused)) -v c="$cpu" 'BEGIN {printf "%.0f", (c > 0 ? r / c : 0)}')" \
        "$reg" ""
      stop_relay
    done

    start_relay "$kind" "$kind-deliver-$round"
    c0=$(cpu_ticks "$pid")
    out=$(taskset -c "$tool_cpus" "$work/relayload" -relay "http://127.0.0.1:$port" \
      -secret $secret -body "$work/body.json" -repo $repo -match "$deliver_targets" -other 0 \
      -webhooks 200 -interval 20ms) || echo "$kind: not every delivery arrived: $out" >&2
    c1=$(cpu_ticks "$pid")
    row "$kind" "$round" "deliver $deliver_targets" "" "" "$(secs "$c0" "$c1")" \
      "$(($(field want "$out") - $(field deliveries "$out")))" "" "$(field lat_p50_ms "$out")" \
      "$(field lat_p99_ms "$out")"
    stop_relay

    [ "$kind" = go ] && continue
    for h in $hanging; do
      start_relay "$kind" "$kind-hanging-$h-$round"
      out=$(taskset -c "$tool_cpus" "$relay_bench" "$port" $secret "$work/body.json" $repo 1 400 20 \
        "$h" 2>&1) || echo "$kind: $out" >&2
      row "$kind" "$round" "hanging $h" "" "" "" "" "" \
        "$(sed -n 's/.*p50 \([0-9.]*\) ms.*/\1/p' <<<"$out")" \
        "$(sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' <<<"$out")"
      stop_relay
    done
  done
done
echo
cat "$table"
echo "load avg at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
