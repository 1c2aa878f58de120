"""End-to-end tests of connectors that never give up, hold mapped values while their broker is
away, and speak MQTT 5: the link, the DSA test broker and real mosquitto brokers (TLS with
certificates made by openssl here)."""

import base64
import re
import socket
import subprocess
import threading

import paho.mqtt.client as paho
import pytest

from e2e_util import free_port, ok, wait_for_text, wait_for_value, wait_until
# The fixtures and helpers of the connector tests.
from test_connectors import (PASSWORD, make_mqtt_broker, make_test_ca, mqtt_broker,  # noqa: F401
                             start_link, watchers)
from test_configuration import Configuration, success_paths


def status_message(dsa_broker, value_sub):
    """The message of the newest eml_status health value, or None."""
    latest = value_sub.latest
    return latest.get("error", {}).get("v") if isinstance(latest, dict) else None


def messages_seen(value_sub):
    return [v.get("error", {}).get("v") for v in value_sub.values() if isinstance(v, dict)]


class PersistentSubscriber:
    """A QoS 1 subscriber with a kept session, so that the broker keeps what is published for
    it while it is away (a broker restart included, with broker persistence on)."""

    def __init__(self, port, topic, client_id):
        self.payloads = []
        self._lock = threading.Lock()
        self._subscribed = threading.Event()
        self.client = paho.Client(client_id=client_id, clean_session=False)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *args: self._subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, 1)
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        assert self._subscribed.wait(10), "subscriber not subscribed to %s" % topic

    def _on_message(self, client, userdata, msg):
        with self._lock:
            self.payloads.append(msg.payload.decode())

    def received(self):
        with self._lock:
            return list(self.payloads)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# ------------------------------------------------------------------ a connector never gives up

def make_ca_pair(directory):
    """Two CAs with a server certificate each (localhost / 127.0.0.1): the link trusts only
    the first."""
    (directory / "good").mkdir()
    (directory / "rogue").mkdir()
    return make_test_ca(directory / "good"), make_test_ca(directory / "rogue")


def tls_listener(port, ca, cert, key):
    return "\n".join(["listener %d 127.0.0.1" % port, "cafile %s" % ca, "certfile %s" % cert,
                      "keyfile %s" % key, "allow_anonymous true", "user root", ""])


def test_untrusted_tls_broker_is_retried_until_its_certificate_is_right(
        start_link, make_mqtt_broker, dsa_broker, tmp_path, watchers):
    (good_ca, good_cert, good_key), (rogue_ca, rogue_cert, rogue_key) = make_ca_pair(tmp_path)
    broker = make_mqtt_broker(listener_lines=["cafile %s" % rogue_ca, "certfile %s" % rogue_cert,
                                              "keyfile %s" % rogue_key, "allow_anonymous true"])
    dsa_broker.set_data("/data/tls", "before")
    link, conn = start_link()
    ca_param = "\x1bbytes:" + base64.b64encode(good_ca.read_bytes()).decode()

    # The one outcome of Add Connector over TLS with a handshake that fails: the connector is
    # made, shows "not connected" with the reason, and keeps trying.
    ok(conn.add("tls", "ssl://localhost:%d" % broker.port, Secure=True,
                **{"CA Certificate": ca_param, "Verify Peer": True}))
    health = dsa_broker.subscribe(conn.path("tls") + "/eml_status")
    conn.wait_status("tls", "not connected")
    wait_until(lambda: "certificate verify failed" in (status_message(dsa_broker, health) or ""),
               15, message="the OpenSSL reason in the status")
    sub = conn.add_subscription("tls", "in/#")
    conn.add_mapping("tls", "/data/tls", "out/tls", mqtt_qos="1")

    # Every attempt is a new TCP connection. The broker logs it as "New connection from" or,
    # when the handshake already failed while it accepted the socket (it read the client's alert
    # at once), only as "Client connection from ... failed": either line is one attempt.
    attempts = lambda: sum(broker.log().count(t)  # noqa: E731
                           for t in ("New connection from", "Client connection from"))
    first = wait_until(attempts, 10, message="an attempt in the broker log")
    wait_until(lambda: attempts() >= first + 3, 20, message="further attempts")
    assert conn.status("tls") == "not connected"

    # The same port, now with a certificate of the trusted CA; the link is not touched.
    broker.stop()
    broker.conf.write_text(tls_listener(broker.port, good_ca, good_cert, good_key))
    broker.start()
    conn.wait_status("tls", "connected", timeout=30)
    wait_until(lambda: status_message(dsa_broker, health) == "", 10,
               message="the reason cleared")

    watcher = watchers(broker.port, "out/#", cafile=good_ca)
    dsa_broker.set_data("/data/tls", "after")
    watcher.wait_for(lambda m: m[:2] == ("out/tls", "after"), what="mapping over TLS")
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-h", "localhost", "-p", str(broker.port), "--cafile", str(good_ca),
         "-t", "in/1", "-m", "hello"]).returncode == 0 and "in%2F1" in conn.data(sub),
        15, message="subscription over TLS", interval=0.5)
    assert dsa_broker.violations() == []


def test_unknown_host_is_retried_with_the_reason(start_link, dsa_broker):
    """A failure before any packet (the host name does not resolve) is a status too. The
    connector comes from a configuration document with the store-and-forward and protocol
    keys; a document entry without them gets the defaults."""
    link, conn = start_link()
    config = {"connectors": [
        {"name": "nowhere", "host": "no-such-host.invalid", "port": "1883", "secure": False,
         "protocol": "5", "queueMaxMessages": 7, "queueMaxBytes": 4096},
        {"name": "plain", "host": "no-such-host.invalid", "port": "1883", "secure": False}]}
    success_paths(Configuration(dsa_broker, link).call(config))
    listed = dsa_broker.list(conn.path("nowhere"))
    assert (listed["$protocol"], listed["$queue_max_messages"], listed["$queue_max_bytes"]) == \
        ("5", 7, 4096)
    listed = dsa_broker.list(conn.path("plain"))
    assert (listed["$protocol"], listed["$queue_max_messages"], listed["$queue_max_bytes"]) == \
        ("3.1.1", 10000, 10485760)
    assert {"queued", "dropped"} <= set(listed)

    health = dsa_broker.subscribe(conn.path("plain") + "/eml_status")
    conn.wait_status("plain", "not connected", timeout=20)
    wait_until(lambda: status_message(dsa_broker, health), 15, message="a reason")
    # Retries go on: the status is written again with each failed attempt.
    count = len(health.values())
    wait_until(lambda: len(health.values()) >= count + 2, 20, message="further attempts")
    conn.wait_status("nowhere", "not connected", timeout=20)


# ------------------------------------------------------------------ store and forward

def persistent_broker(make_mqtt_broker, tmp_path):
    store = tmp_path / "mosquitto-db"
    store.mkdir()
    return make_mqtt_broker(listener_lines=["allow_anonymous true"],
                            extra_lines=["persistence true",
                                         "persistence_location %s/" % store])


def value_of(dsa_broker, path):
    listed = dsa_broker.list(path)
    return listed.get("$value", listed.get("value"))


@pytest.mark.parametrize("limit, kill_link", [(None, False), (None, True), (100, False)],
                         ids=["in-order", "link-killed-during-outage", "limit-100"])
def test_values_made_while_the_broker_is_away_arrive_in_order(
        start_link, make_mqtt_broker, dsa_broker, tmp_path, limit, kill_link):
    broker = persistent_broker(make_mqtt_broker, tmp_path)
    dsa_broker.set_data("/data/sf", "start")
    link, conn = start_link()
    params = {"Client ID": "sf-link"}
    if limit is not None:
        params["Queue Max Messages"] = limit
    ok(conn.add("c", "tcp://127.0.0.1:%d" % broker.port, **params))
    conn.wait_status("c", "connected")
    subscriber = PersistentSubscriber(broker.port, "sf/out", "sf-subscriber")
    try:
        conn.add_mapping("c", "/data/sf", "sf/out", mqtt_qos="1", dsa_qos="2")
        wait_until(lambda: subscriber.received() == ["start"], 10, message="the first value")
        queued = dsa_broker.subscribe(conn.path("c") + "/queued")
        dropped = dsa_broker.subscribe(conn.path("c") + "/dropped")

        broker.stop()
        conn.wait_status("c", "not connected")
        for i in range(500):
            dsa_broker.set_data("/data/sf", i)
        held = 500 if limit is None else limit
        queued.wait_value(held, timeout=30)  # written to the store by now
        if limit is not None:
            dropped.wait_value(500 - limit, timeout=10)

        if kill_link:
            # an answered action's changes are on disk before its answer
            nodes = link.workdir / "nodes.json"
            wait_until(lambda: '"sf/out"' in nodes.read_text(), 10, message="the saved mapping")
            link.kill()
            link, conn = start_link(cwd=link.workdir)
            conn.wait_status("c", "not connected", timeout=30)
            again = dsa_broker.subscribe(conn.path("c") + "/queued")
            again.wait_value(lambda v: isinstance(v, int) and v >= held, timeout=30)

        broker.start()
        conn.wait_status("c", "connected", timeout=30)
        first = 0 if limit is None else 500 - limit
        expected = [str(i) for i in range(first, 500)]
        wait_until(lambda: len(subscriber.received()) >= 1 + len(expected), 30,
                   message="the held values")
        got = subscriber.received()[1:]
        assert got[:len(expected)] == expected
        # A restarted link is handed the node's current value again by its DSA subscription.
        assert all(v == "499" for v in got[len(expected):]), got[len(expected):]
        if limit is not None:
            wait_for_value(lambda: dropped.latest, 500 - limit, what="dropped")
            wait_for_text(lambda: link.stderr() + link.stdout(), "store-and-forward queue full")
        wait_until(lambda: queued.latest == 0 or kill_link, 10, message="the queue emptied")
    finally:
        subscriber.close()
    assert dsa_broker.violations() == []


def split_packets(data):
    """The whole MQTT packets at the start of `data`, and the rest."""
    packets = []
    while len(data) >= 2:
        length, multiplier, i = 0, 1, 1
        while i < len(data) and i <= 4:
            length += (data[i] & 0x7F) * multiplier
            multiplier *= 128
            i += 1
            if data[i - 1] & 0x80 == 0:
                break
        else:
            break
        if data[i - 1] & 0x80 or len(data) < i + length:
            break
        packets.append(data[:i + length])
        data = data[i + length:]
    return packets, data


class HoldingProxy:
    """A TCP relay in front of a broker that can swallow what its clients send (hold()): a
    client's publishes then stay unacknowledged in its library while it still counts itself
    connected. A connection ends on both sides when the broker closes it."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.holding = False
        self.held = []  # the types of the packets swallowed
        self._lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False),
                             daemon=True).start()

    def _pump(self, source, sink, outbound):
        pending = b""
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not outbound:
                    sink.sendall(data)
                    continue
                pending += data
                packets, pending = split_packets(pending)
                for packet in packets:
                    with self._lock:
                        held = self.holding is True or self.holding == packet[0] >> 4
                        if held:
                            self.held.append(packet[0] >> 4)
                    if not held:
                        sink.sendall(packet)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def hold(self, what):
        """True: swallow everything the clients send; a packet type (6 = PUBREL): only those
        packets; False: relay everything."""
        with self._lock:
            self.holding = what

    def swallowed(self, packet_type):
        with self._lock:
            return self.held.count(packet_type)

    def close(self):
        self.listener.close()


def first_arrivals(values):
    seen, order = set(), []
    for v in values:
        if v not in seen:
            seen.add(v)
            order.append(v)
    return order


PUBLISH, PUBREL = 3, 6


@pytest.mark.parametrize("qos, swallow, keep_session", [
    ("1", True, False),      # the PUBLISH never reached the broker: resent by the library
    ("2", True, False),
    ("2", PUBREL, False),    # the broker answered PUBREC, then forgot the clean session
    ("2", PUBREL, True),     # the broker kept the session: the PUBREL completes it
], ids=["qos1", "qos2", "qos2-pubrec-clean", "qos2-pubrec-kept"])
def test_values_in_flight_at_a_broker_restart_arrive_in_order(
        start_link, make_mqtt_broker, dsa_broker, tmp_path, qos, swallow, keep_session):
    # Values handed to the client library just before the connection was lost are still in
    # flight at the reconnect; the values held meanwhile are newer and must follow them, and
    # none may be lost.
    broker = persistent_broker(make_mqtt_broker, tmp_path)
    proxy = HoldingProxy(broker.port)
    dsa_broker.set_data("/data/ord", "start")
    link, conn = start_link()
    params = {"Client ID": "ord-link"}
    if keep_session:
        params["Clean Session"] = False
    ok(conn.add("c", "tcp://127.0.0.1:%d" % proxy.port, **params))
    conn.wait_status("c", "connected")
    subscriber = PersistentSubscriber(broker.port, "ord/out", "ord-subscriber")
    try:
        conn.add_mapping("c", "/data/ord", "ord/out", mqtt_qos=qos, dsa_qos="2")
        wait_until(lambda: subscriber.received() == ["start"], 10, message="the first value")
        queued = dsa_broker.subscribe(conn.path("c") + "/queued")

        proxy.hold(swallow)  # the link still counts itself connected
        for i in range(1000, 1005):
            dsa_broker.set_data("/data/ord", i)
        kind = PUBLISH if swallow is True else PUBREL
        wait_until(lambda: proxy.swallowed(kind) >= 5, 15, message="the in-flight values")

        broker.stop()
        conn.wait_status("c", "not connected")
        for i in range(1005, 1010):
            dsa_broker.set_data("/data/ord", i)
        queued.wait_value(5, timeout=30)

        proxy.hold(False)
        broker.start()
        conn.wait_status("c", "connected", timeout=30)
        expected = ["start"] + [str(i) for i in range(1000, 1010)]
        wait_until(lambda: set(expected) <= set(subscriber.received()), 30,
                   message="every value")
        assert first_arrivals(subscriber.received())[:len(expected)] == expected
    finally:
        subscriber.close()
        proxy.close()
    assert dsa_broker.violations() == []


def test_removed_connector_takes_its_queue_along(start_link, mqtt_broker, dsa_broker):
    dsa_broker.set_data("/data/rq", 0)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    conn.add_mapping("c", "/data/rq", "rq/out", mqtt_qos="1", dsa_qos="2")
    queued = dsa_broker.subscribe(conn.path("c") + "/queued")
    mqtt_broker.stop()
    conn.wait_status("c", "not connected")
    for i in range(5):
        dsa_broker.set_data("/data/rq", i + 1)
    queued.wait_value(5, timeout=15)
    queue_files = lambda: list(link.workdir.rglob("forward-queue"))  # noqa: E731
    assert queue_files(), "no queue file below %s" % link.workdir
    ok(conn.remove("c"))
    wait_until(lambda: not queue_files(), 10, message="the queue file removed")

    # A new connector of the same name starts with nothing held.
    mqtt_broker.start()
    proc = subprocess.Popen(["mosquitto_sub", "-p", str(mqtt_broker.port), "-t", "rq/out", "-v",
                             "-W", "3"], stdout=subprocess.PIPE, text=True)
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    out, _ = proc.communicate(timeout=10)
    assert out == ""


def test_invalid_queue_and_protocol_settings_fail_the_action(start_link, mqtt_broker):
    link, conn = start_link()
    url = "tcp://127.0.0.1:%d" % mqtt_broker.port
    cases = [({"Protocol": "4"}, "Protocol must be 3.1.1 or 5"),
             ({"Queue Max Messages": 10 ** 9}, "Queue Max Messages must be at most"),
             ({"Queue Max Bytes": 2 ** 40}, "Queue Max Bytes must be at most")]
    for params, text in cases:
        result = conn.add("bad", url, **params)
        assert result.error is not None or result.rows[0][0] is False
        assert text in str(result.error) + str(result.rows)
    assert "bad" not in dsa_broker_children(conn)


def dsa_broker_children(conn):
    return set(conn.dsa.list(conn.root))


# ------------------------------------------------------------------ MQTT 5

DYNSEC_PLUGIN = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so"


def dynsec(port, *args):
    """mosquitto_ctrl against the broker's dynamic security plugin (test-local admin)."""
    subprocess.run(["mosquitto_ctrl", "-h", "127.0.0.1", "-p", str(port), "-u", "admin", "-P",
                    "admin-pw", "dynsec"] + [str(a) for a in args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_mqtt5_connect_subscribe_publish_and_reasons(start_link, make_mqtt_broker, dsa_broker,
                                                     tmp_path, watchers):
    # Users live in mosquitto's dynamic security plugin, whose "disable client" makes the
    # broker end that client's connection with an MQTT 5 DISCONNECT and a reason code.
    security = tmp_path / "dynsec.json"
    subprocess.run(["mosquitto_ctrl", "dynsec", "init", str(security), "admin", "admin-pw"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    broker = make_mqtt_broker(listener_lines=[
        "allow_anonymous false", "plugin %s" % DYNSEC_PLUGIN,
        "plugin_opt_config_file %s" % security])
    dynsec(broker.port, "createClient", "linkuser", "-p", PASSWORD)
    dynsec(broker.port, "createRole", "loop")
    for acl in ("publishClientSend", "subscribePattern"):
        dynsec(broker.port, "addRoleACL", "loop", acl, "loop/#", "allow")
    dynsec(broker.port, "addClientRole", "linkuser", "loop")

    dsa_broker.set_data("/data/v5", "a")
    link, conn = start_link()
    ok(conn.add("five", "tcp://127.0.0.1:%d" % broker.port, Username="linkuser",
                Password=PASSWORD, Protocol="5", **{"Client ID": "link-v5"}))
    conn.wait_status("five", "connected")
    wait_until(lambda: re.search(r"as link-v5 \(p5,", broker.log()), 10,
               message="an MQTT 5 connection in the broker log")

    # Subscribe and publish; no-local keeps the connector's own mapped publishes away from its
    # subscription to the same topics.
    sub = conn.add_subscription("five", "loop/#", qos="1")
    conn.add_mapping("five", "/data/v5", "loop/own", mqtt_qos="1")
    watcher = watchers(broker.port, "loop/#", username="linkuser", password=PASSWORD)
    dsa_broker.set_data("/data/v5", "b")
    watcher.wait_for(lambda m: m[:2] == ("loop/own", "b"), what="mapped publish")
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-V", "5", "-p", str(broker.port), "-u", "linkuser", "-P", PASSWORD,
         "-t", "loop/other", "-m", "x"]).returncode == 0 and "loop%2Fother" in conn.data(sub),
        10, message="message from another client", interval=0.5)
    assert "loop%2Fown" not in conn.data(sub)
    ok(dsa_broker.invoke(conn.path("five") + "/publish",
                         {"Topic": "loop/action", "Value": "p", "QoS": "1", "Retained": False}))
    watcher.wait_for(lambda m: m[:2] == ("loop/action", "p"), what="Publish action")

    # A refused login shows the broker's reason code.
    ok(conn.add("refused", "tcp://127.0.0.1:%d" % broker.port, Username="linkuser",
                Password="wrong", Protocol="5"))
    refused = dsa_broker.subscribe(conn.path("refused") + "/eml_status")
    wait_until(lambda: re.match(r"connection refused: .+ \(reason code 13[45]\)$",
                                status_message(dsa_broker, refused) or ""), 15,
               message="the CONNACK reason")
    assert conn.status("refused") == "not connected"

    # The broker ends the connection: its DISCONNECT reason is shown; while the user stays
    # disabled the retries are refused; enabled again, the connector comes back by itself.
    health = dsa_broker.subscribe(conn.path("five") + "/eml_status")
    dynsec(broker.port, "disableClient", "linkuser")
    wait_until(lambda: "Administrative action (reason code 152)" in messages_seen(health), 15,
               message="the DISCONNECT reason")
    wait_until(lambda: any(m.startswith("connection refused: ") for m in messages_seen(health)),
               15, message="refused retries")
    dynsec(broker.port, "enableClient", "linkuser")
    conn.wait_status("five", "connected", timeout=20)
    assert PASSWORD not in link.stderr() + link.stdout()


# ------------------------------------------------------------------ older stored trees

def strip_keys(node, keys):
    """Removes `keys` wherever they occur in a JSON tree; returns how many were removed."""
    removed = 0
    if isinstance(node, dict):
        for key in keys:
            if key in node:
                del node[key]
                removed += 1
        for value in node.values():
            removed += strip_keys(value, keys)
    elif isinstance(node, list):
        for value in node:
            removed += strip_keys(value, keys)
    return removed


def test_connector_stored_without_the_new_settings_loads_with_defaults(
        start_link, mqtt_broker, dsa_broker, watchers):
    import json
    dsa_broker.set_data("/data/old", 1)
    link, conn = start_link()
    ok(conn.add("old", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("old", "connected")
    conn.add_mapping("old", "/data/old", "old/out", mqtt_qos="1")
    assert link.stop() == 0

    nodes = link.workdir / "nodes.json"
    tree = json.loads(nodes.read_text())
    assert strip_keys(tree, ("$protocol", "$queue_max_messages", "$queue_max_bytes")) == 3
    nodes.write_text(json.dumps(tree))

    link2, conn2 = start_link(cwd=link.workdir)
    conn2.wait_status("old", "connected", timeout=30)
    assert {"queued", "dropped", "eml_status"} <= set(dsa_broker.list(conn2.path("old")))
    watcher = watchers(mqtt_broker.port, "old/#")
    dsa_broker.set_data("/data/old", 2)
    watcher.wait_for(lambda m: m[:2] == ("old/out", "2"), what="mapping of the old connector")

