#!/usr/bin/env bash
# Runs the MQTT load generator against our endpoint harness and against Debian's mosquitto in the
# same run, test by test alternating between the two, and prints the figures and the ratios
# ours / mosquitto:
#   idle memory per connection at 10 000 clients, connects/s (64 in flight), QoS 1 throughput
#   (100 clients window 10; 1 client window 20), each of the first three also with MQTT 5
#   clients, and QoS 2 throughput (100 clients window 10, acknowledged at PUBCOMP);
#   and the whole ingest path (bench/endpoint_path.py: MQTT publish -> endpoint of the link ->
#   DSA update at a DSA sink): acknowledged and delivered publishes/s against mosquitto's
#   delivered rate (one subscriber), paced runs at 2 000 and 10 000 msg/s with PUBACK and
#   publish-to-delivery p50/p99.
# Both servers run on free loopback ports with the server's Nagle default; everything is torn
# down at the end.
#   MQTT_BUILD_DIR (default build/dev)
#   BENCH_SCALE    (default 1: message and connect counts multiplier)
#   BENCH_ROUNDS   (default 1: repeat everything; figures are printed as min-max over rounds)
#   BENCH_FULL=1   also QoS 0 throughput, and every test again with TCP_NODELAY on the server
#   BENCH_IDLE     (default 10000: idle clients)
#   BENCH_PATH=0   skip the whole-path figures (they need the link, src/mqtt, built too)
#   BENCH_TESTS    (default "idle idle5 connects connects5 q1_100 q1_100_5 q2_100 q1_1w20": the
#                  server tests to run; a "5" suffix is the same test with MQTT 5 clients)
#   BENCH_QUICK=1  a quick look: one round, server tests skipped, the whole path with fewer
#                  messages, 2 000 connects and a shorter connector run
#   BENCH_INGEST=0 skip the connector ingest figures (bench/connector_ingest.py)
#   BENCH_SINK     (default native: the whole path's DSA peer is bench/dsa_sink, in native code;
#                  python: bench/dsa_sink.py, as before)
# At the end it prints the goals table: each goal with its figures and ratio, per round.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${MQTT_BUILD_DIR:-build/dev}
SCALE=${BENCH_SCALE:-1}
ROUNDS=${BENCH_ROUNDS:-1}
FULL=${BENCH_FULL:-0}
IDLE=${BENCH_IDLE:-10000}
PATHRUN=${BENCH_PATH:-1}
INGEST=${BENCH_INGEST:-$PATHRUN}
QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then
  ROUNDS=1
  : "${BENCH_TESTS:=none}"
  export BENCH_PACED_SECONDS=${BENCH_PACED_SECONDS:-3} BENCH_CONNECTS=${BENCH_CONNECTS:-2000}
  export BENCH_INGEST_MESSAGES=${BENCH_INGEST_MESSAGES:-20000}
  SCALE_PATH=0.2
else
  SCALE_PATH=1
fi
PY=/usr/bin/python3
LOAD="$BUILD/bench/mqtt_load"
SERVER="$BUILD/tests/tools/endpoint_server"
exes=("$LOAD" "$SERVER")
[ "$PATHRUN" = 1 ] && exes+=("$BUILD/src/mqtt")
[ "$PATHRUN" = 1 ] && [ "${BENCH_SINK:-native}" = native ] && exes+=("$BUILD/bench/dsa_sink")
for exe in "${exes[@]}"; do
  [ -x "$exe" ] || { echo "missing $exe: cmake --build --preset dev first" >&2; exit 1; }
done
command -v mosquitto >/dev/null || { echo "mosquitto not installed" >&2; exit 1; }

# Both servers hold one descriptor per idle client.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE + 100)) ]; then
  echo "open file limit $(ulimit -n) is too low for $IDLE idle clients" >&2; exit 1
fi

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

run_one() { # server nodelay test round
  local name=$1 nd=$2 test=$3 round=$4
  if [ "$name" = ours ]; then start_ours "$nd"; else start_mosquitto "$nd"; fi
  local v5=()
  case $test in
    *5) v5=(--mqtt5) ;;
  esac
  case ${test%5} in
    q1_100_|q1_100)   args=(publish --clients 100 --qos 1 --window 10 --messages $((200000 * SCALE))) ;;
    q2_100)   args=(publish --clients 100 --qos 2 --window 10 --messages $((200000 * SCALE))) ;;
    q1_1w20)  args=(publish --clients 1 --qos 1 --window 20 --messages $((100000 * SCALE))) ;;
    q0_100)   args=(publish --clients 100 --qos 0 --messages $((500000 * SCALE))) ;;
    connects) args=(connects --count $((20000 * SCALE)) --concurrency 64) ;;
    idle)     args=(idle --clients "$IDLE" --pid "$PID") ;;
  esac
  out=$("$LOAD" --port "$PORT" --nodelay "${v5[@]}" "${args[@]}")
  echo "{\"server\":\"$name\",\"server_nodelay\":$nd,\"test\":\"$test\",\"round\":$round,\"result\":$out}" | tee -a "$work/results.jsonl" >&2
  stop_server
  { exec 9>&-; } 2>/dev/null || true # a bare "exec ... 2>/dev/null" would silence the script
}

tests_text=${BENCH_TESTS:-idle idle5 connects connects5 q1_100 q1_100_5 q2_100 q1_1w20}
[ "$tests_text" = none ] && tests_text=""
read -r -a tests <<< "$tests_text"
[ "$FULL" = 1 ] && tests+=(q0_100)
nodelays=(0)
[ "$FULL" = 1 ] && nodelays+=(1)
for round in $(seq 1 "$ROUNDS"); do
  for nd in "${nodelays[@]}"; do
    for test in "${tests[@]}"; do
      run_one ours "$nd" "$test" "$round"
      run_one mosquitto "$nd" "$test" "$round"
    done
  done
done

echo '{}' > "$work/path.json"
echo '{}' > "$work/ingest.json"
touch "$work/results.jsonl"
if [ "$PATHRUN" = 1 ]; then
  MQTT_BUILD_DIR="$BUILD" BENCH_ROUNDS="$ROUNDS" \
    BENCH_MESSAGES=$($PY -c "print(int(50000 * $SCALE * $SCALE_PATH))") \
    $PY bench/endpoint_path.py > "$work/path.json"
  cat "$work/path.json" >&2
fi
if [ "$INGEST" = 1 ]; then
  MQTT_BUILD_DIR="$BUILD" BENCH_ROUNDS="$ROUNDS" $PY bench/connector_ingest.py > "$work/ingest.json"
  cat "$work/ingest.json" >&2
fi

$PY - "$work/results.jsonl" "$work/path.json" "$work/ingest.json" <<'PYEOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
path = json.load(open(sys.argv[2]))
ingest = json.load(open(sys.argv[3]))
key = {"idle": "rss_per_connection_bytes", "idle5": "rss_per_connection_bytes",
       "connects": "connects_per_s", "connects5": "connects_per_s",
       "q1_100": "msgs_per_s", "q1_100_5": "msgs_per_s", "q2_100": "msgs_per_s",
       "q1_1w20": "msgs_per_s", "q0_100": "msgs_per_s"}
label = {"idle": "RSS per idle connection (bytes)",
         "idle5": "RSS per idle MQTT 5 connection (bytes)",
         "connects": "connects/s (64 in flight)",
         "connects5": "MQTT 5 connects/s (64 in flight)",
         "q1_100": "QoS 1, 100 clients, window 10 (msg/s)",
         "q1_100_5": "MQTT 5 QoS 1, 100 clients, window 10 (msg/s)",
         "q2_100": "QoS 2, 100 clients, window 10 (msg/s)",
         "q1_1w20": "QoS 1, 1 client, window 20 (msg/s)",
         "q0_100": "QoS 0, 100 clients (msg/s)"}
idle_clients = {r["result"]["clients"] for r in rows if r["test"] == "idle"}
if idle_clients:
    label["idle"] = f"RSS per idle connection, {max(idle_clients)} (bytes)"
    label["idle5"] = f"RSS per idle MQTT 5 connection, {max(idle_clients)} (bytes)"
rounds = sorted({r["round"] for r in rows})
def values(server, nd, test):
    out = {}
    for r in rows:
        if r["server"] == server and r["server_nodelay"] == nd and r["test"] == test:
            out[r["round"]] = r["result"]
    return out
def span(v, fmt="{:.0f}"):
    v = [x for x in v if x is not None]
    if not v:
        return "-"
    lo, hi = min(v), max(v)
    return fmt.format(lo) if lo == hi else fmt.format(lo) + "-" + fmt.format(hi)
print()
if rows: print(f"{len(rounds)} round(s); ranges are min-max over rounds; ratio = ours / mosquitto of the same round")
for nd in sorted({r["server_nodelay"] for r in rows}):
    print(f"server TCP_NODELAY {'on' if nd else 'off'}")
    print(f"  {'test':42} {'ours':>15} {'mosquitto':>15} {'ratio':>11}   p50/p99 us ours | mosquitto")
    for t in key:
        o, m = values("ours", nd, t), values("mosquitto", nd, t)
        if not o:
            continue
        k = key[t]
        ratios = [o[r][k] / m[r][k] for r in o if r in m and m[r][k]]
        lat = ""
        if t.startswith("q1") or t.startswith("q2"):
            lat = "   " + " ".join(f"{o[r]['rtt_p50_us']:.0f}/{o[r]['rtt_p99_us']:.0f}" for r in sorted(o)) + \
                  " | " + " ".join(f"{m[r]['rtt_p50_us']:.0f}/{m[r]['rtt_p99_us']:.0f}" for r in sorted(m))
        print(f"  {label[t]:42} {span([x[k] for x in o.values()]):>15} {span([x[k] for x in m.values()]):>15} "
              f"{span(ratios, '{:.2f}'):>11}{lat}")
def med(v):
    v = sorted(x for x in v if x is not None)
    return v[len(v) // 2] if v else None
def fmt(x, f="{:.1f}"):
    return "-" if x is None else f.format(x)
goals = []  # label, ours per round, mosquitto per round, ratio per round, goal text, ok(ratio)
def goal(label, ours, theirs, goal_text, holds, invert=False):
    ratios = [(b / a if invert else a / b) if a and b else None for a, b in zip(ours, theirs)]
    m = med(ratios)
    goals.append((label, ours, theirs, ratios, goal_text, None if m is None else holds(m)))
def server_goal(label, test_a, server_a, test_b, server_b, text, holds, k):
    a, b = values(server_a, 0, test_a), values(server_b, 0, test_b)
    if a and b:
        goal(label, [a[r][k] if r in a else None for r in rounds],
             [b[r][k] if r in b else None for r in rounds], text, holds)
server_goal("MQTT 5 connects/s vs our 3.1.1 (ours | ours 3.1.1)", "connects5", "ours", "connects",
            "ours", ">= 0.9", lambda q: q >= 0.9, "connects_per_s")
server_goal("MQTT 5 QoS 1 msg/s vs our 3.1.1 (ours | ours 3.1.1)", "q1_100_5", "ours", "q1_100",
            "ours", ">= 0.9", lambda q: q >= 0.9, "msgs_per_s")
server_goal("QoS 2 acknowledged/s vs mosquitto's QoS 2", "q2_100", "ours", "q2_100", "mosquitto",
            ">= 1.0", lambda q: q >= 1.0, "msgs_per_s")
server_goal("idle RSS per connection, 3.1.1 (bytes)", "idle", "ours", "idle", "mosquitto",
            "<= 1.0", lambda q: q <= 1.0, "rss_per_connection_bytes")
server_goal("idle RSS per connection, MQTT 5 (bytes)", "idle5", "ours", "idle5", "mosquitto",
            "<= 1.0", lambda q: q <= 1.0, "rss_per_connection_bytes")
if path.get("rounds"):
    rs = path["rounds"]
    print(f"whole ingest path: {path['clients']} clients x {path['topics_per_client']} topics, "
          f"QoS 1 window {path['window']}; ours = link endpoint -> DSA sink "
          f"({path.get('sink', 'python')}; qos 1 subscriptions), "
          f"mosquitto = broker -> 1 subscriber; per round: ours/mosquitto")
    for rate in path.get("rates", []):
        o = [r[f"ours_paced_{rate}"] for r in rs]
        m = [r[f"mosquitto_paced_{rate}"] for r in rs]
        goal(f"paced {rate}/s: CPU per message (us)", [x["server_cpu_us_per_msg"] for x in o],
             [x["server_cpu_us_per_msg"] for x in m], "<= 1.0", lambda q: q <= 1.0)
        goal(f"paced {rate}/s: PUBACK p99 (us)", [x["rtt_p99_us"] for x in o],
             [x["rtt_p99_us"] for x in m], "<= 1.25", lambda q: q <= 1.25)
        goal(f"paced {rate}/s: publish->DSA p99 vs ->subscriber p99 (us)",
             [x.get("delivery_p99_us") for x in o], [x.get("delivery_p99_us") for x in m],
             "<= 1.5", lambda q: q <= 1.5)
        goal(f"paced {rate}/s: delivered (of {path['paced_messages'][str(rate)]})",
             [x["delivered"] for x in o], [x["delivered"] for x in m], "= 1",
             lambda q: q == 1)
    goal("bulk: acknowledged/s vs mosquitto delivered/s", [r["ours"]["msgs_per_s"] for r in rs],
         [r["mosquitto"]["delivered_per_s"] for r in rs], ">= 2", lambda q: q >= 2)
    goal("bulk: delivered/s (DSA values | subscriber)", [r["ours"]["delivered_per_s"] for r in rs],
         [r["mosquitto"]["delivered_per_s"] for r in rs], "(shown)", lambda q: True)
    if rs and "ours_new_ids" in rs[0]:
        n = path["connects"]
        goal(f"{n} new client ids, 64 in flight (connects/s)",
             [r["ours_new_ids"]["connects_per_s"] for r in rs],
             [r["mosquitto_new_ids"]["connects_per_s"] for r in rs], ">= 1.0", lambda q: q >= 1.0)
        goal(f"{n} known client ids reconnecting (connects/s)",
             [r["ours_known_ids"]["connects_per_s"] for r in rs],
             [r["mosquitto_known_ids"]["connects_per_s"] for r in rs], ">= 1.2", lambda q: q >= 1.2)
        goal("RSS after the connects (KiB)", [r["link_rss_kib"] for r in rs],
             [r["mosquitto_rss_kib"] for r in rs], "(recorded)", lambda q: True)
if ingest.get("rounds"):
    rs = ingest["rounds"]
    goal(f"connector ingest {ingest['messages']} msgs at {ingest['rate']}/s: CPU per message (us), "
         "vs mosquitto_sub", [r["link_cpu_us_per_msg"] for r in rs],
         [r["mosquitto_sub_cpu_us_per_msg"] for r in rs], "<= 1.5", lambda q: q <= 1.5)
if goals:
    print()
    print("goals (ours | mosquitto per round; ratio = ours / mosquitto, median over rounds)")
    print(f"  {'case':62} {'ours':>22} {'mosquitto':>22} {'ratio':>8} {'goal':>9}  holds")
    for label, o, m, ratios, text, ok in goals:
        print(f"  {label:62} {' '.join(fmt(x, '{:.0f}') for x in o):>22} "
              f"{' '.join(fmt(x, '{:.0f}') for x in m):>22} {fmt(med(ratios), '{:.2f}'):>8} "
              f"{text:>9}  {'-' if ok is None else ('yes' if ok else 'NO')}")
PYEOF
