#!/usr/bin/env bash
# Pushes SIZE bytes (1 GiB by default) through the streams to running work
# against the emulator on loopback, and prints throughput, the ratio to the
# peer and the peak RSS of each client:
#   exec:          stdin -> `cat` in a Process -> stdout, `kelvo exec -i`
#                  against `kubectl exec -i` on the emulator's pod route (the
#                  same v5 server code);
#   port-forward:  a TCP source behind the emulator read through
#                  `kelvo port-forward`, against the same source read directly
#                  (kubectl cannot reach the channel form).
# Goal: at least 1 GB/s, never behind kubectl, memory flat. Each copy runs
# RUNS times (3 by default); the best time and the largest peak RSS count.
# Usage: bench/streams.sh [BUILD_DIR] [SIZE_MIB]
# Without BUILD_DIR, kelvo and an emulator built at the product's
# optimisation (KELVO_FAST_EMULATOR; the tests' emulator is built at -O1)
# come from ./build-bench, configured and built here.
set -euo pipefail
build=${1:-build-bench}
mib=${2:-1024}
runs=${RUNS:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  if [ ! -f "$root/build-bench/build.ninja" ]; then
    cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FAST_EMULATOR=ON >/dev/null
  fi
  cmake --build "$root/build-bench" --target kelvo kelvo-emulator >/dev/null
fi
kelvo=$root/$build/kelvo
emu=$root/$build/kelvo-emulator
work=$(mktemp -d)
# The gigabyte copied in and out lives in memory when it can, so that no
# disk writeback runs beside the streams timed.
data=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d -p "$work")
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work" "$data"' EXIT

bytes=$((mib * 1024 * 1024))
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A source that sends the bytes to each connection, then closes.
src_port=$(free_port)
python3 - "$src_port" "$bytes" <<'PY' &
import socket, sys, threading
port, total = int(sys.argv[1]), int(sys.argv[2])
chunk = b"\0" * (1 << 20)
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port)); srv.listen(8)
def serve(c):
    left = total
    while left > 0:
        n = min(left, len(chunk)); c.sendall(chunk[:n]); left -= n
    c.close()
while True:
    c, _ = srv.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
pids+=($!)

mkdir -p "$work/home"
cat > "$work/seed.json" <<'JSON'
{"apiVersion": "v1", "kind": "List", "items": [
 {"apiVersion": "kelvo.dev/v1", "kind": "Sandbox", "metadata": {"name": "dev", "namespace": "default"}}]}
JSON
"$emu" --tls --ca-file "$work/ca.pem" --token bench-key --seed "$work/seed.json" --run-processes \
  --forward-port "80=$src_port" > "$work/url" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url")
export HOME=$work/home SSL_CERT_FILE=$work/ca.pem KELVO_API_URL=$url KELVO_API_KEY=bench-key

# the best seconds and the largest peak KiB of RUNS runs of a command,
# whose output goes to /dev/null, and its output's bytes counted in one more
# run into COUNTFILE (a file in memory as the sink of the timed runs would
# cost the writer a fresh page every 4 KiB, which alone runs at about 1 GB/s
# here, and a pipe to a counter about as much): measure COUNTFILE CMD...
measure() {
  local out=$1; shift
  local best="" peak=0 t m
  "$@" | wc -c > "$out"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null
    read -r t m < "$work/time"
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(not $t < $best)"; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}
rate() { python3 -c "import sys; print(f'{$bytes / float(sys.argv[1]) / 1e9:.2f}')" "$1"; }

head -c "$bytes" /dev/zero > "$data/in"
read -r kt km < <(measure "$data/kelvo.out" sh -c "\"$kelvo\" exec -i sbx/dev -- cat < \"$data/in\"")
[ "$(cat "$data/kelvo.out")" = "$bytes" ] || { echo "kelvo exec lost bytes" >&2; exit 1; }
rm -f "$data/kelvo.out"
echo "exec: kelvo $(rate "$kt") GB/s, ${km} KiB peak RSS"
if command -v kubectl >/dev/null; then
  cat > "$work/kubeconfig" <<KC
apiVersion: v1
kind: Config
clusters: [{name: e, cluster: {server: "$url", certificate-authority: "$work/ca.pem"}}]
users: [{name: u, user: {token: bench-key}}]
contexts: [{name: c, context: {cluster: e, user: u, namespace: default}}]
current-context: c
KC
  read -r ct cm < <(measure "$data/kubectl.out" sh -c "kubectl --kubeconfig \"$work/kubeconfig\" exec -i p -- cat < \"$data/in\"")
  [ "$(cat "$data/kubectl.out")" = "$bytes" ] || { echo "kubectl exec lost bytes" >&2; exit 1; }
  echo "exec: kubectl $(rate "$ct") GB/s, ${cm} KiB peak RSS; kelvo/kubectl time ratio $(python3 -c "print(f'{$kt/$ct:.2f}')")"
fi
rm -f "$data/in" "$data/kubectl.out"

local_port=$(free_port)
"$kelvo" port-forward sbx/dev "$local_port:80" > "$work/pf.log" 2>&1 &
pf=$!
pids+=($pf)
for _ in $(seq 100); do grep -q Forwarding "$work/pf.log" 2>/dev/null && break; sleep 0.1; done
read -r ft fm < <(measure "$data/pf.out" bash -c "cat < /dev/tcp/127.0.0.1/$local_port")
[ "$(cat "$data/pf.out")" = "$bytes" ] || { echo "port-forward lost bytes" >&2; exit 1; }
rm -f "$data/pf.out"
read -r dt dm < <(measure "$work/direct.count" bash -c "cat < /dev/tcp/127.0.0.1/$src_port")
pf_rss=$(awk '/VmHWM/ {print $2}' "/proc/$pf/status")
echo "port-forward: kelvo $(rate "$ft") GB/s (${pf_rss} KiB peak RSS), direct $(rate "$dt") GB/s; kelvo/direct time ratio $(python3 -c "print(f'{$ft/$dt:.2f}')")"
