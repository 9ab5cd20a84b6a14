# Sourced by scripts/up, scripts/gitea, scripts/synapse and bench/common.sh: processes started,
# watched and stopped by pid, with each process's start time as the guard against a pid that
# was reused by something else, and free loopback ports.
#
# What may run while a signal arrives (alive, stop_pid) uses builtins and /proc only: a Ctrl-C
# that lands while a child runs in the foreground can be taken as that child's and lost.

# Sets proc_state and proc_start, the state and the start time (fields 3 and 22 of
# /proc/PID/stat) of the process; fails when there is none.
proc_stat() {  # pid
  local line fields
  proc_state="" proc_start=""
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra fields <<<"${line##*) }"  # the command name may hold spaces and parentheses
  proc_state=${fields[0]} proc_start=${fields[19]}
}

# The start time of the process, the second half of its record.
start_time() {  # pid
  proc_stat "$1" && echo "$proc_start"
}

# True while the process that started at start-time runs (a zombie has ended).
alive() {  # pid start-time
  [ -n "$1" ] && [ -n "$2" ] && proc_stat "$1" && [ "$proc_start" = "$2" ] && [ "$proc_state" != Z ]
}

# Starts a command in the background with its output appended to log and no standard input;
# its pid is in $started_pid. The locks of the calling script (descriptors 7 to 9) stay
# behind.
start_process() {  # log command...
  local log=$1
  shift
  "$@" </dev/null >>"$log" 2>&1 7>&- 8>&- 9>&- &
  started_pid=$!
}

# Writes the record "PID START-TIME" of a process to file.
record_pid() {  # file pid
  local start
  start=$(start_time "$2") || return 1
  echo "$2 $start" >"$1"
}

# Prints the pid of file's record when that very process still runs.
recorded_pid() {  # file
  local pid start
  { read -r pid start <"$1"; } 2>/dev/null || return 0
  if alive "$pid" "$start"; then echo "$pid"; fi
}

# Ends one process, the one that started at start-time (nothing else with its pid): SIGTERM,
# up to wait seconds (default 15), then SIGKILL. With -g the signals go to its process group,
# which it leads (setsid). Returns once the process has gone, reaped by its parent, or after 5
# more seconds in which its parent let it stay a zombie.
stop_pid() {  # [-g] pid start-time [name] [wait]
  local group=""
  if [ "$1" = -g ]; then
    group=-
    shift
  fi
  local pid=$1 start=$2 name=${3:-process} wait=${4:-15} i
  if alive "$pid" "$start"; then
    kill -TERM -- "$group$pid" 2>/dev/null || true
    for ((i = 0; i < wait * 10; i++)); do
      alive "$pid" "$start" || break
      sleep 0.1
    done
    if alive "$pid" "$start"; then
      echo "$name (pid $pid) did not stop in $wait s; killing it" >&2
      kill -KILL -- "$group$pid" 2>/dev/null || true
    fi
  fi
  for ((i = 0; i < 50; i++)); do
    proc_stat "$pid" && [ "$proc_start" = "$start" ] || return 0
    sleep 0.1
  done
}

# Stops the process of file's record, if it still runs, and removes the record.
stop_recorded() {  # file [name] [wait]
  local pid start
  if { read -r pid start <"$1"; } 2>/dev/null; then
    stop_pid "$pid" "$start" "${2:-process}" "${3:-15}"
  fi
  rm -f "$1"
}

# True when a server could listen on the port (any address, as korvo's services bind).
port_free() {  # port
  python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("0.0.0.0", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

# A port that a server could listen on now, below the ephemeral range (32768 and up) where
# the kernel hands out the ports of client sockets, so that none of those takes it meanwhile.
free_port() {
  python3 -c 'import random, socket
while True:
    p = random.randrange(20000, 32768)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("0.0.0.0", p))
    except OSError:
        continue
    print(p)
    break'
}

# Waits until url answers with a success status (curl's further options, such as --cacert,
# may follow), for up to 30 s; fails at once when the process is gone.
wait_ready() {  # pid start-time url [curl options...]
  local pid=$1 start=$2 url=$3
  shift 3
  local i
  for ((i = 0; i < 300; i++)); do
    curl -sf -m 2 -o /dev/null "$@" "$url" 2>/dev/null && return 0
    alive "$pid" "$start" || return 1
    sleep 0.1
  done
  return 1
}

# Waits until something listens on the loopback port, for up to 5 s.
wait_port() {  # port
  local i
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}
