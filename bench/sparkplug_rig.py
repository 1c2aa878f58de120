"""What the Sparkplug B host benchmarks share: Debian's mosquitto on a free port, the DSA sink
(bench/dsa_sink.py), the link attached to it with a connector and a Sparkplug host, and the
load generator bench/sparkplug_load.js. Not a benchmark of its own."""

import contextlib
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
from e2e_util import free_port, wait_port  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev")).resolve()
LOAD = str(REPO / "bench" / "sparkplug_load.js")
# The DSA path of edge node e's nodes (group G, edge nodes E0, E1, ...).
EDGE_BASE = "/connectors/c/sparkplug/G/E%d"


def load(*args):
    """Runs bench/sparkplug_load.js with `args` and returns the JSON object it prints."""
    env = dict(os.environ, NODE_PATH=str(REPO / "tests" / "peers" / "node_modules"))
    out = subprocess.run(["node", LOAD, *map(str, args)], check=True, capture_output=True,
                         text=True, timeout=900, env=env).stdout
    return json.loads(out)


@contextlib.contextmanager
def sparkplug_host(prefix, edges, metrics, mosquitto_conf=""):
    """Yields (sink, port, link process) with connector "c" attached to mosquitto on `port` and
    a Sparkplug host sized for `edges` edge nodes of `metrics` metrics; tears everything down."""
    work = tempfile.mkdtemp(prefix=prefix)
    port = free_port()
    (pathlib.Path(work) / "mosquitto.conf").write_text(
        "listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 1000000\n%s"
        % (port, mosquitto_conf))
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
    try:
        sink.wait_link(30)
        deadline = time.monotonic() + 30
        while sink.invoke("/connectors/add_connector", {
                "Name": "c", "Endpoint": "tcp://127.0.0.1:%d" % port})[-1].get("error"):
            if time.monotonic() > deadline:
                raise RuntimeError("add_connector failed")
            time.sleep(0.2)
        response = sink.invoke("/connectors/c/add_sparkplug_host", {
            "Max Metrics Per Edge Node": metrics + 10, "Max Edge Nodes": edges})[-1]
        if response.get("error"):
            raise RuntimeError("add_sparkplug_host failed: %r" % response)
        yield sink, port, link
    finally:
        link.terminate()
        link.wait(30)
        log.close()
        sink.stop()
        broker.terminate()
        broker.wait(10)
