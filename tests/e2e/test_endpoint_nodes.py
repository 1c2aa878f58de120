"""End-to-end tests of endpoint nodes: the link under test with the DSA test broker, real MQTT
clients (mosquitto_pub, paho-mqtt, raw sockets) publishing to the embedded servers the link runs,
driven through the node tree as an operator would."""

import base64
import json
import socket
import subprocess
import time

import paho.mqtt.client as paho
import pytest

from e2e_util import failed_text, free_port, ok, wait_for_text, wait_port, wait_until
from mqtt_helpers import (RawClient, gen_connect, gen_puback, gen_publish, make_certificate,
                          mqtt_str, packet, tls12_client_context)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

SECRET = "c0rrect-h0rse!"


def dsa_escape(text):
    """The SDK's node name escaping (ASCII): reserved characters become %XX."""
    return "".join("%%%02X" % ord(c) if ord(c) < 0x20 or ord(c) == 0x7F or c in '%/\\?*:|"<>,.$@'
                   else c for c in text)


def binary(data):
    return "\x1bbytes:" + base64.b64encode(data).decode()


class Endpoints:
    """The link's endpoint tree as the DSA broker sees it."""

    def __init__(self, dsa, link):
        self.dsa = dsa
        self.root = link.path + "/endpoints"
        wait_until(lambda: "add_endpoint" in dsa.list(self.root), 15,
                   message="the Add Endpoint action")

    def add(self, name, port, timeout=20, **params):
        params = dict(params, **{"Endpoint Name": name, "Port": str(port)})
        return self.dsa.invoke(self.root + "/add_endpoint", params, timeout=timeout)

    def path(self, name, *below):
        return "/".join([self.root, dsa_escape(name)] + [dsa_escape(b) for b in below])

    def listed(self, name, *below):
        return self.dsa.list(self.path(name, *below))

    def status(self, name):
        return self.listed(name).get("$status")

    def wait_status(self, name, status, timeout=15):
        wait_until(lambda: self.status(name) == status, timeout,
                   message="endpoint %s to be %r" % (name, status))

    def act(self, name, action, params=None, timeout=15):
        return self.dsa.invoke(self.path(name) + "/" + action, params or {}, timeout=timeout)

    def clients(self, name):
        return sorted(k for k, v in self.listed(name).items()
                      if not k.startswith(("$", "@")) and isinstance(v, dict)
                      and "$type" not in v and "$invokable" not in v)

    def value(self, name, *below, timeout=10):
        sub = self.dsa.subscribe(self.path(name, *below))
        try:
            return wait_until(lambda: sub.latest, timeout,
                              message="a value of %s" % self.path(name, *below))
        finally:
            sub.unsubscribe()


@pytest.fixture
def start_link(link_process, mqtt_binary, dsa_broker):
    def start(**kwargs):
        kwargs.setdefault("extra_args", ("--debug", "2"))
        link = link_process(mqtt_binary, **kwargs)
        return link, Endpoints(dsa_broker, link)
    return start


def mosquitto_pub(port, *args, timeout=20):
    return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, text=True, timeout=timeout)


def connack_code(port, client_id, user=None, password=None, tls=None):
    """The CONNACK return code the server answers a CONNECT with."""
    with RawClient(port, tls_context=tls) as c:
        c.send(gen_connect(client_id, user=user, password=password))
        got = c.recv_exact(4)
        assert got[:3] == bytes([0x20, 0x02, 0x00]), got.hex(" ")
        return got[3]


# ------------------------------------------------------------------------- tests

def test_add_endpoint_and_publish_creates_client_and_value_nodes(start_link, dsa_broker):
    link, eps = start_link()
    port = free_port()
    ok(eps.add("plant one", port))
    eps.wait_status("plant one", "running")
    listed = eps.listed("plant one")
    assert listed["$port"] == port and listed["$secure"] is False
    assert listed["$credentials"] == "" and listed["$mappings"] is False
    assert {"remove", "start", "stop", "remove_sessions", "eml_status"} <= set(listed)
    assert "add_user" not in listed

    assert "Duplicate endpoint name" in failed_text(eps.add("plant one", free_port()))
    assert failed_text(eps.add("bad port", "70000"))
    assert "to_credentials_type" in failed_text(eps.add("bad cred", free_port(), Credentials="x"))
    wait_until(lambda: "bad%20port" not in dsa_broker.list(eps.root), 5)

    r = mosquitto_pub(port, "-i", "dev/1.a", "-q", "1", "-t", "line/t", "-m", "5")
    assert r.returncode == 0, r.stderr
    wait_until(lambda: eps.clients("plant one") == ["dev%2F1%2Ea"], 10, message="client node")
    client = eps.listed("plant one", "dev/1.a")
    assert client["$name"] == "dev/1.a"
    assert {"remove", "lastMessage", "line%2Ft"} <= set(client)
    assert eps.value("plant one", "dev/1.a", "line/t") == "5"
    assert eps.value("plant one", "dev/1.a", "lastMessage") == {"topic": "line/t", "payload": "5"}

    # Bytes that are not clean text arrive in the DSA binary text form.
    r = mosquitto_pub(port, "-i", "dev/1.a", "-q", "1", "-t", "line/t", "-m", "a\nb")
    assert r.returncode == 0, r.stderr
    wait_until(lambda: eps.value("plant one", "dev/1.a", "line/t") == binary(b"a\nb"), 10)


def test_idle_clients_nodes_have_their_children_however_first_reached(start_link):
    """Clients that connected and never published: each node lists as a parent, and its
    children are all there whichever way they are first reached: a list of the node, a
    subscribe to lastMessage (which then sees the client's publish), an invoke of remove."""
    link, eps = start_link()
    port = free_port()
    ok(eps.add("quiet", port))
    eps.wait_status("quiet", "running")
    for client_id in ("listed", "subscribed", "removed"):
        assert connack_code(port, client_id) == 0
    wait_until(lambda: eps.clients("quiet") == ["listed", "removed", "subscribed"], 10,
               message="client nodes")
    assert all(eps.listed("quiet")[c].get("$hasChildren") is True
               for c in ("listed", "removed", "subscribed"))

    client = eps.listed("quiet", "listed")
    assert {"remove", "lastMessage"} <= set(client), client
    assert "$invokable" in client["remove"] and client["lastMessage"]["$type"] == "map"

    sub = eps.dsa.subscribe(eps.path("quiet", "subscribed", "lastMessage"))
    try:
        r = mosquitto_pub(port, "-i", "subscribed", "-q", "1", "-t", "line/t", "-m", "7")
        assert r.returncode == 0, r.stderr
        sub.wait_value({"topic": "line/t", "payload": "7"}, 10)
    finally:
        sub.unsubscribe()

    result = eps.dsa.invoke(eps.path("quiet", "removed", "remove"), {}, timeout=15)
    assert result.error is None, result.error
    wait_until(lambda: eps.clients("quiet") == ["listed", "subscribed"], 10,
               message="the removed client node to go")


def test_publish_order_and_qos1_acknowledgement(start_link):
    link, eps = start_link()
    port = free_port()
    ok(eps.add("ordered", port))
    eps.wait_status("ordered", "running")
    client = paho.Client(client_id="orderly", clean_session=True)
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    try:
        infos = [client.publish("seq", str(i), qos=1) for i in range(200)]
        for info in infos:
            info.wait_for_publish(20)
            assert info.is_published()
        # Every PUBACK came after the value was written: the last value is there at once.
        assert eps.value("ordered", "orderly", "seq") == "199"
    finally:
        client.loop_stop()
        client.disconnect()


def test_tls_endpoint_with_certificate_from_action(start_link, dsa_broker, tmp_path):
    cert, key = make_certificate(tmp_path)
    link, eps = start_link()
    port = free_port()
    ok(eps.add("secure", port, **{"CA Certificate": binary(cert.read_bytes()),
                                  "CA Certificate Key": binary(key.read_bytes())}))
    eps.wait_status("secure", "running")
    assert eps.listed("secure")["$secure"] is True
    r = mosquitto_pub(port, "--cafile", str(cert), "-h", "localhost", "-i", "tls-client", "-q",
                      "1", "-t", "s/t", "-m", "on")
    assert r.returncode == 0, r.stderr
    assert eps.value("secure", "tls-client", "s/t") == "on"
    # Plain MQTT is not spoken there.
    r = mosquitto_pub(port, "-i", "plain", "-t", "s/t", "-m", "x", timeout=30)
    assert r.returncode != 0
    # The key never shows in the tree.
    assert key.read_text().splitlines()[1] not in json.dumps(eps.listed("secure"))

    # A certificate without its key gives a plain endpoint and stores nothing.
    port2 = free_port()
    ok(eps.add("half", port2, **{"CA Certificate": binary(cert.read_bytes())}))
    assert eps.listed("half")["$secure"] is False
    # A broken certificate is refused and leaves nothing behind.
    text = failed_text(eps.add("broken", free_port(), **{"CA Certificate": binary(b"junk"),
                                                        "CA Certificate Key": binary(b"junk")}))
    assert text
    wait_until(lambda: "broken" not in dsa_broker.list(eps.root), 10)


@pytest.mark.parametrize("cert_type,key_type", [("rsa", "ec"), ("ec", "rsa"), ("rsa", "rsa")])
def test_a_key_that_is_not_the_certificates_is_refused(start_link, dsa_broker, tmp_path,
                                                       cert_type, key_type):
    # The key comes from another pair: of another type (which OpenSSL would load into a slot of
    # its own, leaving the certificate without a key), or of the same type.
    cert, _ = make_certificate(tmp_path, "cert", cert_type)
    _, key = make_certificate(tmp_path, "other", key_type)
    link, eps = start_link()
    text = failed_text(eps.add("mismatch", free_port(),
                               **{"CA Certificate": binary(cert.read_bytes()),
                                  "CA Certificate Key": binary(key.read_bytes())}))
    assert "the private key does not belong to the certificate" in text or \
        "key values mismatch" in text, text
    wait_until(lambda: "mismatch" not in dsa_broker.list(eps.root), 10, message="no node left")


def test_password_mode_add_and_remove_user(start_link, dsa_broker):
    link, eps = start_link()
    port = free_port()
    ok(eps.add("locked", port, Credentials="password"))
    eps.wait_status("locked", "running")
    assert {"add_user", "remove_user"} <= set(eps.listed("locked"))
    assert connack_code(port, "c0", "ann", SECRET) == 4  # no users yet

    # A user without a password would let in any client that sends only the name.
    assert "Password must not be empty" in failed_text(
        eps.act("locked", "add_user", {"Username": "ann", "Password": ""}))
    assert connack_code(port, "c0", "ann") == 4
    ok(eps.act("locked", "add_user", {"Username": "ann", "Password": "first"}))
    ok(eps.act("locked", "add_user", {"Username": "ann", "Password": SECRET}))  # replaces
    assert connack_code(port, "c1", "ann", SECRET) == 0
    assert connack_code(port, "c2", "ann", "first") == 4
    assert connack_code(port, "c3", "ann", SECRET + "x") == 4
    assert connack_code(port, "c4", "bob", SECRET) == 4
    assert connack_code(port, "c5") == 4
    wait_until(lambda: eps.clients("locked") == ["c1"], 10)

    r = mosquitto_pub(port, "-i", "pub", "-u", "ann", "-P", SECRET, "-q", "1", "-t", "x",
                      "-m", "1")
    assert r.returncode == 0, r.stderr

    ok(eps.act("locked", "remove_user", {"Username": "ann"}))
    assert connack_code(port, "c6", "ann", SECRET) == 4

    # Neither the password nor its hash leaves the link; the failed logins are logged by name.
    listed = eps.listed("locked")
    assert not [k for k in listed if "user" in k and k.startswith("$")], listed
    assert all(SECRET not in f.text for f in dsa_broker.frames(direction="in"))
    assert SECRET not in link.stderr() + link.stdout()
    wait_until(lambda: "User authentication failed user 'bob'" in link.stdout() + link.stderr(), 5)


def test_stop_and_start_report_the_real_state(start_link):
    link, eps = start_link()
    port = free_port()
    ok(eps.add("switch", port, Autostart=False))
    assert eps.status("switch") == "not running"
    ok(eps.act("switch", "start"))
    assert eps.status("switch") == "running"
    wait_port(port)
    ok(eps.act("switch", "stop"))
    assert eps.status("switch") == "not running"

    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # SO_REUSEADDR: a closed connection of the stopped server may linger in TIME_WAIT; two
    # listening sockets on one port are refused all the same.
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        blocker.bind(("0.0.0.0", port))
        blocker.listen(1)
        text = failed_text(eps.act("switch", "start"))
        assert "address already in use" in text.lower(), text
        assert eps.status("switch") == "not running"
        assert "address already in use" in json.dumps(
            eps.value("switch", "eml_status")).lower()
    finally:
        blocker.close()
    ok(eps.act("switch", "start"))
    assert eps.status("switch") == "running"
    wait_port(port)


def test_remove_sessions_remove_endpoint_and_restart(start_link, dsa_broker):
    link, eps = start_link()
    port = free_port()
    ok(eps.add("gate", port, Credentials="password"))
    eps.wait_status("gate", "running")
    ok(eps.act("gate", "add_user", {"Username": "ann", "Password": SECRET}))
    for cid in ("keep-1", "keep-2"):
        r = mosquitto_pub(port, "-i", cid, "-u", "ann", "-P", SECRET, "-t", "t", "-m", cid)
        assert r.returncode == 0, r.stderr
    wait_until(lambda: eps.clients("gate") == ["keep-1", "keep-2"], 10)

    # The link restarts: endpoint, user and client nodes come back; the server starts.
    link.stop()
    link, eps = start_link(cwd=link.workdir)
    eps.wait_status("gate", "running")
    wait_until(lambda: eps.clients("gate") == ["keep-1", "keep-2"], 10)
    assert connack_code(port, "keep-3", "ann", SECRET) == 0

    # Remove All Sessions: every client node goes, its connection is closed, and it stays gone.
    live = RawClient(port)
    live.send(gen_connect("live", user="ann", password=SECRET))
    assert live.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00])
    wait_until(lambda: "live" in eps.clients("gate"), 10)
    ok(eps.act("gate", "remove_sessions"))
    assert eps.clients("gate") == []
    assert {"remove", "eml_status", "add_user"} <= set(eps.listed("gate"))
    assert live.closed_within(10)
    live.close()

    r = mosquitto_pub(port, "-i", "single", "-u", "ann", "-P", SECRET, "-t", "t", "-m", "1")
    assert r.returncode == 0, r.stderr
    wait_until(lambda: eps.clients("gate") == ["single"], 10)
    ok(dsa_broker.invoke(eps.path("gate", "single") + "/remove", {}, timeout=15))
    assert eps.clients("gate") == []

    link.stop()
    link, eps = start_link(cwd=link.workdir)
    eps.wait_status("gate", "running")
    assert eps.clients("gate") == []

    # Remove: server gone, node gone, nothing stored; the same name starts clean.
    r = mosquitto_pub(port, "-i", "again", "-u", "ann", "-P", SECRET, "-t", "t", "-m", "1")
    assert r.returncode == 0, r.stderr
    store = link.workdir / "endpoints"
    values = store / "values.json"
    wait_until(lambda: "again" in values.read_text(), 10, message="the stored client id")
    ok(eps.act("gate", "remove"))
    assert "gate" not in dsa_broker.list(eps.root)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    assert "gate" not in values.read_text()
    assert not any("gate" in str(p) for p in store.rglob("*")), list(store.rglob("*"))
    ok(eps.add("gate", port))
    eps.wait_status("gate", "running")
    assert eps.clients("gate") == []


def test_clients_answered_with_connack_survive_a_kill_9_one_second_later(start_link):
    """New client ids are stored in batches behind the CONNACK: every client answered is on disk
    one second later, so a SIGKILL then loses none of them."""
    link, eps = start_link(extra_args=())
    port = free_port()
    ok(eps.add("storm", port))
    eps.wait_status("storm", "running")
    # A burst, so that later ids join a batch that is already waiting for the disk.
    ids = ["new-%03d" % i for i in range(300)]
    for cid in ids:
        assert connack_code(port, cid) == 0
    time.sleep(1.0)  # the promise under test: one second after the last CONNACK
    link.kill()
    link, eps = start_link(cwd=link.workdir, extra_args=())
    eps.wait_status("storm", "running")
    wait_until(lambda: eps.clients("storm") == ids, 15, message="every answered client's node")


def test_limits_on_clients_and_value_nodes(start_link, dsa_broker):
    link, eps = start_link(env={"MQTT_ENDPOINT_MAX_CLIENTS": "2",
                                "MQTT_ENDPOINT_MAX_VALUES_PER_CLIENT": "2"})
    port = free_port()
    ok(eps.add("small", port))
    eps.wait_status("small", "running")
    assert connack_code(port, "a") == 0
    assert connack_code(port, "b") == 0
    assert connack_code(port, "c") == 3
    assert connack_code(port, "a") == 0
    wait_until(lambda: eps.clients("small") == ["a", "b"], 10)

    # Publishes that can never be written (a value beyond the client's limit, a topic whose node
    # name is over the name limit) are acknowledged and counted as failed: unacknowledged, a
    # persistent session would resend them after every reconnect, ahead of everything newer.
    long_topic = "x" * 1100
    for client, good in (("a", ["t1", "t2"]), ("b", [])):
        with RawClient(port) as c:
            c.send(gen_connect(client, clean=False))
            assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00])
            for mid, topic in enumerate(good + ["t3" if client == "a" else long_topic], 1):
                c.send(gen_publish(topic, b"v", qos=1, mid=mid))
                assert c.recv_exact(4) == gen_puback(mid), (client, topic[:10])
            c.send(gen_publish(good[0] if good else "ok", b"after", qos=1, mid=9))
            assert c.recv_exact(4) == gen_puback(9), "the connection stays up"
    assert eps.value("small", "b", "ok") == "after"
    wait_until(lambda: eps.value("small", "a", "t1") == "after", 10, message="a's later value")
    assert "t3" not in eps.listed("small", "a")
    assert {"t1", "t2"} <= set(eps.listed("small", "a"))
    failed = dsa_broker.subscribe(link.path + "/metrics/endpoints/small/publishes_failed")
    failed.wait_value(2)
    wait_until(lambda: "limit of 2 client nodes reached" in link.stdout() + link.stderr(), 5)
    logged = wait_for_text(link.stderr, "publish not written to")
    assert max(len(ln) for ln in logged.splitlines() if "publish not written to" in ln) < 600


def test_invalid_limit_setting_stops_the_start(link_process, mqtt_binary):
    link = link_process(mqtt_binary, env={"MQTT_ENDPOINT_MAX_CLIENTS": "many"}, wait=False)
    wait_until(lambda: not link.running, 20)
    assert link.returncode == 1
    assert "MQTT_ENDPOINT_MAX_CLIENTS must be a positive whole number" in link.stderr()


def test_client_ids_and_topics_named_like_the_links_own_nodes(start_link, dsa_broker, link_process,
                                                             mqtt_binary):
    link, eps = start_link()
    port = free_port()
    ok(eps.add("own", port))
    eps.wait_status("own", "running")
    # (client id, topic, the client's node name, the value's node name)
    cases = [("stop", "lastMessage", "%73top", "%6CastMessage"),
             ("remove_sessions", "remove", "%72emove_sessions", "%72emove"),
             ("eml_status", "t", "%65ml_status", "t"),
             ("start", "remove", "%73tart", "%72emove")]
    for client, topic, _, _ in cases:
        with RawClient(port) as c:
            c.send(gen_connect(client))
            assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00]), client
            c.send(gen_publish(topic, b"v-" + client.encode(), qos=1, mid=1))
            assert c.recv_exact(4) == gen_puback(1), client
    endpoint = eps.path("own")

    def check(dsa, values=True):
        for client, topic, client_node, value_node in cases:
            listed = dsa.list("%s/%s" % (endpoint, client_node))
            assert listed["$name"] == client and "$invokable" not in listed, listed
            assert "$type" in dsa.list("%s/%s/lastMessage" % (endpoint, client_node))
            if values:
                value = dsa.list("%s/%s/%s" % (endpoint, client_node, value_node))
                assert value["$name"] == topic and "$type" in value, value
        for action in ("stop", "start", "remove", "remove_sessions"):
            listed = dsa.list("%s/%s" % (endpoint, action))
            assert "$invokable" in listed and not [k for k in listed if k[0] not in "$@"], listed
    wait_until(lambda: check(dsa_broker) is None, 10, message="the clients' nodes")
    # The client nodes are stored and load again under the same names.
    assert link.stop() == 0
    again = link_process(mqtt_binary, cwd=link.workdir)
    wait_until(lambda: check(dsa_broker, values=False) is None, 15, message="the restored clients")
    assert again.running


def test_sessions_without_a_client_id_share_one_node_and_no_limit(start_link):
    link, eps = start_link(env={"MQTT_ENDPOINT_MAX_CLIENTS": "2"})
    port = free_port()
    ok(eps.add("anon", port))
    eps.wait_status("anon", "running")
    for i in range(5):
        with RawClient(port) as c:
            c.send(gen_connect(""))
            assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00]), i
            c.send(gen_publish("t", b"v%d" % i, qos=1, mid=1))
            assert c.recv_exact(4) == gen_puback(1)
    # The limit of 2 still admits two named clients.
    assert connack_code(port, "named-1") == 0
    assert connack_code(port, "named-2") == 0
    wait_until(lambda: eps.clients("anon") == ["%28no client id%29", "named-1", "named-2"], 10,
               message="one node for the sessions without a client id")
    shared = eps.path("anon") + "/%28no client id%29"
    assert eps.dsa.list(shared)["$name"] == "(no client id)"
    value = eps.dsa.subscribe(shared + "/t")
    value.wait_value("v4")
    values = link.workdir / "endpoints" / "values.json"
    stored = wait_until(lambda: values.read_text().count("named-2") and values.read_text(), 10)
    assert stored.count('"client_id"') == 3, stored


def test_bind_address_max_packet_size_and_protocol_refusals(start_link, dsa_broker):
    from test_metrics_and_rules import counter_reaches
    link, eps = start_link()
    assert "Bind Address" in failed_text(eps.add("bad bind", free_port(),
                                                 **{"Bind Address": "localhost"}))
    assert "Max Packet Size" in failed_text(eps.add("bad size", free_port(),
                                                    **{"Max Packet Size": 10}))
    open_port, local_port = free_port(), free_port()
    ok(eps.add("open", open_port))
    ok(eps.add("local", local_port, **{"Bind Address": "127.0.0.1", "Max Packet Size": 2048}))
    eps.wait_status("local", "running")
    eps.wait_status("open", "running")
    listed = eps.listed("local")
    assert listed["$bindAddress"] == "127.0.0.1" and listed["$maxPacketSize"] == 2048
    assert eps.listed("open")["$bindAddress"] == "0.0.0.0"
    # One warning for the endpoint that admits everyone on every interface, none for the other.
    wait_until(lambda: "endpoint " in link.stderr() and "admits every client" in link.stderr(), 10)
    warnings = [l for l in link.stderr().splitlines() if "admits every client" in l]
    assert len(warnings) == 1 and "open" in warnings[0], warnings

    with RawClient(local_port) as c:
        c.send(packet(0x10, mqtt_str("MQTT") + bytes([5, 0x02, 0, 60, 0]) + mqtt_str("v5")))
        head = c.recv_exact(2)
        body = c.recv_exact(head[1])
        assert body[:2] == b"\x00\x00" and b"\x27\x00\x00\x08\x00" in body  # max packet size
        c.send(bytes([0x30, 0x80, 0x20]))  # a 4096-byte PUBLISH announced
        assert c.recv_exact(3) == bytes([0xE0, 0x01, 0x95])
        assert c.closed_within(5.0)

    # MQTT 3.1 and a client id longer than a node name may be: refused, told why, counted.
    with RawClient(open_port) as c:
        c.send(packet(0x10, mqtt_str("MQIsdp") + b"\x03\x02\x00\x3c" + mqtt_str("old")))
        assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x01])
    assert connack_code(open_port, "x" * 1100) == 2
    assert connack_code(open_port, "y" * 1000) == 0
    counter_reaches(dsa_broker, link.path + "/metrics/endpoints/open/connects_refused",
                    lambda v: v == 2, "two refusals")
    assert eps.clients("open") == ["y" * 1000]


def test_websocket_transport_from_add_endpoint(start_link):
    from test_endpoint_mqtt5 import mqtt_js
    link, eps = start_link()
    assert "Transport tls needs" in failed_text(eps.add("no cert", free_port(), Transport="tls"))
    assert "Transport must be" in failed_text(eps.add("bad", free_port(), Transport="quic"))
    port = free_port()
    ok(eps.add("web", port, Transport="ws", **{"WebSocket Path": "/ingest"}))
    eps.wait_status("web", "running")
    listed = eps.listed("web")
    assert listed["$websocket"] is True and listed["$websocketPath"] == "/ingest"
    # A tcp endpoint has no request path, even when one is given.
    ok(eps.add("plain", free_port(), Transport="tcp", **{"WebSocket Path": "/ingest"}))
    listed = eps.listed("plain")
    assert listed["$websocket"] is False and "$websocketPath" not in listed, listed
    r = mqtt_js(f"ws://127.0.0.1:{port}/ingest", "browser", "ws/t", 1, 5, ["7"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert eps.value("web", "browser", "ws/t") == "7"
