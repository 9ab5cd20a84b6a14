#!/usr/bin/env bash
# Start-up time of `korvo agent slot-info` beside /bin/true (hyperfine, medians).
# Usage: bench/startup.sh [runs]   (builds build/korvo first through scripts/setup)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1000}
scripts/setup build >/dev/null 2>&1
korvo=$PWD/build/korvo
slot=$(mktemp -d)/korvo-slot-3
mkdir -p "$slot"
cd "$slot"
json=$(mktemp)
hyperfine -N --warmup 100 --runs "$runs" --export-json "$json" \
  "$korvo agent slot-info" /bin/true >/dev/null
python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: r["median"] * 1000 for r in results}
k = next(v for c, v in med.items() if "slot-info" in c)
t = med["/bin/true"]
print(f"korvo agent slot-info  median {k:.3f} ms")
print(f"/bin/true              median {t:.3f} ms")
print(f"difference             {k - t:+.3f} ms (target: within 1 ms)")
PY
rm -rf "$(dirname "$slot")" "$json"
