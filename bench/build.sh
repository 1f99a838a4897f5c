#!/usr/bin/env bash
# What the tree costs to build and to check: the CPU-minutes of a cold build
# with the tests (ccache off) and its 15 costliest units, the share of a
# second clone's compilations that ccache serves, and the wall time of
# .ci/run on a fresh clone pinned to two cores (with the machine's cache, or
# an empty one as on a new machine).
#
#   bench/build.sh [-j N] [--units FILE] [cold] [clones] [ci] [ci-cold]
#                                          (default: cold clones ci)
#
# --units keeps the CPU seconds of every compilation and link of the cold
# build in FILE, costliest first.
#
# Each part works on a clone of HEAD in a temporary folder. Figures are CPU
# time (user + sys), which load changes less than wall time (a machine
# crowded far beyond its cores still adds a fifth), and wall time for the CI
# run; the load at the start is printed with them.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

jobs=4
units=
parts=()
while (($#)); do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --units) units=$(realpath -m -- "$2"); shift 2 ;;
    cold|clones|ci|ci-cold) parts+=("$1"); shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
((${#parts[@]})) || parts=(cold clones ci)
cd "$src"

commit=$(git rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-build-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "build.sh: commit $commit, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

clone() {
  git clone -q --no-checkout "$src" "$1"
  git -C "$1" checkout -q --detach "$commit"
}

cold() {
  local tree=$work/cold
  clone "$tree"
  # Every compilation and link runs under time(1), which appends its CPU
  # time and command line to one log.
  local log=$work/units.log
  local timer="/usr/bin/time;-a;-o;$log;-f;%U %S %C"
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCCACHE_PROGRAM= \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$timer" -DCMAKE_C_COMPILER_LAUNCHER="$timer" >/dev/null
  /usr/bin/time -f '%e %U %S' -o "$work/cold.time" cmake --build "$tree/build" -j "$jobs" >"$work/cold.log" 2>&1 ||
    { tail -20 "$work/cold.log" >&2; echo "build.sh: the cold build failed" >&2; exit 1; }
  local wall user sys
  read -r wall user sys <"$work/cold.time"
  awk -v w="$wall" -v u="$user" -v s="$sys" -v j="$jobs" 'BEGIN {
    printf "cold build: %.1f CPU-minutes (user %.0f s, sys %.0f s), %.0f s wall at -j%d\n", (u + s) / 60, u, s, w, j }'
  # The object each command wrote is the argument of its -o.
  awk '/^[0-9.]+ [0-9.]+ / {
         out = "?"; for (i = 3; i < NF; i++) if ($i == "-o") out = $(i + 1)
         sub(/^CMakeFiles\/[^\/]*\.dir\//, "", out)
         printf "%8.1f  %s\n", $1 + $2, out
       }' "$log" | sort -rn >"$work/units"
  awk '{ s += $1 } END { printf "compilations and links timed: %d, %.1f CPU-minutes\n", NR, s / 60 }' "$work/units"
  # By what the units build: a unit's target is in its generated name.
  awk '{ o = $2; g = "product"
         if (o ~ /^unity\/test_/ || o ~ /^tests\/(internal|cmd|e2e|api|support|build)\//) g = "tests"
         else if (o ~ /^unity\/kelvo_emulator_/ || o ~ /^tests\/platform\//) g = "emulator"
         else if (o ~ /cmake_pch|kelvo_pch/) g = "precompiled headers"
         s[g] += $1; n[g]++ }
       END { for (g in s) printf "  %-20s %5.1f CPU-minutes in %d units\n", g, s[g] / 60, n[g] }' "$work/units" | sort
  echo "costliest units (CPU-s):"
  head -15 "$work/units"
  if [ -n "$units" ]; then cp "$work/units" "$units"; fi
}

clones() {
  echo "second clone from the cache:"
  scripts/ccache-clones -j "$jobs" --min 0 | grep -v '^ccache-clones: ok$' | sed 's/^/  /'
}

# The CI run on two cores of a fresh clone: with the machine's ccache as it
# is (ci), or with an empty one, as a new machine has it (ci-cold).
ci() { ci_run "the machine's cache" "$@"; }
ci-cold() {
  mkdir -p "$work/ci-cache"
  : >"$work/ci-ccache.conf"
  CCACHE_DIR=$work/ci-cache CCACHE_CONFIGPATH=$work/ci-ccache.conf ci_run "an empty cache"
}
ci_run() {
  local tree=$work/ci
  rm -rf "$tree"
  clone "$tree"
  local start=$SECONDS status=0
  taskset -c 0,1 "$tree/.ci/run" >"$work/ci.log" 2>&1 || status=$?
  local wall=$((SECONDS - start))
  printf '.ci/run on 2 cores (fresh clone, %s): %dm%02ds wall, %s\n' "$1" $((wall / 60)) $((wall % 60)) \
    "$( ((status == 0)) && echo passed || echo "FAILED (exit $status)")"
  grep -E '^[a-z ]*(build|dependencies): |tests passed|tests failed|^Total Test time' "$work/ci.log" | sed 's/^/  /' || true
  if ((status != 0)); then
    grep -E '^\s+[0-9]+ - |\*\*\*Failed|Timeout' "$work/ci.log" | head -20 | sed 's/^/  /' || true
    grep -A 30 -E '^fuzz: .*FAILED' "$work/ci.log" | head -60 | sed 's/^/  /' || true
  fi
}

for p in "${parts[@]}"; do "$p"; done
