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
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from sparkplug_rig import EDGE_BASE as base, load, sparkplug_host  # noqa: E402
from e2e_util import wait_until  # noqa: E402
from soak import rss_kb  # noqa: E402

EDGES = int(os.environ.get("BENCH_EDGES", "1"))
METRICS = int(os.environ.get("BENCH_METRICS", "9000"))
MESSAGES = int(os.environ.get("BENCH_MESSAGES", "120"))


def mib(kb):
    return round(kb / 1024, 1)


def main():
    result = {"edges": EDGES, "metrics_per_edge": METRICS, "messages_per_edge": MESSAGES}
    with sparkplug_host("sparkplug-burst-", EDGES, METRICS, "max_queued_bytes 0\n") as (
            sink, port, link):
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
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
