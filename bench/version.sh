#!/usr/bin/env bash
# Start-up benchmark: times `kelvo version` and a completion request
# (`kelvo __complete get ""`, what every TAB runs) against
# `kubectl version --client` with hyperfine, side by side, and reports the
# ratio of the medians, each peak RSS, the shared libraries loaded at start
# and (with valgrind) the instructions executed.
# Goals: each kelvo row at most 0.1x kubectl's wall time and 6 MiB peak RSS.
#
#   bench/version.sh [KELVO]   (default: a Release build of this tree)
# Environment: RUNS (default 50).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-50}

for tool in hyperfine kubectl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

kelvo=${1:-}
if [ -z "$kelvo" ]; then
  # One build directory per tree, so two checkouts never share one.
  build=/tmp/kelvo-version-bench-$(printf '%s' "$src" | cksum | cut -d' ' -f1)
  echo "== building kelvo (Release) in $build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
  ninja -C "$build" kelvo >/dev/null
  kelvo=$build/kelvo
fi

json=$(mktemp)
home=$(mktemp -d)
trap 'rm -rf "$json" "$home"' EXIT
export HOME=$home

echo "== timing ($runs runs each)"
hyperfine -N --warmup 5 --runs "$runs" --export-json "$json" \
  "$kelvo version" "$kelvo __complete get ''" "kubectl version --client" >/dev/null

# Peak RSS in KiB: the largest of a few runs.
peak() {
  local max=0 kb out
  out=$(mktemp)
  for _ in 1 2 3 4 5; do
    /usr/bin/time -o "$out" -f "%M" "$@" >/dev/null 2>&1
    kb=$(tail -1 "$out")
    if [ "$kb" -gt "$max" ]; then max=$kb; fi
  done
  rm -f "$out"
  echo "$max"
}
# Shared libraries the dynamic loader opens for a run (the loader itself
# aside).
libs() { LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -o 'file=[^ ]*' | sort -u | wc -l; }
# Instructions executed, when valgrind is there.
instr() {
  if command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : *//p'
  else
    echo "-"
  fi
}

python3 - "$json" \
  "$(peak "$kelvo" version)" "$(peak "$kelvo" __complete get '')" "$(peak kubectl version --client)" \
  "$(libs "$kelvo" version)" "$(libs "$kelvo" __complete get '')" "$(libs kubectl version --client)" \
  "$(instr "$kelvo" version)" "$(instr "$kelvo" __complete get '')" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
version, complete, kubectl = (r["median"] for r in results)
rss = [int(v) for v in sys.argv[2:5]]
libs = sys.argv[5:8]
instr = sys.argv[8:10] + ["-"]
rows = [("kelvo version", version), ("kelvo __complete get ''", complete), ("kubectl version --client", kubectl)]
for (name, t), kb, n, ins in zip(rows, rss, libs, instr):
    print(f"{name:26} median {t * 1000:8.2f} ms   peak RSS {kb / 1024:5.1f} MiB   "
          f"shared libraries {n:>3}   instructions {ins}")
for (name, t), kb in zip(rows[:2], rss[:2]):
    ratio = t / kubectl
    met = ratio <= 0.1 and kb <= 6 * 1024

    print(f"{name}: {ratio:.3f} of kubectl's wall time, {kb / 1024:.1f} MiB   "
          f"goal <= 0.100 and <= 6 MiB: {'met' if met else 'NOT met'}")
PY
