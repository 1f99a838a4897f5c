#!/usr/bin/env bash
# Packing benchmark: builds a working tree of about 20,000 files and 1 GiB
# (headers as sources, a few large binaries, and an ignored tree of 200,000
# small files), checks that our packer and git agree on the file set, then
# times our packer against the same file set through
#   tar | gzip -1 | sha256sum      and      tar | pigz -1
# and reports the peak RSS of our packer on the whole tree and on a quarter.
#
#   bench/pack.sh [WORKDIR]      (default /tmp/kelvo-pack-bench; kept for reruns)
# Environment: RUNS (default 5), KEEP_TREE=1 to reuse an existing tree.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/kelvo-pack-bench}
runs=${RUNS:-5}
tree=$work/tree
build=$work/build

for tool in hyperfine pigz git tar gzip sha256sum /usr/bin/time cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the packer"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BENCH=ON -DKELVO_TESTS=OFF >/dev/null
ninja -C "$build" kelvo-pack-bench >/dev/null
packer=$build/kelvo-pack-bench

make_tree() {
  # head closes its pipes early on purpose.
  set +o pipefail
  rm -rf "$tree"
  mkdir -p "$tree/src" "$tree/assets" "$tree/node_modules"
  echo "== making the tree in $tree"
  # Sources: real text, the first 19,990 regular files under /usr/include.
  (cd /usr/include && find . -type f -size -2M | LC_ALL=C sort | head -n 19990) >"$work/sources"
  (cd /usr/include && tar -cf - --no-recursion -T "$work/sources") | (cd "$tree/src" && tar -xf -)
  # Binaries: shared-library bytes (compressible as binaries are) and a
  # random checkpoint (not compressible).
  find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' -type f | LC_ALL=C sort | xargs cat 2>/dev/null |
    head -c $((256 << 20)) >"$tree/assets/libs.bin"
  find /usr/lib/x86_64-linux-gnu -maxdepth 2 -type f | LC_ALL=C sort -r | xargs cat 2>/dev/null |
    head -c $((224 << 20)) >"$tree/assets/data.bin"
  head -c $((160 << 20)) /dev/urandom >"$tree/assets/weights.ckpt"
  head -c $((40 << 20)) /dev/urandom | base64 >"$tree/assets/encoded.txt"
  # The ignored tree: 200,000 small files.
  python3 - "$tree/node_modules" <<'EOF'
import os, sys
root = sys.argv[1]
for p in range(400):
    d = os.path.join(root, f"pkg{p:03d}", "lib")
    os.makedirs(d, exist_ok=True)
    for f in range(500):
        with open(os.path.join(d, f"m{f:03d}.js"), "w") as fh:
            fh.write(f"module.exports = {p * 500 + f};\n")
EOF
  # A .gitignore of about 40 lines, in the style of real projects.
  cat >"$tree/.gitignore" <<'EOF'
# dependencies
node_modules/
/vendor/
bower_components/
# build output
/build/
/dist/
*.o
*.a
*.so
*.pyc
__pycache__/
*.class
target/
# editors
.idea/
.vscode/
*.swp
*~
.DS_Store
# logs and caches
*.log
logs/
.cache/
.pytest_cache/
.mypy_cache/
coverage/
.coverage
# environments
.env
.venv/
venv/
# misc
*.tmp
*.bak
tmp/
!keep.tmp
**/generated/**
src/**/*.orig
/assets/*.part
*.[oa]
EOF
  mkdir -p "$tree/src/generated/x" && echo gen >"$tree/src/generated/x/file.c"
  (cd "$tree" && git init -q)
  set -o pipefail
}

if [[ ${KEEP_TREE:-} != 1 || ! -d $tree ]]; then make_tree; fi

echo "== checking the file set against git"
"$packer" "$tree" --list | tr '\0' '\n' >"$work/ours.txt"
(cd "$tree" && git -c core.excludesFile=/dev/null ls-files -o --exclude-standard -z | LC_ALL=C sort -z) |
  tr '\0' '\n' >"$work/git.txt"
if ! cmp -s "$work/ours.txt" "$work/git.txt"; then
  echo "file sets differ:" >&2
  diff "$work/ours.txt" "$work/git.txt" | head -20 >&2
  exit 1
fi
files=$(wc -l <"$work/ours.txt")
bytes=$(cd "$tree" && tr '\n' '\0' <"$work/ours.txt" | xargs -0 stat -c %s | awk '{s += $1} END {print s}')
echo "   $files files, $((bytes >> 20)) MiB listed; $(find "$tree/node_modules" -type f | wc -l) files ignored"

tr '\n' '\0' <"$work/ours.txt" >"$work/list0"
tarcmd="tar -C $tree --null -T $work/list0 --format=pax --mtime=@0 --owner=0 --group=0 --numeric-owner -cf -"

echo "== timing (warm cache, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
export TMPDIR=$work
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n kelvo "$packer $tree" \
  -n 'tar|gzip -1|sha256sum' "$tarcmd | gzip -1 | sha256sum" \
  -n 'tar|pigz -1' "$tarcmd | pigz -1 >$work/pigz.tgz"

python3 - "$work/times.json" <<'EOF'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
k = r["kelvo"]
for name, t in r.items():
    print(f"   {name:24s} {t:7.3f} s   {t / k:5.2f}x kelvo's time")
EOF

echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== the archive"
out=$("$packer" "$tree")
echo "   $out"
kept=$(ls -t "$work"/kelvo-source-* 2>/dev/null | head -n1 || true)
if [[ -z $kept ]]; then echo "   temporary file removed"; else echo "   LEFT BEHIND: $kept"; fi

echo "== peak RSS"
rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
echo "   whole tree:   $(rss "$packer" "$tree") KiB"
echo "   src/ alone:   $(rss "$packer" "$tree/src") KiB"
echo "   one thread:   $(rss "$packer" "$tree" --threads 1) KiB"
