#!/usr/bin/env bash
# The wakeup listener under load: `korvo agent wakeup` against the Go peer doing the same work
# (../shared/bench/listener) and nginx answering `return 200` (the ceiling), one after the
# other on loopback, with wrk POSTing a 427-byte issue_comment event to /wakeup.
#
# For each server: requests per second, p99 latency, requests per CPU-second of the server
# (completed requests / its user+system CPU time), WAKEUP lines written against requests
# answered and sent, resident memory idle and after the load, and the memory each queued
# event costs (growth of resident memory / events queued, against the event's size; korvo
# queues at most 10,000).
#
# Usage: bench/listener.sh [build-dir] [seconds] [runs]   (defaults: build 10 2)
#   KORVO_BIN=path  measures that korvo binary instead of building one
#   BENCH_LOAD=1    two compiles keep both cores busy while the servers are measured
# Needs wrk, go and nginx (apt-get install nginx-light). Targets: korvo >= 1.5x the Go
# peer's requests per CPU-second, also under load, p99 < 5 ms, no line lost, idle RSS <= 3 MiB,
# memory per queued event <= 1.3x its size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
runs=${3:-2}
shared=$(cd ../shared/bench 2>/dev/null && pwd || echo /work/shared/bench)
. bench/common.sh

korvo=${KORVO_BIN:-}
if [ -z "$korvo" ]; then
  ninja -C "$build" korvo >/dev/null
  korvo=$build/korvo
fi
(cd "$shared/listener" && GOFLAGS=-mod=mod GOPROXY=off go build -o "$work/go-listener" .)
ticks=$(getconf CLK_TCK)

# A relay for the listener's start and stop.
start_accept_all_relay

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() {  # user+system of the process and its threads
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# Runs one server and prints one line of key=value figures.
#   measure NAME PORT LOGFILE COMMAND...   (LOGFILE "-" when the server writes no lines)
measure() {
  local name=$1 port=$2 log=$3
  shift 3
  "$@" >/dev/null 2>"$work/$name.err" &
  local pid=$!
  track "$pid"
  wait_port "$port" || { cat "$work/$name.err" >&2; return 1; }
  sleep 1
  local idle
  idle=$(rss_kb "$pid")
  local url="http://127.0.0.1:$port/wakeup"
  local warm
  warm=$(wrk -t2 -c50 -d2s -s "$shared/wakeup.lua" "$url" | grep '^RESULT')
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c50 -d"${seconds}s" --latency -s "$shared/wakeup.lua" "$url" | grep '^RESULT')
  after=$(cpu_ticks "$pid")
  sleep 0.5
  local loaded lines=0
  loaded=$(rss_kb "$pid")
  if [ "$log" != - ]; then lines=$(wc -l <"$log"); fi
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  if [ "$log" != - ]; then rm -f "$log"; fi
  # The warm-up's requests are in the log and in memory too: lines are counted against
  # both runs together.
  awk -v name="$name" -v out="$out" -v warm="$warm" -v cpu=$((after - before)) -v hz="$ticks" \
    -v idle="$idle" -v loaded="$loaded" -v lines="$lines" '
    BEGIN {
      n = split(out, kv, " ")
      for (i = 2; i <= n; i++) { split(kv[i], p, "="); r[p[1]] = p[2] }
      n = split(warm, kv, " ")
      for (i = 2; i <= n; i++) { split(kv[i], p, "="); w[p[1]] = p[2] }
      printf "%s rps=%.0f p99_ms=%.2f req_per_cpu_s=%.0f answered=%d sent=%d lines=%d",
        name, r["rps"], r["p99_us"] / 1000, r["requests"] / (cpu / hz),
        r["requests"] + w["requests"], r["sent"] + w["sent"], lines
      printf " errors=%d idle_rss_kb=%d loaded_rss_kb=%d", r["err_connect"] + r["err_read"] + \
        r["err_write"] + r["err_status"] + r["err_timeout"], idle, loaded
      # korvo keeps the newest 10,000 events of those nobody read (pendingLimits); the Go
      # peer keeps every one.
      kept = name == "korvo" && lines > 10000 ? 10000 : lines
      if (kept > 0)
        printf " bytes_per_event=%.0f event_bytes=%d", (loaded - idle) * 1024 / kept, r["body_bytes"]
      printf "\n"
    }'
}

cat >"$work/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:PORT;
    location / { return 200; }
  }
}
NGINX

# nginx works in child processes: its CPU time is theirs, read when they have ended.
measure_nginx() {
  local port=$1
  sed "s/PORT/$port/" "$work/nginx.conf" >"$work/nginx-$port.conf"
  nginx -p "$work" -c "$work/nginx-$port.conf" &
  local pid=$!
  track "$pid"
  wait_port "$port"
  sleep 1
  local idle=0 w
  for w in $pid $(pgrep -P "$pid"); do idle=$((idle + $(rss_kb "$w"))); done
  local url="http://127.0.0.1:$port/wakeup"
  wrk -t2 -c50 -d2s -s "$shared/wakeup.lua" "$url" >/dev/null
  local before=0 after=0 out
  for w in $pid $(pgrep -P "$pid"); do before=$((before + $(cpu_ticks "$w"))); done
  out=$(wrk -t2 -c50 -d"${seconds}s" --latency -s "$shared/wakeup.lua" "$url" | grep '^RESULT')
  for w in $pid $(pgrep -P "$pid"); do after=$((after + $(cpu_ticks "$w"))); done
  kill -QUIT "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v out="$out" -v cpu=$((after - before)) -v hz="$ticks" -v idle="$idle" '
    BEGIN {
      n = split(out, kv, " ")
      for (i = 2; i <= n; i++) { split(kv[i], p, "="); r[p[1]] = p[2] }
      printf "nginx rps=%.0f p99_ms=%.2f req_per_cpu_s=%.0f answered=%d sent=%d idle_rss_kb=%d\n",
        r["rps"], r["p99_us"] / 1000, r["requests"] / (cpu / hz), r["requests"], r["sent"], idle
    }'
}

start_compile_load

results=$work/results
for run in $(seq "$runs"); do
  port=$(free_port)
  measure korvo "$port" "$work/korvo.log" "$korvo" agent wakeup --all \
    --relay "http://127.0.0.1:$relay_port" --url "http://127.0.0.1:$port/wakeup" \
    --slot bench --port "$port" --log-file "$work/korvo.log" | tee -a "$results"
  port=$(free_port)
  measure go "$port" "$work/go.log" "$work/go-listener" -addr "127.0.0.1:$port" -slot bench \
    -log-file "$work/go.log" | tee -a "$results"
  if command -v nginx >/dev/null; then
    measure_nginx "$(free_port)" | tee -a "$results"
  fi
done

# Medians over the runs, and the verdicts.
awk '
  { for (i = 2; i <= NF; i++) { split($i, p, "="); v[$1, p[1], ++c[$1, p[1]]] = p[2] } }
  function median(name, key,    n, i, j, t, a) {
    n = c[name, key]
    for (i = 1; i <= n; i++) a[i] = v[name, key, i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    print ""
    printf "%-6s %9s %8s %12s %10s %12s\n", "", "req/s", "p99 ms", "req/CPU-s", "idle RSS", "loaded RSS"
    for (k = 1; k <= 3; k++) {
      name = k == 1 ? "korvo" : k == 2 ? "go" : "nginx"
      if (!c[name, "rps"]) continue
      printf "%-6s %9.0f %8.2f %12.0f %7.1f MiB", name, median(name, "rps"), median(name, "p99_ms"),
        median(name, "req_per_cpu_s"), median(name, "idle_rss_kb") / 1024
      if (c[name, "loaded_rss_kb"]) printf " %9.1f MiB", median(name, "loaded_rss_kb") / 1024
      printf "\n"
    }
    lost = 0
    for (i = 1; i <= c["korvo", "lines"]; i++) {
      if (v["korvo", "lines", i] < v["korvo", "answered", i]) lost = 1
      printf "korvo run %d: %d lines written, %d requests answered, %d sent\n", i,
        v["korvo", "lines", i], v["korvo", "answered", i], v["korvo", "sent", i]
    }
    ratio = median("korvo", "req_per_cpu_s") / median("go", "req_per_cpu_s")
    per = median("korvo", "bytes_per_event") / median("korvo", "event_bytes")
    print ""
    printf "req/CPU-s korvo/go     %.2f  (target >= 1.5)\n", ratio
    printf "p99 korvo              %.2f ms  (target < 5)\n", median("korvo", "p99_ms")
    printf "answered <= lines      %s\n", lost ? "NO: lines lost" : "yes, every run"
    printf "idle RSS               %.2f MiB  (target <= 3)\n", median("korvo", "idle_rss_kb") / 1024
    printf "memory per event       %.2f x its %d bytes  (target <= 1.3; go %.2f)\n", per,
      median("korvo", "event_bytes"), median("go", "bytes_per_event") / median("go", "event_bytes")
  }' "$results"
