#!/usr/bin/env bash
# Runs the MQTT load generator against our endpoint harness and against Debian's mosquitto,
# each with and without TCP_NODELAY on the server side, and prints the figures and the ratios
# ours / mosquitto. Both servers run on free loopback ports; everything is torn down at the end.
#   MQTT_BUILD_DIR (default build/dev), BENCH_SCALE (default 1: message counts multiplier)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${MQTT_BUILD_DIR:-build/dev}
SCALE=${BENCH_SCALE:-1}
PY=/usr/bin/python3
LOAD="$BUILD/bench/mqtt_load"
SERVER="$BUILD/tests/tools/endpoint_server"
for exe in "$LOAD" "$SERVER"; do
  [ -x "$exe" ] || { echo "missing $exe: cmake --build --preset dev first" >&2; exit 1; }
done
command -v mosquitto >/dev/null || { echo "mosquitto not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { # port
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2; return 1
}

start_mosquitto() { # nodelay(0|1)
  PORT=$(free_port)
  local nd=false; [ "$1" = 1 ] && nd=true
  cat > "$work/mosquitto.conf" <<CONF
listener $PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type error
set_tcp_nodelay $nd
max_connections -1
CONF
  mosquitto -c "$work/mosquitto.conf" 2> "$work/mosquitto.err" &
  PID=$!; pids+=("$PID")
  wait_port "$PORT"
}

stop_server() { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }

# The endpoint harness ends on EOF of its standard input; with /dev/null it would quit at once,
# so it reads a pipe that stays open until the server is killed.
start_ours() { # nodelay(0|1)
  PORT=$(free_port)
  local flag=""; [ "$1" = 1 ] && flag="--no-delay"
  mkfifo "$work/in.$PORT"
  "$SERVER" --port "$PORT" --quiet --log-level 1 $flag < "$work/in.$PORT" > "$work/ours.out" 2> "$work/ours.err" &
  PID=$!; pids+=("$PID")
  exec 9> "$work/in.$PORT"
  wait_port "$PORT"
}

run_suite() { # name nodelay
  local name=$1 nd=$2
  for test in q1_100 q1_1w20 q0_100 connects idle; do
    if [ "$name" = ours ]; then start_ours "$nd"; else start_mosquitto "$nd"; fi
    case $test in
      q1_100)   args=(publish --clients 100 --qos 1 --window 10 --messages $((200000 * SCALE))) ;;
      q1_1w20)  args=(publish --clients 1 --qos 1 --window 20 --messages $((100000 * SCALE))) ;;
      q0_100)   args=(publish --clients 100 --qos 0 --messages $((500000 * SCALE))) ;;
      connects) args=(connects --count $((5000 * SCALE)) --concurrency 20) ;;
      idle)     args=(idle --clients 2000 --pid "$PID") ;;
    esac
    out=$("$LOAD" --port "$PORT" --nodelay "${args[@]}")
    echo "{\"server\":\"$name\",\"server_nodelay\":$nd,\"test\":\"$test\",\"result\":$out}" | tee -a "$work/results.jsonl"
    stop_server
    exec 9>&- 2>/dev/null || true
  done
}

for nd in 0 1; do
  run_suite ours "$nd"
  run_suite mosquitto "$nd"
done

$PY - "$work/results.jsonl" <<'PYEOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
key = {"q1_100": "msgs_per_s", "q1_1w20": "msgs_per_s", "q0_100": "msgs_per_s",
       "connects": "connects_per_s", "idle": "rss_per_connection_bytes"}
label = {"q1_100": "QoS 1, 100 clients, window 10 (msg/s)",
         "q1_1w20": "QoS 1, 1 client, window 20 (msg/s)",
         "q0_100": "QoS 0, 100 clients (msg/s)",
         "connects": "connect+CONNACK+DISCONNECT (conn/s)",
         "idle": "RSS per idle connection (bytes)"}
def get(server, nd, test):
    for r in rows:
        if r["server"] == server and r["server_nodelay"] == nd and r["test"] == test:
            return r["result"]
print()
for nd in (0, 1):
    print(f"server TCP_NODELAY {'on' if nd else 'off'}")
    print(f"  {'test':42} {'ours':>12} {'mosquitto':>12} {'ratio':>7}   ours p50/p99 us   mosq p50/p99 us")
    for t in key:
        o, m = get("ours", nd, t), get("mosquitto", nd, t)
        ratio = o[key[t]] / m[key[t]] if m[key[t]] else float("nan")
        lat = ""
        if t.startswith("q1"):
            lat = f"   {o['rtt_p50_us']:>6.0f}/{o['rtt_p99_us']:<8.0f} {m['rtt_p50_us']:>6.0f}/{m['rtt_p99_us']:.0f}"
        print(f"  {label[t]:42} {o[key[t]]:>12.0f} {m[key[t]]:>12.0f} {ratio:>7.2f}{lat}")
PYEOF
