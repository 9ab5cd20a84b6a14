#!/usr/bin/env bash
# korvo-relay under load, on loopback:
#  1. intake: wrk POSTs one fixed signed webhook (the real forge's issue-comment delivery,
#     6.5 KB of pretty-printed JSON) with a new delivery ID per request, so that each one is
#     checked, parsed, translated, matched and journalled (no registration matches it);
#     reports signed webhooks accepted per CPU-second of the relay;
#  2. delivery latency: 50 targets register, then webhooks arrive at a steady pace; reports
#     p50/p99 from sending the webhook to each target's handler (bench/relay_bench.cpp).
# No peer: no self-hosted webhook relay installs from the package registries reachable here
# (the known Go webhook receiver is refused by the module proxy; the npm and PyPI forwarders
# relay through a hosted channel or are SDKs of hosted services).
# Usage: bench/relay.sh [build-dir] [seconds] [connections] [webhooks for the latency run]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
conns=${3:-50}
webhooks=${4:-400}
. bench/common.sh

ninja -C "$build" korvo-relay korvo_relay_bench >/dev/null

python3 - "$work/body.json" <<'PY'
import json, sys
doc = json.load(open("tests/fixtures/forge-webhooks/issue_comment-created.json"))
open(sys.argv[1], "w").write(doc["body_raw"])
PY
secret=bench-secret
sig=$(openssl dgst -sha256 -hmac "$secret" <"$work/body.json" | awk '{print $NF}')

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
LUA

port=$(free_port)
KORVO_RELAY_SECRET=$secret "$build/korvo-relay" --listen "127.0.0.1:$port" \
  --store "$work/registrations.json" 2>"$work/relay.log" &
pid=$!
track "$pid"
wait_port "$port"

ticks=$(getconf CLK_TCK)
export BODY=$work/body.json SIG=$sig
wrk -t2 -c"$conns" -d2s -s "$work/hook.lua" "http://127.0.0.1:$port" >/dev/null
before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency -s "$work/hook.lua" "http://127.0.0.1:$port")
after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
reqs=$(awk '/requests in/ {print $1}' <<<"$out")
bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
awk -v r="$reqs" -v bad="${bad:-0}" -v rps="$rps" -v p99="$p99" -v cpu=$((after - before)) \
  -v hz="$ticks" 'BEGIN {
    printf "intake   %8.0f webhooks/s   p99 %s   %8.0f accepted/cpu-s   refused %d\n",
      rps, p99, (r - bad) / (cpu / hz), bad }'

echo -n "delivery "
"$build/korvo_relay_bench" "$port" "$secret" "$work/body.json" korvo-admin/demo 50 "$webhooks" 20
