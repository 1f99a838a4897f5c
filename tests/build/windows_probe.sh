#!/bin/sh
# Checks the Windows dependency prefix of scripts/setup-windows: builds
# tests/build/windows_probe with cmake/mingw-w64.cmake (finding the libraries
# as the product does) and runs it with ctest under wine: each library once,
# HTTPS against a local `openssl s_server` through a CA file, and the Windows
# calls the product's platform layer makes. Prints ok when all pass.
#
#   tests/build/windows_probe.sh
#
# The build and its run folder are build-windows/probe (KELVO_WINDOWS_DIR
# names the folder scripts/setup-windows used).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${KELVO_WINDOWS_DIR:-$root/build-windows}
prefix=$out/prefix
if [ ! -d "$prefix/.stamps" ]; then
  echo "windows_probe: no prefix in $out; run scripts/setup-windows first" >&2
  exit 1
fi
export WINEPREFIX="$out/wine" WINEDEBUG=-all
build=$out/probe/build
run=$out/probe/run
rm -rf "$run"
mkdir -p "$run/files" "$build"

server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

# A CA and the server certificate it signs, for localhost and 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=probe-ca -keyout "$run/ca.key" -out "$run/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$run/server.key" -out "$run/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$run/san.ext"
openssl x509 -req -in "$run/server.csr" -CA "$run/ca.pem" -CAkey "$run/ca.key" \
  -CAcreateserial -days 2 -extfile "$run/san.ext" -out "$run/server.pem" 2>/dev/null

# The server picks its port and says which.
: >"$run/server.log"
openssl s_server -accept 127.0.0.1:0 -cert "$run/server.pem" -key "$run/server.key" \
  -www </dev/null >"$run/server.log" 2>&1 &
server=$!
port=""
i=0
while [ -z "$port" ]; do
  port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$run/server.log")
  i=$((i + 1))
  if [ -z "$port" ] && { [ $i -gt 300 ] || ! kill -0 "$server" 2>/dev/null; }; then
    cat "$run/server.log" >&2
    echo "windows_probe: openssl s_server did not start" >&2
    exit 1
  fi
  [ -n "$port" ] || sleep 0.1
done
printf 'https://localhost:%s/\n' "$port" >"$run/url"

# Configured afresh: CMake caches pkg-config's answers, and the prefix may
# have changed. The program sees the run folder through wine's drive Z: (/).
cmake --fresh -S "$root/tests/build/windows_probe" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DKELVO_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DPROBE_DIR="Z:$(echo "$run" | tr / '\\')" >"$out/probe/configure.log" 2>&1 ||
  { cat "$out/probe/configure.log" >&2; exit 1; }
cmake --build "$build" >"$out/probe/build.log" 2>&1 || { cat "$out/probe/build.log" >&2; exit 1; }

# Nothing but the system's DLLs beside the executables.
for exe in "$build/windows_probe.exe" "$build/gtest_probe.exe"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' |
    grep -Ev '^(kernel32|advapi32|user32|gdi32|ws2_32|mswsock|crypt32|bcrypt|shell32|ole32|msvcrt|iphlpapi|wldap32|normaliz|secur32|api-ms-win-.*)\.dll$' || true)
  if [ -n "$dlls" ]; then
    echo "windows_probe: $(basename "$exe") needs DLLs outside the system: $dlls" >&2
    exit 1
  fi
done

status=0
ctest --test-dir "$build" -V >"$out/probe/ctest.log" 2>&1 || status=$?
# The probe's own lines, one per check.
sed -n 's/^[0-9][0-9]*: \(ok\|FAIL\) /\1 /p' "$out/probe/ctest.log"
if [ $status != 0 ] || ! grep -q '100% tests passed' "$out/probe/ctest.log"; then
  cat "$out/probe/ctest.log" >&2
  exit 1
fi
echo ok
