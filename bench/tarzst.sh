#!/usr/bin/env bash
# Saves and restores three data sets with the tar-and-Zstandard format
# against the in-memory bucket and compares with the pipelines
#   tar -cf - DIR | zstd -1 -T0 | cat >/dev/null   (and zstd -3, our level)
#   zstd -dc X.tar.zst | tar -xf -
# Data sets: SIZE MiB of text-like data, SIZE MiB incompressible, FILES small
# files of 1-16 KiB. Prints seconds and the ratio ours / pipeline, and the
# peak RSS of our run (it holds the compressed object in the bucket); then
# the time and peak RSS of the save alone, into a bucket that drops the
# object's body (the S3 client adds the whole object to that, since it
# holds a body it cannot seek before the upload starts).
# Usage: bench/tarzst.sh [BUILD_DIR] [SIZE_MIB] [FILES]   (defaults: build 2048 200000)
# Needs a build with -DKELVO_BENCH=ON. KELVO_BENCH_DATA=DIR keeps the data
# sets in DIR for the next run (bench/volume_common.sh).
. "$(dirname "$0")/volume_common.sh" kelvo-tarzst-bench "$@"

for set in text random small; do
  baseline "$set"
  save3=$(secs "tar -cf - -C '$dir' . | zstd -q -3 -T0 | cat >/dev/null")
  tar -cf - -C "$dir" . | zstd -q -3 -T0 > "$work/$set.tar.zst"
  rm -rf "$work/out"; mkdir "$work/out"
  restore=$(secs "zstd -dc '$work/$set.tar.zst' | tar -xf - -C '$work/out'")
  rm -rf "$work/out" "$work/$set.tar.zst"
  # The save alone, into a bucket that drops the object once read.
  alone=$("$driver" --save "$dir")
  ours=$(/usr/bin/time -f 'rss %M' "$driver" "$dir" "$work/out" 2>&1)
  rm -rf "$work/out"
  osave=$(awk '/^save/{print $2}' <<<"$ours")
  orest=$(awk '/^restore/{print $2}' <<<"$ours")
  rss=$(awk '/^rss/{print $2}' <<<"$ours")
  asave=$(awk '/^save/{print $2}' <<<"$alone")
  arss=$(awk '/^rss/{print $2}' <<<"$alone")
  awk -v s="$set" -v a="$osave" -v b="$save1" -v c="$save3" -v r="$orest" -v p="$restore" -v m="$rss" \
      -v aa="$asave" -v am="$arss" 'BEGIN {
    printf "%-7s save %.2fs vs zstd -1 %.2fs (%.2fx), vs zstd -3 %.2fs (%.2fx); restore %.2fs vs %.2fs (%.2fx); peak RSS %d MiB\n",
      s, a, b, a / b, c, a / c, r, p, r / p, m / 1024
    printf "        the save alone (the bucket drops the object) %.2fs (%.2fx zstd -1), peak RSS %d MiB\n",
      aa, aa / b, am / 1024 }'
done
