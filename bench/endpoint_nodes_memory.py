"""Resident memory per endpoint value node through the whole link: CLIENTS MQTT clients publish
TOPICS distinct topics each at QoS 1 to an endpoint of the link (generic mapping), so the link
makes CLIENTS x TOPICS value nodes; prints the link's VmRSS before and after and the growth per
value node (SDK node, the endpoint's table of value names and whatever else the link keeps).

Run from the repository root after building (the --load form needs the mqtt_load target):

    /usr/bin/python3 bench/endpoint_nodes_memory.py [--clients 20] [--topics 1000]
    /usr/bin/python3 bench/endpoint_nodes_memory.py --load --clients 10000 --topics 100

Without --load, paho clients connect first and publish one topic after the other; the
growth counts the value nodes only. With --load, bench/mqtt_load connects CLIENTS new client ids
(raw sockets, 256 connecting at a time) and publishes CLIENTS x TOPICS QoS 1 messages to topics
bench/<client>/<n>; the growth counts the client nodes too (the reading before is taken
with the endpoint made and no client connected).

Not a test: nothing is asserted. See docs/performance.md, "Bytes per node"."""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import paho.mqtt.client as paho

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from dsa_broker import DSABroker  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402


def rss_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_values(broker, paths, timeout):
    """Waits until every path holds the value it expects (a subscription each, a few at once)."""
    for path, expected in paths:
        sub = broker.subscribe(path)
        sub.wait_value(expected, timeout)
        sub.unsubscribe()


def run_load(opts, broker, link, root, port):
    time.sleep(1.0)  # let the start-up settle before the first memory reading
    before = rss_kib(link.pid)
    load = str(Path(opts.build) / "bench" / "mqtt_load")
    nodes = opts.clients * opts.topics
    started = time.monotonic()
    out = subprocess.run([load, "--port", str(port), "publish", "--clients", str(opts.clients),
                          "--messages", str(nodes), "--qos", "1", "--window", str(opts.window),
                          "--topics", str(opts.topics), "--payload", "8"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    published = time.monotonic() - started
    # Every client published each of its topics once; the last client's last topic, and a few
    # others, carry their value once the link wrote them.
    samples = sorted({0, opts.clients // 2, opts.clients - 1})
    paths = [root + "/plant/load-%d/bench%%2F%d%%2F%d" % (c, c, opts.topics - 1) for c in samples]
    wait_values(broker, [(path, lambda v: v is not None) for path in paths], 120)
    time.sleep(2.0)
    after = rss_kib(link.pid)
    listed = broker.list(root + "/plant/load-%d" % (opts.clients - 1), timeout=30)
    print("mqtt_load: %s" % out.strip())
    print("value nodes: %d (%d clients x %d topics), published and acknowledged in %.1f s"
          % (nodes, opts.clients, opts.topics, published))
    print("listed below the last client: %d names" % len(listed))
    print("link VmRSS: before %d KiB, after %d KiB (+%d KiB): %d B per value node"
          " (client nodes included)"
          % (before, after, after - before, (after - before) * 1024 // nodes))
    print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--topics", type=int, default=1000, help="per client (at most 1000, the limit)")
    ap.add_argument("--load", action="store_true",
                    help="connect and publish with bench/mqtt_load instead of paho clients")
    ap.add_argument("--window", type=int, default=10, help="--load: unacknowledged per client")
    ap.add_argument("--build", default=os.environ.get("MQTT_BUILD_DIR", str(REPO / "build/dev")))
    opts = ap.parse_args()
    binary = str(Path(opts.build) / "src" / "mqtt")
    with tempfile.TemporaryDirectory() as tmp:
        broker = DSABroker(port=0).start()
        link = None
        clients = []
        try:
            wrap = os.environ.get("BENCH_LINK_WRAP", "").split()  # e.g. "heaptrack -o /tmp/h"
            link = subprocess.Popen(wrap + [binary, "--broker", broker.conn_url, "--name", "mqtt",
                                     "--nodes", tmp + "/nodes.json", "--key", tmp + "/.dslink.key"],
                                    cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: broker.is_connected("mqtt"), 20)
            root = broker.link_path("mqtt") + "/endpoints"
            wait_until(lambda: "add_endpoint" in broker.list(root), 20)
            port = free_port()
            result = broker.invoke(root + "/add_endpoint", {"Endpoint Name": "plant",
                                                            "Port": str(port)}, timeout=30)
            if result.error is not None:
                print("add_endpoint failed: %s" % (result.error,), file=sys.stderr)
                return 1
            wait_port(port)
            if opts.load:
                return run_load(opts, broker, link, root, port)
            for c in range(opts.clients):
                client = paho.Client(client_id="dev%03d" % c, protocol=paho.MQTTv311)
                client.connect("127.0.0.1", port)
                client.loop_start()
                clients.append(client)
            wait_until(lambda: all("dev%03d" % c in broker.list(root + "/plant")
                                   for c in range(opts.clients)), 30)
            time.sleep(1.0)  # let the start-up settle before the first memory reading
            before = rss_kib(link.pid)
            for t in range(opts.topics):
                sent = [c.publish("line/topic%05d" % t, "%d.5" % t, qos=1) for c in clients]
                for info in sent:
                    info.wait_for_publish(10)
            # Each client's last value arrived (its node made): a subscription, not a list, so
            # that no list answer of 1,000 rows is counted.
            last = "line%%2Ftopic%05d" % (opts.topics - 1)
            for c in range(opts.clients):
                sub = broker.subscribe(root + "/plant/dev%03d/%s" % (c, last))
                sub.wait_value("%d.5" % (opts.topics - 1), 60)
                sub.unsubscribe()
            time.sleep(1.0)
            after = rss_kib(link.pid)
            nodes = opts.clients * opts.topics
            print("value nodes: %d (%d clients x %d topics)" % (nodes, opts.clients, opts.topics))
            print("link VmRSS: before %d KiB, after %d KiB (+%d KiB): %d B per value node"
                  % (before, after, after - before, (after - before) * 1024 // nodes))
            return 0
        finally:
            for client in clients:
                client.loop_stop()
                client.disconnect()
            if link is not None:
                link.terminate()
                link.wait(20)
            broker.stop()


if __name__ == "__main__":
    sys.exit(main())
