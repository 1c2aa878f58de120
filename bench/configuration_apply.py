#!/usr/bin/python3
"""@call with 100 endpoints (one user and 10 rules each) and 100 connectors to one mosquitto:
time from the invoke to the answer, and the link's resident memory before and after.

Run from the repository root after building (cmake --build --preset dev -j2 --target mqtt):

    /usr/bin/python3 bench/configuration_apply.py [--endpoints N] [--connectors N]

Not a test: nothing is asserted beyond the answer being SUCCESS."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from dsa_broker import DSABroker  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402


def rss_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--endpoints", type=int, default=100)
    ap.add_argument("--connectors", type=int, default=100)
    ap.add_argument("--build", default=os.environ.get("MQTT_BUILD_DIR", str(REPO / "build/dev")))
    opts = ap.parse_args()
    binary = str(Path(opts.build) / "src" / "mqtt")

    stored = subprocess.run([binary, "--hash-password"], input="bench-password\n",
                            capture_output=True, text=True, check=True).stdout.strip()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        mqtt_port = free_port()
        (tmp / "mosquitto.conf").write_text("listener %d 127.0.0.1\nallow_anonymous true\n"
                                            % mqtt_port)
        mosquitto = subprocess.Popen(["mosquitto", "-c", str(tmp / "mosquitto.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        broker = DSABroker(port=0).start()
        link = None
        try:
            wait_port(mqtt_port)
            link = subprocess.Popen([binary, "--broker", broker.conn_url, "--name", "mqtt",
                                     "--nodes", str(tmp / "nodes.json"),
                                     "--key", str(tmp / ".dslink.key")], cwd=tmp,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: broker.is_connected("mqtt"), 20)
            path = broker.link_path("mqtt") + "/apply_configuration"
            wait_until(lambda: "@call" in broker.list(path), 20)
            endpoints = [{"name": "ep%03d" % i, "secure": False, "port": str(free_port()),
                          "credentials": [{"username": "u%03d" % i, "password": stored}],
                          "metrics": {"r%d" % r: {"topic": "t/%d" % r, "datatype": "Int"}
                                      for r in range(10)}}
                         for i in range(opts.endpoints)]
            connectors = [{"name": "c%03d" % i, "host": "127.0.0.1", "port": str(mqtt_port),
                           "secure": False, "mappings": [
                               {"name": "m", "mqttTopic": "bench/%d" % i, "mqttQos": 0,
                                "mqttRetain": False, "dsaPath": "/data/bench", "dsaQos": 0}]}
                          for i in range(opts.connectors)]
            document = json.dumps({"endpoints": endpoints, "connectors": connectors})
            time.sleep(1.0)  # let the start-up settle before the first memory reading
            before = rss_kib(link.pid)
            start = time.monotonic()
            result = broker.invoke(path + "/@call", {"Configuration": document}, timeout=600)
            elapsed = time.monotonic() - start
            if result.error is not None or not result.rows or result.rows[0] != ["SUCCESS"]:
                print("call failed: %s" % (result.error,), file=sys.stderr)
                return 1
            after = rss_kib(link.pid)
            print("items: %d endpoints (1 user, 10 rules each), %d connectors (1 mapping each)"
                  % (opts.endpoints, opts.connectors))
            print("document: %d bytes; answer rows: %d" % (len(document), len(result.rows)))
            print("time to answer: %.2f s (%.1f ms per item)"
                  % (elapsed, 1000 * elapsed / max(1, opts.endpoints + opts.connectors)))
            print("link VmRSS: before %d KiB, after %d KiB (+%d KiB)"
                  % (before, after, after - before))
            return 0
        finally:
            if link is not None:
                link.terminate()
                link.wait(20)
            broker.stop()
            mosquitto.terminate()
            mosquitto.wait(10)


if __name__ == "__main__":
    sys.exit(main())
