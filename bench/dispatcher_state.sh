#!/usr/bin/env bash
# What one "/claude" request costs the dispatcher as its queue grows, with its state file
# written after every change. A real `korvo dispatcher run` with two slots and
# --commenter-permission none; a loopback fake peer plays the relay, both slots and the
# forge (answers 200, records nothing, calls nobody). Over one keep-alive connection to
# POST /wakeup: two requests make both slots busy, then N_MAX requests on distinct issues are
# queued. At each checkpoint (100, 1000, 10000) the last BLOCK queued requests are
# summarised (median, p90, p99 wall time; the dispatcher's CPU per request; the state file's
# size), then FOLLOWUPS follow-ups on a busy slot's issue are timed the same way. The run
# fails unless GET /slots then shows both slots busy and a queue of N_MAX.
#
# Each binary given runs one after the other in the same run (the first is the one built
# here unless KORVO_BIN names another); the goal is a cost at 10000 at most twice the cost
# at 100. The dispatcher is pinned to SERVER_CPUS (2,3: the product's 2 cores), the client
# and the fake peer to CLIENT_CPUS (4,5).
#
# Usage: bench/dispatcher_state.sh [build-dir] [other-korvo...]
#   N_MAX (10000), BLOCK (100), FOLLOWUPS (20), STATE=none (--state-file "": the control)
# Run it under the machine-wide lock: flock /tmp/korvo-bench.lock bash bench/dispatcher_state.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
n_max=${N_MAX:-10000}
block=${BLOCK:-100}
followups=${FOLLOWUPS:-20}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
. bench/common.sh

korvo=${KORVO_BIN:-}
if [ -z "$korvo" ]; then
  ninja -C "$build" korvo >/dev/null
  korvo=$build/korvo
fi
binaries=("$korvo" "$@")

cat >"$work/peer.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    do_GET = do_POST = do_PATCH = do_DELETE = answer
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
peer_port=$(free_port)
taskset -c "$client_cpus" python3 "$work/peer.py" "$peer_port" &
track $!
wait_port "$peer_port"
peer=http://127.0.0.1:$peer_port

cat >"$work/client.py" <<'PY'
import http.client, json, os, statistics, sys, time

port, pid, n_max, block, followups = (int(a) for a in sys.argv[1:6])
state = sys.argv[6]
checkpoints = [n for n in (100, 1000, 10000) if n <= n_max]
tck = os.sysconf("SC_CLK_TCK")
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

def cpu_s():
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tck

def event(issue, comment):
    return json.dumps({
        "event": "issue_comment", "repo": "zembric/korvo", "issue": issue,
        "title": "Flaky timeout in the sync loop integration test, case %d" % issue,
        "user": "mira.okafor", "comment": comment}).encode()

def post(body):
    t0 = time.perf_counter()
    conn.request("POST", "/wakeup", body, {"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("POST /wakeup answered %d" % r.status)
    return time.perf_counter() - t0

def get(path):
    conn.request("GET", path)
    return json.loads(conn.getresponse().read())

medians = {}

def row(kind, n, times, cpu):
    ms = sorted(t * 1e3 for t in times)
    medians[(kind, n)] = statistics.median(ms)
    size = os.path.getsize(state) if state != "-" and os.path.exists(state) else 0
    p = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    print("| %s | %d | %.2f | %.2f | %.2f | %.2f | %d |" % (
        kind, n, statistics.median(ms), p(0.90), p(0.99), cpu * 1e3 / len(ms), size), flush=True)

for issue in (1, 2):
    post(event(issue, "/claude fix the flaky test"))
print("| request | queue length | median ms | p90 ms | p99 ms | CPU ms/request | state file bytes |")
print("|---|---|---|---|---|---|---|")
times, cpu0, t_start = [], cpu_s(), time.perf_counter()
for i in range(1, n_max + 1):
    if (i - 1) % block == 0:
        times, cpu0 = [], cpu_s()
    times.append(post(event(1000 + i, "/claude fix case %d: the second sync request waits" % i)))
    if i in checkpoints:
        row("queued", i, times, cpu_s() - cpu0)
        ft, c0 = [], cpu_s()
        for j in range(followups):
            ft.append(post(event(1, "/claude follow-up %d on the flaky test" % j)))
        row("follow-up", i, ft, cpu_s() - c0)
print("queued %d requests in %.1f s" % (n_max, time.perf_counter() - t_start))
if ("queued", 100) in medians and ("queued", checkpoints[-1]) in medians and checkpoints[-1] > 100:
    print("queued at %d / at 100, median: %.2fx (goal: at most 2x)" % (
        checkpoints[-1], medians[("queued", checkpoints[-1])] / medians[("queued", 100)]))
slots = get("/slots")
ok = slots.get("queue_length") == n_max and all(
    s.get("status") == "busy" for s in slots["slots"].values())
print("GET /slots: queue_length=%s: %s" % (slots.get("queue_length"), "ok" if ok else "UNEXPECTED"))
sys.exit(0 if ok else 1)
PY

status=0
for bin in "${binaries[@]}"; do
  state=$work/state-$RANDOM.json
  [ "${STATE:-file}" = none ] && state=
  port=$(free_port)
  env -u FORGEJO_TOKEN -u MATRIX_TOKEN -u MATRIX_BOT_TOKEN -u MATRIX_SYNC_TOKEN \
    HOME="$work" KORVO_CREDENTIALS_PATH="$work/none.json" \
    taskset -c "$server_cpus" "$bin" dispatcher run --repo zembric/korvo \
    --slot "korvo-slot-1=$peer" --slot "korvo-slot-2=$peer" --relay "$peer" \
    --forgejo-url "$peer" --forgejo-token bench --matrix-homeserver "$peer" \
    --commenter-permission none --state-file "$state" --port "$port" 2>"$work/korvo.log" &
  kpid=$!
  track "$kpid"
  wait_port "$port"
  echo "== $bin (state file: ${state:-none}; load avg $(cut -d' ' -f1-3 /proc/loadavg))"
  taskset -c "$client_cpus" python3 "$work/client.py" "$port" "$kpid" "$n_max" "$block" \
    "$followups" "${state:--}" || status=1
  echo "RSS at the end: $(awk '/^VmRSS:/ {print $2}' "/proc/$kpid/status") kB"
  kill -TERM "$kpid"
  wait "$kpid" || true
  # Saves are written behind the requests: after the stop the file holds every request.
  if [ -n "$state" ]; then
    python3 -c 'import json, sys; q = json.load(open(sys.argv[1]))["queue"] or []
sys.exit(0 if len(q) == int(sys.argv[2]) else "state file after the stop: %d queued" % len(q))' \
      "$state" "$n_max" && echo "state file after the stop: $n_max queued: ok" || status=1
  fi
  echo
done
echo "load avg at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
