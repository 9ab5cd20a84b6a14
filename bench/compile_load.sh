# Sourced by the benchmarks: with BENCH_LOAD=1, two compiles keep both cores busy for as long
# as the benchmark runs. Each runs in a session of its own, added to the caller's pids array
# as "-SESSION", so that `kill -- "$p"` ends it with its compiler processes.
start_compile_load() {
  [ "${BENCH_LOAD:-0}" = 1 ] || return 0
  for _ in 1 2; do
    setsid bash -c 'while :; do g++ -std=c++23 -O2 -I. -c platform/json.cpp -o /dev/null; done' \
      >/dev/null 2>&1 &
    pids+=("-$!")
  done
}
