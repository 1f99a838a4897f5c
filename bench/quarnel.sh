#!/usr/bin/env bash
# Saves and restores three data sets with the repository format against the
# in-memory bucket and compares with the pipelines
#   tar -cf - DIR | zstd -1 -T0 | cat >/dev/null
#   zstd -dc X.tar.zst | tar -xf -
# Data sets: SIZE MiB of text-like data, SIZE MiB incompressible, FILES small
# files of 1-16 KiB. Also prints the bytes an unchanged re-save and a re-save
# with 1% of the files changed add to the bucket, the restore with 20 ms
# added to every store request at 1/2/4/8 workers, and the peak RSS of the
# save alone (into a bucket that drops the data packs) and of the whole run.
# Usage: bench/quarnel.sh [BUILD_DIR] [SIZE_MIB] [FILES]   (defaults: build 2048 200000)
# Needs a build with -DKELVO_BENCH=ON. KELVO_BENCH_DATA=DIR keeps the data
# sets in DIR for the next run (bench/volume_common.sh).
. "$(dirname "$0")/volume_common.sh" kelvo-quarnel-bench "$@"
lat=
trap 'rm -rf "$scratch" ${lat:+"$lat"}' EXIT

for set in text random small; do
  baseline "$set"
  tar -cf - -C "$dir" . | zstd -q -1 -T0 > "$work/$set.tar.zst"
  rm -rf "$work/out"; mkdir "$work/out"
  restore=$(secs "zstd -dc '$work/$set.tar.zst' | tar -xf - -C '$work/out'")
  rm -rf "$work/out" "$work/$set.tar.zst"
  # The save alone, into a bucket that drops the data packs: its own peak.
  saverss=$("$driver" --save "$dir" | awk '/^rss/ {print $2}')
  # The restores at 20 ms go to memory when it has room: they measure how
  # requests overlap, and removing 200,000 files from a disk between them
  # takes longer than the restores.
  lat=$work/latency
  if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR==2 {print $4}')" -gt $(( (size + 64) * 1024 * 3 )) ]; then
    lat=$(mktemp -d /dev/shm/kelvo-quarnel-bench.XXXXXX)
  fi
  ours=$(/usr/bin/time -f 'rss %M' "$driver" "$dir" "$work/out" "$lat" 2>&1)
  rm -rf "$work/out" "$lat"
  awk -v s="$set" -v b="$save1" -v p="$restore" -v sr="$saverss" '
    /^save/ {a=$2} /^resave/ {rs=$2; rb=$3} /^change/ {cs=$2; cb=$3} /^restore/ {r=$2} /^rss/ {m=$2}
    /^latency/ {lat = lat sprintf(" %d:%.2fs", $2, $3)}
    END {
      printf "%-7s save %.2fs vs zstd -1 -T0 %.2fs (%.2fx); restore %.2fs vs zstd -dc|tar -x %.2fs (%.2fx)\n",
        s, a, b, a / b, r, p, r / p
      printf "        peak RSS of the save alone %d MiB; of the whole run, the in-memory bucket included, %d MiB\n",
        sr / 1024, m / 1024
      printf "        re-save unchanged %.2fs, %d bytes added; 1%% changed %.2fs, %d bytes added; restore at 20 ms per request:%s\n",
        rs, rb, cs, cb, lat }' <<<"$ours"
done
