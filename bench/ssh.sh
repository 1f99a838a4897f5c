#!/usr/bin/env bash
# Copies SIZE bytes (1 GiB by default) through `ssh ALIAS cat > /dev/null`
# over the Workspace SSH chain on loopback and through plain
# `ssh -p PORT 127.0.0.1` to the same sshd, and prints the median wall times
# of RUNS runs each, their ratios, the proxy's CPU time and its peak RSS.
# Two chains, both OpenSSH -> `kelvo ssh-proxy` (its ProxyCommand) -> the
# emulator's gateway route -> sshd:
#   direct:      the gateway bridges the WebSocket to sshd itself, as the
#                platform's does (the goal's figure);
#   websockify:  the gateway hands the upgrade to websockify in front of sshd,
#                the independent peer of the tests (a reference: the Python
#                bridge costs more CPU than the rest of the chain together).
# Every copy uses the same cipher and options; each chain is warmed up first,
# and the runs of the three take turns.
# Goal: the direct chain adds at most 10% to the wall time; the proxy's RSS
# stays flat (it does not grow with SIZE); a one-byte round trip through the
# direct chain takes at most 1.5 times plain ssh's. The round trips of all
# chains are timed in turns, one byte through each per round (median and
# 99th percentile of 2000), the load average beside them; with socat
# installed, also through two socat relays in the places of the proxy and
# the gateway (the floor of a chain of that shape).
# Usage: bench/ssh.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
# SIZE_MIB 0 times the round trips alone. BASE_BUILD=DIR adds the direct
# chain through DIR's kelvo and emulator (an older build) to the round
# trips, so that a change is measured before and after in the same run.
# Without BUILD_DIR, kelvo and an emulator built at the product's
# optimisation (KELVO_FAST_EMULATOR) come from ./build-bench, configured and
# built here.
set -euo pipefail
build=${1:-build-bench}
mib=${2:-1024}
runs=${3:-5}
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
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# sshd with a temporary host key that lets the client key of this run in.
ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$work/client"
cp "$work/client.pub" "$work/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
sshd_port=$(free_port)
cat > "$work/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/hostkey
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
EOF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
ws_port=$(free_port)
websockify "127.0.0.1:$ws_port" "127.0.0.1:$sshd_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$sshd_port"
wait_port "$ws_port"

host="lab.default.acme.kelvo"
hostkey=$(cut -d' ' -f1,2 "$work/hostkey.pub")
cat > "$work/seed.json" <<JSON
{"apiVersion": "v1", "kind": "List", "items": [
 {"apiVersion": "kelvo.dev/v1", "kind": "Workspace", "metadata": {"name": "lab", "namespace": "default"},
  "spec": {"tools": ["SSH"]},
  "status": {"phase": "Running", "connect": {"ssh": {"host": "$host", "hostKey": "$hostkey"}}}}]}
JSON
start_emulator() {  # NAME ARGS...: the emulator's URL in $work/NAME.url
  local name=$1
  shift
  "$emu" --token bench-key --seed "$work/seed.json" "$@" > "$work/$name.url" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$name.url" ] && break; sleep 0.1; done
}
start_emulator direct --ssh-bridge "127.0.0.1:$sshd_port"
start_emulator websockify --ssh-target "127.0.0.1:$ws_port"
if [ -n "$base" ]; then
  emu=$base/kelvo-emulator start_emulator base --ssh-bridge "127.0.0.1:$sshd_port"
  url_base=$(head -1 "$work/base.url")
fi
url_direct=$(head -1 "$work/direct.url")
url_websockify=$(head -1 "$work/websockify.url")

# The unbound form of the block: the proxy takes the session from the
# environment (KELVO_API_URL picks the chain); the host key is pinned as the
# legacy block pins it. The same cipher and options for every copy.
printf '%s %s\n' "$host" "$hostkey" > "$work/known_hosts"
printf '[127.0.0.1]:%s %s\n' "$sshd_port" "$hostkey" >> "$work/known_hosts"
cat > "$work/ssh_config" <<EOF
Host $host
  ProxyCommand $kelvo ssh-proxy %h
Host *
  User $(id -un)
  IdentityFile $work/client
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
  Ciphers chacha20-poly1305@openssh.com
  Compression no
EOF
export HOME=$work KELVO_API_KEY=bench-key
# The same through the older build's proxy.
if [ -n "$base" ]; then
  sed "s|ProxyCommand $kelvo |ProxyCommand $base/kelvo |" "$work/ssh_config" > "$work/ssh_config.base"
fi

# The ssh arguments of a chain.
args_of() {
  case $1 in
    plain) echo "-p $sshd_port 127.0.0.1" ;;
    *) echo "$host" ;;
  esac
}
url_of() {
  case $1 in
    websockify) echo "$url_websockify" ;;
    *) echo "$url_direct" ;;
  esac
}

# The peak RSS (VmHWM, KiB) of the proxies of this run, sampled while a copy
# runs, into $work/proxy.rss.
sample_rss() {
  local peak=0 p v
  while :; do
    for p in $(pgrep -f "^$kelvo ssh-proxy" || true); do
      v=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
      [ "${v:-0}" -gt "$peak" ] && peak=$v
    done
    echo "$peak" > "$work/proxy.rss"
    sleep 0.05
  done
}

load() { cut -d' ' -f1 /proc/loadavg; }

seconds() {  # CHAIN MIB: seconds of one copy of MIB MiB through that chain
  local start end sampler
  echo 0 > "$work/proxy.rss"
  sample_rss & sampler=$!
  start=$(date +%s.%N)
  # shellcheck disable=SC2046
  head -c "$(($2 * 1024 * 1024))" /dev/zero |
    KELVO_API_URL=$(url_of "$1") ssh -F "$work/ssh_config" $(args_of "$1") 'cat > /dev/null'
  end=$(date +%s.%N)
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end"
}

median() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { python3 -c "import sys; print('%.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
list() { tr '\n' ' ' < "$1" | xargs printf '%.2f '; }

if [ "$mib" -gt 0 ]; then
  chains=(plain direct websockify)
  # Every chain connects, says which cipher it got, and copies a warm-up.
  for c in "${chains[@]}"; do
    # shellcheck disable=SC2046
    cipher=$(KELVO_API_URL=$(url_of "$c") ssh -v -F "$work/ssh_config" $(args_of "$c") true 2>&1 |
      sed -n 's/.*kex: client->server cipher: \([^ ]*\) .*/\1/p')
    printf '%-11s cipher %s\n' "$c:" "$cipher"
    seconds "$c" $((mib / 8 > 0 ? mib / 8 : 1)) > /dev/null
  done

  load_before=$(load)
  for _ in $(seq "$runs"); do
    for c in "${chains[@]}"; do
      seconds "$c" "$mib" >> "$work/$c.times"
      [ "$c" = direct ] && cat "$work/proxy.rss" >> "$work/rss.full"
    done
  done
  load_after=$(load)
  # The same proxy for an eighth of the bytes (long enough to be sampled): a
  # flat RSS does not follow SIZE.
  small=$((mib / 8 > 0 ? mib / 8 : 1))
  seconds direct "$small" > /dev/null
  rss_small=$(cat "$work/proxy.rss")
  rss_full=$(sort -n "$work/rss.full" | tail -1)

  # The proxy's CPU time in one more copy through the direct chain. OpenSSH
  # ends its ProxyCommand with SIGHUP when it is done; this one outlives it
  # (until the end of its input) so that time(1) can report it.
  {
    printf 'Host %s\n  ProxyCommand sh -c "trap %s HUP; exec /usr/bin/time -o %s -f %s %s ssh-proxy %%h"\n' \
      "$host" "''" "$work/proxy.cpu" "'%%U %%S'" "$kelvo"
    sed 1,2d "$work/ssh_config"
  } > "$work/ssh_config.cpu"
  head -c "$((mib * 1024 * 1024))" /dev/zero |
    KELVO_API_URL=$url_direct ssh -F "$work/ssh_config.cpu" "$host" 'cat > /dev/null'
  for _ in $(seq 100); do [ -s "$work/proxy.cpu" ] && break; sleep 0.1; done

  plain=$(median "$work/plain.times")
  direct=$(median "$work/direct.times")
  viaws=$(median "$work/websockify.times")
  printf 'median of %d runs of %d MiB each (runs: s), load %s-%s\n' "$runs" "$mib" "$load_before" "$load_after"
  printf 'plain ssh:                   %6.2f s   (%s)\n' "$plain" "$(list "$work/plain.times")"
  printf 'ssh-proxy, gateway bridge:   %6.2f s   (%s)\n' "$direct" "$(list "$work/direct.times")"
  printf 'ssh-proxy, websockify:       %6.2f s   (%s)\n' "$viaws" "$(list "$work/websockify.times")"
  printf 'ratio direct/plain:          %6s (goal <= 1.10)\n' "$(ratio "$direct" "$plain")"
  printf 'ratio websockify/plain:      %6s (reference)\n' "$(ratio "$viaws" "$plain")"
  read -r user sys < "$work/proxy.cpu"
  printf 'proxy CPU, one direct run:   %s s user, %s s system\n' "$user" "$sys"
  printf 'proxy peak RSS:              %d KiB for %d MiB, %d KiB for %d MiB\n' "$rss_full" "$mib" "$rss_small" "$small"
fi

# The one-byte round trip through each chain (the channel's window makes a
# chain's latency part of its throughput), all chains open at once and
# timed in turns: ratios to plain ssh (goal for the direct chain: <= 1.5).
rt=(--cmd plain "ssh -F $work/ssh_config $(args_of plain) cat")
rt+=(--cmd direct "KELVO_API_URL=$url_direct ssh -F $work/ssh_config $host cat")
if [ -n "$base" ]; then
  rt+=(--cmd "direct ($BASE_BUILD)" "KELVO_API_URL=$url_base ssh -F $work/ssh_config.base $host cat")
fi
rt+=(--cmd websockify "KELVO_API_URL=$url_websockify ssh -F $work/ssh_config $host cat")
# The floor of the chain's shape: the same two relays (a ProxyCommand over
# pipes, a TCP relay in front of sshd) as socat, which only copies bytes:
# no WebSocket, no threads of ours.
if command -v socat >/dev/null; then
  relay_port=$(free_port)
  socat "TCP-LISTEN:$relay_port,bind=127.0.0.1,reuseaddr,fork,nodelay" "TCP:127.0.0.1:$sshd_port,nodelay" &
  pids+=($!)
  wait_port "$relay_port"
  rt+=(--cmd "socat relays" "ssh -F $work/ssh_config -o 'ProxyCommand socat - TCP:127.0.0.1:$relay_port,nodelay' $(args_of plain) cat")
fi
echo "one-byte round trip, 2000 rounds taking turns:"
python3 "$root/bench/round_trip.py" "${rt[@]}"
