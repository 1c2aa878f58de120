"""Faults around the link, survived with nothing lost: the link killed with SIGKILL at random
moments while endpoint clients publish and connector mappings flow, and the DSA broker gone for
30 s while clients publish. Real processes throughout: the link, mosquitto, the DSA test broker,
paho-mqtt and mosquitto_pub clients.

These tests take minutes; they are marked `slow` and run in the dev build only."""

import glob
import json
import random
import subprocess
import threading
import time

import paho.mqtt.client as paho
import pytest

from e2e_util import free_port, ok, wait_port, wait_until
from mqtt_helpers import RawClient, gen_connect
from test_connectors import Connectors, Watcher, dsa_escape, make_mqtt_broker  # noqa: F401

pytestmark = [pytest.mark.slow, pytest.mark.filterwarnings("ignore::DeprecationWarning")]

USER_PASSWORD = "f4ult-Us3r!"
KILLS = 20


class Publisher:
    """A paho client that publishes a counter at QoS 1 to `topic` until stopped, reconnecting
    whenever the server goes away. `acked` is the highest counter value the server acked."""

    def __init__(self, port, client_id, topic, username=None, password=None, interval=0.05):
        self.topic = topic
        self.interval = interval
        self.acked = 0
        self.sent = 0
        self._mids = {}
        self._early = set()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.client = paho.Client(client_id=client_id, clean_session=True)
        if username is not None:
            self.client.username_pw_set(username, password)
        self.client.reconnect_delay_set(0.1, 1)
        self.client.on_publish = self._on_publish
        self.client.connect_async("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # paho calls on_publish holding its own locks, and publish() takes them: our lock is never
    # held while calling into paho, or the two threads could wait for each other for ever.
    def _on_publish(self, client, userdata, mid):
        with self._lock:
            value = self._mids.pop(mid, None)
            if value is None:  # acked before publish() returned
                self._early.add(mid)
            else:
                self.acked = max(self.acked, value)

    def _run(self):
        while not self._stop.wait(self.interval):
            if not self.client.is_connected():
                continue
            value = self.sent + 1
            info = self.client.publish(self.topic, str(value), qos=1)
            with self._lock:
                self.sent = value
                if info.mid in self._early:
                    self._early.discard(info.mid)
                    self.acked = max(self.acked, value)
                else:
                    self._mids[info.mid] = value

    def stop(self):
        """Stops publishing; returns the last value sent."""
        self._stop.set()
        self._thread.join(5)
        return self.sent

    def close(self):
        self.stop()
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def publishers():
    made = []

    def make(*args, **kwargs):
        p = Publisher(*args, **kwargs)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def connack_code(port, client_id, user=None, password=None):
    with RawClient(port) as c:
        c.send(gen_connect(client_id, user=user, password=password))
        got = c.recv_exact(4)
        return got[3]


def node_value(dsa, path, timeout=10):
    sub = dsa.subscribe(path)
    try:
        return wait_until(lambda: sub.latest, timeout, message="a value of %s" % path)
    finally:
        sub.unsubscribe()


def children(dsa, path):
    return sorted(k for k, v in dsa.list(path).items()
                  if not k.startswith(("$", "@")) and isinstance(v, dict)
                  and "$invokable" not in v)


def devices(dsa, endpoint):
    return [c for c in children(dsa, endpoint) if c.startswith("dev")]


def check_stores(workdir):
    """Every store file the link keeps loads as JSON, and none was moved aside as corrupt."""
    assert not glob.glob(str(workdir / "**" / "*.corrupt-*"), recursive=True)
    for path in [workdir / "nodes.json"] + [p for p in workdir.rglob("values.json")]:
        if path.exists():  # values.json appears with the first stored value
            json.loads(path.read_text())


def test_kill_9_at_random_moments_loses_no_configuration(link_process, mqtt_binary, dsa_broker,
                                                         make_mqtt_broker, publishers):
    mqtt = make_mqtt_broker(listener_lines=["allow_anonymous true"])
    dsa_broker.set_data("/data/level", 0)
    link = link_process(mqtt_binary, extra_args=("--debug", "1"))
    workdir = link.workdir
    conn = Connectors(dsa_broker, link)
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt.port, **{"Client ID": "fault-c"}))
    conn.wait_status("c", "connected")
    sub = conn.add_subscription("c", "in/#", qos="1")
    mapping = conn.add_mapping("c", "/data/level", "out/level", mqtt_qos="1", dsa_qos="1")
    eroot = link.path + "/endpoints"
    port = free_port()
    ok(dsa_broker.invoke(eroot + "/add_endpoint", {"Endpoint Name": "e", "Port": str(port),
                                                    "Credentials": "password"}, timeout=20))
    wait_until(lambda: "add_user" in dsa_broker.list(eroot + "/e"), 15)
    ok(dsa_broker.invoke(eroot + "/e/add_user", {"Username": "ann", "Password": USER_PASSWORD}))
    wait_port(port)

    watcher = Watcher(mqtt.port, "out/level", qos=1)
    clients = [publishers(port, "dev%d" % i, "m/%d" % i, "ann", USER_PASSWORD)
               for i in range(3)]
    wait_until(lambda: all(p.acked > 0 for p in clients), 15, message="first publishes acked")
    # Every action above was answered, so what it changed is on disk already.
    wait_until(lambda: all(key in (workdir / "nodes.json").read_text()
                           for key in ('"in/#"', '"out/level"', 'user_ann')), 10,
               message="the configuration saved")

    # Traffic through the connector in both directions runs in the background while the link
    # is killed and restarted.
    stop = threading.Event()
    level = {"value": 0}

    def traffic():
        n = 0
        while not stop.wait(0.1):
            n += 1
            level["value"] = n
            dsa_broker.set_data("/data/level", n)
            subprocess.run(["mosquitto_pub", "-p", str(mqtt.port), "-q", "1", "-t", "in/x",
                            "-m", str(n)], capture_output=True, timeout=10)
    feeder = threading.Thread(target=traffic, daemon=True)
    feeder.start()

    rng = random.Random()
    try:
        for i in range(KILLS):
            time.sleep(rng.uniform(0.0, 1.5))  # a random moment of the link's life
            link.kill()
            check_stores(workdir)
            link = link_process(mqtt_binary, cwd=workdir, extra_args=("--debug", "1"))
            if rng.random() < 0.3:  # sometimes right after the start, sometimes much later
                wait_until(lambda: dsa_broker.list(link.path + "/connectors/c"), 15)
    finally:
        stop.set()
        feeder.join(15)

    # Everything is back and working.
    conn = Connectors(dsa_broker, link)
    conn.wait_status("c", "connected", timeout=30)
    assert children(dsa_broker, conn.root) == ["c"]
    assert dsa_escape("in/#") in children(dsa_broker, conn.path("c") + "/subscriptions")
    assert "out%2Flevel" in children(dsa_broker, conn.path("c") + "/mappings")
    assert children(dsa_broker, eroot) == ["e"]
    assert connack_code(port, "check-ok", "ann", USER_PASSWORD) == 0
    assert connack_code(port, "check-bad", "ann", USER_PASSWORD + "x") == 4
    wait_until(lambda: all(p.acked > 0 for p in clients), 15)
    finals = [p.stop() for p in clients]
    wait_until(lambda: [p.acked for p in clients] == finals, 20, message="all publishes acked")
    assert devices(dsa_broker, eroot + "/e") == ["dev0", "dev1", "dev2"]
    for i, final in enumerate(finals):
        wait_until(lambda: str(node_value(dsa_broker, "%s/e/dev%d/m%%2F%d" % (eroot, i, i))) ==
                   str(final), 15, message="client dev%d's latest value" % i)
    dsa_broker.set_data("/data/level", "last")
    watcher.wait_for(lambda m: m[:2] == ("out/level", "last"), 20, what="the mapping")
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-p", str(mqtt.port), "-q", "1", "-t", "in/x", "-m", "last"]
    ).returncode == 0 and node_value(dsa_broker, sub + "/data/in%2Fx", 2) == "last", 20,
        interval=0.5, message="the subscription")
    assert mapping.endswith("out%2Flevel")
    check_stores(workdir)
    watcher.close()
    assert dsa_broker.violations() == []


def test_dsa_broker_gone_30_s_while_clients_publish(link_process, mqtt_binary, make_dsa_broker,
                                                     publishers):
    dsa = make_dsa_broker()
    link = link_process(mqtt_binary, broker=dsa)
    eroot = link.path + "/endpoints"
    wait_until(lambda: "add_endpoint" in dsa.list(eroot), 15)
    port = free_port()
    ok(dsa.invoke(eroot + "/add_endpoint", {"Endpoint Name": "e", "Port": str(port)}, timeout=20))
    wait_port(port)
    clients = [publishers(port, "dev%d" % i, "m/%d" % i) for i in range(3)]
    wait_until(lambda: all(p.acked > 0 for p in clients), 15, message="first publishes acked")
    wait_until(lambda: devices(dsa, eroot + "/e") == ["dev0", "dev1", "dev2"], 15)
    before = {i: dsa.subscribe("%s/e/dev%d/m%%2F%d" % (eroot, i, i)) for i in range(3)}
    for s in before.values():
        wait_until(lambda: s.latest, 10)

    broker_port = dsa.port
    dsa.stop()
    wait_until(lambda: "lost" in link.stderr(), 15, message="the link to notice")
    outage_acked = [p.acked for p in clients]
    time.sleep(30)  # the outage itself, not synchronisation: clients keep publishing meanwhile
    assert all(p.acked > a for p, a in zip(clients, outage_acked)), "the endpoint stalled"
    second = make_dsa_broker(port=broker_port)
    second.wait_link("mqtt", timeout=90)
    finals = [p.stop() for p in clients]
    wait_until(lambda: [p.acked for p in clients] == finals, 20, message="all publishes acked")
    path = second.link_path("mqtt") + "/endpoints"
    for i, final in enumerate(finals):
        wait_until(lambda: str(node_value(second, "%s/e/dev%d/m%%2F%d" % (path, i, i))) == str(final),
                   15, message="client dev%d's latest value" % i)
    # no duplicate nodes, in the tree or in the saved file
    assert children(second, path) == ["e"]
    assert devices(second, path + "/e") == ["dev0", "dev1", "dev2"]
    for i in range(3):
        assert [c for c in children(second, "%s/e/dev%d" % (path, i)) if "%2F" in c] == \
            ["m%%2F%d" % i]
    saved = json.loads((link.workdir / "nodes.json").read_text())
    text = json.dumps(saved)
    for i in range(3):
        assert text.count('"dev%d"' % i) <= 1
    assert second.violations() == []
    assert link.running
