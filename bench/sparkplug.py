#!/usr/bin/python3
"""A connector's Sparkplug B host at plant scale: EDGES edge nodes x METRICS metrics born through
Debian's mosquitto into the link (bench/sparkplug_load.js publishes), then NDATA by alias at
rising metric update rates. The DSA side is bench/dsa_sink.py; it subscribes only the edge
nodes' status and one marker metric each, so the figures are the link's ingest (decode, alias
lookup, node tree update), not DSA delivery. Prints one JSON object; never a test.

  births     time from the first NBIRTH to the last edge node online, link RSS before / after,
             RSS per metric node
  data       per rate (metric updates/s, BENCH_RATES): achieved rate until every edge node's
             end marker arrived, link CPU per metric update; "keeps up" when the last marker
             arrives within 1 s + 10 % of the publishing time

  MQTT_BUILD_DIR (build/dev)  BENCH_EDGES (100)  BENCH_METRICS (1000)
  BENCH_RATES (25000,50000,100000,200000)  BENCH_SECONDS (10)  BENCH_PER_MESSAGE (10)
"""

import json
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from sparkplug_rig import EDGE_BASE as base, load, sparkplug_host  # noqa: E402
from e2e_util import wait_until  # noqa: E402
from soak import cpu_seconds, rss_kb  # noqa: E402

EDGES = int(os.environ.get("BENCH_EDGES", "100"))
METRICS = int(os.environ.get("BENCH_METRICS", "1000"))
RATES = [int(r) for r in os.environ.get("BENCH_RATES", "25000,50000,100000,200000").split(",")]
SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
PER_MESSAGE = int(os.environ.get("BENCH_PER_MESSAGE", "10"))


def main():
    result = {"edges": EDGES, "metrics_per_edge": METRICS, "per_message": PER_MESSAGE}
    with sparkplug_host("sparkplug-bench-", EDGES, METRICS) as (sink, port, link):
        status = sink.subscribe([base % e + "/_state/status" for e in range(EDGES)])
        time.sleep(1)
        rss0 = rss_kb(link.pid)
        cpu0, t0 = cpu_seconds(link.pid), time.monotonic()
        births = load("births", port, EDGES, METRICS)
        wait_until(lambda: all(sink.latest.get(s) == "online" for s in status), 600, 0.05,
                   message="every edge node online")
        born = time.time() - births["started_ms"] / 1000
        cpu = cpu_seconds(link.pid) - cpu0
        time.sleep(2)
        rss1 = rss_kb(link.pid)
        nodes = EDGES * METRICS
        result["births"] = dict(births, seconds=round(born, 2), link_cpu_seconds=round(cpu, 2),
                                metrics_per_s=round(nodes / born),
                                rss_before_mib=round(rss0 / 1024, 1),
                                rss_after_mib=round(rss1 / 1024, 1),
                                rss_bytes_per_metric=round((rss1 - rss0) * 1024 / nodes))
        markers = sink.subscribe([base % e + "/Area0/Tag1" for e in range(EDGES)])
        result["data"] = []
        next_seq = 1  # of every edge node, after its birth (seq 0)
        for rate in RATES:
            wait_until(lambda: all(sink.latest.get(s) is not None for s in markers), 30)
            for s in markers:
                sink.latest[s] = None
            cpu0, t0 = cpu_seconds(link.pid), time.monotonic()
            sent = load("data", port, EDGES, METRICS, rate, SECONDS, PER_MESSAGE, next_seq)
            next_seq += sent["per_edge"]
            try:
                wait_until(lambda: all(sink.latest.get(s) == -1 for s in markers), 120, 0.01)
            except AssertionError:
                result["data"].append({"target_updates_per_s": rate, "drained": False})
                break
            drained = time.time() - sent["started_ms"] / 1000
            cpu = cpu_seconds(link.pid) - cpu0
            result["data"].append({
                "target_updates_per_s": rate, "updates": sent["updates"],
                "publish_seconds": sent["publish_seconds"], "drained_seconds": round(drained, 2),
                "achieved_updates_per_s": round(sent["updates"] / drained),
                "keeps_up": drained <= 1 + 1.1 * sent["publish_seconds"],
                "link_cpu_percent": round(100 * cpu / (time.monotonic() - t0), 1),
                "link_cpu_us_per_update": round(1e6 * cpu / sent["updates"], 2)})
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
