#!/usr/bin/env bash
# scripts/up end to end, as a person uses it: start the stack in a fresh state directory, run
# the command it prints, and find one WAKEUP dispatch line in a slot's log and the slot's
# acknowledgement on the issue; wait for the repository's first CI run on the stack's runner
# and read its log with the printed ci command; free the slot with `korvo agent done`;
# `scripts/up stop`, and find every process it started gone and every relay registration
# removed. Then start again over the same state directory and stop with Ctrl-C (SIGINT to its
# process group).
#
# Runs in a network namespace of its own (needs root): the stack's fixed ports are free there
# whatever else runs on this machine, and the LAN address that the dispatcher registers is the
# namespace's own, so no traffic leaves it. Build first (scripts/setup; the forge's binary
# and the runner's through scripts/gitea install): inside the namespace nothing can be
# downloaded.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KORVO_UP_TEST_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "up test: skipped: a network namespace needs root"
    exit 0
  fi
  exec env KORVO_UP_TEST_NETNS=1 unshare --net -- "$0" "$@"
fi
ip link set lo up
ip link add kvup0 type veth peer name kvup1
ip addr add 10.213.0.1/32 dev kvup0
ip link set kvup0 up
ip link set kvup1 up

tmp=$(mktemp -d)
state=$tmp/state
up_pid=""
started=$(date +%s)

cleanup() {
  if [ -n "$up_pid" ] && kill -0 "$up_pid" 2>/dev/null; then
    scripts/up stop --state "$state" >/dev/null 2>&1 || kill -KILL -- "-$up_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "up test: FAIL: $*" >&2
  for f in "$tmp"/up.err "$state"/logs/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 15 "$f" >&2; }
  done
  exit 1
}

eventually() {  # seconds command...
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Starts scripts/up in a session of its own, as a terminal would run it, and waits for the
# command it prints; $up_pid is its pid and process group, $summon the command. A background
# job of a script starts with SIGINT ignored, which a terminal's job would not.
start_up() {
  env --default-signal=INT setsid scripts/up --state "$state" >"$tmp/up.out" 2>"$tmp/up.err" &
  up_pid=$!
  eventually 300 grep -q 'korvo comment' "$tmp/up.out" || fail "scripts/up printed no command"
  summon=$(grep 'korvo comment' "$tmp/up.out" | sed 's/^ *//')
  cp "$state/run/procs" "$tmp/procs"
  [ "$(wc -l <"$tmp/procs")" = 6 ] || fail "expected six processes: $(cat "$tmp/procs")"
}

# After scripts/up has ended with status 0: none of its processes runs, and the relay's
# store, written as it stopped, holds no registration: each service deregistered.
check_stopped() {
  local status=0 name pid start
  wait "$up_pid" || status=$?
  [ "$status" = 0 ] || fail "scripts/up ended with status $status"
  while read -r name pid start; do
    if [ -r "/proc/$pid/stat" ] && [ "$(awk '{print $22}' "/proc/$pid/stat")" = "$start" ]; then
      fail "$name (pid $pid) still runs"
    fi
  done <"$tmp/procs"
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["registrations"] != [])' \
    "$state/relay/registrations.json" || fail "registrations left: $(cat "$state/relay/registrations.json")"
  [ "$(grep -c 'relay: deregistered' "$state/logs/relay.log")" = 3 ] || fail "not three deregistrations"
  grep -q '^up: every service deregistered' "$tmp/up.err" || fail "no deregistration reported"
}

# The forge's answer (the body, then the status on a line of its own) to a request made with
# the FORGEJO_TOKEN of an environment file of the state directory.
forge_as() {  # env-file method path [body]
  (
    . "$state/env"
    . "$1"
    curl -s --cacert "$SSL_CERT_FILE" -X "$2" -H 'Content-Type: application/json' -w '\n%{http_code}' \
      -K <(printf 'header = "Authorization: token %s"\n' "$FORGEJO_TOKEN") \
      "https://$KORVO_FORGEJO_HOST/api/v1$3" ${4:+-d "$4"}
  )
}
dispatchers() {
  cat "$state"/logs/wakeup-*.log 2>/dev/null | grep -c '"event":"dispatch"' || true
}

# ---- the first run: the printed command, then scripts/up stop
start_up
ready=$(($(date +%s) - started))
repo_issue=$(grep -o 'korvo comment [^ ]* [0-9]*' <<<"$summon" | cut -d' ' -f3,4)
repo=${repo_issue% *} issue=${repo_issue#* }
bash -c "$summon" >/dev/null || fail "the printed command failed: $summon"
dispatched() { [ "$(dispatchers)" -ge 1 ]; }
eventually 30 dispatched || fail "no WAKEUP dispatch line"
slot=$(basename "$(grep -l '"event":"dispatch"' "$state"/logs/wakeup-*.log)" .log)
slot=${slot#wakeup-}
intent=$(grep -o '"/claude [^"]*"' <<<"$summon" | sed 's/^"\/claude //; s/"$//')
ack="Picked up by **$slot** — I'll get started on: $intent"
# The acknowledgement by the slot's account, and (--status-comment) the status line below it.
acked() {  # status line
  forge_as "$state/env" GET "/repos/$repo/issues/$issue/comments" | sed '$d' | python3 -c '
import json, sys
body, login = sys.argv[1], sys.argv[2]
sys.exit(not any(c["body"] == body and c["user"]["login"] == login for c in json.load(sys.stdin)))
' "$ack"$'\n\n'"$1" "$slot-bot" 2>/dev/null
}
eventually 30 acked "**Status:** picked up by **$slot**" ||
  fail "no acknowledgement by $slot-bot on $repo#$issue"
# The acknowledgement is itself a comment event; it must not dispatch again.
[ "$(dispatchers)" = 1 ] || fail "expected one dispatch line, got $(dispatchers)"

# The printed status page shows the busy slot, and the printed metrics count the request.
page_url=$(awk '$1 == "status" {print $2}' "$tmp/up.out")
metrics_url=$(awk '$1 == "metrics" {print $4}' "$tmp/up.out")
curl -sf "$page_url" | grep -q "<td>$slot</td><td class=\"busy\">busy</td>" ||
  fail "the status page at $page_url does not show $slot busy"
curl -sf "$metrics_url" | grep -qx 'korvo_dispatcher_requests_total{outcome="assigned"} 1' ||
  fail "the metrics at $metrics_url do not count the assigned request"

# The dispatcher's token may comment and read permissions, and no more than that.
dispatcher_status() {
  forge_as "$state/dispatcher.env" "$@" | tail -n 1
}
[ "$(dispatcher_status GET "/repos/$repo/collaborators/${repo%/*}/permission")" = 200 ] ||
  fail "the dispatcher cannot read permissions"
[ "$(dispatcher_status PUT "/repos/$repo/collaborators/korvo-slot-1-bot" '{"permission":"admin"}')" = 403 ] ||
  fail "the dispatcher can change collaborators"
[ "$(dispatcher_status POST "/repos/$repo/hooks" '{"type":"gitea","config":{"url":"http://127.0.0.1:1/","content_type":"json"},"events":["push"]}')" = 403 ] ||
  fail "the dispatcher can add hooks"

# The repository's check ran on the stack's runner; the printed command shows its log,
# read through the forge's API (KORVO_CI_LOG_SOURCE=api in the printed environment).
ci_status=$(. "$state/env" && korvo ci status 1 --interval 1s --timeout 3m) ||
  fail "the first CI run did not pass: $ci_status"
ci_cmd=$(grep 'korvo ci logs' "$tmp/up.out" | sed 's/^ *//')
ci_out=$(bash -c "$ci_cmd") || fail "the printed ci command failed: $ci_cmd"
grep -q '^1      success ' <<<"$ci_out" || fail "no passing run 1 listed: $ci_out"
grep -q ' content ok: ' <<<"$ci_out" || fail "no log of the check: $ci_out"

done_out=$(cd "$state/work/$slot" && . "$state/env" && korvo agent done) || fail "korvo agent done failed"
[ "$done_out" = "slot $slot marked free" ] || fail "korvo agent done printed: $done_out"
slot_status=$(curl -s http://127.0.0.1:18081/slots |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["slots"][sys.argv[1]]["status"])' "$slot")
[ "$slot_status" = free ] || fail "$slot is $slot_status after agent done"
eventually 30 acked "**Status:** done — **$slot** has finished" ||
  fail "the acknowledgement on $repo#$issue does not say that $slot is done"

scripts/up stop --state "$state" >/dev/null 2>&1 || fail "scripts/up stop failed"
check_stopped
first=$(($(date +%s) - started))

# ---- the second run, over the state of the first, stopped with Ctrl-C
start_up
[ "$(dispatchers)" = 0 ] || fail "the second run kept the first run's WAKEUP lines"
kill -INT -- "-$up_pid"
check_stopped

echo "up test: passed (stack up in ${ready}s; first run ${first}s, both $(($(date +%s) - started))s)"
