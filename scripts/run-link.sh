#!/usr/bin/env bash
# Installs, builds and runs the link. Without --broker it also starts the DSA test broker on
# loopback and points the link at it, for a first look; with --broker URL it runs against that broker.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
./scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target mqtt
mkdir -p run
cd run
for arg in "$@"; do
  if [ "$arg" = "--broker" ] || [[ "$arg" == --broker=* ]]; then
    exec "$ROOT/build/dev/src/mqtt" "$@"
  fi
done
PORT=${DSA_BROKER_PORT:-8080}
/usr/bin/python3 "$ROOT/tests/e2e/dsa_broker.py" --port "$PORT" &
BROKER_PID=$!
trap 'kill $BROKER_PID 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.1
done
cat <<MSG
DSA test broker listening on http://127.0.0.1:$PORT/conn
Drive the link from another shell, for example:
  /usr/bin/python3 $ROOT/tests/e2e/dsa_broker.py --port $PORT list /downstream/mqtt
  /usr/bin/python3 $ROOT/tests/e2e/dsa_broker.py --port $PORT invoke /downstream/mqtt/connectors/add_connector '{"Name":"local","Endpoint":"tcp://127.0.0.1:1883"}'
MSG
"$ROOT/build/dev/src/mqtt" --broker "http://127.0.0.1:$PORT/conn" "$@"
