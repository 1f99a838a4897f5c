#!/usr/bin/env bash
# Saves and restores the snapshot benchmarks' data sets (text, random and
# small files: bench/volume_data.py) with both snapshot formats and beside
# them, in the same run and interleaved run by run,
#   tar -cf - DIR | zstd -1 -T0 | cat >/dev/null  and  zstd -dc X | tar -xf -
#   restic 0.14 (backup, restore) and borgbackup 1.2 (create, extract), each
#   with its default compression and a repository on the same disk.
# Our side runs through the in-memory bucket and through the real S3 client
# against moto_server on a loopback port, so every figure names its store;
# "alone" is the save into an in-memory bucket that drops the data objects'
# bodies as it reads them (the drivers' --save). Prints the median seconds of
# RUNS runs of each and the ratios ours / pipeline and peer / ours, with the
# load average at the start of each set beside them.
#
# Usage: bench/snapshot-peers.sh [--size MiB] [--files N] [--sets text,random,small]
#                                [--runs N] [--build DIR] [--no-s3]
# Defaults: 512 MiB, 60000 files, all three sets, 3 runs, build. Needs a build
# with -DKELVO_BENCH=ON. Installs restic and borgbackup with apt-get when they
# are missing (the peers are left out when that fails). KELVO_BENCH_DATA=DIR
# keeps the data sets in DIR for the next run (bench/volume_common.sh).
set -euo pipefail
size=512 files=60000 sets=text,random,small runs=3 build=build s3=1
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-s3) s3=; shift ;;
    *) echo "usage: $0 [--size MiB] [--files N] [--sets text,random,small] [--runs N] [--build DIR] [--no-s3]" >&2; exit 2 ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
peers=()
for p in restic:restic borg:borgbackup; do
  cmd=${p%%:*} pkg=${p#*:}
  if ! command -v "$cmd" >/dev/null; then
    { apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null 2>&1; }; } ||
      true
  fi
  if command -v "$cmd" >/dev/null; then peers+=("$cmd"); else echo "($cmd left out: $pkg did not install)" >&2; fi
done

. "$(dirname "$0")/volume_common.sh" kelvo-quarnel-bench "$build" "$size" "$files"
quarnel=$driver
tarzst=$root/$build/kelvo-tarzst-bench
[ -x "$tarzst" ] || { echo "build with -DKELVO_BENCH=ON first ($tarzst missing)" >&2; exit 1; }
moto_pid=
stop_moto() { [ -n "$moto_pid" ] && kill "$moto_pid" 2>/dev/null && wait "$moto_pid" 2>/dev/null; moto_pid=; }
trap 'stop_moto; rm -rf "$scratch"' EXIT

# moto keeps every object in memory: one server per data set.
endpoint=
start_moto() {
  command -v moto_server >/dev/null || { echo "(S3 left out: moto_server is not installed)" >&2; s3=; return; }
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  moto_server -H 127.0.0.1 -p "$port" >/dev/null 2>&1 &
  moto_pid=$!
  endpoint=http://127.0.0.1:$port
  for _ in $(seq 200); do curl -sf -o /dev/null -X PUT "$endpoint/bench" && return; sleep 0.1; done
  echo "(S3 left out: moto_server did not answer)" >&2
  stop_moto
  s3=
}

export RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench BORG_BASE_DIR=$work/borg-home
export RESTIC_CACHE_DIR=$work/restic-cache BORG_RELOCATED_REPO_ACCESS_IS_OK=yes

# Seconds of one shell command, its output to $work/log.
timed() { /usr/bin/time -f '%e' -o "$work/t" bash -c "$1" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }; cat "$work/t"; }
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# One key of a driver's output ("save", "restore").
field() { awk -v k="$1" '$1 == k {print $2}' "$work/log"; }

declare -A t
add() { t[$1]="${t[$1]:-} $2"; }

results=$work/results
: >"$results"
for set in ${sets//,/ }; do
  baseline "$set"  # $dir with its page cache warm
  load=$(cut -d' ' -f1 /proc/loadavg)
  t=()
  [ -n "$s3" ] && start_moto
  tar -cf - -C "$dir" . | zstd -q -1 -T0 >"$work/set.tar.zst"
  for _ in $(seq "$runs"); do
    add pipe.save "$(timed "tar -cf - -C '$dir' . | zstd -q -1 -T0 | cat >/dev/null")"
    fresh; add pipe.restore "$(timed "zstd -dc '$work/set.tar.zst' | tar -xf - -C '$work/out'")"
    for fmt in quarnel tarzst; do
      drv=${!fmt}
      timed "'$drv' --save '$dir'" >/dev/null; add "$fmt.alone.save" "$(field save)"
      fresh; timed "'$drv' --pair '$dir' '$work/out/x'" >/dev/null
      add "$fmt.memory.save" "$(field save)"; add "$fmt.memory.restore" "$(field restore)"
      if [ -n "$s3" ]; then
        fresh; timed "'$drv' --pair '$dir' '$work/out/x' '$endpoint'" >/dev/null
        add "$fmt.s3.save" "$(field save)"; add "$fmt.s3.restore" "$(field restore)"
      fi
    done
    for p in "${peers[@]}"; do
      rm -rf "$work/repo" "$work/borg-home" "$work/restic-cache"
      case $p in
        restic)
          restic init --repo "$work/repo" >/dev/null 2>&1
          add restic.save "$(timed "cd '$dir' && restic --repo '$work/repo' backup --quiet .")"
          fresh; add restic.restore "$(timed "restic --repo '$work/repo' restore latest --quiet --target '$work/out'")" ;;
        borg)
          borg init --encryption=repokey "$work/repo" >/dev/null 2>&1
          add borg.save "$(timed "cd '$dir' && borg create '$work/repo::a' .")"
          fresh; add borg.restore "$(timed "cd '$work/out' && borg extract '$work/repo::a'")" ;;
      esac
    done
  done
  stop_moto
  rm -rf "$work/out" "$work/repo" "$work/set.tar.zst"
  for k in "${!t[@]}"; do echo "$set $k $(median <<<"${t[$k]}") $load" >>"$results"; done
done

awk -v peers="${peers[*]}" '
  { v[$1 " " $2] = $3; load[$1] = $4; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  function cell(x) { return x == "" ? "      -" : sprintf("%7.2f", x) }
  function ratio(a, b) { return a == "" || b == "" || b == 0 ? "      -" : sprintf("%6.2fx", a / b) }
  END {
    np = split(peers, p, " ")
    printf "%-7s %-8s %-7s %-7s %8s %8s %8s", "set", "op", "format", "store", "ours s", "pipe s", "ours/pipe"
    for (i = 1; i <= np; i++) printf " %8s %9s", p[i] " s", p[i] "/ours"
    printf "  %s\n", "load"
    for (s = 1; s <= n; s++) {
      set = order[s]
      for (o = 1; o <= 2; o++) {
        op = o == 1 ? "save" : "restore"
        for (f = 1; f <= 2; f++) {
          fmt = f == 1 ? "quarnel" : "tarzst"
          for (st = 1; st <= 3; st++) {
            store = st == 1 ? "memory" : st == 2 ? "s3" : "alone"
            ours = v[set " " fmt "." store "." op]
            if (ours == "") continue
            pipe = v[set " pipe." op]
            printf "%-7s %-8s %-7s %-7s %8s %8s %9s", set, op, fmt, store, cell(ours), cell(pipe), ratio(ours, pipe)
            for (i = 1; i <= np; i++) { x = v[set " " p[i] "." op]; printf " %8s %9s", cell(x), ratio(x, ours) }
            printf "  %s\n", load[set]
          }
        }
      }
    }
  }' "$results"
echo "pipe: tar -cf - | zstd -1 -T0 (save), zstd -dc | tar -x (restore); medians of $runs runs, $size MiB sets, $files small files"
