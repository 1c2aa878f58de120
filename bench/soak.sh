#!/usr/bin/env bash
# Soak run of the link (bench/soak.py has the details): by default 1,000 endpoint clients
# publishing 10,000 msg/s in total at QoS 1 into the DSA test broker, plus one connector with 100
# mappings fed by a DSA node changing 100 times a second, for 10 minutes; resident memory and CPU
# every minute. Not part of CI; `--ci` is the bounded 60-second version CI runs, which checks only
# that nothing crashed, nothing errored and every publish was acknowledged exactly once.
#   bench/soak.sh [--ci]     MQTT_BUILD_DIR (default build/dev), SOAK_* as in bench/soak.py
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${MQTT_BUILD_DIR:-build/dev}")
for exe in "$BUILD/src/mqtt" "$BUILD/bench/mqtt_load"; do
  [ -x "$exe" ] || { echo "missing $exe: cmake --build --preset dev first" >&2; exit 1; }
done
if [ "${1:-}" = "--ci" ]; then
  export SOAK_SECONDS=${SOAK_SECONDS:-60} SOAK_CLIENTS=${SOAK_CLIENTS:-200}
  export SOAK_RATE=${SOAK_RATE:-2000} SOAK_SAMPLE=${SOAK_SAMPLE:-15}
fi
ulimit -n "$(ulimit -Hn)"
export MQTT_BUILD_DIR="$BUILD"
exec /usr/bin/python3 bench/soak.py
