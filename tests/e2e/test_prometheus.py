"""End-to-end tests of the Prometheus listener (--metrics): a real Prometheus server from
Debian's package scrapes the link and its query API sees an endpoint counter move with MQTT
traffic; promtool accepts the exposition; hostile scrapers (thousands of connections, a slow
trickle, a gigabyte request) neither grow the link nor stall MQTT traffic."""

import json
import os
import time
import socket
import subprocess
import urllib.parse
import urllib.request

import pytest

from e2e_util import free_port, wait_port, wait_until
from test_configuration import Configuration, hash_password, success_paths
from test_metrics_and_rules import PASSWORD, publish_all

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def http_get(port, path="/metrics", timeout=10):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type"), r.read().decode()


def sample(text, name):
    """The value of the sample line `name` (with its labels), or None."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split(" ")[-1])
    return None


@pytest.fixture
def link_with_metrics(link_process, mqtt_binary, dsa_broker):
    """A link with --metrics on a free loopback port and one endpoint (plant1) with a user."""
    metrics_port = free_port()
    link = link_process(mqtt_binary, extra_args=("--metrics", "127.0.0.1:%d" % metrics_port))
    mqtt_port = free_port()
    document = {"endpoints": [{"name": "plant1", "secure": False, "port": str(mqtt_port),
                               "metrics": {}, "credentials": [{"username": "alice",
                                                "password": hash_password(mqtt_binary,
                                                                          PASSWORD)}]}]}
    assert len(success_paths(Configuration(dsa_broker, link).call(document))) == 1
    wait_port(mqtt_port)
    wait_port(metrics_port)
    return link, metrics_port, mqtt_port


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_prometheus_scrapes_the_link_and_sees_a_counter_move(link_with_metrics, tmp_path):
    link, metrics_port, mqtt_port = link_with_metrics
    name = 'mqtt_endpoint_publishes_received_total{endpoint="plant1"}'

    # The exposition is valid for promtool's parser and linter.
    status, content_type, text = http_get(metrics_port)
    assert status == 200 and content_type == "text/plain; version=0.0.4; charset=utf-8"
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=60)
    assert check.returncode == 0 and check.stdout + check.stderr == "", \
        check.stdout + check.stderr
    assert sample(text, name) == 0
    assert sample(text, "mqtt_dsa_connected") == 1
    assert sample(text, "process_resident_memory_bytes") > 0

    prom_port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: mqtt\n    static_configs:\n"
        "      - targets: ['127.0.0.1:%d']\n" % metrics_port)
    prom = subprocess.Popen(
        ["prometheus", "--config.file", str(config), "--storage.tsdb.path",
         str(tmp_path / "tsdb"), "--web.listen-address", "127.0.0.1:%d" % prom_port],
        stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "wb"))
    try:
        def query():
            url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
                prom_port, urllib.parse.quote(name))
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    result = json.loads(r.read())["data"]["result"]
            except OSError:
                return None
            return float(result[0]["value"][1]) if result else None

        wait_until(lambda: query() == 0, 60, interval=0.5, message="Prometheus sees 0 publishes")
        publish_all(mqtt_port, "scraped", [("m/a", "1", 1), ("m/b", "2", 1), ("m/c", "3", 0)],
                    "alice", PASSWORD)
        wait_until(lambda: query() == 3, 60, interval=0.5,
                   message="Prometheus sees the three publishes")
        up = "http://127.0.0.1:%d/api/v1/query?query=up" % prom_port
        with urllib.request.urlopen(up, timeout=5) as r:
            assert json.loads(r.read())["data"]["result"][0]["value"][1] == "1"
    except Exception:
        print((tmp_path / "prometheus.log").read_text(errors="replace")[-5000:])
        raise
    finally:
        prom.terminate()
        try:
            prom.wait(20)
        except subprocess.TimeoutExpired:
            prom.kill()


def test_hostile_scrapers_cost_bounded_memory_and_do_not_stall_mqtt(link_with_metrics):
    link, metrics_port, mqtt_port = link_with_metrics
    http_get(metrics_port)
    rss_before = rss_kib(link.pid)
    held = []
    try:
        # A slow scraper that never finishes its request, one that announces a gigabyte and
        # sends it, and thousands of connections that stay open.
        slow = socket.create_connection(("127.0.0.1", metrics_port))
        slow.sendall(b"GET /metr")
        held.append(slow)
        big = socket.create_connection(("127.0.0.1", metrics_port))
        big.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n")
        big.settimeout(10)
        chunk = b"x" * 65536
        sent = 0
        try:
            while sent < 1 << 30:
                big.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # refused long before the end
        assert sent < 1 << 30
        held.append(big)
        # Up to 10,000 of them, for at most 20 s (a loaded machine connects slowly).
        until = time.monotonic() + 20
        for _ in range(10000):
            if time.monotonic() > until:
                break
            try:
                held.append(socket.create_connection(("127.0.0.1", metrics_port), timeout=2))
            except OSError:
                break  # the backlog is full: the kernel refuses, which is bounded too
        assert len(held) > 100
        # MQTT traffic goes on meanwhile, and its counter moves.
        # (mosquitto_pub in a process of its own: this one holds more descriptors than the
        # select() of a Python client takes)
        pub = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(mqtt_port), "-i",
                              "busy", "-u", "alice", "-P", PASSWORD, "-q", "1", "-t", "m/busy",
                              "-l"], input="".join("%d\n" % i for i in range(20)),
                             capture_output=True, text=True, timeout=60)
        assert pub.returncode == 0, pub.stderr
        # The link holds at most its cap of scrape connections: its descriptors stay few.
        fds = len(os.listdir("/proc/%d/fd" % link.pid))
        assert fds < 200, fds
        assert rss_kib(link.pid) - rss_before < 64 * 1024
    finally:
        for s in held:
            s.close()
    # Once the hostile ones are gone, a scrape is answered again and saw the traffic.
    def scraped():
        try:
            return sample(http_get(metrics_port, timeout=3)[2],
                          'mqtt_endpoint_publishes_received_total{endpoint="plant1"}') == 20
        except OSError:
            return False
    wait_until(scraped, 30, interval=0.5, message="a scrape after the hostile scrapers")
    assert link.running


def test_a_bad_metrics_address_is_refused_at_start(mqtt_binary, tmp_path):
    cases = [("--metrics", "localhost:9883"), ("--metrics", "127.0.0.1"),
             ("--metrics=300.1.1.1:1",), ("--metrics",)]
    for args in cases:
        r = subprocess.run([mqtt_binary, "--nodes", str(tmp_path / "n.json"), "--key",
                            str(tmp_path / "k")] + list(args), capture_output=True, text=True,
                           timeout=30, cwd=tmp_path)
        assert r.returncode == 1 and "--metrics" in r.stderr, (args, r.stderr)
    env = dict(os.environ, MQTT_METRICS_LISTEN="nonsense")
    r = subprocess.run([mqtt_binary], capture_output=True, text=True, timeout=30, cwd=tmp_path,
                       env=env)
    assert r.returncode == 1 and "nonsense" in r.stderr, r.stderr
