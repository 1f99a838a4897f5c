#!/usr/bin/env bash
# What opening a repository costs against the number of saves (1, 10, 100,
# 1000), before and after maintenance: milliseconds to load the index and
# the manifests from the in-memory bucket, and with 5 ms added to every
# store request; store requests, index blobs read and their bytes; and the
# ratio of the open time at 5 ms per request to that after one save.
# Usage: bench/maintain.sh [BUILD_DIR]   (default: build; needs -DKELVO_BENCH=ON)
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
driver=$root/$build/kelvo-maintain-bench
[ -x "$driver" ] || { echo "build with -DKELVO_BENCH=ON first ($driver missing)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 1 10 100 1000; do
  rm -rf "$work/$n"
  "$driver" "$n" "$work/$n"
done | awk '
  { k = $1 SUBSEP $2; t[k] = $3; req[k] = $4; blobs[k] = $5; bytes[k] = $6; lat[k] = $7
    if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
  END {
    printf "%6s  %-52s  %-52s\n", "saves", "before maintenance: ms, ms at 5 ms/request, requests, index blobs, bytes", "after maintenance"
    for (i = 1; i <= n; i++) {
      s = order[i]; b = "before" SUBSEP s; a = "after" SUBSEP s
      printf "%6d  %8.2f %9.1f %5d %5d %8d   %8.2f %9.1f %5d %5d %8d   (at 5 ms: %.1fx / %.1fx of 1 save)\n",
        s, t[b] * 1000, lat[b] * 1000, req[b], blobs[b], bytes[b], t[a] * 1000, lat[a] * 1000, req[a], blobs[a], bytes[a],
        lat[b] / lat["before" SUBSEP order[1]], lat[a] / lat["after" SUBSEP order[1]]
    }
  }'
