#!/usr/bin/env bash
# Peak resident memory of `korvo ci logs --task N --logs` for a large task log: a fake
# kubectl first on PATH serves a CI log of MB megabytes (decompressed), compressed with the
# real zstd; korvo decompresses it with zstd and prints it into /dev/null. /usr/bin/time -v
# reports the peak of korvo and the children it waited for; zstd's own peak on the same
# stream is measured alone beside it.
#
# Usage: bench/ci_logs.sh [build-dir] [MB]   (defaults: build 50)
# Target: peak RSS under twice zstd's alone (the compressed log waits in a scratch file, not
# in memory).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-50}
. bench/common.sh

ninja -C "$build" korvo >/dev/null
korvo=$(realpath "$build/korvo")

# A CI log as runners write it: timestamped lines of build and test output, varied enough
# that zstd compresses it about as well as real logs.
python3 - "$work/log" "$mb" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(1326)
steps = ["Compiling", "Linking", "Running", "Checking", "Downloading", "PASS", "ok"]
words = ["toolkit/ci_logs.cpp", "platform/process.cpp", "dispatcher", "wakeup", "korvo_core",
         "tests/fake_server.cpp", "RunLogsGoOnPastFailingTasks", "--gtest_brief=1", "ninja"]
with open(path, "w") as out:
    size, n = 0, 0
    while size < mb * 1000 * 1000:
        n += 1
        line = "2024-05-01T10:%02d:%02d.%07dZ %s %s %s %08x (%d ms)\n" % (
            n // 60000 % 60, n // 1000 % 60, rng.randrange(10**7), rng.choice(steps),
            rng.choice(words), rng.choice(words), rng.getrandbits(32), rng.randrange(5000))
        out.write(line)
        size += len(line)
PY
zstd -q -3 "$work/log" -o "$work/log.zst"
log_bytes=$(stat -c %s "$work/log")
zst_bytes=$(stat -c %s "$work/log.zst")

mkdir "$work/bin"
cat >"$work/bin/kubectl" <<EOF
#!/bin/sh
exec cat "$work/log.zst"
EOF
chmod +x "$work/bin/kubectl"

peak_kib() {  # command... : the "Maximum resident set size" of /usr/bin/time -v, in KiB
  /usr/bin/time -v "$@" 2>"$work/time" >"$work/out"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time"
}

korvo_kib=$(PATH="$work/bin:/usr/bin:/bin" FORGEJO_TOKEN=bench HOME="$work" \
  peak_kib "$korvo" ci logs --task 1326 --logs)
if ! cmp -s "$work/out" "$work/log"; then
  echo "ci logs printed something other than the log" >&2
  exit 1
fi
zstd_kib=$(peak_kib zstd -d --stdout - <"$work/log.zst")

limit_kib=$((2 * zstd_kib))
echo "log: $((log_bytes / 1000 / 1000)) MB decompressed, $((zst_bytes / 1024)) KiB compressed"
echo "peak RSS of korvo ci logs (with its children): ${korvo_kib} KiB"
echo "peak RSS of zstd alone on the same stream:      ${zstd_kib} KiB"
echo "ratio: $(awk -v a="$korvo_kib" -v b="$zstd_kib" 'BEGIN {printf "%.2f", a / b}')x zstd alone; target: under ${limit_kib} KiB (2x zstd alone)"
if [ "$korvo_kib" -ge "$limit_kib" ]; then
  echo "over the target" >&2
  exit 1
fi
