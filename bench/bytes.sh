#!/usr/bin/env bash
# The repository's per-byte path (split, hash, compress, encrypt) on one
# core against the ceiling its primitives allow, measured in the same run:
# ceiling = 1 / sum(1 / rate of each primitive alone on the same bytes).
# Prints each rate, the path's rate and path / ceiling for text-like and
# random data. Goal: path / ceiling >= 0.70.
#
#   bench/bytes.sh [BUILD_DIR]   (default /tmp/kelvo-bytes-bench, a Release build)
# Environment: REPS (default 3) repetitions of each benchmark, JOBS build
# jobs, CPU the core to pin to (default 0).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-/tmp/kelvo-bytes-bench}
reps=${REPS:-3}

echo "== building the benchmark (Release) in $build"
nice -n 15 cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BENCH=ON -DKELVO_TESTS=OFF >/dev/null
# The build yields to the rest of the machine; the measurement does not.
nice -n 15 ninja -C "$build" -j "${JOBS:-3}" kelvo-bytes-bench >/dev/null

out=$build/bytes.json
pin=()
command -v taskset >/dev/null && pin=(taskset -c "${CPU:-0}")
echo "== load before: $(uptime)"
"${pin[@]}" "$build/kelvo-bytes-bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
echo "== load after:  $(uptime)"
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = {}
for b in runs:
    if b.get("aggregate_name") != "median":
        continue
    name, data = b["run_name"].split("/")[:2]
    rate[(name.removeprefix("BM_"), int(data.removeprefix("data:")))] = b["bytes_per_second"] / 1e6
prims = ["Split", "Hash", "Compress", "Encrypt"]
for data, label in ((0, "text"), (1, "random")):
    ceiling = 1 / sum(1 / rate[(p, data)] for p in prims)
    path = rate[("Path", data)]
    parts = "  ".join(f"{p.lower()} {rate[(p, data)]:7.0f}" for p in prims)
    print(f"{label:6} MB/s: {parts}  ceiling {ceiling:6.0f}  path {path:6.0f}  path/ceiling {path / ceiling:.2f}")
print("goal: path/ceiling >= 0.70 on both")
PY
