#!/usr/bin/python3
"""Memory of a connector's Sparkplug B host through a burst: EDGES edge nodes with METRICS Double
metrics each are born, then MESSAGES NDATA per edge node, each carrying every metric by alias,
are published as fast as MQTT.js writes them (bench/sparkplug_load.js burst). The DSA side
(bench/dsa_sink.py) subscribes each edge node's first metric, whose last value marks the end.
Prints one JSON object with the link's RSS before the births, after them, its peak during the
burst (sampled every 20 ms) and after the burst (at the end marker and 5 s later); never a test.

  MQTT_BUILD_DIR (build/dev)  BENCH_EDGES (1)  BENCH_METRICS (9000)  BENCH_MESSAGES (120)
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from dsa_sink import DSASink  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402
from soak import rss_kb  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev")).resolve()
EDGES = int(os.environ.get("BENCH_EDGES", "1"))
METRICS = int(os.environ.get("BENCH_METRICS", "9000"))
MESSAGES = int(os.environ.get("BENCH_MESSAGES", "120"))
LOAD = str(REPO / "bench" / "sparkplug_load.js")


def load(*args):
    env = dict(os.environ, NODE_PATH=str(REPO / "tests" / "peers" / "node_modules"))
    out = subprocess.run(["node", LOAD, *map(str, args)], check=True, capture_output=True,
                         text=True, timeout=900, env=env).stdout
    return json.loads(out)


def mib(kb):
    return round(kb / 1024, 1)


def main():
    work = tempfile.mkdtemp(prefix="sparkplug-burst-")
    port = free_port()
    (pathlib.Path(work) / "mosquitto.conf").write_text(
        "listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 1000000\n"
        "max_queued_bytes 0\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", work + "/mosquitto.conf"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    sink = DSASink().start()
    log = open(pathlib.Path(work) / "link.log", "wb")
    link = subprocess.Popen([str(BUILD / "src" / "mqtt"), "--broker", sink.conn_url, "--name",
                             "mqtt", "--nodes", work + "/nodes.json", "--key",
                             work + "/.dslink.key", "--log", "warning"],
                            cwd=work, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    result = {"edges": EDGES, "metrics_per_edge": METRICS, "messages_per_edge": MESSAGES}
    try:
        sink.wait_link(30)
        deadline = time.monotonic() + 30
        while sink.invoke("/connectors/add_connector", {
                "Name": "c", "Endpoint": "tcp://127.0.0.1:%d" % port})[-1].get("error"):
            if time.monotonic() > deadline:
                raise RuntimeError("add_connector failed")
            time.sleep(0.2)
        response = sink.invoke("/connectors/c/add_sparkplug_host", {
            "Max Metrics Per Edge Node": METRICS + 10, "Max Edge Nodes": EDGES})[-1]
        if response.get("error"):
            raise RuntimeError("add_sparkplug_host failed: %r" % response)
        base = "/connectors/c/sparkplug/G/E%d"
        status = sink.subscribe([base % e + "/_state/status" for e in range(EDGES)])
        time.sleep(1)
        rss0 = rss_kb(link.pid)
        load("births", port, EDGES, METRICS)
        wait_until(lambda: all(sink.latest.get(s) == "online" for s in status), 600, 0.05,
                   message="every edge node online")
        markers = sink.subscribe([base % e + "/Area0/Tag1" for e in range(EDGES)])
        wait_until(lambda: all(sink.latest.get(s) is not None for s in markers), 60)
        time.sleep(2)
        rss1 = rss_kb(link.pid)
        peak = [rss1]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kb(link.pid))
                time.sleep(0.02)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        t0 = time.monotonic()
        sent = load("burst", port, EDGES, METRICS, MESSAGES, 1)
        wait_until(lambda: all(sink.latest.get(s) == -1 for s in markers), 600, 0.02,
                   message="the end markers")
        drained = time.monotonic() - t0
        rss2 = rss_kb(link.pid)
        time.sleep(5)
        sampling.set()
        sampler.join()
        rss3 = rss_kb(link.pid)
        result.update({
            "wire_mib": round(sent["bytes"] / 2 ** 20, 1), "publish_seconds": sent["publish_seconds"],
            "drained_seconds": round(drained, 2), "rss_start_mib": mib(rss0),
            "rss_after_births_mib": mib(rss1), "rss_peak_mib": mib(peak[0]),
            "rss_at_end_marker_mib": mib(rss2), "rss_5s_later_mib": mib(rss3)})
    finally:
        link.terminate()
        link.wait(30)
        sink.stop()
        broker.terminate()
        broker.wait(10)
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
