# Sourced by the benchmarks, from the checkout's root: a scratch directory in $work and the
# processes in $pids, both gone at exit; free ports; an accept-all relay; compile load.
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill -- "$p" 2>/dev/null || true
    wait "${p#-}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A port below the ephemeral range (32768 and up), where a client socket may hold it, that
# nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

wait_port() {  # port
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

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
  pids+=($!)
  wait_port "$relay_port"
}

# With BENCH_LOAD=1, two compiles keep both cores busy for as long as the benchmark runs. Each
# runs in a session of its own, recorded as "-SESSION" so that cleanup ends its compilers too.
start_compile_load() {
  [ "${BENCH_LOAD:-0}" = 1 ] || return 0
  for _ in 1 2; do
    setsid bash -c 'while :; do g++ -std=c++23 -O2 -I. -c platform/json.cpp -o /dev/null; done' \
      >/dev/null 2>&1 &
    pids+=("-$!")
  done
}
