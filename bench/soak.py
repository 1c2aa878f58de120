#!/usr/bin/python3
"""Soak run of the link: endpoint clients publish at QoS 1 through the link into the DSA test
broker (a DSA subscriber on every client's value node), while one connector carries a DSA node
that changes 100 times a second to mosquitto through 100 mappings. Samples the link's resident
memory and CPU every SOAK_SAMPLE seconds and prints one JSON object with the figures at the end.

Exit status 0 only when nothing crashed, nothing was logged at error level, and every publish
was acknowledged exactly once (mqtt_load counts every PUBACK against its packet identifier).
No timing is judged: the achieved rate is reported, not asserted.

  MQTT_BUILD_DIR (default build/dev)   SOAK_SECONDS (600)   SOAK_CLIENTS (1000)
  SOAK_RATE (10000 messages/s in total)   SOAK_MAPPINGS (100)   SOAK_NODE_HZ (100)
  SOAK_SAMPLE (60 s between memory samples)   SOAK_WINDOW (10 unacknowledged per client)
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import paho.mqtt.client as paho  # noqa: E402

from dsa_broker import DSABroker  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev"))
SECONDS = int(os.environ.get("SOAK_SECONDS", "600"))
CLIENTS = int(os.environ.get("SOAK_CLIENTS", "1000"))
RATE = float(os.environ.get("SOAK_RATE", "10000"))
MAPPINGS = int(os.environ.get("SOAK_MAPPINGS", "100"))
NODE_HZ = float(os.environ.get("SOAK_NODE_HZ", "100"))
SAMPLE = float(os.environ.get("SOAK_SAMPLE", "60"))
WINDOW = int(os.environ.get("SOAK_WINDOW", "10"))
LOAD = str(BUILD / "bench" / "mqtt_load")
TICKS = os.sysconf("SC_CLK_TCK")
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kb(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def ok(result):
    assert result.error is None and result.rows and result.rows[0][0] is True, \
        (result.error, result.rows)


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="soak-"))
    broker = DSABroker(port=0).start()
    mqtt_port = free_port()
    (work / "mosquitto.conf").write_text(
        "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n"
        % mqtt_port)
    mosquitto = subprocess.Popen(["mosquitto", "-c", str(work / "mosquitto.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(mqtt_port)
    err = open(work / "link.stderr", "wb")
    link = subprocess.Popen([str(BUILD / "src" / "mqtt"), "--broker", broker.conn_url,
                             "--name", "mqtt", "--nodes", str(work / "nodes.json"),
                             "--key", str(work / ".dslink.key"), "--log", "warning"],
                            cwd=work, stdout=subprocess.DEVNULL, stderr=err)
    stop = threading.Event()
    result = {"seconds": SECONDS, "clients": CLIENTS, "rate": RATE, "mappings": MAPPINGS,
              "node_changes_per_s": NODE_HZ, "workdir": str(work)}
    status = 1
    try:
        root = broker.wait_link("mqtt", timeout=30)
        wait_until(lambda: "add_endpoint" in broker.list(root + "/endpoints"), 30)
        port = free_port()
        ok(broker.invoke(root + "/endpoints/add_endpoint",
                         {"Endpoint Name": "soak", "Port": str(port)}, timeout=30))
        wait_port(port)
        broker.set_data("/data/soak", 0)
        ok(broker.invoke(root + "/connectors/add_connector",
                         {"Name": "c", "Endpoint": "tcp://127.0.0.1:%d" % mqtt_port},
                         timeout=30))
        for i in range(MAPPINGS):
            ok(broker.invoke(root + "/connectors/c/mappings/add_mapping",
                             {"MQTT Topic": "soak/out/%d" % i, "MQTT QoS": "0",
                              "MQTT Retained": False, "DSA Path": "/data/soak",
                              "DSA QoS": "0"}, timeout=30))

        mapped = {"count": 0}
        receiver = paho.Client(client_id="soak-receiver", clean_session=True)
        receiver.on_message = lambda c, u, m: mapped.__setitem__("count", mapped["count"] + 1)
        receiver.on_connect = lambda c, u, f, rc: c.subscribe("soak/out/#", 0)
        receiver.connect("127.0.0.1", mqtt_port, keepalive=30)
        receiver.loop_start()

        def feed():
            n = 0
            while not stop.wait(1.0 / NODE_HZ):
                n += 1
                broker.set_data("/data/soak", n)
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()

        samples = []
        started = time.monotonic()
        cpu0 = cpu_seconds(link.pid)

        def sample():
            while True:
                samples.append({"t": round(time.monotonic() - started),
                                "rss_kb": rss_kb(link.pid),
                                "cpu_s": round(cpu_seconds(link.pid) - cpu0, 1)})
                if stop.wait(SAMPLE):
                    return
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        load = subprocess.Popen([LOAD, "--port", str(port), "soak", "--clients", str(CLIENTS),
                                 "--rate", str(RATE), "--seconds", str(SECONDS), "--window",
                                 str(WINDOW)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        # The DSA side: a subscriber on every client's value node, once the node exists.
        subs = {}
        deadline = time.monotonic() + min(120, SECONDS / 2)
        while len(subs) < CLIENTS and time.monotonic() < deadline and load.poll() is None:
            listed = broker.list(root + "/endpoints/soak", timeout=30)
            for name in listed:
                if name.startswith("load-") and name not in subs:
                    index = name[len("load-"):]
                    subs[name] = broker.subscribe(
                        "%s/endpoints/soak/%s/soak%%2F%s" % (root, name, index), timeout=30)
            time.sleep(1)
        out, load_err = load.communicate(timeout=SECONDS + 300)
        elapsed = time.monotonic() - started
        stop.set()
        sampler.join(10)
        feeder.join(10)
        samples.append({"t": round(elapsed), "rss_kb": rss_kb(link.pid),
                        "cpu_s": round(cpu_seconds(link.pid) - cpu0, 1)})
        receiver.loop_stop()
        receiver.disconnect()

        loaded = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
        result["load"] = loaded
        result["load_exit"] = load.returncode
        if load.returncode != 0:
            result["load_stderr"] = load_err[-2000:]
        result["dsa_subscriptions"] = len(subs)
        result["dsa_values_received"] = sum(len(s.rows) for s in subs.values())
        result["mapped_messages_received"] = mapped["count"]
        result["rss_samples"] = samples
        warm = [s for s in samples if s["t"] >= min(60, SECONDS / 4)]
        if len(warm) >= 2 and warm[-1]["t"] > warm[0]["t"]:
            result["rss_growth_kb_per_min"] = round(
                (warm[-1]["rss_kb"] - warm[0]["rss_kb"]) * 60 / (warm[-1]["t"] - warm[0]["t"]), 1)
        result["link_cpu_percent"] = round(100 * samples[-1]["cpu_s"] / max(elapsed, 1), 1)
        result["link_running"] = link.poll() is None
        result["violations"] = broker.violations()[:10]
    finally:
        stop.set()
        if link.poll() is None:
            link.terminate()
            try:
                link.wait(20)
            except subprocess.TimeoutExpired:
                link.kill()
                link.wait(10)
        mosquitto.terminate()
        mosquitto.wait(10)
        broker.stop()
        err.close()
        text = (work / "link.stderr").read_text(errors="replace")
        lines = text.splitlines()
        errors = [ln for ln in lines if " ERROR" in ln or " FATAL" in ln]
        errors += [ln for ln in lines if any(m in ln for m in SANITIZER_MARKERS)]
        result["link_exit"] = link.returncode
        result["error_lines"] = errors[:20]
        result["error_count"] = len(errors)
        result["warning_count"] = sum(1 for ln in lines if " WARN" in ln)
        result["warnings_sample"] = [ln for ln in lines if " WARN" in ln][:5]
        load_ok = result.get("load_exit") == 0 and result.get("load", {}).get(
            "unexpected_acks") == 0 and result.get("load", {}).get("unacked") == 0
        if load_ok and not errors and result.get("link_running") and \
                result.get("link_exit") == 0 and not result.get("violations"):
            status = 0
        result["ok"] = status == 0
        print(json.dumps(result, indent=1))
        if status == 0:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
