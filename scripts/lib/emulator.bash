# Sourced by scripts/demo and scripts/local: starts build/kelvo-emulator (or
# $emulator_program) and stops it again.
#   emulator_start WORK ARGS...   starts it with ARGS in a session of its own
#                                 (so Ctrl+C typed at kelvo's prompt reaches
#                                 kelvo only), its output in WORK; sets
#                                 emulator_url and emulator_pid
#   emulator_stop                 stops it (for an EXIT trap)

emulator_pid=""
emulator_url=""

emulator_start() {
  local work=$1
  shift
  setsid "${emulator_program:-build/kelvo-emulator}" "$@" >"$work/emulator.url" 2>"$work/emulator.log" &
  emulator_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/emulator.url" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.1
  done
  emulator_url="$(head -n1 "$work/emulator.url")"
  if [ -z "$emulator_url" ]; then
    echo "$(basename "$0"): the emulator did not start:" >&2
    cat "$work/emulator.log" >&2
    return 1
  fi
}

emulator_stop() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=""
  fi
}

# A one-time API key for the emulator.
emulator_key() {
  echo "$1-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
}
