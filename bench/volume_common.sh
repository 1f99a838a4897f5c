# Shared by the snapshot benchmarks (bench/tarzst.sh, bench/quarnel.sh):
# sourced with the driver's name, after the positional arguments
#   [BUILD_DIR] [SIZE_MIB] [FILES]   (defaults: build 2048 200000)
# Sets root, driver and work, makes the data sets of bench/volume_data.py in
# $work (removed on exit) and defines:
#   secs CMD          wall seconds of a shell command
#   baseline SET      dir=$work/SET with its page cache warm, and save1, the
#                     seconds of tar -cf - DIR | zstd -1 -T0 | cat >/dev/null
# KELVO_BENCH_DATA=DIR keeps the data sets in DIR across runs instead (made
# there when missing); a driver that changes files must put them back.
set -euo pipefail
volume_driver=$1
shift
build=${1:-build}
size=${2:-2048}
files=${3:-200000}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
driver=$root/$build/$volume_driver
[ -x "$driver" ] || { echo "build with -DKELVO_BENCH=ON first ($driver missing)" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ -n "${KELVO_BENCH_DATA:-}" ]; then
  data=$KELVO_BENCH_DATA
  stamp="$data/.made-$size-$files"
  if [ ! -e "$stamp" ]; then
    rm -rf "$data"
    mkdir -p "$(dirname "$data")"
    python3 "$root/bench/volume_data.py" "$data" "$size" "$files"
    touch "$stamp"
  fi
else
  data=$scratch
  python3 "$root/bench/volume_data.py" "$data" "$size" "$files"
fi
work=$scratch

secs() { /usr/bin/time -f '%e' bash -c "$1" 2>&1 >/dev/null | tail -1; }

baseline() {
  dir=$data/$1
  sync
  # Every run reads the data from the page cache, the first one included.
  tar -cf - -C "$dir" . | cat >/dev/null
  save1=$(secs "tar -cf - -C '$dir' . | zstd -q -1 -T0 | cat >/dev/null")
}
