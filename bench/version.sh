#!/usr/bin/env bash
# Start-up benchmark: times `kelvo version` against `kubectl version --client`
# with hyperfine and reports the ratio of the medians and each peak RSS.
# Goal: kelvo at most one fifth of kubectl's wall time, under 10 MiB RSS.
#
#   bench/version.sh [KELVO]   (default: a Release build in /tmp/kelvo-version-bench)
# Environment: RUNS (default 50).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-50}

for tool in hyperfine kubectl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

kelvo=${1:-}
if [ -z "$kelvo" ]; then
  build=/tmp/kelvo-version-bench
  echo "== building kelvo (Release) in $build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
  ninja -C "$build" kelvo >/dev/null
  kelvo=$build/kelvo
fi

json=$(mktemp)
trap 'rm -f "$json"' EXIT

echo "== timing ($runs runs each)"
hyperfine -N --warmup 5 --runs "$runs" --export-json "$json" \
  "$kelvo version" "kubectl version --client" >/dev/null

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
kelvo_rss=$(peak "$kelvo" version)
kubectl_rss=$(peak kubectl version --client)

python3 - "$json" "$kelvo_rss" "$kubectl_rss" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
kelvo, kubectl = (r["median"] for r in results)
kelvo_rss, kubectl_rss = int(sys.argv[2]), int(sys.argv[3])
ratio = kelvo / kubectl
print(f"kelvo version           median {kelvo * 1000:8.2f} ms   peak RSS {kelvo_rss / 1024:6.1f} MiB")
print(f"kubectl version --client median {kubectl * 1000:8.2f} ms   peak RSS {kubectl_rss / 1024:6.1f} MiB")
print(f"ratio of medians (kelvo / kubectl): {ratio:.3f}   goal <= 0.200: {'met' if ratio <= 0.2 else 'NOT met'}")
print(f"kelvo peak RSS goal < 10 MiB: {'met' if kelvo_rss < 10 * 1024 else 'NOT met'}")
PY
