#!/usr/bin/env bash
# Lists N Jobs from the emulator with `kelvo get jobs` and with
# `kubectl get jobs.kelvo.dev` in four formats and prints, per format, the
# medians of wall time, their ratio (kelvo / kubectl) and the peak RSS.
# Usage: bench/get.sh [BUILD_DIR] [N] [RUNS]
set -euo pipefail
build=${1:-build}
n=${2:-5000}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
kelvo=$root/$build/kelvo
emu=$root/$build/kelvo-emulator
command -v kubectl >/dev/null || { echo "kubectl is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill "$emu_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/seed" "$work/home"
python3 - "$work/seed/jobs.json" "$n" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    items = [{"apiVersion": "kelvo.dev/v1", "kind": "Job",
              "metadata": {"name": f"job-{i:05d}", "namespace": "default", "labels": {"team": "nlp", "i": str(i)}},
              "spec": {"image": "python:3.12", "command": ["python", "train.py"], "gpus": {"type": "H100", "count": 8}},
              "status": {"phase": "Running"}} for i in range(n)]
    json.dump({"apiVersion": "v1", "kind": "List", "items": items}, f)
PY
"$emu" --tls --ca-file "$work/ca.pem" --token bench-key --seed "$work/seed" > "$work/url" &
emu_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url")
cat > "$work/kubeconfig" <<KC
apiVersion: v1
kind: Config
clusters:
- name: emu
  cluster:
    server: $url
    certificate-authority: $work/ca.pem
users:
- name: emu
  user:
    token: bench-key
contexts:
- name: emu
  context: {cluster: emu, user: emu, namespace: default}
current-context: emu
KC
export HOME=$work/home SSL_CERT_FILE=$work/ca.pem KELVO_API_URL=$url KELVO_API_KEY=bench-key KUBECONFIG=$work/kubeconfig

# Median wall seconds and max RSS (KiB) of RUNS runs of a command.
measure() {
  local times=() rss=0
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/t" "$@" > /dev/null 2>&1
    read -r t m < "$work/t"
    times+=("$t")
    (( m > rss )) && rss=$m
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v rss="$rss" '{a[NR]=$1} END {printf "%s %s\n", a[int((NR+1)/2)], rss}'
}

# Warm both discovery caches.
"$kelvo" get jobs -o name > /dev/null
kubectl get jobs.kelvo.dev -o name > /dev/null
printf '%-10s %10s %10s %7s %12s %12s\n' format kelvo_s kubectl_s ratio kelvo_rss kubectl_rss
for fmt in table json yaml jsonpath; do
  case $fmt in
    table) k=(); c=() ;;
    jsonpath) k=(-o 'jsonpath={range .items[*]}{.metadata.name}{"\n"}{end}'); c=("${k[@]}") ;;
    *) k=(-o "$fmt"); c=("${k[@]}") ;;
  esac
  read -r kt km < <(measure "$kelvo" get jobs "${k[@]}")
  read -r ct cm < <(measure kubectl get jobs.kelvo.dev "${c[@]}")
  ratio=$(awk -v a="$kt" -v b="$ct" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-10s %10s %10s %7s %10sKiB %10sKiB\n' "$fmt" "$kt" "$ct" "$ratio" "$km" "$cm"
done
