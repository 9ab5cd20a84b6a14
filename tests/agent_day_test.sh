#!/usr/bin/env bash
# An agent's whole day on the real stack of scripts/up (forge, runner, relay, dispatcher,
# listeners), lived through the commands that scripts/up prints. A scripted agent
# (tests/agent_day_agent.sh) in korvo-slot-1 follows its WAKEUP log; the operator's printed
# comment summons it on the issue; it branches, commits, pushes with plain git, opens a pull
# request, reports it, waits for the CI run, reads its log, comments the result and reports
# done. The operator's printed "/claude" comment on the pull request reaches the same slot;
# it pushes a fix and reports again; the operator's printed merge merges the pull request and
# the slot is free. Then the test reads back from the forge that the pull request's author,
# the pusher of every pushed commit and the author of every comment that is not the
# operator's are the slot's account, and checks that the operator's token was in no slot
# process's environment, that no secret of the stack showed on any command line, and that
# every packet of the stack went to 127.0.0.1: the namespace drops and counts every other
# (nftables), and none was counted.
#
# Runs in a network namespace of its own (tests/up_lib.sh). Build first (scripts/setup; the
# forge's binary and the runner's through scripts/gitea install).
set -euo pipefail
cd "$(dirname "$0")/.."
name="agent's day"
. tests/up_lib.sh
in_namespace "$0" "$@"
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  stop_up
  [ -z "${watch_pid:-}" ] || kill "$watch_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Every TCP or UDP packet that is not for 127.0.0.1 is dropped, counted, and its destination
# kept. (The kernel's own IPv6 neighbour discovery and group reports on the veth are not the
# stack's requests.)
nft -f - <<'EOF' || fail "nftables refused the namespace's rules"
table inet korvo_day {
  counter loopback {}
  counter elsewhere {}
  set elsewhere4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; }
  set elsewhere6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; }
  chain out {
    type filter hook output priority 0; policy accept;
    meta l4proto != { tcp, udp } accept
    ip daddr 127.0.0.1 counter name loopback accept
    meta nfproto ipv4 update @elsewhere4 { ip daddr . meta l4proto . th dport }
    meta nfproto ipv6 update @elsewhere6 { ip6 daddr . meta l4proto . th dport }
    counter name elsewhere drop
  }
}
EOF
packets() {  # counter
  nft -j list counter inet korvo_day "$1" | jq '.nftables[] | select(.counter) | .counter.packets'
}
# The destinations of the packets that went elsewhere, as "address . protocol . port".
elsewhere() {
  local set
  for set in elsewhere4 elsewhere6; do
    nft -j list set inet korvo_day "$set" |
      jq -r '.nftables[] | select(.set) | .set.elem // [] | .[] | .concat | map(tostring) | join(" ")'
  done | paste -sd, | sed 's/,/, /g'
}

watch_start "$state/work"
start_up
ready=$(($(date +%s) - started))

# The printed lines, as the agent and the operator run them.
lines=$tmp/lines
mkdir -p "$lines"
summon=$(printed_after "Summon an agent")
printed_after "The agent's day in" 7 >"$tmp/day-block"
sed -n 1p "$tmp/day-block" >"$lines/enter"
sed -n 2p "$tmp/day-block" >"$lines/follow"
sed -n '3,$p' "$tmp/day-block" >"$lines/day"
ask=$(printed_after "Asked again on the pull request" 2 | sed -n 1p)
printed_after "Asked again on the pull request" 2 | sed -n 2p >"$lines/fix"
merge=$(printed_after "The operator merges")
[ "$(wc -l <"$lines/day")" = 5 ] && [ -s "$lines/fix" ] && [ -n "$ask" ] && [ -n "$merge" ] ||
  fail "scripts/up did not print the day: $(cat "$tmp/up.out")"
grep -q '^cd .*/work/korvo-slot-1 && \. .*/env-korvo-slot-1 ' "$lines/enter" ||
  fail "the day is not korvo-slot-1's: $(cat "$lines/enter")"
# README shows the same day, with $S for the state directory.
awk '/^### An agent.s day in the stack/ { on = 1; next } on && /^##/ { exit }
  on && /^    / { sub(/^    /, ""); print }' README.md >"$tmp/readme-day"
for f in "$lines/enter" "$lines/follow" "$lines/day" "$lines/fix" <(echo "$ask") <(echo "$merge"); do
  while IFS= read -r line; do
    grep -qxF -- "${line//$state/\$S}" "$tmp/readme-day" || fail "README does not show the printed line: $line"
  done <"$f"
done
repo_issue=$(grep -o 'korvo comment [^ ]* [0-9]*' <<<"$summon" | cut -d' ' -f3,4)
repo=${repo_issue% *} issue=${repo_issue#* }
slot=korvo-slot-1 account=korvo-slot-1-bot
admin=${repo%/*}

# The agent, with nothing of this test's environment.
progress=$tmp/progress
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$HOME" \
  tests/agent_day_agent.sh "$lines" "$progress" >"$tmp/agent.log" 2>&1 &
agent_pid=$!
# Where dropped packets went, as a note for a failure.
dropped() {
  local where
  where=$(elsewhere)
  [ -z "$where" ] || echo " (packets dropped for: $where)"
}
at() {  # seconds progress-line
  eventually "$1" grep -qsx "$2" "$progress" || fail "the agent did not reach \"$2\"$(dropped)"
}
at 30 setup
slot_status() {
  curl -s http://127.0.0.1:18081/slots | jq -r --arg s "$slot" '.slots[$s].status'
}

# The morning: the summons on the issue, the agent's pull request, its CI run, done.
bash -c "$summon" >/dev/null || fail "the printed summons failed: $summon"
at 30 "dispatch $issue"
at 180 "done 1"
pr=$(sed -n 's/^opened //p' "$progress")
[[ "$pr" =~ ^[0-9]+$ ]] || fail "no pull request number: $pr"
[ "$(slot_status)" = free ] || fail "$slot is $(slot_status) after its first agent done"

# Asked again on the pull request: the same slot, a fix, done again.
bash -c "pr=$pr; $ask" >/dev/null || fail "the printed request on the pull request failed: $ask"
at 30 "dispatch $pr"
at 180 "done 2"
wait "$agent_pid" || fail "the agent ended with status $?"
agent_pid=""

# The operator merges once the forge has checked the pushed fix (until then it answers 405
# "Please try again later").
mergeable() {
  [ "$(forge_json "$state/env" "/repos/$repo/pulls/$pr" | jq -r .mergeable)" = true ]
}
eventually 60 mergeable || fail "the pull request did not become mergeable"
merged=$(bash -c "pr=$pr; $merge") || fail "the printed merge failed: $merge"
grep -qx "PR #$pr merged." <<<"$merged" || fail "the merge printed: $merged"
free_after_merge() { [ "$(slot_status)" = free ]; }
eventually 10 free_after_merge || fail "$slot is $(slot_status) after the merge"
day=$(($(date +%s) - started - ready))

# ---- what the forge holds
pull=$(forge_json "$state/env" "/repos/$repo/pulls/$pr")
[ "$(jq -r .user.login <<<"$pull")" = "$account" ] || fail "the pull request's author: $(jq -c .user <<<"$pull")"
[ "$(jq -r .merged <<<"$pull")" = true ] || fail "the pull request is not merged"
branch=$(jq -r .head.ref <<<"$pull")

# Every commit the agent pushed, pushed by the slot's account (the repository's feed of pushes).
pushed=$(git -C "$state/work/$slot" rev-list "origin/main..$branch")
[ "$(wc -l <<<"$pushed")" = 2 ] || fail "expected the agent's two commits: $pushed"
forge_json "$state/env" "/repos/$repo/activities/feeds?limit=50" >"$tmp/feed.json"
for sha in $pushed; do
  pusher=$(jq -r --arg sha "$sha" '[.[] | select(.op_type == "commit_repo")
    | select(.content | fromjson? // {} | .Commits // [] | map(.Sha1) | index($sha))][0].act_user.login' \
    "$tmp/feed.json")
  [ "$pusher" = "$account" ] || fail "commit $sha was pushed by $pusher"
done

# Every comment that is not the operator's is the slot's, and the ones the day made are there.
comments=$( (forge_json "$state/env" "/repos/$repo/issues/$issue/comments"
  forge_json "$state/env" "/repos/$repo/issues/$pr/comments") | jq -s 'add')
others=$(jq -r --arg a "$admin" --arg s "$account" \
  '[.[] | select(.user.login != $a and .user.login != $s) | .user.login] | unique | join(" ")' <<<"$comments")
[ -z "$others" ] || fail "comments by $others"
by_agent() {  # body-pattern (jq test)
  jq -e --arg s "$account" --arg p "$1" '[.[] | select(.user.login == $s and (.body | test($p)))] | length >= 1' \
    <<<"$comments" >/dev/null || fail "no comment by $account matching $1"
}
by_agent "^Picked up by \\*\\*$slot\\*\\* — I'll get started on: add a greeting"
by_agent "^Picked up by \\*\\*$slot\\*\\* — I'll get started on: greet in French"
[ "$(jq --arg s "$account" '[.[] | select(.user.login == $s and (.body | test("^CI run [0-9]+: success$")))] | length' <<<"$comments")" = 2 ] ||
  fail "not two CI results by $account: $(jq -c '[.[] | {u: .user.login, b: .body}]' <<<"$comments")"

# ---- what the processes showed
stack_secrets >"$tmp/secrets"
admin_token=$(head -n 1 "$tmp/secrets")
grep -qF "$admin_token" "$progress.env" && fail "the operator's token is in the agent's environment"
grep -q 'KORVO_CREDENTIALS_PATH=' "$progress.env" || fail "the agent has not the slot's environment"
watch_stop
check_command_lines "$tmp/secrets"
python3 - "$tmp/watch.json" "$admin_token" <<'EOF' || fail "the operator's token in a slot process (above)"
import json, sys
seen, token = json.load(open(sys.argv[1])), sys.argv[2]
rooted = seen["rooted"]
bad = [p["cmdline"] for p in rooted if any(token in e for e in p["environ"])]
for line in bad:
    print("the operator's token in the environment of:", line[:300], file=sys.stderr)
waits = [p for p in rooted if " ci status " in p["cmdline"]]
print(f"{len(rooted)} slot processes seen ({len(waits)} ci status), none with the operator's token")
# The listeners and the agent's waits for CI were seen: the check looked at slot processes.
sys.exit(1 if bad or not waits or not any(" agent wakeup " in p["cmdline"] for p in rooted) else 0)
EOF

elsewhere=$(packets elsewhere) loopback=$(packets loopback)
[ "$elsewhere" = 0 ] || fail "$elsewhere packets went elsewhere than 127.0.0.1: $(elsewhere)"
[ "$loopback" -gt 0 ] || fail "no packet counted on loopback"

scripts/up stop --state "$state" >/dev/null 2>&1 || fail "scripts/up stop failed"
wait "$up_pid" || fail "scripts/up ended with status $?"
up_pid=""
echo "agent's day: passed (stack up in ${ready}s, the day ${day}s, $loopback packets to 127.0.0.1 and none elsewhere)"
