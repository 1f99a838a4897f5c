#!/bin/sh
# A precompiled header made through the build's launcher is keyed by the
# headers it is made from. Two build folders of one tree share the cache, as
# build and build-bench do: both make the header, the first remakes it after
# a header changed, the second after the header changed again (the class
# moved to another file). The second must get a header made from the tree as
# it is, not the first's, whose units then fail on the class defined twice.
#
#   ccache_pch.sh LAUNCHER CCACHE COMPILER SLOPPINESS
set -eu
launcher=$1 ccache=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CCACHE_DIR="$work/cache" CCACHE_CONFIGPATH="$work/ccache.conf" CCACHE_BASEDIR="$work/tree"
export CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=$4
: >"$CCACHE_CONFIGPATH"
unset CCACHE_DISABLE CCACHE_READONLY CCACHE_RECACHE CCACHE_HASHDIR CCACHE_DEPEND || true

tree=$work/tree
mkdir -p "$tree/core" "$tree/b1/pch" "$tree/b2/pch"
printf '#pragma once\n#include "core/old.h"\n' >"$tree/core/app.h"
printf '#pragma once\nnamespace core { struct App { int x; }; }\n' >"$tree/core/old.h"
for b in b1 b2; do
  printf '#pragma once\n#include <core/app.h>\n' >"$tree/$b/pch/cmake_pch.hxx"
  printf '/* generated */\n' >"$tree/$b/pch/cmake_pch.hxx.cxx"
done

# The command CMake gives the precompiled header, through the launcher.
pch() {
  (cd "$tree/$1" && /bin/sh "$launcher" "$ccache" "$cxx" -I"$tree" -Winvalid-pch -x c++-header \
    -include "$tree/$1/pch/cmake_pch.hxx" -o pch/cmake_pch.hxx.gch -c "$tree/$1/pch/cmake_pch.hxx.cxx")
}
pch b1
pch b2
printf '#pragma once\nnamespace core { struct App { int x; int z; }; }\n' >"$tree/core/old.h"
pch b1
rm "$tree/core/old.h"
printf '#pragma once\nnamespace core { class App { public: int x; int y; }; }\n' >"$tree/core/app_type.h"
printf '#pragma once\n#include "core/app_type.h"\n' >"$tree/core/app.h"
pch b2
printf '#include "core/app.h"\nint f() { core::App a{}; a.y = 1; return a.y; }\n' >"$tree/unit.cpp"
(cd "$tree/b2" && "$cxx" -I"$tree" -Winvalid-pch -include "$tree/b2/pch/cmake_pch.hxx" -c "$tree/unit.cpp" -o unit.o)
echo "ccache_pch: the precompiled header follows its headers"
