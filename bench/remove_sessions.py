#!/usr/bin/python3
"""Remove All Sessions on an endpoint with many client nodes: BENCH_CLIENTS clients (3000)
publish one value each, then the action runs. Prints one JSON object: how long the action took
from the invoke to its answer and how many log lines the link wrote meanwhile. Never a test.

  MQTT_BUILD_DIR (build/dev)  BENCH_CLIENTS (3000)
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

from dsa_broker import DSABroker  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev")).resolve()
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "3000"))
LOAD = str(BUILD / "bench" / "mqtt_load")


def main():
    with tempfile.TemporaryDirectory() as work:
        broker = DSABroker(port=0).start()
        log_path = pathlib.Path(work) / "link.log"
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([str(BUILD / "src" / "mqtt"), "--broker", broker.conn_url,
                                     "--name", "mqtt", "--nodes", work + "/nodes.json",
                                     "--key", work + "/.dslink.key", "--log", "info"],
                                    cwd=work, stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, MQTT_ENDPOINT_MAX_CLIENTS=str(CLIENTS * 2)))
        try:
            wait_until(lambda: broker.is_connected("mqtt"), 30, message="the link")
            root = broker.link_path("mqtt")
            port = free_port()
            deadline = time.monotonic() + 30
            while True:
                last = broker.invoke(root + "/endpoints/add_endpoint",
                                     {"Endpoint Name": "bench", "Port": str(port)}, timeout=30)
                if last.error is None:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("add_endpoint failed: %r" % last)
                time.sleep(0.2)
            wait_port(port)
            subprocess.run([LOAD, "--port", str(port), "publish", "--clients", str(CLIENTS),
                            "--messages", str(CLIENTS), "--qos", "1", "--window", "1",
                            "--topics", "1"], check=True, capture_output=True, timeout=900)

            lines_before = len(log_path.read_text(errors="replace").splitlines())
            t0 = time.monotonic()
            answer = broker.invoke(root + "/endpoints/bench/remove_sessions", {}, timeout=600)
            answered = time.monotonic() - t0
            time.sleep(2)  # lines written just after the answer
            lines = log_path.read_text(errors="replace").splitlines()[lines_before:]
            print(json.dumps({"clients": CLIENTS, "answer": answer.rows or answer.error,
                              "seconds_to_answer": round(answered, 3),
                              "log_lines": len(lines), "log_sample": lines[:3]}))
        finally:
            proc.terminate()
            proc.wait(20)
            broker.stop()


if __name__ == "__main__":
    main()
