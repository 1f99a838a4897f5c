#!/bin/sh
# What an executable links, read from the build's own graph: none of the
# given libraries reaches its link, directly or through another library.
# Each library must be an archive the build makes, so a renamed one cannot
# make the check pass by matching nothing.
#
#   links.sh NINJA BUILD_DIR TARGET LIBRARY...
set -eu
ninja=$1 build=$2 target=$3
shift 3
archives=$("$ninja" -C "$build" -t targets all | cut -d: -f1)
linked=$("$ninja" -C "$build" -t query "$target" | sed -n '/^  input:/,/^  outputs:/p')
status=0
for lib; do
  if ! printf '%s\n' "$archives" | grep -qx "lib$lib\\.a"; then
    echo "links.sh: the build makes no archive of $lib"
    status=1
  fi
  case "$linked" in
    *" lib$lib.a"*) echo "links.sh: $target links $lib"; status=1 ;;
  esac
done
[ "$status" -eq 0 ] && echo "links.sh: $target links none of the $# libraries"
exit "$status"
