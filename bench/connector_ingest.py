#!/usr/bin/python3
"""Connector ingest cost: an outside broker's messages becoming values below a connector's
subscription node, against a plain `mosquitto_sub` receiving the same stream. Prints one JSON
object; never a test.

Debian's mosquitto is the outside broker; the link (attached to bench/dsa_sink.py) has one
connector to it with one subscription on bench/# at QoS 0, and a `mosquitto_sub -t bench/# -q 0`
listens beside it. `bench/mqtt_load` publishes BENCH_INGEST_MESSAGES (100 000) QoS 0 messages
on 10 topics, paced at BENCH_INGEST_RATE (5 000/s). CPU per message of each receiver = its CPU
time over the stream (the link's idle CPU over the same time taken off) ÷ messages. Rounds
(BENCH_ROUNDS) alternate nothing: both receivers get the same stream at once. mosquitto_sub
prints each message to a file, as a receiver that does something with it.

  MQTT_BUILD_DIR (build/dev)  BENCH_LINK (the link binary)  BENCH_ROUNDS (1)
  BENCH_PERF=<file>  `perf record -g` of the link over the first round's stream
  BENCH_PERF_CALLGRAPH (fp)  perf's --call-graph mode (dwarf for libraries without frame pointers)
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from dsa_sink import DSASink  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev")).resolve()
LINK_BINARY = os.environ.get("BENCH_LINK", str(BUILD / "src" / "mqtt"))
MESSAGES = int(os.environ.get("BENCH_INGEST_MESSAGES", "100000"))
RATE = int(os.environ.get("BENCH_INGEST_RATE", "5000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))
LOAD = str(BUILD / "bench" / "mqtt_load")
TICKS = os.sysconf("SC_CLK_TCK")
PERF = os.environ.get("BENCH_PERF")


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    work = tempfile.mkdtemp(prefix="connector-bench-")
    port = free_port()
    conf = pathlib.Path(work) / "mosquitto.conf"
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_type error\nmax_queued_messages 0\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    wait_port(port)
    sink = DSASink().start()
    log = open(pathlib.Path(work) / "link.log", "wb")
    link = subprocess.Popen([LINK_BINARY, "--broker", sink.conn_url, "--name", "mqtt",
                             "--nodes", work + "/nodes.json", "--key", work + "/.dslink.key",
                             "--log", "warning"], cwd=work, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    result = {"messages": MESSAGES, "rate": RATE, "rounds": []}
    try:
        sink.wait_link(30)
        deadline = time.monotonic() + 30
        while True:
            last = sink.invoke("/connectors/add_connector",
                               {"Name": "c", "Endpoint": "tcp://127.0.0.1:%d" % port})[-1]
            if not last.get("error"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("add_connector failed: %r" % last)
            time.sleep(0.2)
        last = sink.invoke("/connectors/c/subscriptions/add_subscription",
                           {"Topic": "bench/#", "QoS": "0"})[-1]
        assert not last.get("error"), last
        time.sleep(1)
        for _ in range(ROUNDS):
            out_path = pathlib.Path(work) / "sub.out"
            out = open(out_path, "wb")
            sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "bench/#", "-q", "0"],
                                   stdout=out)
            time.sleep(1)
            idle0, t_idle = cpu_seconds(link.pid), time.monotonic()
            time.sleep(2)
            idle_rate = (cpu_seconds(link.pid) - idle0) / (time.monotonic() - t_idle)
            perf = None
            if PERF and not result["rounds"]:
                perf = subprocess.Popen(["perf", "record", "--call-graph",
                                         os.environ.get("BENCH_PERF_CALLGRAPH", "fp"), "-o", PERF,
                                         "-p", str(link.pid)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            link0, sub0, t0 = cpu_seconds(link.pid), cpu_seconds(sub.pid), time.monotonic()
            subprocess.run([LOAD, "--port", str(port), "publish", "--clients", "10", "--topics",
                            "1", "--qos", "0", "--messages", str(MESSAGES), "--rate", str(RATE)],
                           check=True, capture_output=True, timeout=600)
            lines = lambda: out_path.read_bytes().count(b"\n")  # noqa: E731
            try:
                wait_until(lambda: lines() >= MESSAGES, 60, interval=0.05)
            except AssertionError:
                pass
            end = time.monotonic()
            time.sleep(0.5)  # the link's last batch
            if perf is not None:
                perf.send_signal(2)
                perf.wait(60)
            link_cpu = cpu_seconds(link.pid) - link0 - idle_rate * (time.monotonic() - t0)
            sub_cpu = cpu_seconds(sub.pid) - sub0
            received = lines()
            sub.kill()
            sub.wait()
            out.close()
            result["rounds"].append({
                "seconds": round(end - t0, 2),
                "link_cpu_us_per_msg": round(1e6 * link_cpu / MESSAGES, 1),
                "link_idle_cpu_percent": round(100 * idle_rate, 2),
                "mosquitto_sub_received": received,
                "mosquitto_sub_cpu_us_per_msg": round(1e6 * sub_cpu / MESSAGES, 1)})
    finally:
        link.terminate()
        link.wait(20)
        sink.stop()
        broker.terminate()
        broker.wait(10)
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
