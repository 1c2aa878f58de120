"""Idle connections at plant scale: N MQTT clients (new client ids, Keep Alive 0) connect to an
endpoint of the link and stay idle; the same N connect to Debian's mosquitto in the same run,
alternating targets. Prints each server's VmRSS growth per connection and the ratio
link / mosquitto. The link's figure includes what each new client id makes there: its client
node and its entry in the endpoint's client table.

Run from the repository root after building (targets mqtt and mqtt_load):

    /usr/bin/python3 bench/idle_connections.py [--clients 100000] [--rounds 1] [--settle-ms 10000]

BENCH_LINK_LOG=FILE keeps the link's output; BENCH_LINK_WRAP="heaptrack -o F" runs it under a tool.

Every process that holds the connections (mqtt_load, the link, mosquitto) needs one descriptor
per client. The script raises its open-file limit to the hard limit (the children inherit it);
when the hard limit is below CLIENTS + 200 and cannot be raised (raising it needs
CAP_SYS_RESOURCE), it says so and measures at the largest count the limit allows. One client
address gives at most the kernel's ephemeral port range (net.ipv4.ip_local_port_range) of
connections to one server port; the count is capped there too, with a note.

Not a test: nothing is asserted."""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from dsa_broker import DSABroker  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402


def raise_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    notes = []
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            hard = wanted
        except (ValueError, OSError) as e:
            notes.append("open-file hard limit %d could not be raised to %d (%s)" % (hard, wanted, e))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard, notes


def ephemeral_ports():
    low, high = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
    return int(high) - int(low) + 1


def start_mosquitto(tmp, clients):
    port = free_port()
    conf = Path(tmp) / "mosquitto.conf"
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_dest stderr\nlog_type error\nmax_connections -1\n" % port)
    proc = subprocess.Popen(["mosquitto", "-c", str(conf)], stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def start_link(tmp, build, clients):
    broker = DSABroker(port=0).start()
    env = dict(os.environ, MQTT_ENDPOINT_MAX_CLIENTS=str(clients + 10))
    wrap = os.environ.get("BENCH_LINK_WRAP", "").split()  # e.g. "heaptrack -o /tmp/h"
    log_file = os.environ.get("BENCH_LINK_LOG")  # the link's output, appended; else dropped
    log = open(log_file, "ab") if log_file else subprocess.DEVNULL
    link = subprocess.Popen(wrap + [str(Path(build) / "src" / "mqtt"), "--broker", broker.conn_url,
                             "--name", "mqtt", "--nodes", tmp + "/nodes.json",
                             "--key", tmp + "/.dslink.key"],
                            cwd=tmp, env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_until(lambda: broker.is_connected("mqtt"), 20)
    root = broker.link_path("mqtt") + "/endpoints"
    wait_until(lambda: "add_endpoint" in broker.list(root), 20)
    port = free_port()
    result = broker.invoke(root + "/add_endpoint", {"Endpoint Name": "plant", "Port": str(port)},
                           timeout=30)
    if result.error is not None:
        raise RuntimeError("add_endpoint failed: %s" % (result.error,))
    wait_port(port)
    return broker, link, port


def time_wait_sockets():
    for line in Path("/proc/net/sockstat").read_text().splitlines():
        if line.startswith("TCP:"):
            fields = line.split()
            return int(fields[fields.index("tw") + 1])
    return 0


def wait_for_ports(limit=2000, timeout=90):
    """The connections of the previous target linger in TIME_WAIT for a minute and hold their
    ephemeral ports; the next target's connects can fail until they are gone."""
    deadline = time.monotonic() + timeout
    while time_wait_sockets() > limit and time.monotonic() < deadline:
        time.sleep(1)


def idle(load, port, pid, clients, settle_ms):
    out = subprocess.run([load, "--port", str(port), "idle", "--clients", str(clients),
                          "--pid", str(pid), "--settle", str(settle_ms)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=1)
    # The link gives a storm's freed heap back to the kernel once its heap has been quiet for a
    # reading or two (3 s apart); the reading after the last connect waits this long, for both
    # servers alike.
    ap.add_argument("--settle-ms", type=int, default=10000)
    ap.add_argument("--build", default=os.environ.get("MQTT_BUILD_DIR", str(REPO / "build/dev")))
    opts = ap.parse_args()
    load = str(Path(opts.build) / "bench" / "mqtt_load")
    limit, notes = raise_file_limit(opts.clients + 200)
    clients = opts.clients
    if limit != resource.RLIM_INFINITY and clients > limit - 200:
        clients = limit - 200
        notes.append("measured at %d clients: one descriptor per client in each process" % clients)
    if clients > ephemeral_ports() - 100:
        clients = ephemeral_ports() - 100
        notes.append("measured at %d clients: the ephemeral port range of one client address"
                     % clients)
    rows = []
    for rnd in range(opts.rounds):
        for target in ("link", "mosquitto"):
            wait_for_ports()
            with tempfile.TemporaryDirectory() as tmp:
                if target == "mosquitto":
                    proc, port = start_mosquitto(tmp, clients)
                    try:
                        time.sleep(0.5)
                        result = idle(load, port, proc.pid, clients, opts.settle_ms)
                    finally:
                        proc.terminate()
                        proc.wait(20)
                else:
                    broker, link, port = start_link(tmp, opts.build, clients)
                    try:
                        time.sleep(1.0)  # let the start-up settle before the first reading
                        result = idle(load, port, link.pid, clients, opts.settle_ms)
                    finally:
                        link.terminate()
                        link.wait(60)
                        broker.stop()
                result["round"] = rnd
                result["server"] = target
                result["load_average"] = open("/proc/loadavg").read().split()[:3]
                rows.append(result)
                print(json.dumps(result), file=sys.stderr)
    summary = {"clients_wanted": opts.clients, "clients": clients, "notes": notes, "rounds": []}
    for rnd in range(opts.rounds):
        by = {r["server"]: r for r in rows if r["round"] == rnd}
        summary["rounds"].append({
            "link_rss_per_connection_bytes": by["link"]["rss_per_connection_bytes"],
            "mosquitto_rss_per_connection_bytes": by["mosquitto"]["rss_per_connection_bytes"],
            "ratio": round(by["link"]["rss_per_connection_bytes"]
                           / max(1.0, by["mosquitto"]["rss_per_connection_bytes"]), 2),
            "load_average": by["link"]["load_average"]})
    print(json.dumps(summary, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
