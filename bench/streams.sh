#!/usr/bin/env bash
# Pushes SIZE bytes (1 GiB by default) through the streams to running work
# against the emulator on loopback (over TLS), and prints throughput, the
# ratio to the peer and the peak RSS of each client:
#   exec:          stdin -> `cat` in a Process -> stdout, `kelvo exec -i`
#                  against `kubectl exec -i` on the emulator's pod route (the
#                  same v5 server code);
#   port-forward:  a TCP source behind the emulator read through
#                  `kelvo port-forward`, against the same source read directly
#                  (kubectl cannot reach the channel form).
# Then the one-byte round trip of each: through `cat` by exec (kelvo, kubectl,
# and a local `cat` as the direct path) and through a TCP echo by
# port-forward (against the echo reached directly), all paths open at once
# and timed in turns (median and 99th percentile of 2000).
# Goal: at least 1 GB/s and twice kubectl's throughput; port-forward within
# 1.5 times the direct copy's time; memory flat. The copies of all paths
# take turns, RUNS times each (3 by default), and their medians count, with
# the load average beside them; the largest peak RSS counts.
# Port-forward also runs with the server's messages of other sizes
# (MESSAGE_KIB, "32 1024" by default).
# Usage: bench/streams.sh [BUILD_DIR] [SIZE_MIB]
# Without BUILD_DIR, kelvo and an emulator built at the product's
# optimisation (KELVO_FAST_EMULATOR; the tests' emulator is built at -O1)
# come from ./build-bench, configured and built here. BASE_BUILD=DIR adds
# DIR's kelvo against DIR's emulator (an older build, and kubectl against
# it too), so that a change is measured before and after in the same run.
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
base=${BASE_BUILD:+$(cd "$BASE_BUILD" && pwd)}
work=$(mktemp -d)
# The gigabyte copied in and out lives in memory when it can, so that no
# disk writeback runs beside the streams timed.
data=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d -p "$work")
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work" "$data"' EXIT

bytes=$((mib * 1024 * 1024))
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
load() { cut -d' ' -f1 /proc/loadavg; }

# A source that sends the bytes to each connection, then closes; and an
# echo of every byte.
src_port=$(free_port)
echo_port=$(free_port)
python3 - "$src_port" "$bytes" "$echo_port" <<'PY' &
import socket, sys, threading
port, total, echo = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
chunk = b"\0" * (1 << 20)
def listen(p):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", p)); s.listen(8)
    return s
def serve(c):
    left = total
    while left > 0:
        n = min(left, len(chunk)); c.sendall(chunk[:n]); left -= n
    c.close()
def answer(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        b = c.recv(65536)
        if not b: break
        c.sendall(b)
    c.close()
def accept(srv, f):
    while True:
        c, _ = srv.accept(); threading.Thread(target=f, args=(c,), daemon=True).start()
threading.Thread(target=accept, args=(listen(echo), answer), daemon=True).start()
accept(listen(port), serve)
PY
pids+=($!)

mkdir -p "$work/home"
cat > "$work/seed.json" <<'JSON'
{"apiVersion": "v1", "kind": "List", "items": [
 {"apiVersion": "kelvo.dev/v1", "kind": "Sandbox", "metadata": {"name": "dev", "namespace": "default"}}]}
JSON
start_emulator() {  # NAME BINARY [ARG]...: its URL in $work/NAME.url, its CA in $work/NAME.pem
  "$2" --tls --ca-file "$work/$1.pem" --token bench-key --seed "$work/seed.json" --run-processes \
    --forward-port "80=$src_port" --forward-port "81=$echo_port" "${@:3}" > "$work/$1.url" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1.url" ] && break; sleep 0.1; done
}
start_emulator new "$emu"
[ -n "$base" ] && start_emulator base "$base/kelvo-emulator"
url=$(head -1 "$work/new.url")
export HOME=$work/home KELVO_API_KEY=bench-key
# A command against emulator NAME: its URL and CA for kelvo, a kubeconfig for
# kubectl.
env_of() { echo "SSL_CERT_FILE=$work/$1.pem KELVO_API_URL=$(head -1 "$work/$1.url")"; }
kubeconfig() {
  cat > "$work/$1.kubeconfig" <<KC
apiVersion: v1
kind: Config
clusters: [{name: e, cluster: {server: "$(head -1 "$work/$1.url")", certificate-authority: "$work/$1.pem"}}]
users: [{name: u, user: {token: bench-key}}]
contexts: [{name: c, context: {cluster: e, user: u, namespace: default}}]
current-context: c
KC
}
have_kubectl=$(command -v kubectl >/dev/null && echo yes || true)

# The copies take turns: RUNS rounds of one run of each named command, whose
# output goes to /dev/null; then for each its median seconds (and the load
# over the rounds), its largest peak KiB, and its output's bytes counted in
# one more run, which must be SIZE (a file in memory as the sink of the
# timed runs would cost the writer a fresh page every 4 KiB, which alone
# runs at about 1 GB/s here, and a pipe to a counter about as much).
# paired NAME CMD [NAME CMD]...: $work/NAME.{times,rss,count}
paired() {
  local args=("$@") i name t m
  for ((i = 0; i < ${#args[@]}; i += 2)); do
    sh -c "${args[i + 1]}" | wc -c > "$work/${args[i]}.count"
    [ "$(cat "$work/${args[i]}.count")" = "$bytes" ] || { echo "${args[i]} lost bytes" >&2; exit 1; }
    : > "$work/${args[i]}.times"
    echo 0 > "$work/${args[i]}.rss"
  done
  local before
  before=$(load)
  for _ in $(seq "$runs"); do
    for ((i = 0; i < ${#args[@]}; i += 2)); do
      name=${args[i]}
      /usr/bin/time -f '%e %M' -o "$work/time" sh -c "${args[i + 1]}" > /dev/null
      read -r t m < "$work/time"
      echo "$t" >> "$work/$name.times"
      [ "$m" -gt "$(cat "$work/$name.rss")" ] && echo "$m" > "$work/$name.rss"
    done
  done
  echo "$before-$(load)" > "$work/paired.load"
}
median() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
rate() { python3 -c "import sys; print(f'{$bytes / float(sys.argv[1]) / 1e9:.2f}')" "$1"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
# show LABEL NAME [REFERENCE]: a line of the copy NAME, its time ratio to
# REFERENCE's.
show() {
  local t
  t=$(median "$work/$2.times")
  printf '  %-28s %6s GB/s  %6.2f s  %8s KiB peak RSS' "$1" "$(rate "$t")" "$t" "$(cat "$work/$2.rss")"
  [ -n "${3:-}" ] && printf '  time x%s of %s' "$(ratio "$t" "$(median "$work/$3.times")")" "$3"
  printf '\n'
}

head -c "$bytes" /dev/zero > "$data/in"
exec_args=(kelvo "$(env_of new) \"$kelvo\" exec -i sb/dev -- cat < \"$data/in\"")
if [ -n "$base" ]; then
  exec_args+=(kelvo_base "$(env_of base) \"$base/kelvo\" exec -i sb/dev -- cat < \"$data/in\"")
fi
if [ -n "$have_kubectl" ]; then
  kubeconfig new
  exec_args+=(kubectl "kubectl --kubeconfig \"$work/new.kubeconfig\" exec -i p -- cat < \"$data/in\"")
  if [ -n "$base" ]; then
    kubeconfig base
    exec_args+=(kubectl_base "kubectl --kubeconfig \"$work/base.kubeconfig\" exec -i p -- cat < \"$data/in\"")
  fi
fi
paired "${exec_args[@]}"
echo "exec, $mib MiB in and out, median of $runs runs in turns (load $(cat "$work/paired.load")):"
ref=${have_kubectl:+kubectl}
show "kelvo" kelvo "$ref"
[ -n "$base" ] && show "kelvo ($BASE_BUILD)" kelvo_base "${have_kubectl:+kubectl_base}"
[ -n "$have_kubectl" ] && show "kubectl" kubectl
[ -n "$have_kubectl" ] && [ -n "$base" ] && show "kubectl ($BASE_BUILD emulator)" kubectl_base
rm -f "$data/in"

# A forwarder per build and port, the source (80) and the echo (81): the
# connections of one forwarder reach every port it forwards.
forward() {  # NAME ENV KELVO REMOTE: its local port in $work/NAME.port
  local p
  p=$(free_port)
  env $2 "$3" port-forward sb/dev "$p:$4" > "$work/$1.pf.log" 2>&1 &
  pids+=($!)
  echo "$!" > "$work/$1.pf.pid"
  for _ in $(seq 100); do grep -q Forwarding "$work/$1.pf.log" 2>/dev/null && break; sleep 0.1; done
  echo "$p" > "$work/$1.port"
}
forward new "$(env_of new)" "$kelvo" 80
forward new_echo "$(env_of new)" "$kelvo" 81
pf_args=(kelvo "bash -c 'cat < /dev/tcp/127.0.0.1/$(cat "$work/new.port")'")
if [ -n "$base" ]; then
  forward base "$(env_of base)" "$base/kelvo" 80
  forward base_echo "$(env_of base)" "$base/kelvo" 81
  pf_args+=(kelvo_base "bash -c 'cat < /dev/tcp/127.0.0.1/$(cat "$work/base.port")'")
fi
pf_args+=(direct "bash -c 'cat < /dev/tcp/127.0.0.1/$src_port'")
paired "${pf_args[@]}"
# The forwarder's own peak RSS, which outlives the copies.
awk '/VmHWM/ {print $2}' "/proc/$(cat "$work/new.pf.pid")/status" > "$work/kelvo.rss"
[ -n "$base" ] && awk '/VmHWM/ {print $2}' "/proc/$(cat "$work/base.pf.pid")/status" > "$work/kelvo_base.rss"
echo "port-forward, $mib MiB, median of $runs runs in turns (load $(cat "$work/paired.load")):"
show "kelvo" kelvo direct
[ -n "$base" ] && show "kelvo ($BASE_BUILD)" kelvo_base direct
show "direct" direct

# The same copy when the server puts other amounts in a message (256 KiB
# above): a megabyte, and 32 KiB as many servers' copy loops do, through
# one emulator for both builds.
for kib in ${MESSAGE_KIB:-32 1024}; do
  start_emulator "m$kib" "$emu" --message-bytes $((kib * 1024))
  forward "m$kib" "$(env_of "m$kib")" "$kelvo" 80
  pf_args=(kelvo "bash -c 'cat < /dev/tcp/127.0.0.1/$(cat "$work/m$kib.port")'")
  if [ -n "$base" ]; then
    forward "m${kib}_base" "$(env_of "m$kib")" "$base/kelvo" 80
    pf_args+=(kelvo_base "bash -c 'cat < /dev/tcp/127.0.0.1/$(cat "$work/m${kib}_base.port")'")
  fi
  pf_args+=(direct "bash -c 'cat < /dev/tcp/127.0.0.1/$src_port'")
  paired "${pf_args[@]}"
  awk '/VmHWM/ {print $2}' "/proc/$(cat "$work/m$kib.pf.pid")/status" > "$work/kelvo.rss"
  [ -n "$base" ] && awk '/VmHWM/ {print $2}' "/proc/$(cat "$work/m${kib}_base.pf.pid")/status" > "$work/kelvo_base.rss"
  echo "port-forward, $mib MiB in messages of $kib KiB, median of $runs runs in turns (load $(cat "$work/paired.load")):"
  show "kelvo" kelvo direct
  [ -n "$base" ] && show "kelvo ($BASE_BUILD)" kelvo_base direct
  show "direct" direct
done

# The round trips, every path open at once.
rt=(--cmd "exec: local cat" "cat")
rt+=(--cmd "exec: kelvo" "$(env_of new) $kelvo exec -i sb/dev -- cat")
[ -n "$base" ] && rt+=(--cmd "exec: kelvo ($BASE_BUILD)" "$(env_of base) $base/kelvo exec -i sb/dev -- cat")
[ -n "$have_kubectl" ] && rt+=(--cmd "exec: kubectl" "kubectl --kubeconfig $work/new.kubeconfig exec -i p -- cat")
echo "one-byte round trip through exec, 2000 rounds taking turns:"
python3 "$root/bench/round_trip.py" "${rt[@]}"
rt=(--tcp "port-forward: direct" "127.0.0.1:$echo_port")
rt+=(--tcp "port-forward: kelvo" "127.0.0.1:$(cat "$work/new_echo.port")")
[ -n "$base" ] && rt+=(--tcp "port-forward: kelvo ($BASE_BUILD)" "127.0.0.1:$(cat "$work/base_echo.port")")
echo "one-byte round trip through port-forward, 2000 rounds taking turns:"
python3 "$root/bench/round_trip.py" "${rt[@]}"
