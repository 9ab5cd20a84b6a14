#!/usr/bin/env bash
# Idle resident memory of the two services against their Go peers, side by side in one run:
# `korvo dispatcher run` against the Go intake (../shared/bench/intake: the dispatcher's
# intake in idiomatic Go) and `korvo agent wakeup` against the Go listener
# (../shared/bench/listener). Each server is started, registered with an accept-all relay
# where it registers, left idle for a second and read: the resident memory of its process
# and its children (VmRSS), then stopped by its pid. Goals: the dispatcher at most the Go
# intake's, the listener at most half the Go listener's.
# Usage: bench/idle_rss.sh [build-dir] [rounds]   (defaults: build 3)
#   KORVO_BIN=path  measures that korvo binary instead of building one
#   KORVO_OLD=path  measures that one too, beside it (the previous commit's)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-3}
shared=${KORVO_SHARED:-$(cd ../shared 2>/dev/null && pwd || echo /work/shared)}
. bench/common.sh

korvo=${KORVO_BIN:-}
if [ -z "$korvo" ]; then
  ninja -C "$build" korvo >/dev/null
  korvo=$build/korvo
fi
for peer in intake listener; do
  (cd "$shared/bench/$peer" && GOFLAGS=-mod=mod GOPROXY=off go build -o "$work/go-$peer" .)
done
start_accept_all_relay
relay=http://127.0.0.1:$relay_port
mkdir -p "$work/home"

# The resident KiB of a process and its children.
rss_kb() {
  local sum=0 p v
  for p in $1 $(pgrep -P "$1" || true); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# idle NAME PORT COMMAND...: starts it, waits for its port, reads it after a second idle.
idle() {
  local name=$1 port=$2 pid kb
  shift 2
  HOME=$work/home "$@" >/dev/null 2>"$work/$name.err" &
  pid=$!
  track "$pid"
  wait_port "$port" || { cat "$work/$name.err" >&2; return 1; }
  sleep 1
  kb=$(rss_kb "$pid")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$name $kb" >>"$work/results"
}

# Each execs, so that the pid read is the service itself.
dispatcher() {  # korvo-binary port
  exec "$1" dispatcher run --repo o/r --relay "$relay" --port "$2" --forgejo-token bench \
    --slot korvo-slot-1=http://127.0.0.1:1 --state-file ""
}
listener() {  # korvo-binary port
  exec "$1" agent wakeup --all --relay "$relay" --url "http://127.0.0.1:$2/wakeup" --port "$2" \
    --slot korvo-slot-1 --log-file "$work/wakeup.log"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  p=$(free_port); idle go-intake "$p" "$work/go-intake" -addr "127.0.0.1:$p"
  p=$(free_port); idle dispatcher "$p" dispatcher "$korvo" "$p"
  if [ -n "${KORVO_OLD:-}" ]; then p=$(free_port); idle dispatcher-old "$p" dispatcher "$KORVO_OLD" "$p"; fi
  p=$(free_port); idle go-listener "$p" "$work/go-listener" -addr "127.0.0.1:$p" -slot korvo-slot-1 \
    -log-file "$work/go-wakeup.log"
  p=$(free_port); idle listener "$p" listener "$korvo" "$p"
  if [ -n "${KORVO_OLD:-}" ]; then p=$(free_port); idle listener-old "$p" listener "$KORVO_OLD" "$p"; fi
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# The median of each server's rounds, and the two ratios.
awk '
  { v[$1] = v[$1] " " $2 }
  END {
    for (n in v) {
      k = split(substr(v[n], 2), a, " ")
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      m[n] = a[int((k + 1) / 2)]
      printf "%-15s idle RSS %6.2f MB (rounds:%s KiB)\n", n, m[n] / 1024, v[n]
    }
    printf "dispatcher / go-intake   %.2f (goal <= 1)\n", m["dispatcher"] / m["go-intake"]
    printf "listener / go-listener   %.2f (goal <= 0.5)\n", m["listener"] / m["go-listener"]
    if ("dispatcher-old" in m) {
      printf "before: dispatcher / go-intake %.2f, listener / go-listener %.2f\n",
        m["dispatcher-old"] / m["go-intake"], m["listener-old"] / m["go-listener"]
    }
  }' "$work/results" | sort
