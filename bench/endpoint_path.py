#!/usr/bin/python3
"""The whole endpoint ingest path, as users run it: MQTT clients publish at QoS 1 to an endpoint
of the link (generic mapping), the link writes the values to the DSA test broker, where a DSA
subscriber watches every value node. Prints one JSON object with the figures; never a test.

  MQTT_BUILD_DIR (default build/dev)  BENCH_MESSAGES (default 50000)  BENCH_CLIENTS (100)
  BENCH_TOPICS (10 per client)  BENCH_WINDOW (10 unacknowledged publishes per client)

Also measured: the same publish stream acknowledged by mosquitto (reference), and CONNECTs per
second to an endpoint in password mode. CPU of the link and of this process (which runs the
Python DSA test broker) is sampled over the publish run, to show which side is the bottleneck.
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

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev"))
MESSAGES = int(os.environ.get("BENCH_MESSAGES", "50000"))
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "100"))
TOPICS = int(os.environ.get("BENCH_TOPICS", "10"))
WINDOW = int(os.environ.get("BENCH_WINDOW", "10"))
LOAD = str(BUILD / "bench" / "mqtt_load")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def own_cpu_seconds():
    t = os.times()
    return t.user + t.system


def load(port, *args):
    out = subprocess.run([LOAD, "--port", str(port), *map(str, args)], check=True,
                         capture_output=True, text=True, timeout=900).stdout
    return json.loads(out)


def escape(text):
    return "".join("%%%02X" % ord(c) if c in '%/\\?*:|"<>,.$@' or ord(c) < 0x20 else c
                   for c in text)


def mosquitto_reference(work):
    port = free_port()
    conf = pathlib.Path(work) / "mosquitto.conf"
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_type error\nmax_connections -1\n" % port)
    proc = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        return load(port, "publish", "--clients", CLIENTS, "--messages", MESSAGES, "--qos", 1,
                    "--window", WINDOW, "--topics", TOPICS)
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    work = tempfile.mkdtemp(prefix="endpoint-bench-")
    broker = DSABroker(port=0).start()
    log = open(pathlib.Path(work) / "link.log", "wb")
    link = subprocess.Popen([str(BUILD / "src" / "mqtt"), "--broker", broker.conn_url,
                             "--name", "mqtt", "--nodes", work + "/nodes.json",
                             "--key", work + "/.dslink.key", "--log", "warning"],
                            cwd=work, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    result = {"messages": MESSAGES, "clients": CLIENTS, "topics_per_client": TOPICS,
              "window": WINDOW}
    try:
        broker.wait_link("mqtt", 30)
        root = broker.link_path("mqtt") + "/endpoints"
        wait_until(lambda: "add_endpoint" in broker.list(root), 30)
        port = free_port()
        r = broker.invoke(root + "/add_endpoint", {"Endpoint Name": "bench", "Port": str(port)},
                          timeout=30)
        assert r.error is None and r.rows[0][0] is True, (r.error, r.rows)
        wait_port(port)

        # Warm-up: one publish per topic makes every client and value node; then subscribe.
        load(port, "publish", "--clients", CLIENTS, "--messages", CLIENTS * TOPICS, "--qos", 1,
             "--window", 1, "--topics", TOPICS)
        subs = []
        for i in range(CLIENTS):
            for k in range(TOPICS):
                path = "%s/bench/%s/%s" % (root, escape("load-%d" % i),
                                           escape("bench/%d/%d" % (i, k)))
                subs.append(broker.subscribe(path, qos=0, timeout=30))
        wait_until(lambda: all(s.latest is not None for s in subs), 60,
                   message="initial values of every subscribed node")
        before = sum(len(s.values()) for s in subs)

        link_cpu, own_cpu, t0 = cpu_seconds(link.pid), own_cpu_seconds(), time.monotonic()
        run = load(port, "publish", "--clients", CLIENTS, "--messages", MESSAGES, "--qos", 1,
                   "--window", WINDOW, "--topics", TOPICS)
        elapsed = time.monotonic() - t0
        link_cpu = cpu_seconds(link.pid) - link_cpu
        own_cpu = own_cpu_seconds() - own_cpu
        # Updates the subscriber got (the broker may still be delivering; wait a little).
        delivered = lambda: sum(len(s.values()) for s in subs) - before  # noqa: E731
        try:
            wait_until(lambda: delivered() >= MESSAGES * 0.99, 60)
        except AssertionError:
            pass
        drained = time.monotonic() - t0
        result["endpoint"] = run
        result["endpoint"].update(
            link_cpu_percent=round(100 * link_cpu / elapsed, 1),
            dsa_broker_process_cpu_percent=round(100 * own_cpu / elapsed, 1),
            dsa_updates_delivered=delivered(),
            dsa_updates_per_s_until_drained=round(delivered() / drained))

        result["mosquitto_reference"] = mosquitto_reference(work)

        # Password mode: CONNECTs per second (PBKDF2 on the link's password worker).
        port2 = free_port()
        r = broker.invoke(root + "/add_endpoint", {"Endpoint Name": "locked", "Port": str(port2),
                                                   "Credentials": "password"}, timeout=30)
        assert r.error is None and r.rows[0][0] is True, (r.error, r.rows)
        r = broker.invoke(root + "/locked/add_user", {"Username": "u", "Password": "p"},
                          timeout=30)
        assert r.error is None and r.rows[0][0] is True, (r.error, r.rows)
        wait_port(port2)
        result["password_connects"] = load(port2, "connects", "--count", 1000, "--concurrency",
                                           50, "--user", "u", "--password", "p")
    finally:
        link.terminate()
        link.wait(20)
        broker.stop()
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
