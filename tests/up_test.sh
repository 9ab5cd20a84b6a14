#!/usr/bin/env bash
# scripts/up end to end, as a person uses it: start the stack in a fresh state directory, run
# the command it prints, and find one WAKEUP dispatch line in a slot's log and the slot's
# acknowledgement on the issue; wait for the repository's first CI run on the stack's runner
# and read its log with the printed ci command; free the slot with `korvo agent done`;
# `scripts/up stop`, and find every process it started gone and every relay registration
# removed. No secret of the stack (a token, the webhook or shared secret, the forge's
# password) shows on any process's command line meanwhile. Then start again over the same
# state directory and stop with Ctrl-C (SIGINT to its process group).
#
# Runs in a network namespace of its own (tests/up_lib.sh). Build first (scripts/setup; the
# forge's binary and the runner's through scripts/gitea install): inside the namespace
# nothing can be downloaded.
set -euo pipefail
cd "$(dirname "$0")/.."
name="up test"
. tests/up_lib.sh
in_namespace "$0" "$@"
trap 'stop_up; [ -z "${watch_pid:-}" ] || kill "$watch_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

start_up_six() {
  start_up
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

dispatchers() {
  cat "$state"/logs/wakeup-*.log 2>/dev/null | grep -c '"event":"dispatch"' || true
}

# ---- the first run: the printed command, then scripts/up stop
watch_start
start_up_six
ready=$(($(date +%s) - started))
summon=$(printed_after "Summon an agent")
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
ci_cmd=$(printed_after "CI runs")
ci_out=$(bash -c "$ci_cmd") || fail "the printed ci command failed: $ci_cmd"
grep -q '^1      success ' <<<"$ci_out" || fail "no passing run 1 listed: $ci_out"
grep -q ' content ok: ' <<<"$ci_out" || fail "no log of the check: $ci_out"

done_out=$(cd "$state/work/$slot" && . "$state/env-$slot" && korvo agent done) || fail "korvo agent done failed"
[ "$done_out" = "slot $slot marked free" ] || fail "korvo agent done printed: $done_out"
slot_status=$(curl -s http://127.0.0.1:18081/slots |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["slots"][sys.argv[1]]["status"])' "$slot")
[ "$slot_status" = free ] || fail "$slot is $slot_status after agent done"
eventually 30 acked "**Status:** done — **$slot** has finished" ||
  fail "the acknowledgement on $repo#$issue does not say that $slot is done"

stack_secrets >"$tmp/secrets"
scripts/up stop --state "$state" >/dev/null 2>&1 || fail "scripts/up stop failed"
check_stopped
watch_stop
check_command_lines "$tmp/secrets"
first=$(($(date +%s) - started))

# ---- the second run, over the state of the first, stopped with Ctrl-C
start_up_six
[ "$(dispatchers)" = 0 ] || fail "the second run kept the first run's WAKEUP lines"
kill -INT -- "-$up_pid"
check_stopped

echo "up test: passed (stack up in ${ready}s; first run ${first}s, both $(($(date +%s) - started))s)"
