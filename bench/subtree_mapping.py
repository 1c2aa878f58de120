#!/usr/bin/python3
"""One subtree mapping of many DSA value nodes: how long until every node's topic has reached a
`mosquitto_sub`, how many changes per second then go through, and the link's resident memory;
beside it the same number of messages published straight to mosquitto (paho, QoS 1) and the
memory of mosquitto itself, as the yardstick of the same run. Prints one JSON object; never a
test.

The DSA side is the Python test broker of the end-to-end tests (tests/e2e/dsa_broker.py), as in
the slow subtree test: it holds /data/plant/a<i>/p<j> (--nodes values in --areas folders), the
link (one connector to a Debian mosquitto) gets one Add Subtree Mapping of /data/plant to
`site/plant`, MQTT QoS 1, DSA QoS 1. Phases:

  map      from the action's invoke to the first value of every node at mosquitto_sub
  changes  every node set once more through the broker; from the first set to the last topic
           carrying its new value (the broker's own set rate bounds this figure)
  direct   the same count of QoS 1 messages published by one paho client straight to mosquitto,
           until mosquitto_sub has them all

Run from the repository root after building (cmake --build --preset dev -j1 --target mqtt):

    /usr/bin/python3 bench/subtree_mapping.py [--nodes 5000] [--areas 50] [--payload plain|json]

MQTT_BUILD_DIR selects the build (build/dev).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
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


class Sub:
    """mosquitto_sub -v on a filter; keeps the latest payload per topic and the message count."""

    def __init__(self, port, topic):
        self.latest = {}
        self.count = 0
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic,
             "-q", "1", "-v"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.lock:
                self.latest[topic] = payload
                self.count += 1

    def matching(self, expected):
        with self.lock:
            return sum(1 for t, p in expected.items() if self.latest.get(t) == p)

    def received(self):
        with self.lock:
            return self.count

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def value_of(payload, mode):
    if mode == "json":
        try:
            return str(json.loads(payload)["value"])
        except (ValueError, KeyError, TypeError):
            return None
    return payload


def wait_all(sub, expected, mode, timeout):
    def done():
        with sub.lock:
            return all(value_of(sub.latest.get(t, ""), mode) == v for t, v in expected.items())
    wait_until(done, timeout, interval=0.05, message="every topic")


def direct_rate(port, count, sub_filter):
    """Seconds for `count` QoS 1 messages from one paho client to reach mosquitto_sub."""
    sub = Sub(port, sub_filter)
    time.sleep(1.0)
    client = paho.Client(client_id="bench-direct", clean_session=True)
    client.max_inflight_messages_set(100)
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    try:
        start = time.monotonic()
        infos = [client.publish("direct/%d" % i, str(i), qos=1) for i in range(count)]
        for info in infos:
            info.wait_for_publish(60)
        wait_until(lambda: sub.received() >= count, 120, interval=0.05, message="direct")
        return time.monotonic() - start
    finally:
        client.loop_stop()
        client.disconnect()
        sub.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=5000)
    ap.add_argument("--areas", type=int, default=50)
    ap.add_argument("--payload", choices=("plain", "json"), default="plain")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--build", default=os.environ.get("MQTT_BUILD_DIR", str(REPO / "build/dev")))
    opts = ap.parse_args()
    binary = str(Path(opts.build) / "src" / "mqtt")
    per_area = max(1, opts.nodes // opts.areas)
    names = ["a%d/p%d" % (i // per_area, i % per_area) for i in range(opts.nodes)]

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        mqtt_port = free_port()
        (tmp / "mosquitto.conf").write_text(
            "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
            "max_queued_messages 0\n" % mqtt_port)
        mosquitto = subprocess.Popen(["mosquitto", "-c", str(tmp / "mosquitto.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        broker = DSABroker(port=0).start()
        link = sub = None
        result = {"nodes": opts.nodes, "payload": opts.payload}
        try:
            wait_port(mqtt_port)
            for name in names:
                broker.set_data("/data/plant/" + name, 0)
            link = subprocess.Popen([binary, "--broker", broker.conn_url, "--name", "mqtt",
                                     "--nodes", str(tmp / "nodes.json"),
                                     "--key", str(tmp / ".dslink.key"), "--log", "warning"],
                                    cwd=tmp, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            wait_until(lambda: broker.is_connected("mqtt"), 30)
            root = broker.link_path("mqtt") + "/connectors"
            wait_until(lambda: "add_connector" in broker.list(root), 30)
            added = broker.invoke(root + "/add_connector",
                                  {"Name": "c", "Endpoint": "tcp://127.0.0.1:%d" % mqtt_port})
            assert added.error is None, added.error
            wait_until(lambda: broker.list(root + "/c").get("$status") == "connected", 30)
            sub = Sub(mqtt_port, "site/#")
            time.sleep(1.0)
            rss_before = rss_kib(link.pid)

            start = time.monotonic()
            mapped = broker.invoke(root + "/c/mappings/add_subtree_mapping", {
                "Name": "plant", "DSA Path": "/data/plant", "Topic Prefix": "site/plant",
                "MQTT QoS": "1", "DSA QoS": "1", "Payload": opts.payload},
                timeout=opts.timeout)
            assert mapped.error is None, mapped.error
            wait_all(sub, {"site/plant/" + n: "0" for n in names}, opts.payload, opts.timeout)
            result["map_seconds"] = round(time.monotonic() - start, 2)
            result["link_rss_kib_before"] = rss_before
            result["link_rss_kib_mapped"] = rss_kib(link.pid)

            start = time.monotonic()
            for i, name in enumerate(names):
                broker.set_data("/data/plant/" + name, i + 1)
            set_seconds = time.monotonic() - start
            wait_all(sub, {"site/plant/" + n: str(i + 1) for i, n in enumerate(names)},
                     opts.payload, opts.timeout)
            seconds = time.monotonic() - start
            result["changes_seconds"] = round(seconds, 2)
            result["changes_per_second"] = round(opts.nodes / seconds, 1)
            result["broker_set_seconds"] = round(set_seconds, 2)
            result["link_rss_kib_after"] = rss_kib(link.pid)
            sub.stop()
            sub = None

            direct = direct_rate(mqtt_port, opts.nodes, "direct/#")
            result["direct_seconds"] = round(direct, 2)
            result["direct_per_second"] = round(opts.nodes / direct, 1)
            result["changes_rate_vs_direct"] = round(direct / seconds, 3)
            result["mosquitto_rss_kib"] = rss_kib(mosquitto.pid)
            result["link_rss_vs_mosquitto"] = round(
                result["link_rss_kib_after"] / max(1, result["mosquitto_rss_kib"]), 2)
        finally:
            if sub is not None:
                sub.stop()
            if link is not None:
                link.terminate()
                link.wait(20)
            broker.stop()
            mosquitto.terminate()
            mosquitto.wait(10)
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
