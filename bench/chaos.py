#!/usr/bin/python3
"""Chaos soak of the link: every feature at once under paced traffic, and one fault at a time at
random (seeded) until the end, then a check that nothing acknowledged was lost.

Set-up (one configuration document, one Add Subscription):
  * endpoints with publish rules over TCP, TLS (certificate made here) and WebSocket; paho
    publishers at QoS 1 and QoS 2 on each, publishing a counter on their own topic;
  * connector "c" to a mosquitto (persistence on): a subscription `chaos/in/#` fed by a paho
    client, mappings of /data/chaos/m0..m2 (MQTT QoS 1/2, DSA QoS 1/2) and a subtree mapping of
    /data/chaos/tree (leaves a, b), all fed with a counter through the DSA test broker; a paho
    receiver with a persistent session collects what arrives at mosquitto;
  * connector "sp" with a Sparkplug host and two edge nodes (tests/peers/sparkplug_edge.js)
    publishing a counter metric;
  * MQTT_PAYLOAD_BUDGET set small (256 KiB).

Faults, one every --period seconds, drawn from a seeded shuffle of all kinds (so every kind
comes in each round of five): DSA broker restart, mosquitto restart (SIGTERM, so it keeps its
sessions), link kill -9 and restart, a client that stalls (publishes and never reads), a burst of
publishes past the payload budget. Each fault is logged with its time and waits (bounded) until
everything is back.

What "acknowledged" means and what is checked at the end (exit status 1 on any violation):
  * Endpoint publish: acknowledged when the publisher got PUBACK (QoS 1) or PUBCOMP (QoS 2).
    A DSA node holds its latest value, so an acknowledged value is "in DSA" when the DSA side
    received it or a later value of the same topic. Checked: after the last publish every
    node's value is the last acknowledged one; the values the DSA side sees first arrive in
    increasing order; and an acknowledged value outside every fault window (fault start to
    recovery plus a grace) was received by the DSA side itself (the DSA subscription is QoS 1,
    which queues every value). A publish sent but not acknowledged when the link was killed is
    not required (the client may or may not send it again; MQTT leaves that to the client).
  * Mapping value: acknowledged when the link acknowledged (DSA `ack`) the DSA message that
    carried it. Checked: every acknowledged value arrives at mosquitto's subscriber, first
    arrivals in increasing order (repeats are allowed: delivery is at least once). The one
    allowed loss is the kill -9 window: a value whose message the link acknowledged less than
    KILL_WINDOW (2 s) before a kill -9 may be lost, because the link acknowledges a DSA message
    when it reads it, before the value is on disk (store and forward) or acknowledged by the
    MQTT broker (an in-flight publish lives in the MQTT library's memory). Such losses are
    counted and reported, not failed.
  * Connector subscription and Sparkplug metrics: the last value sent arrives in DSA.
  * Resident memory and open descriptors: the link's after-warmup figures against the end
    (with the same traffic, all faults over), within --rss-tolerance-mb and --fd-tolerance, for
    the first process against the last one and for every process that lived past warmup.
  * Every ERROR line of the link falls within a fault window (start - 1 s to recovery + grace);
    FATAL lines and sanitizer reports always fail.

  bench/chaos.py [--minutes N] [--period S] [--seed N] [--ci]     MQTT_BUILD_DIR (build/dev)
"""

import argparse
import collections
import datetime
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import paho.mqtt.client as paho  # noqa: E402

from dsa_broker import DSABroker  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402
from mqtt_helpers import gen_connect, gen_puback, gen_publish, make_certificate  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev"))
PEERS = REPO / "tests" / "peers"
LINK = "mqtt"
BUDGET = 256 * 1024
KILL_WINDOW = 2.0  # s before a kill -9 in which an acknowledged mapping value may be lost
GRACE = 15.0  # s after a fault's recovery that still belong to it
RECOVERY = 180.0  # s a fault may take to recover before that is a violation
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")
FAULTS = ("dsa_restart", "mqtt_restart", "link_kill", "stall", "burst")


def log(text, *args):
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M:%S")
    print("[chaos %s] %s" % (stamp, text % args if args else text), flush=True)


def dsa_escape(text):
    return "".join("%%%02X" % ord(c) if ord(c) < 0x20 or ord(c) == 0x7F or c in '%/\\?*:|"<>,.$@'
                   else c for c in text)


# ----------------------------------------------------------------------------- DSA broker

class Tracker:
    """Which values of which /data paths the link acknowledged (the DSA `ack` of the message
    that carried them). Fed from the broker's loop thread."""

    def __init__(self, paths):
        self.paths = set(paths)
        self.lock = threading.Lock()
        self.pending = {}  # id(session) -> deque of (msg, [(path, value)])
        self.acked = collections.defaultdict(dict)  # path -> value -> monotonic time of its ack
        self.sent = collections.Counter()

    def on_post(self, session, data):
        msg = data.get("msg")
        entries = []
        for resp in data.get("responses") or ():
            if not isinstance(resp, dict) or resp.get("rid") != 0:
                continue
            for row in resp.get("updates") or ():
                sid, value = (row[0], row[1]) if isinstance(row, list) and len(row) > 1 else (
                    row.get("sid"), row.get("value")) if isinstance(row, dict) else (None, None)
                served = session.served_subs.get(sid)
                if served is not None and served.path in self.paths:
                    entries.append((served.path, value))
        if entries and isinstance(msg, int):
            with self.lock:
                self.pending.setdefault(id(session), collections.deque()).append((msg, entries))
                for path, _ in entries:
                    self.sent[path] += 1

    def on_ack(self, session, ack):
        if not isinstance(ack, int):
            return
        now = time.monotonic()
        with self.lock:
            queue = self.pending.get(id(session))
            while queue and queue[0][0] <= ack:
                for path, value in queue.popleft()[1]:
                    self.acked[path].setdefault(value, now)

    def session_closed(self, session):
        with self.lock:
            self.pending.pop(id(session), None)


class ChaosBroker(DSABroker):
    """The DSA test broker with a bounded frame log (a soak runs for hours) and the ack tracker
    hooked into the link's sessions."""

    def __init__(self, tracker, **kwargs):
        super().__init__(**kwargs)
        self._frames = collections.deque(maxlen=2000)
        self.tracker = tracker

    def _l_session_opened(self, session):
        if session.link.name == LINK:
            post = session.post

            def tracked(obj, number=None):
                data = post(obj, number)
                if isinstance(data, dict):
                    self.tracker.on_post(session, data)
                return data
            session.post = tracked
        super()._l_session_opened(session)

    def _l_session_closed(self, session):
        self.tracker.session_closed(session)
        super()._l_session_closed(session)

    def _on_ack(self, session, ack):
        if session.link.name == LINK:
            self.tracker.on_ack(session, ack)
        super()._on_ack(session, ack)


# ----------------------------------------------------------------------------- MQTT clients

class Publisher:
    """A paho client publishing a counter on `topic` at `qos` every `interval` s, reconnecting by
    itself. `acked` maps each acknowledged value to the monotonic time of its acknowledgement."""

    def __init__(self, name, port, topic, qos, interval, transport="tcp", cafile=None,
                 ws_path="/mqtt"):
        self.name, self.topic, self.qos, self.interval = name, topic, qos, interval
        self.sent = 0
        self.acked = {}
        self._mids = {}
        self._early = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.client = paho.Client(client_id=name, clean_session=True,
                                  transport="websockets" if transport == "ws" else "tcp")
        if transport == "ws":
            self.client.ws_set_options(path=ws_path)
        if cafile:
            self.client.tls_set(ca_certs=str(cafile))
        self.client.reconnect_delay_set(0.2, 2)
        self.client.on_publish = self._on_publish
        self.client.connect_async("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # paho calls on_publish under its own locks and publish() takes them: our lock is never held
    # while calling into paho.
    def _on_publish(self, client, userdata, mid):
        now = time.monotonic()
        with self._lock:
            value = self._mids.pop(mid, None)
            if value is None:
                self._early[mid] = now
            else:
                self.acked.setdefault(value, now)

    def _run(self):
        while not self._stop.wait(self.interval):
            if not self.client.is_connected():
                continue
            value = self.sent + 1
            info = self.client.publish(self.topic, str(value), qos=self.qos)
            with self._lock:
                self.sent = value
                if info.mid in self._early:
                    self.acked.setdefault(value, self._early.pop(info.mid))
                else:
                    self._mids[info.mid] = value

    def connected(self):
        return self.client.is_connected()

    def acked_count(self):
        with self._lock:
            return len(self.acked)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        return self.sent

    def all_acked(self):
        with self._lock:
            return not self._mids

    def close(self):
        self.stop()
        self.client.loop_stop()
        try:
            self.client.disconnect()
        except Exception:
            pass


class Receiver:
    """A paho client with a persistent session at mosquitto collecting (topic, payload, time)."""

    def __init__(self, port, filters):
        self.messages = collections.defaultdict(list)
        self.lock = threading.Lock()
        self.client = paho.Client(client_id="chaos-receiver", clean_session=False)
        self.client.reconnect_delay_set(0.2, 2)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe([(t, 2) for t in filters])
        self.client.on_message = self._on_message
        self.client.connect_async("127.0.0.1", port, keepalive=10)
        self.client.loop_start()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages[msg.topic].append((msg.payload.decode(errors="replace"),
                                             time.monotonic()))

    def of(self, topic):
        with self.lock:
            return list(self.messages[topic])

    def close(self):
        self.client.loop_stop()
        try:
            self.client.disconnect()
        except Exception:
            pass


class EdgeNode:
    """The Sparkplug edge node peer (tests/peers/sparkplug_edge.js) publishing `Counter`."""

    def __init__(self, port, group, node, out):
        metrics = [{"name": "Counter", "alias": 1, "type": "Int64", "value": 0},
                   {"name": "Node Control/Rebirth", "alias": 2, "type": "Boolean",
                    "value": False}]
        config = {"url": "mqtt://127.0.0.1:%d" % port, "group": group, "node": node,
                  "metrics": metrics, "devices": {}}
        self.node = node
        self.sent = 0
        self.proc = note_pid(subprocess.Popen(
            ["node", str(PEERS / "sparkplug_edge.js"), json.dumps(config)], stdin=subprocess.PIPE,
            stdout=out, stderr=subprocess.STDOUT, text=True, cwd=str(PEERS),
            start_new_session=True))

    def data(self):
        self.sent += 1
        try:
            self.proc.stdin.write(json.dumps({"cmd": "ndata", "metrics": [
                {"name": "Counter", "alias": 1, "type": "Int64", "value": self.sent}]}) + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def raw_connect(port, client_id, rcvbuf=None, timeout=10):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", port))
    sock.sendall(gen_connect(client_id, keep_alive=0))
    got = b""
    while len(got) < 4:
        chunk = sock.recv(4 - len(got))
        if not chunk:
            raise ConnectionError("closed before CONNACK")
        got += chunk
    if got != bytes([0x20, 0x02, 0x00, 0x00]):
        raise ConnectionError("CONNACK %s" % got.hex(" "))
    return sock


def recv_exact(sock, n, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("%d of %d bytes" % (len(data), n))
        sock.settimeout(left)
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


# ----------------------------------------------------------------------------- process figures

def note_pid(proc):
    """Writes a started process's id to $CHAOS_PIDFILE, from which bench/chaos.sh ends whatever
    is left should this script itself be killed."""
    path = os.environ.get("CHAOS_PIDFILE")
    if path:
        try:  # with its start time, so that a reused id is never taken for it
            stat = pathlib.Path("/proc/%d/stat" % proc.pid).read_text()
            start = stat.rsplit(")", 1)[1].split()[19]
        except (OSError, IndexError):
            return proc
        with open(path, "a") as f:
            f.write("%d %s\n" % (proc.pid, start))
    return proc


def rss_kb(pid):
    try:
        for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


# ----------------------------------------------------------------------------- the run

class Chaos:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="chaos-"))
        self.violations = []
        self.faults = []  # {"kind", "start", "end", "wall_start", "wall_end", "ok", "detail"}
        self.samples = []  # {"t", "pid", "rss_kb", "fds", "quiet"}
        self.links = []  # [(proc, started monotonic, stderr path)]
        self.broker = None
        self.brokers_seen = 0
        self.dsa_subs = []  # [(publisher name, Subscription, monotonic subscribed)]
        self.stop_traffic = threading.Event()
        self.stop_sampler = threading.Event()
        self.fault_active = threading.Event()
        self.mosquitto = None
        self.publishers = []
        self.edges = []
        self.receiver = None
        self.feed_counter = collections.Counter()
        self.feed_set = collections.defaultdict(list)
        self.in_publisher = None
        self.t0 = time.monotonic()
        self.mapped = {"/data/chaos/m0": ("chaos/out/m0", 1, 1),
                       "/data/chaos/m1": ("chaos/out/m1", 2, 2),
                       "/data/chaos/m2": ("chaos/out/m2", 1, 2),
                       "/data/chaos/tree/a": ("chaos/tree/a", 1, 1),
                       "/data/chaos/tree/b": ("chaos/tree/b", 1, 1)}
        self.tracker = Tracker(self.mapped)

    def violation(self, text):
        log("VIOLATION: %s", text)
        self.violations.append(text)

    # ------------------------------------------------------------------ processes

    def start_dsa(self, port=0):
        self.broker = ChaosBroker(self.tracker, port=port).start()
        self.brokers_seen += 1
        return self.broker

    def start_mosquitto(self):
        if self.mosquitto is None:
            self.mqtt_port = free_port()
            (self.work / "mosquitto").mkdir()
            (self.work / "mosquitto.conf").write_text(
                "listener %d 127.0.0.1\nallow_anonymous true\npersistence true\n"
                # mosquitto started as root drops to its own user, which could not write the
                # persistence file into this folder
                "user root\n"
                "persistence_location %s/\nautosave_interval 60\nmax_queued_messages 100000\n"
                "log_type error\nlog_type warning\n" % (self.mqtt_port, self.work / "mosquitto"))
        out = open(self.work / "mosquitto.log", "ab")
        self.mosquitto = subprocess.Popen(["mosquitto", "-c", str(self.work / "mosquitto.conf")],
                                          stdout=out, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, start_new_session=True)
        note_pid(self.mosquitto)
        out.close()
        wait_port(self.mqtt_port, timeout=15)

    def stop_mosquitto(self):
        if self.mosquitto is not None and self.mosquitto.poll() is None:
            self.mosquitto.terminate()
            try:
                self.mosquitto.wait(15)
            except subprocess.TimeoutExpired:
                self.mosquitto.kill()
                self.mosquitto.wait(10)

    @property
    def link(self):
        return self.links[-1][0] if self.links else None

    def start_link(self):
        index = len(self.links) + 1
        stderr_path = self.work / ("link-%d.stderr" % index)
        env = dict(os.environ, MQTT_PAYLOAD_BUDGET=str(BUDGET))
        connects = self.broker.stats(LINK).get("connects", 0)
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen([str(BUILD / "src" / "mqtt"), "--broker", self.broker.conn_url,
                                     "--name", LINK, "--nodes", str(self.work / "nodes.json"),
                                     "--key", str(self.work / ".dslink.key"), "--log", "info"],
                                    cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        note_pid(proc)
        self.links.append((proc, time.monotonic(), stderr_path))
        self.broker.wait_link(LINK, timeout=60, connects=connects + 1)
        return proc

    # ------------------------------------------------------------------ set-up

    def setup(self):
        a = self.args
        self.start_dsa()
        self.start_mosquitto()
        self.start_link()
        self.root = self.broker.link_path(LINK)
        cert, key = make_certificate(self.work)
        self.cafile = cert
        self.ports = {"tcp": free_port(), "tls": free_port(), "ws": free_port()}
        rules = {"n": {"topic": "chaos/#", "datatype": "Long"},
                 "s": {"topic": "stall/#", "name": "stall", "datatype": "String"},
                 "b": {"topic": "burst/+", "name": "b{1}", "datatype": "String"}}
        b64 = lambda p: __import__("base64").b64encode(p.read_bytes()).decode()  # noqa: E731
        document = {
            "endpoints": [
                {"name": "tcp", "secure": False, "port": str(self.ports["tcp"]),
                 "bindAddress": "127.0.0.1", "metrics": rules},
                {"name": "tls", "secure": True, "port": str(self.ports["tls"]),
                 "bindAddress": "127.0.0.1", "metrics": rules,
                 "serverCertificate": b64(cert), "privateKey": b64(key)},
                {"name": "ws", "secure": False, "port": str(self.ports["ws"]), "transport": "ws",
                 "websocketPath": "/mqtt", "bindAddress": "127.0.0.1", "metrics": rules}],
            "connectors": [
                {"name": "c", "host": "127.0.0.1", "port": str(self.mqtt_port), "secure": False,
                 "clientId": "chaos-link", "mappings": [
                     {"name": "m%d" % i, "mqttTopic": topic, "mqttQos": mq, "mqttRetain": False,
                      "dsaPath": path, "dsaQos": dq}
                     for i, (path, (topic, mq, dq)) in enumerate(
                         (p, v) for p, v in self.mapped.items() if "/tree/" not in p)],
                 "subtreeMappings": [
                     {"name": "tree", "dsaPath": "/data/chaos/tree", "topicPrefix": "chaos/tree",
                      "mqttQos": 1, "dsaQos": 1}]},
                {"name": "sp", "host": "127.0.0.1", "port": str(self.mqtt_port), "secure": False,
                 "clientId": "chaos-host", "sparkplug": {"group": "G1"}}]}
        for path in self.mapped:
            self.broker.set_data(path, 0)
        wait_until(lambda: "@call" in self.broker.list(self.root + "/apply_configuration"), 30,
                   message="the configuration action")
        result = self.broker.invoke(self.root + "/apply_configuration/@call",
                                    {"Configuration": json.dumps(document)}, timeout=60)
        if result.error is not None or not result.rows or result.rows[0] != ["SUCCESS"]:
            raise RuntimeError("configuration refused: %r %r" % (result.error, result.rows))
        for port in self.ports.values():
            wait_port(port, timeout=30)
        result = self.broker.invoke(self.root + "/connectors/c/subscriptions/add_subscription",
                                    {"Topic": "chaos/in/#", "QoS": "1"}, timeout=30)
        if result.error is not None:
            raise RuntimeError("subscription refused: %r" % (result.error,))
        self.wait_connectors()

        self.receiver = Receiver(self.mqtt_port, ["chaos/out/#", "chaos/tree/#"])
        interval = 1.0 / a.rate
        for transport in ("tcp", "tls", "ws"):
            for qos in (1, 2):
                name = "p-%s-%d" % (transport, qos)
                self.publishers.append(Publisher(
                    name, self.ports[transport], "chaos/" + name, qos, interval,
                    transport=transport if transport == "ws" else "tcp",
                    cafile=cert if transport == "tls" else None))
        self.in_publisher = Publisher("chaos-in", self.mqtt_port, "chaos/in/x", 1, 0.5)
        edge_log = open(self.work / "edges.log", "ab")
        self.edges = [EdgeNode(self.mqtt_port, "G1", "E%d" % i, edge_log) for i in (1, 2)]
        edge_log.close()
        wait_until(lambda: all(p.acked_count() > 0 for p in self.publishers), 60,
                   message="every publisher's first acknowledgement")
        self.subscribe_dsa()
        threading.Thread(target=self.feed, daemon=True).start()
        threading.Thread(target=self.feed_edges, daemon=True).start()
        threading.Thread(target=self.sampler, daemon=True).start()

    def value_path(self, publisher):
        endpoint = publisher.name.split("-")[1]
        return "%s/endpoints/%s/%s/%s" % (self.root, endpoint, dsa_escape(publisher.name),
                                          dsa_escape(publisher.topic))

    def subscribe_dsa(self):
        """DSA QoS 1 subscriptions of every publisher's value node on the current broker."""
        for p in self.publishers:
            path = self.value_path(p)
            parent = path.rsplit("/", 1)
            wait_until(lambda: parent[1] in self.broker.list(parent[0], timeout=10), 60,
                       message="the value node %s" % path)
            arrivals = []  # (value, monotonic time it reached the DSA side)
            sub = self.broker.subscribe(path, qos=1, timeout=10)
            now = time.monotonic()
            sub._forward = lambda row, a=arrivals: a.append((
                row[1] if isinstance(row, list) else row.get("value"), time.monotonic()))
            arrivals.extend((r[1] if isinstance(r, list) else r.get("value"), now)
                            for r in list(sub.rows))  # any before the hook: repeats are skipped
            self.dsa_subs.append((p.name, arrivals, now))

    def wait_connectors(self, timeout=60):
        for name in ("c", "sp"):
            wait_until(lambda: self.broker.list(self.root + "/connectors/" + name,
                                                timeout=10).get("$status") == "connected",
                       timeout, message="connector %s connected" % name)

    # ------------------------------------------------------------------ traffic

    def feed(self):
        """Every mapped DSA node changes 5 times a second (a counter per node)."""
        while not self.stop_traffic.wait(0.2):
            for path in self.mapped:
                value = self.feed_counter[path] + 1
                try:
                    self.broker.set_data(path, value)
                except Exception:  # the broker is restarting: this value never existed
                    continue
                self.feed_counter[path] = value

    def feed_edges(self):
        while not self.stop_traffic.wait(1.0):
            for edge in self.edges:
                edge.data()

    def sampler(self):
        while not self.stop_sampler.wait(self.args.sample):
            self.sample()

    def sample(self, quiet=False):
        link = self.link
        if link is None or link.poll() is not None:
            return None
        entry = {"t": round(time.monotonic() - self.t0, 1), "pid": link.pid,
                 "age": round(time.monotonic() - self.links[-1][1], 1),
                 "rss_kb": rss_kb(link.pid), "fds": fd_count(link.pid),
                 "fault": self.fault_active.is_set(), "quiet": quiet}
        self.samples.append(entry)
        return entry

    # ------------------------------------------------------------------ faults

    def recovered(self):
        """Bounded wait until the link, its connectors, its endpoints and every client are back."""
        self.broker.wait_link(LINK, timeout=RECOVERY)
        self.wait_connectors(RECOVERY)
        wait_until(lambda: all(p.connected() for p in self.publishers), RECOVERY,
                   message="every publisher connected")
        before = [p.acked_count() for p in self.publishers]
        wait_until(lambda: all(p.acked_count() > b for p, b in zip(self.publishers, before)),
                   RECOVERY, message="every publisher acknowledged again")

    def fault_dsa_restart(self):
        port = self.broker.port
        self.broker.stop()
        time.sleep(3)  # the outage
        self.start_dsa(port)
        self.broker.wait_link(LINK, timeout=RECOVERY)
        for path in self.mapped:
            self.broker.set_data(path, self.feed_counter[path])
        self.subscribe_dsa()
        return "outage 3 s, port %d" % port

    def fault_mqtt_restart(self):
        self.stop_mosquitto()
        time.sleep(3)
        self.start_mosquitto()
        return "mosquitto stopped (SIGTERM) for 3 s"

    def fault_link_kill(self):
        link = self.link
        link.kill()
        link.wait(10)
        self.kills.append(time.monotonic())
        time.sleep(1)
        self.start_link()
        return "pid %d killed, new pid %d" % (link.pid, self.link.pid)

    def fault_stall(self):
        """A client publishes at QoS 1 as fast as the link takes it and never reads its PUBACKs,
        then sits for 10 s before it goes; the others must go on meanwhile."""
        sock = raw_connect(self.ports["tcp"], "stall", rcvbuf=4096)
        before = [p.acked_count() for p in self.publishers]
        sent = 0
        deadline = time.monotonic() + 10
        sock.settimeout(1.0)
        try:
            while time.monotonic() < deadline:
                # in batches of small publishes: what fills up is the link's side of the PUBACKs
                sock.sendall(b"".join(gen_publish("stall/x", str(sent + i), qos=1,
                                                  mid=(sent + i) % 65535 + 1)
                                      for i in range(100)))
                sent += 100
        except (socket.timeout, OSError):
            pass  # the link stopped reading: the stall has begun
        wait_until(lambda: all(p.acked_count() > b for p, b in zip(self.publishers, before)),
                   30, message="the other publishers acknowledged while a client stalls")
        time.sleep(10)
        sock.close()
        return "%d publishes written without reading" % sent

    def fault_burst(self):
        """Four clients with 300 KB each and one publish larger than the whole budget, at once;
        every one is acknowledged and its value is in DSA."""
        sent = {"burst-%d" % i: [("burst/%d" % n, "%d-%d-%s" % (i, n, "x" * 100_000))
                                 for n in range(3)] for i in range(4)}
        sent["burst-big"] = [("burst/big", "big-" + "y" * (BUDGET + 150_000))]
        marker = str(self.rng.randrange(1 << 30))
        sent = {cid: [(t, marker + v) for t, v in msgs] for cid, msgs in sent.items()}
        errors = []

        def one(cid, msgs):
            try:
                sock = raw_connect(self.ports["tcp"], cid)
                with sock:
                    sock.sendall(b"".join(gen_publish(t, v, qos=1, mid=m)
                                          for m, (t, v) in enumerate(msgs, 1)))
                    acks = recv_exact(sock, 4 * len(msgs), 90)
                    if acks != b"".join(gen_puback(m) for m in range(1, len(msgs) + 1)):
                        errors.append("%s: acks %s" % (cid, acks.hex(" ")))
            except Exception as e:
                errors.append("%s: %r" % (cid, e))
        threads = [threading.Thread(target=one, args=item, daemon=True) for item in sent.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        if errors:
            self.violation("burst past the payload budget: %s" % errors)
        for cid, msgs in sent.items():
            for topic, value in msgs:
                path = "%s/endpoints/tcp/%s/b%s" % (self.root, cid, topic.split("/")[1])
                sub = self.broker.subscribe(path, timeout=10)
                try:
                    sub.wait_value(value, timeout=60)
                except TimeoutError:
                    self.violation("burst value of %s on %s (%d bytes) not in DSA" % (
                        cid, topic, len(value)))
                finally:
                    sub.unsubscribe()
        return "%d publishes, %d bytes" % (sum(len(m) for m in sent.values()),
                                           sum(len(v) for m in sent.values() for _, v in m))

    def inject(self, kind):
        entry = {"kind": kind, "start": time.monotonic(), "wall_start": time.time()}
        self.faults.append(entry)
        self.fault_active.set()
        log("fault %d: %s", len(self.faults), kind)
        try:
            entry["detail"] = getattr(self, "fault_" + kind)()
            self.recovered()
            entry["ok"] = True
        except Exception as e:
            entry["ok"] = False
            entry["detail"] = "%s: %r" % (entry.get("detail", ""), e)
            self.violation("fault %s did not recover: %r" % (kind, e))
            traceback.print_exc()
        entry["end"] = time.monotonic()
        entry["wall_end"] = time.time()
        self.fault_active.clear()
        log("fault %d: %s recovered in %.1f s (%s)", len(self.faults), kind,
            entry["end"] - entry["start"], entry.get("detail"))

    # ------------------------------------------------------------------ run and checks

    def in_fault(self, t, before=0.0, after=GRACE):
        return any(f["start"] - before <= t <= f.get("end", float("inf")) + after
                   for f in self.faults)

    def run(self):
        a = self.args
        self.kills = []
        self.setup()
        log("set up in %s; warm-up %d s", self.work, a.warmup)
        time.sleep(a.warmup)
        self.warm = self.sample(quiet=True)
        log("after warm-up: RSS %s KiB, %s descriptors", self.warm["rss_kb"], self.warm["fds"])
        end = time.monotonic() + a.minutes * 60
        order = []
        while time.monotonic() + a.period <= end:
            time.sleep(a.period)
            if not order:
                order = list(FAULTS)
                self.rng.shuffle(order)
            self.inject(order.pop(0))
        time.sleep(max(0.0, end - time.monotonic()))
        self.finish()

    def finish(self):
        a = self.args
        # The end figures: the same traffic as after the warm-up, every fault over, and the last
        # link process past its own warm-up.
        age = time.monotonic() - self.links[-1][1]
        if age < a.warmup:
            time.sleep(a.warmup - age)
        time.sleep(5)
        self.end_sample = self.sample(quiet=True)
        self.stop_sampler.set()
        self.stop_traffic.set()
        for p in self.publishers:
            p.stop()
        self.in_publisher.stop()
        try:
            wait_until(lambda: all(p.all_acked() for p in self.publishers), 60,
                       message="the last publishes acknowledged")
        except AssertionError as e:
            self.violation(str(e))
        self.check_endpoints()
        self.check_mappings()
        self.check_subscription_and_sparkplug()
        self.check_figures()

    def check_endpoints(self):
        self.endpoint_report = {}
        for p in self.publishers:
            last = max(p.acked) if p.acked else 0
            path = self.value_path(p)
            sub = self.broker.subscribe(path, timeout=10)
            try:
                sub.wait_value(last, timeout=60)
            except TimeoutError:
                self.violation("%s: the last acknowledged value %d is not the value in DSA (%r)"
                               % (p.name, last, sub.latest))
            sub.unsubscribe()
            seen = {}
            order_faults, restored = [], 0
            top = 0
            for name, arrivals, _ in self.dsa_subs:
                if name != p.name:
                    continue
                for value, when in list(arrivals):
                    if not isinstance(value, int) or isinstance(value, bool) or value in seen:
                        continue
                    seen[value] = True
                    if value < top:
                        # A link restarted after kill -9 shows the value it had saved, which may
                        # be older than the last one it had passed on, until the client's next
                        # publish: out of order is a fault anywhere else.
                        if any(f["kind"] == "link_kill" and f["start"] <= when <=
                               f.get("end", when) + GRACE for f in self.faults):
                            restored += 1
                        else:
                            order_faults.append((top, value))
                    top = max(top, value)
            if order_faults:
                self.violation("%s: values reached DSA out of order: %s" % (
                    p.name, order_faults[:5]))
            first_sub = min((t for n, _, t in self.dsa_subs if n == p.name), default=0)
            gaps = [v for v, t in p.acked.items()
                    if v not in seen and t > first_sub + 1 and not self.in_fault(t, before=1)]
            superseded = sum(1 for v in p.acked if v not in seen)
            if gaps:
                self.violation("%s: %d acknowledged values never reached DSA outside any fault "
                               "window (first: %s)" % (p.name, len(gaps), sorted(gaps)[:10]))
            self.endpoint_report[p.name] = {
                "sent": p.sent, "acked": len(p.acked), "last_acked": last,
                "dsa_values": len(seen), "superseded_in_faults": superseded - len(gaps),
                "lost": len(gaps), "older_after_restart": restored}

    def check_mappings(self):
        self.mapping_report = {}
        for path, (topic, _, _) in self.mapped.items():
            with self.tracker.lock:
                acked = dict(self.tracker.acked[path])
            last_acked = max((v for v in acked if isinstance(v, int)), default=None)
            if last_acked is not None:
                try:
                    wait_until(lambda: any(v == str(last_acked)
                                           for v, _ in self.receiver.of(topic)), 60,
                               message="%s: %s at mosquitto" % (topic, last_acked))
                except AssertionError as e:
                    self.violation(str(e))
            received = self.receiver.of(topic)
            first, repeats, order_faults = set(), 0, []
            top = 0
            for payload, _ in received:
                try:
                    value = int(payload)
                except ValueError:
                    self.violation("%s: payload %r" % (topic, payload[:40]))
                    continue
                if value in first:
                    repeats += 1
                    continue
                first.add(value)
                if value < top:
                    order_faults.append((top, value))
                top = max(top, value)
            if order_faults:
                self.violation("%s: first arrivals out of order: %s" % (topic, order_faults[:5]))
            missing = [v for v in acked if isinstance(v, int) and v not in first and v > 0]
            in_kill = [v for v in missing
                       if any(k - KILL_WINDOW <= acked[v] <= k for k in self.kills)]
            lost = sorted(set(missing) - set(in_kill))
            if lost:
                self.violation("%s: %d acknowledged values never arrived at mosquitto "
                               "(first: %s)" % (topic, len(lost), lost[:10]))
            self.mapping_report[topic] = {
                "values_set": self.feed_counter[path], "link_acked": len(acked),
                "received": len(received), "distinct_received": len(first),
                "repeats": repeats, "lost_in_kill_window": len(in_kill), "lost": len(lost)}

    def check_subscription_and_sparkplug(self):
        last = max(self.in_publisher.acked) if self.in_publisher.acked else None
        path = self.root + "/connectors/c/subscriptions/%s/data/%s" % (
            dsa_escape("chaos/in/#"), dsa_escape("chaos/in/x"))
        if last is not None:
            sub = self.broker.subscribe(path, timeout=10)
            try:
                sub.wait_value(lambda v: str(v) == str(last), timeout=60)
            except TimeoutError:
                self.violation("connector subscription: %s not %s (%r)" % (path, last,
                                                                           sub.latest))
            sub.unsubscribe()
        self.in_publisher.close()
        self.sparkplug_report = {}
        for edge in self.edges:
            edge.data()  # the last value, after everything is back
            path = self.root + "/connectors/sp/sparkplug/G1/%s/Counter" % edge.node
            sub = self.broker.subscribe(path, timeout=10)
            try:
                sub.wait_value(edge.sent, timeout=60)
            except TimeoutError:
                self.violation("Sparkplug %s: last value %d not in DSA (%r)" % (
                    edge.node, edge.sent, sub.latest))
            self.sparkplug_report[edge.node] = {"sent": edge.sent, "dsa": sub.latest}
            sub.unsubscribe()

    def check_figures(self):
        a = self.args
        tol_kb = a.rss_tolerance_mb * 1024
        first, last = self.warm, self.end_sample
        if last is None:
            self.violation("no end sample: the link is not running")
            return
        if last["rss_kb"] - first["rss_kb"] > tol_kb:
            self.violation("RSS grew from %d KiB after warm-up to %d KiB at the end" % (
                first["rss_kb"], last["rss_kb"]))
        if last["fds"] - first["fds"] > a.fd_tolerance:
            self.violation("descriptors grew from %d after warm-up to %d at the end" % (
                first["fds"], last["fds"]))
        by_pid = collections.defaultdict(list)
        for s in self.samples:
            if s["age"] >= a.warmup and not s["fault"]:
                by_pid[s["pid"]].append(s)
        for pid, samples in by_pid.items():
            if len(samples) >= 2 and samples[-1]["rss_kb"] - samples[0]["rss_kb"] > tol_kb:
                self.violation("link pid %d: RSS %d -> %d KiB over its life" % (
                    pid, samples[0]["rss_kb"], samples[-1]["rss_kb"]))

    def close(self):
        self.stop_traffic.set()
        self.stop_sampler.set()
        for p in self.publishers + ([self.in_publisher] if self.in_publisher else []):
            try:
                p.close()
            except Exception:
                pass
        if self.receiver is not None:
            self.receiver.close()
        for edge in self.edges:
            edge.close()
        link = self.link
        self.link_exit = None
        if link is not None and link.poll() is None:
            link.terminate()
            try:
                self.link_exit = link.wait(30)
            except subprocess.TimeoutExpired:
                link.kill()
                link.wait(10)
                self.violation("the link did not stop within 30 s of SIGTERM")
        elif link is not None:
            self.violation("the link is not running at the end (exit %s)" % link.returncode)
        if self.link_exit not in (None, 0):
            self.violation("the link exited with %s on SIGTERM" % self.link_exit)
        for proc, _, _ in self.links:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        self.stop_mosquitto()
        if self.broker is not None:
            self.broker.stop()

    def check_logs(self):
        stamp = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z (\w+) ")
        unexplained, explained, warnings = [], collections.Counter(), 0
        for _, _, path in self.links:
            for line in path.read_text(errors="replace").splitlines():
                if any(m in line for m in SANITIZER_MARKERS):
                    unexplained.append(line)
                    continue
                m = stamp.match(line)
                if not m:
                    continue
                level = m.group(2)
                if level == "WARN":
                    warnings += 1
                if level not in ("ERROR", "FATAL"):
                    continue
                when = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(
                    tzinfo=datetime.timezone.utc).timestamp()
                owner = next((f for f in self.faults if level == "ERROR" and
                              f["wall_start"] - 1 <= when <= f.get("wall_end", when) + GRACE),
                             None)
                if owner is None:
                    unexplained.append(line)
                else:
                    explained[owner["kind"]] += 1
        for line in unexplained[:20]:
            self.violation("log line no fault explains: %s" % line[:300])
        self.log_report = {"errors_explained_by_fault": dict(explained),
                           "errors_unexplained": len(unexplained), "warnings": warnings}

    def report(self):
        kinds = collections.Counter(f["kind"] for f in self.faults)
        quiet = [s for s in self.samples if not s["fault"]]
        # Growth once every kind of fault has been through once (allocator arenas, queues and
        # caches at their working size), to the end: the figure for a leak over a long run.
        round_end = self.faults[len(FAULTS) - 1]["end"] - self.t0 \
            if len(self.faults) >= len(FAULTS) else None
        settled = next((s for s in quiet if round_end is not None and s["t"] > round_end + GRACE
                        and s["pid"] == (self.end_sample or {}).get("pid")), None) \
            if hasattr(self, "end_sample") else None
        result = {
            "seed": self.args.seed, "minutes": self.args.minutes, "period_s": self.args.period,
            "workdir": str(self.work),
            "faults": {"total": len(self.faults), "by_kind": dict(kinds),
                       "log": [{"t": round(f["start"] - self.t0, 1), "kind": f["kind"],
                                "recovered_s": round(f["end"] - f["start"], 1),
                                "ok": f.get("ok"), "detail": f.get("detail")}
                               for f in self.faults]},
            "endpoint_publishers": getattr(self, "endpoint_report", None),
            "mappings": getattr(self, "mapping_report", None),
            "sparkplug": getattr(self, "sparkplug_report", None),
            "connector_subscription_last_sent": self.in_publisher.sent
            if self.in_publisher else None,
            "link": {"processes": len(self.links), "warm": getattr(self, "warm", None),
                     "end": getattr(self, "end_sample", None),
                     "settled_after_first_round": settled,
                     "rss_kb_max": max((s["rss_kb"] or 0 for s in self.samples), default=None),
                     "rss_kb_max_without_fault": max((s["rss_kb"] or 0 for s in quiet),
                                                     default=None),
                     "exit": getattr(self, "link_exit", None),
                     "samples_t_pid_rss_kb_fds_fault": [
                         [s["t"], s["pid"], s["rss_kb"], s["fds"], int(s["fault"])]
                         for s in self.samples]},
            "logs": getattr(self, "log_report", None),
            "dsa_violations": self.broker.violations()[:10] if self.broker else None,
            "violations": self.violations,
            "ok": not self.violations,
        }
        print(json.dumps(result, indent=1), flush=True)
        (self.work / "report.json").write_text(json.dumps(result, indent=1))
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--period", type=float, default=60, help="seconds between faults")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--ci", action="store_true", help="2 minutes, a fault every 20 s")
    parser.add_argument("--rate", type=float, default=10, help="publishes/s of each publisher")
    parser.add_argument("--warmup", type=float, default=None, help="seconds (default 60, CI 20)")
    parser.add_argument("--sample", type=float, default=10, help="seconds between RSS samples")
    parser.add_argument("--rss-tolerance-mb", type=float, default=24)
    parser.add_argument("--fd-tolerance", type=int, default=8)
    parser.add_argument("--keep", action="store_true", help="keep the work folder on success")
    a = parser.parse_args()
    if a.ci:
        a.minutes, a.period = 2, 20
    if a.warmup is None:
        a.warmup = 20 if a.ci else 60
    if a.seed is None:
        a.seed = random.SystemRandom().randrange(1 << 31)
    if not (BUILD / "src" / "mqtt").exists():
        print("missing %s: build first" % (BUILD / "src" / "mqtt"), file=sys.stderr)
        return 2
    log("seed %d, %.1f minutes, a fault every %.0f s, link %s", a.seed, a.minutes, a.period,
        BUILD / "src" / "mqtt")
    chaos = Chaos(a)
    # SIGTERM (the wrapper's trap, a CI timeout) ends the run through the same clean-up.
    def on_term(*_):
        raise KeyboardInterrupt("SIGTERM")
    signal.signal(signal.SIGTERM, on_term)
    try:
        chaos.run()
    except BaseException as e:  # noqa: B902 - every way out cleans up and reports
        chaos.violation("run aborted: %r" % (e,))
        traceback.print_exc()
    finally:
        chaos.close()
    chaos.check_logs()
    result = chaos.report()
    if result["ok"] and not a.keep:
        shutil.rmtree(chaos.work, ignore_errors=True)
    else:
        log("kept %s (link logs link-*.stderr, mosquitto.log, edges.log, report.json)",
            chaos.work)
    log("%s: %d violation(s)", "PASS" if result["ok"] else "FAIL", len(result["violations"]))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
