# What the tests of scripts/up share (sourced by tests/up_test.sh and tests/agent_day_test.sh,
# from the checkout's root): a network namespace of its own, scripts/up started as a terminal
# would start it, waits with a bound, the forge's answers under one role, and the secrets of
# a state directory. The caller sets $name (its name in messages) before sourcing.

# Re-runs the calling script in a network namespace of its own (needs root) with loopback and
# one veth address, 10.213.0.1: the stack's fixed ports are free there whatever else runs on
# this machine, the host has a LAN address to offer, and no traffic leaves the namespace.
in_namespace() {  # script args...
  if [ "${KORVO_UP_TEST_NETNS:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "$name: skipped: a network namespace needs root"
      exit 0
    fi
    exec env KORVO_UP_TEST_NETNS=1 unshare --net -- "$@"
  fi
  ip link set lo up
  ip link add kvup0 type veth peer name kvup1
  ip addr add 10.213.0.1/32 dev kvup0
  ip link set kvup0 up
  ip link set kvup1 up
}

tmp=$(mktemp -d)
state=$tmp/state
up_pid=""
started=$(date +%s)

fail() {
  echo "$name: FAIL: $*" >&2
  for f in "$tmp"/*.err "$tmp"/*.log "$state"/logs/*.log; do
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

# Starts scripts/up in a session of its own, as a terminal would run it, and waits for what
# it prints; $up_pid is its pid and process group. A background job of a script starts with
# SIGINT ignored, which a terminal's job would not.
start_up() {
  env --default-signal=INT setsid scripts/up --state "$state" >"$tmp/up.out" 2>"$tmp/up.err" &
  up_pid=$!
  eventually 300 grep -q "korvo pr merge" "$tmp/up.out" || fail "scripts/up printed no commands"
}

# The printed line that follows the one starting with heading, and the ones after it up to
# the next heading (lines without indentation), indentation removed.
printed_after() {  # heading [count]
  awk -v h="$1" -v n="${2:-1}" '
    index($0, h) == 1 { on = 1; next }
    on && /^[^ ]/ { exit }
    on && n-- > 0 { sub(/^  /, ""); print }' "$tmp/up.out"
}

stop_up() {
  if [ -n "$up_pid" ] && kill -0 "$up_pid" 2>/dev/null; then
    scripts/up stop --state "$state" >/dev/null 2>&1 || kill -KILL -- "-$up_pid" 2>/dev/null || true
  fi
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
# The JSON body of a forge answer that must have status 200.
forge_json() {  # env-file path
  local answer
  answer=$(forge_as "$1" GET "$2")
  [ "$(tail -n 1 <<<"$answer")" = 200 ] || fail "GET $2: $answer"
  sed '$d' <<<"$answer"
}

# Every secret of the running stack, one a line: the tokens of the operator, the dispatcher
# and the slots, the webhook and shared secrets, and the forge's password.
stack_secrets() {
  (
    . "$state/env"
    echo "$FORGEJO_TOKEN"
    echo "$KORVO_SHARED_SECRET"
    . "$state/dispatcher.env"
    echo "$FORGEJO_TOKEN"
  )
  cat "$state/relay-secret" "$state/forge-password"
  python3 -c 'import json, sys
for entry in json.load(open(sys.argv[1])).values():
    if entry.get("forgejo_token"): print(entry["forgejo_token"])' "$state/credentials.json"
}

# tests/proc_watch.py in the background until watch_stop; $tmp/watch.json then holds what it saw.
watch_start() {  # [slot-root]
  python3 tests/proc_watch.py "$tmp/watch.json" "$@" &
  watch_pid=$!
}
watch_stop() {
  kill -TERM "$watch_pid"
  wait "$watch_pid" || fail "the process watcher failed"
  watch_pid=""
}
# Fails when any secret (one a line in the file) appeared in a process's command line; says
# which process, with the secrets masked.
check_command_lines() {  # secrets-file
  python3 - "$tmp/watch.json" "$1" <<'EOF' || fail "a secret on a command line (above)"
import json, sys
seen = json.load(open(sys.argv[1]))
secrets = [s for s in open(sys.argv[2]).read().split("\n") if s]
bad = [line for line in seen["cmdlines"] if any(s in line for s in secrets)]
for line in bad:
    for s in secrets:
        line = line.replace(s, "<secret>")
    print("a secret on a command line:", line[:600], file=sys.stderr)
if len(secrets) < 5:
    print(f"only {len(secrets)} secrets to look for", file=sys.stderr)
if bad or len(secrets) < 5:
    sys.exit(1)
print(f"{len(seen['cmdlines'])} command lines in {seen['samples']} samples, none with any of "
      f"{len(secrets)} secrets")
EOF
}
