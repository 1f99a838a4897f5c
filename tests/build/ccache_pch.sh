#!/bin/sh
# A precompiled header made through the build's launcher is keyed by the
# headers it is made from. Two build folders of one tree share the cache, as
# build and build-bench do: both make the header, the first remakes it after
# a header changed, the second after the header changed again (the class
# moved to another file). The second must get a header made from the tree as
# it is, not the first's, whose units then fail on the class defined twice.
# Then only a comment of a header changes, within a line: the header made
# again must be made from that text, not be the earlier one, whose
# preprocessed form was the same and which would have a unit that includes
# that header define its class twice; also where the cache holds such a
# header stored for that text by ccache alone.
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

# The command CMake gives the precompiled header of a build folder, through
# the launcher; plain_pch is the same through ccache alone, keyed by the
# preprocessed form.
make_pch() {
  b=$1
  shift
  (cd "$tree/$b" && "$@" "$cxx" -I"$tree" -Winvalid-pch -x c++-header \
    -include "$tree/$b/pch/cmake_pch.hxx" -MD -MT pch/cmake_pch.hxx.gch -MF pch/cmake_pch.hxx.gch.d \
    -o pch/cmake_pch.hxx.gch -c "$tree/$b/pch/cmake_pch.hxx.cxx")
}
pch() { make_pch "$1" /bin/sh "$launcher" "$ccache"; }
plain_pch() { rm -f "$tree/$1/pch/cmake_pch.hxx.gch" && make_pch "$1" "$ccache"; }
pch b1
pch b2
printf '#pragma once\nnamespace core { struct App { int x; int z; }; }\n' >"$tree/core/old.h"
pch b1
rm "$tree/core/old.h"
printf '#pragma once\nnamespace core { class App { public: int x; int y; }; }\n' >"$tree/core/app_type.h"
printf '#pragma once\n#include "core/app_type.h"\n' >"$tree/core/app.h"
pch b2
printf '#include "core/app.h"\nint f() { core::App a{}; a.y = 1; return a.y; }\n' >"$tree/unit.cpp"
unit() { (cd "$tree/b2" && "$cxx" -I"$tree" -Winvalid-pch -include "$tree/b2/pch/cmake_pch.hxx" -c "$tree/unit.cpp" -o unit.o); }
unit
printf '#pragma once\nnamespace core { class App { public: int x; int y; }; }  // the App\n' >"$tree/core/app_type.h"
pch b2
printf '#include "core/app_type.h"\nint f() { core::App a{}; a.y = 1; return a.y; }\n' >"$tree/unit.cpp"
unit
# ccache alone, as a tree without this launcher sharing the cache runs it,
# stores for the next comment the header made before it.
printf '#pragma once\nnamespace core { class App { public: int x; int y; }; }  // class App\n' >"$tree/core/app_type.h"
plain_pch b2
printf '#pragma once\nnamespace core { class App { public: int x; int y; }; }  // the class App\n' >"$tree/core/app_type.h"
plain_pch b2
pch b2
unit
echo "ccache_pch: the precompiled header follows its headers"
