#!/usr/bin/env bash
# Lists N Jobs from the emulator with `kelvo get jobs` and with
# `kubectl get jobs.kelvo.dev` in four formats. Before timing, each format
# must print the same bytes in both (kubectl's List carries an empty list
# metadata that kelvo's leaves out; kelvo applies a JSONPath template to each
# object, kubectl to the List, so kubectl gets the template inside
# {range .items[*]}…{end}). Per format it prints the medians of wall time and
# of own CPU time (user+sys), their ratios (kelvo / kubectl), kelvo's least
# CPU time, the peak RSS of each, and kelvo's CPU throughput in MB/s of the
# list's JSON (of the median and of the least CPU time), with the machine's
# load before and after.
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

# Median wall seconds, median and least CPU seconds (user+sys) and max RSS
# (KiB) of RUNS runs of a command.
measure() {
  local walls=() cpus=() rss=0
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" > /dev/null 2>&1
    read -r t u s m < "$work/t"
    walls+=("$t")
    cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')")
    (( m > rss )) && rss=$m
  done
  local wall cpu
  wall=$(printf '%s\n' "${walls[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1]}')
  echo "$wall $cpu $rss"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# kubectl's List ends with an empty list metadata that kelvo's leaves out.
strip_list_metadata() {
  python3 -c '
import sys
t = sys.stdin.read()
for tail in (",\n    \"metadata\": {\n        \"resourceVersion\": \"\"\n    }\n}\n", "metadata:\n  resourceVersion: \"\"\n"):
    if t.endswith(tail):
        t = t[: -len(tail)] + ("\n}\n" if tail[0] == "," else "")
sys.stdout.write(t)'
}

# Warm both discovery caches, and weigh the list's JSON as the server sends it.
"$kelvo" get jobs -o name > /dev/null
kubectl get jobs.kelvo.dev -o name > /dev/null
bytes=$(python3 - "$url" "$work/ca.pem" <<'PY'
import ssl, sys, urllib.request
req = urllib.request.Request(sys.argv[1] + "/apis/kelvo.dev/v1/namespaces/default/jobs",
                             headers={"Authorization": "Bearer bench-key"})
print(len(urllib.request.urlopen(req, context=ssl.create_default_context(cafile=sys.argv[2])).read()))
PY
)
echo "list of $n Jobs: $bytes bytes of JSON; medians of $runs runs; load: $(uptime | sed 's/.*load average: //')"
printf '%-9s %8s %8s %6s %8s %8s %6s %8s %10s %10s %8s %8s\n' format kelvo_s kubectl_s ratio kelvo_cpu kctl_cpu ratio \
  cpu_min kelvo_rss kctl_rss kelvo_MB/s min_MB/s
for fmt in table json yaml jsonpath; do
  case $fmt in
    table) k=(); c=() ;;
    jsonpath)
      k=(-o 'jsonpath={.metadata.name}{"\n"}')
      c=(-o 'jsonpath={range .items[*]}{.metadata.name}{"\n"}{end}') ;;
    *) k=(-o "$fmt"); c=("${k[@]}") ;;
  esac
  "$kelvo" get jobs "${k[@]}" > "$work/kelvo.out"
  kubectl get jobs.kelvo.dev "${c[@]}" | strip_list_metadata > "$work/kubectl.out"
  # Table rows carry an AGE that may tick between the two runs.
  if [ "$fmt" != table ] && ! cmp -s "$work/kelvo.out" "$work/kubectl.out"; then
    echo "$fmt: kelvo and kubectl print different bytes" >&2
    diff "$work/kelvo.out" "$work/kubectl.out" | head -5 >&2
    exit 1
  fi
  read -r kt kc kmin km < <(measure "$kelvo" get jobs "${k[@]}")
  read -r ct cc _ cm < <(measure kubectl get jobs.kelvo.dev "${c[@]}")
  mbs() { awk -v b="$bytes" -v c="$1" 'BEGIN { if (c > 0) printf "%.0f", b / c / 1e6; else print "n/a" }'; }
  printf '%-9s %8s %8s %6s %8s %8s %6s %8s %7sKiB %7sKiB %8s %8s\n' "$fmt" "$kt" "$ct" "$(ratio "$kt" "$ct")" \
    "$kc" "$cc" "$(ratio "$kc" "$cc")" "$kmin" "$km" "$cm" "$(mbs "$kc")" "$(mbs "$kmin")"
done
# What no listing costs: start-up and one request for an empty list.
read -r et ec emin em < <(measure "$kelvo" get jobs -o json -l 'bench=none')
echo "empty listing: kelvo ${et}s wall, ${ec}s CPU (least ${emin}s), ${em}KiB; load: $(uptime | sed 's/.*load average: //')"
