#!/usr/bin/env bash
# Chaos soak of the link (bench/chaos.py has the details and the exact checks): endpoints over
# TCP, TLS and WebSocket with publish rules, a connector with a subscription, mappings and a
# subtree mapping to a mosquitto, a Sparkplug host with two edge nodes, all under paced traffic;
# one fault at random every period (DSA broker restart, mosquitto restart, link kill -9, a
# stalled client, a burst past the payload budget). Exits non-zero when an acknowledged value
# was lost, memory or descriptors grew, or the link logged an error no fault explains.
#   bench/chaos.sh [--minutes N] [--period S] [--seed N] [--ci]   MQTT_BUILD_DIR (build/dev)
#   --ci: 2 minutes, a fault every 20 s (what scripts/test-all.sh runs)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${MQTT_BUILD_DIR:-build/dev}")
[ -x "$BUILD/src/mqtt" ] || { echo "missing $BUILD/src/mqtt: cmake --build --preset dev first" >&2; exit 1; }
export MQTT_BUILD_DIR="$BUILD"
CHAOS_PIDFILE=$(mktemp)
export CHAOS_PIDFILE
py=

# Whatever way this ends, nothing it started keeps running: the script stops its own processes;
# should it be killed itself, the ids it wrote down are ended here.
cleanup() {
  if [ -n "$py" ] && kill -0 "$py" 2>/dev/null; then
    kill -TERM "$py" 2>/dev/null || true
    for _ in $(seq 1 60); do kill -0 "$py" 2>/dev/null || break; sleep 1; done
    kill -KILL "$py" 2>/dev/null || true
  fi
  local pid start now
  while read -r pid start; do
    now=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f20) || continue
    [ "$now" = "$start" ] && kill -KILL "$pid" 2>/dev/null || true
  done <"$CHAOS_PIDFILE"
  rm -f "$CHAOS_PIDFILE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 bench/chaos.py "$@" &
py=$!
status=0
wait "$py" || status=$?
py=
exit $status
