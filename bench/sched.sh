#!/usr/bin/env bash
# Placement benchmark: one decision of the filter chain over 10,000 market
# offerings and 1,000 warm, node and pool-node candidates, on one core.
# Goal: under 1 ms per decision and 0 allocations per decision.
#
#   bench/sched.sh [BUILD_DIR]   (default /tmp/kelvo-sched-bench, a Release build)
# Environment: REPS (default 5) repetitions of each benchmark, JOBS build jobs.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-/tmp/kelvo-sched-bench}
reps=${REPS:-5}

echo "== building the benchmark (Release) in $build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BENCH=ON -DKELVO_TESTS=OFF >/dev/null
ninja -C "$build" -j "${JOBS:-$(nproc)}" kelvo-sched-bench >/dev/null

# One core: the decision is single-threaded, and pinning keeps it on one CPU.
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
"${pin[@]}" "$build/kelvo-sched-bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true
echo "goal: BM_Decision median under 1000 us, allocs/decision 0"
