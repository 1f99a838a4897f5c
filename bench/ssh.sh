#!/usr/bin/env bash
# Copies SIZE bytes (1 GiB by default) through `ssh ALIAS cat > /dev/null`
# over the whole Workspace SSH chain on loopback — OpenSSH, `kelvo
# ssh-proxy` as its ProxyCommand, the emulator's gateway route, websockify,
# sshd — and through plain `ssh -p PORT 127.0.0.1` to the same sshd, and
# prints the wall times, their ratio and the peak RSS of the proxy.
# Goal: the chain adds at most 10% to the wall time; the proxy's RSS stays
# flat (it does not grow with SIZE).
# Usage: bench/ssh.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
root=$(cd "$(dirname "$0")/.." && pwd)
kelvo=$root/$build/kelvo
emu=$root/$build/kelvo-emulator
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
"$emu" --token bench-key --seed "$work/seed.json" --ssh-target "127.0.0.1:$ws_port" > "$work/url" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url")

# The unbound form of the block: the proxy takes the session from the
# environment; the host key is pinned as the legacy block pins it.
printf '%s %s\n' "$host" "$hostkey" > "$work/known_hosts"
printf '[127.0.0.1]:%s %s\n' "$sshd_port" "$hostkey" >> "$work/known_hosts"
cat > "$work/ssh_config" <<EOF
Host $host
  User $(id -un)
  IdentityFile $work/client
  IdentitiesOnly yes
  ProxyCommand $kelvo ssh-proxy %h
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
Host 127.0.0.1
  User $(id -un)
  IdentityFile $work/client
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
EOF
export HOME=$work KELVO_API_URL=$url KELVO_API_KEY=bench-key

ssh -F "$work/ssh_config" "$host" true
ssh -F "$work/ssh_config" -p "$sshd_port" 127.0.0.1 true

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
    sleep 0.2
  done
}

seconds() {  # seconds of one copy of the bytes through: ssh ARGS...
  local start end sampler
  echo 0 > "$work/proxy.rss"
  sample_rss & sampler=$!
  start=$(date +%s.%N)
  head -c "$((mib * 1024 * 1024))" /dev/zero | ssh -F "$work/ssh_config" "$@" 'cat > /dev/null'
  end=$(date +%s.%N)
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end"
}

plain=$(seconds -p "$sshd_port" 127.0.0.1)
chain=$(seconds "$host")
rss_full=$(cat "$work/proxy.rss")
# The same proxy for a sixteenth of the bytes: a flat RSS does not follow SIZE.
mib_full=$mib
mib=$((mib / 16 > 0 ? mib / 16 : 1))
seconds "$host" > /dev/null
rss_small=$(cat "$work/proxy.rss")

printf 'plain ssh:          %6.2f s for %d MiB\n' "$plain" "$mib_full"
printf 'through ssh-proxy:  %6.2f s for %d MiB\n' "$chain" "$mib_full"
printf 'ratio chain/plain:  %6.3f (goal <= 1.10)\n' "$(python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$chain" "$plain")"
printf 'proxy peak RSS:     %d KiB for %d MiB, %d KiB for %d MiB\n' "$rss_full" "$mib_full" "$rss_small" "$mib"
