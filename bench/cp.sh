#!/usr/bin/env bash
# Uploads and downloads a tree of BIG big files and SMALL small ones (by
# default 4 x 200 MiB and 20,000 x 12 KiB, about 1 GiB) with `kelvo cp`
# against the emulator's files subresource, and compares with curl PUT/GET
# of the same bytes over one connection (a curl config file with one
# transfer per file) and with `cp -r` of the same tree on the same disk.
# Prints the median wall time of each, the ratios kelvo / curl and
# kelvo / cp -r, and kelvo's peak RSS. The emulator holds each request body
# in memory; it is started with a body limit that admits the big files.
# Figures want an emulator built with -DKELVO_FAST_EMULATOR=ON.
# Usage: bench/cp.sh [BUILD_DIR] [BIG_COUNT] [BIG_MIB] [SMALL_COUNT] [SMALL_KIB] [RUNS]
set -euo pipefail
build=${1:-build}
big=${2:-4}
big_mib=${3:-200}
small=${4:-20000}
small_kib=${5:-12}
runs=${6:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$root/$build ;; esac
kelvo=$build/kelvo
emu=$build/kelvo-emulator
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
work=$(mktemp -d)
emu_pid=
trap '[ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/seed" "$work/home" "$work/tree/big" "$work/tree/small"
cat > "$work/seed/sandbox.json" <<'JSON'
{"apiVersion": "kelvo.dev/v1", "kind": "Sandbox", "metadata": {"name": "bench", "namespace": "default"}}
JSON
for i in $(seq "$big"); do head -c "$((big_mib << 20))" /dev/urandom > "$work/tree/big/blob-$i.bin"; done
python3 - "$work/tree/small" "$small" "$small_kib" <<'PY'
import os, sys
d, n, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    sub = os.path.join(d, f"d{i // 500:03d}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"f{i:05d}.txt"), "wb") as f:
        f.write(os.urandom(kib * 1024))
PY
total=$(du -sb "$work/tree" | cut -f1)

# The emulator's scratch directories go below $work, removed with it.
TMPDIR=$work "$emu" --token bench-key --seed "$work/seed" --max-body "$(((big_mib + 1) << 20))" > "$work/url" &
emu_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url")
export HOME=$work/home KELVO_API_URL=$url KELVO_API_KEY=bench-key
files_url="$url/apis/kelvo.dev/v1/namespaces/default/sandboxes/bench/files"

# Median wall seconds of RUNS runs of a command; the last run's peak RSS
# (KiB) goes to $work/rss.
measure() {
  local walls=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" "$work/copy"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    read -r wall rss < "$work/time"
    walls+=("$wall")
    echo "$rss" > "$work/rss"
  done
  printf '%s\n' "${walls[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# One curl process over one connection: a config file with one transfer per
# file of the tree below $1 (PUT with -T for "put", GET into $work/copy for
# "get"), written by one Python process for the whole tree.
curl_config() {
  local dir=$1 verb=$2 cfg=$work/curl-$2-$(basename "$1").cfg
  python3 - "$dir" "$verb" "$files_url" "$work/copy" > "$cfg" <<'PY'
import os, sys, urllib.parse
top, verb, url, copy = sys.argv[1:]
rels = sorted(os.path.relpath(os.path.join(d, f), top) for d, _, fs in os.walk(top) for f in fs)
out = []
for rel in rels:
    # Transfers are separated by "next"; one after the last would start a
    # transfer without a URL.
    if out:
        out.append("next")
    out.append('url = "%s?path=%s"' % (url, urllib.parse.quote("/c/" + rel, safe="")))
    out.append('header = "Authorization: Bearer bench-key"')
    if verb == "put":
        # No "Expect: 100-continue": the emulator sends no interim answer,
        # and curl would wait a second for it before every body.
        out.append('header = "Expect:"')
        out.append('upload-file = "%s/%s"' % (top, rel))
    else:
        out.append('output = "%s/%s"' % (copy, rel))
        out.append("create-dirs")
print("\n".join(out))
PY
  echo "$cfg"
}

report() {
  local what=$1 k=$2 c=$3 r=$4 rss=$5
  awk -v w="$what" -v k="$k" -v c="$c" -v r="$r" -v m="$rss" -v b="$total" 'BEGIN {
    printf "%-22s kelvo %7.2fs  curl %7.2fs  cp -r %6.2fs  kelvo/curl %5.2f  kelvo/cp %6.2f  kelvo RSS %d MiB\n",
      w, k, c, r, (c > 0 ? k / c : 0), (r > 0 ? k / r : 0), m / 1024 }'
}

echo "load: $(uptime)"
echo "tree: $big x ${big_mib} MiB + $small x ${small_kib} KiB = $((total >> 20)) MiB; $runs runs each"
for part in big small; do
  src=$work/tree/$part
  put_cfg=$(curl_config "$src" put)
  get_cfg=$(curl_config "$src" get)
  k_up=$(measure "$kelvo" cp "$src" "sbx/bench:/k/$part")
  k_rss=$(cat "$work/rss")
  c_up=$(measure curl -sS -f -o /dev/null -K "$put_cfg")
  r_cp=$(measure cp -r "$src" "$work/copy")
  report "upload $part" "$k_up" "$c_up" "$r_cp" "$k_rss"
  k_down=$(measure "$kelvo" cp "sbx/bench:/k/$part" "$work/out")
  k_rss=$(cat "$work/rss")
  diff -r "$src" "$work/out" >/dev/null || { echo "the downloaded $part tree differs" >&2; exit 1; }
  c_down=$(measure curl -sS -f -K "$get_cfg")
  report "download $part" "$k_down" "$c_down" "$r_cp" "$k_rss"
  echo "load: $(uptime)"
done
