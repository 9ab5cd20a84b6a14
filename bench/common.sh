# Sourced by the benchmarks, from the checkout's root: a scratch directory in $work and the
# processes in $pids, both gone at exit; free ports; an accept-all relay; compile load.
. scripts/lib.sh
work=$(mktemp -d)
# "pid:start-time" of each process to end at exit; "-pid:start-time" for a whole session.
pids=()
# Ends at exit the process (or, with -g, the session it leads) started with that pid.
track() {  # [-g] pid
  local group=""
  if [ "$1" = -g ]; then
    group=-
    shift
  fi
  pids+=("$group$1:$(start_time "$1")")
}
cleanup() {
  local p pid start
  for p in "${pids[@]}"; do
    pid=${p%%:*} start=${p#*:}
    if [ "${pid:0:1}" = - ]; then
      stop_pid -g "${pid#-}" "$start" "session ${pid#-}" 5
    else
      stop_pid "$pid" "$start" "process $pid" 5
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A relay that accepts every registration and deregistration, on $relay_port.
start_accept_all_relay() {
  cat >"$work/relay.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    do_POST = do_DELETE = answer
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
  relay_port=$(free_port)
  python3 "$work/relay.py" "$relay_port" &
  track $!
  wait_port "$relay_port"
}

# With BENCH_LOAD=1, two compiles keep both cores busy for as long as the benchmark runs. Each
# runs in a session of its own, tracked whole so that cleanup ends its compilers too.
start_compile_load() {
  [ "${BENCH_LOAD:-0}" = 1 ] || return 0
  for _ in 1 2; do
    setsid bash -c 'while :; do g++ -std=c++23 -O2 -I. -c platform/json.cpp -o /dev/null; done' \
      >/dev/null 2>&1 &
    track -g $!
  done
}
