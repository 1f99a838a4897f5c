#!/usr/bin/env bash
# Saves and restores three data sets with the tar-and-Zstandard format
# against the in-memory bucket and compares with the pipelines
#   tar -cf - DIR | zstd -1 -T0 | cat >/dev/null   (and zstd -3, our level)
#   zstd -dc X.tar.zst | tar -xf -
# Data sets: SIZE MiB of text-like data, SIZE MiB incompressible, FILES small
# files of 1-16 KiB. Prints seconds and the ratio ours / pipeline, and the
# peak RSS of our run (it holds the compressed object in the bucket).
# Usage: bench/tarzst.sh [BUILD_DIR] [SIZE_MIB] [FILES]   (defaults: build 2048 200000)
# Needs a build with -DKELVO_BENCH=ON.
set -euo pipefail
build=${1:-build}
size=${2:-2048}
files=${3:-200000}
root=$(cd "$(dirname "$0")/.." && pwd)
driver=$root/$build/kelvo-tarzst-bench
[ -x "$driver" ] || { echo "build with -DKELVO_BENCH=ON first ($driver missing)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/volume_data.py" "$work" "$size" "$files"

secs() { /usr/bin/time -f '%e' bash -c "$1" 2>&1 >/dev/null | tail -1; }
for set in text random small; do
  dir=$work/$set
  sync
  # Every run reads the data from the page cache, the first one included.
  tar -cf - -C "$dir" . | cat >/dev/null
  save1=$(secs "tar -cf - -C '$dir' . | zstd -q -1 -T0 | cat >/dev/null")
  save3=$(secs "tar -cf - -C '$dir' . | zstd -q -3 -T0 | cat >/dev/null")
  tar -cf - -C "$dir" . | zstd -q -3 -T0 > "$work/$set.tar.zst"
  rm -rf "$work/out"; mkdir "$work/out"
  restore=$(secs "zstd -dc '$work/$set.tar.zst' | tar -xf - -C '$work/out'")
  rm -rf "$work/out" "$work/$set.tar.zst"
  ours=$(/usr/bin/time -f 'rss %M' "$driver" "$dir" "$work/out" 2>&1)
  rm -rf "$work/out"
  osave=$(awk '/^save/{print $2}' <<<"$ours")
  orest=$(awk '/^restore/{print $2}' <<<"$ours")
  rss=$(awk '/^rss/{print $2}' <<<"$ours")
  awk -v s="$set" -v a="$osave" -v b="$save1" -v c="$save3" -v r="$orest" -v p="$restore" -v m="$rss" 'BEGIN {
    printf "%-7s save %.2fs vs zstd -1 %.2fs (%.2fx), vs zstd -3 %.2fs (%.2fx); restore %.2fs vs %.2fs (%.2fx); peak RSS %d MiB\n",
      s, a, b, a / b, c, a / c, r, p, r / p, m / 1024 }'
done
