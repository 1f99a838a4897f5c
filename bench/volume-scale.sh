#!/usr/bin/env bash
# What a small change costs on a large Volume, through the binary against
# the emulator (its in-memory bucket, so no network cost): a Volume holding
# one small file, and Volumes of SIZES GiB each holding the same file, one
# large file and FILES small ones (1-16 KiB, in directories of 1000). On
# each it runs, RUNS times,
#   volume put VOL tiny.txt /tiny2.txt, volume ls VOL /,
#   volume get VOL /tiny.txt OUT/, volume rm VOL /tiny2.txt
# and prints per command the median wall time, the peak use of TMPDIR (du
# sampled every 10 ms) and, from one more run under strace, the bytes it
# received from the emulator (the store's answers and the API's), each with
# its ratio to the small Volume's.
# Opening the repository reads its index, which lists every content: the
# bytes received grow with the number of files and chunks, not with what a
# command touches, and not with the Volume's bytes.
# The large file is a 64 MiB random block repeated, so that the bucket
# holds 64 MiB of it while the Volume holds SIZE GiB; making a Volume puts
# its whole tree once, which needs twice its size of free disk for a while.
# Usage: bench/volume-scale.sh [BUILD_DIR] [SIZES] [FILES] [RUNS]
#   (defaults: build "1 8" 5000 5)
set -euo pipefail
build=${1:-build}
sizes=${2:-1 8}
files=${3:-5000}
runs=${4:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
kelvo=$root/$build/kelvo
emu=$root/$build/kelvo-emulator
[ -x "$kelvo" ] && [ -x "$emu" ] || { echo "build kelvo and kelvo-emulator in $build first" >&2; exit 1; }
work=$(mktemp -d)
emu_pid=
trap '[ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/seed" "$work/home" "$work/tmp" "$work/out"
vols="small"
for s in $sizes; do vols="$vols v$s"; done
python3 - "$work/seed/volumes.json" $vols <<'PY'
import json, sys
items = [{"apiVersion": "kelvo.dev/v1", "kind": "Volume",
          "metadata": {"name": n, "namespace": "default"}, "spec": {}} for n in sys.argv[2:]]
json.dump({"apiVersion": "v1", "kind": "List", "items": items}, open(sys.argv[1], "w"))
PY
"$emu" --token bench-key --seed "$work/seed" > "$work/url" &
emu_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
export HOME=$work/home KELVO_API_URL=$(head -1 "$work/url") KELVO_API_KEY=bench-key TMPDIR=$work/tmp
port=${KELVO_API_URL##*:}
port=${port%%/*}
printf 'tiny\n' > "$work/tiny.txt"

# The tree of a Volume of $1 GiB in $2: tiny.txt, big/blob and small/.
make_tree() {
  python3 - "$2" "$1" "$files" <<'PY'
import os, random, sys
out, gib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
os.makedirs(f"{out}/big")
open(f"{out}/tiny.txt", "wb").write(b"tiny\n")
small = 0
for i in range(files):
    d = f"{out}/small/d{i // 1000:03d}"
    if i % 1000 == 0: os.makedirs(d)
    data = bytes(rnd.randrange(97, 123) for _ in range(rnd.randrange(1024, 16385) // 64)) * 64
    open(f"{d}/f{i:06d}", "wb").write(data)
    small += len(data)
block = os.urandom(64 << 20)
left = (gib << 30) - small
with open(f"{out}/big/blob", "wb") as f:
    while left > 0:
        f.write(block[:left]); left -= len(block)
PY
}

# Runs a command; prints its wall seconds and the peak bytes beneath TMPDIR.
measure() {
  rm -rf "$TMPDIR"/* "$work/out"/*
  local peak=0 t0 t1 sample
  ( while :; do du -sb "$TMPDIR" 2>/dev/null | cut -f1; sleep 0.01; done ) > "$work/du" &
  local du_pid=$!
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  kill "$du_pid"; wait "$du_pid" 2>/dev/null || true
  for sample in $(cat "$work/du"); do [ "$sample" -gt "$peak" ] && peak=$sample; done
  echo "$(echo "$t1 - $t0" | bc) $peak"
}

# Runs a command under strace; prints the bytes it received from the
# emulator (the store's answers and the API's, headers included).
received() {
  rm -rf "$TMPDIR"/* "$work/out"/*
  strace -f -qq -yy -e trace=recvfrom,recvmsg,read -e status=successful -o "$work/strace" "$@" > /dev/null
  grep -F -- "->127.0.0.1:$port]" "$work/strace" | sed -n 's/.*) = \([0-9]*\)$/\1/p' | awk '{n += $1} END {print n + 0}'
}

commands=(put ls get rm)
# The command line of command $1 on Volume $2, in argv.
argv_of() {
  case $1 in
    put) argv=("$kelvo" volume put "$2" "$work/tiny.txt" /tiny2.txt) ;;
    ls) argv=("$kelvo" volume ls "$2" /) ;;
    get) argv=("$kelvo" volume get "$2" /tiny.txt "$work/out/" --force) ;;
    rm) argv=("$kelvo" volume rm "$2" /tiny2.txt) ;;
  esac
}

"$kelvo" volume put small "$work/tiny.txt" / > /dev/null
for s in $sizes; do
  echo "making the $s GiB Volume ($files small files)" >&2
  make_tree "$s" "$work/tree"
  start=$(date +%s.%N)
  "$kelvo" volume put "v$s" "$work/tree" / >&2
  echo "  put of the whole tree: $(echo "$(date +%s.%N) - $start" | bc) s" >&2
  rm -rf "$work/tree"
done

declare -A secs bytes peak
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for v in $vols; do
  for c in "${commands[@]}"; do : > "$work/m-$v-$c"; done
  for _ in $(seq "$runs"); do
    for c in "${commands[@]}"; do
      argv_of "$c" "$v"
      measure "${argv[@]}" >> "$work/m-$v-$c"
    done
  done
  for c in "${commands[@]}"; do
    argv_of "$c" "$v"
    bytes[$v,$c]=$(received "${argv[@]}")
    secs[$v,$c]=$(cut -d' ' -f1 "$work/m-$v-$c" | median)
    peak[$v,$c]=$(cut -d' ' -f2 "$work/m-$v-$c" | sort -n | tail -1)
  done
done

ratio() { echo "scale=2; $1 / $2" | bc; }
printf '%-6s %-4s %9s %7s %12s %7s %12s %7s\n' volume cmd seconds ratio "received" ratio "peak TMPDIR" ratio
for v in $vols; do
  for c in "${commands[@]}"; do
    printf '%-6s %-4s %9.3f %7s %12d %7s %12d %7s\n' "$v" "$c" "${secs[$v,$c]}" "$(ratio "${secs[$v,$c]}" "${secs[small,$c]}")" \
      "${bytes[$v,$c]}" "$(ratio "${bytes[$v,$c]}" "${bytes[small,$c]}")" \
      "${peak[$v,$c]}" "$(ratio "${peak[$v,$c]}" "$((peak[small,$c] > 0 ? peak[small,$c] : 1))")"
  done
done
