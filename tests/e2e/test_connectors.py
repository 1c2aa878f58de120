"""End-to-end tests of MQTT connectors: the link under test, the DSA test broker and a real
mosquitto broker (started per test on a free loopback port), driven through the node tree."""

import base64
import json
import os
import socket
import subprocess
import threading
import time

import paho.mqtt.client as paho
import pytest

from e2e_util import failed_text, free_port, ok, wait_for_text, wait_port, wait_until

PASSWORD = "pa55-w0rd!secret"


def dsa_escape(text):
    """The SDK's node name escaping (ASCII): reserved characters become %XX."""
    out = []
    for ch in text:
        if ord(ch) < 0x20 or ord(ch) == 0x7F or ch in '%/\\?*:|"<>,.$@':
            out.append("%%%02X" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


# ------------------------------------------------------------------------- MQTT broker

class MosquittoBroker:
    """A mosquitto process with its own config file; restart() keeps the port."""

    def __init__(self, workdir, listener_lines=(), extra_lines=()):
        self.workdir = workdir
        self.port = free_port()
        self.conf = workdir / "mosquitto.conf"
        self.log_path = workdir / "mosquitto.log"
        lines = ["listener %d 127.0.0.1" % self.port] + list(listener_lines) + [
            "user root",  # keep reading the test's files; ignored when not run as root
            "sys_interval 1",
        ] + list(extra_lines)
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.conf), "-v"], stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        wait_port(self.port)
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


@pytest.fixture
def make_mqtt_broker(request, tmp_path):
    brokers = []

    def make(name="mqtt-broker", listener_lines=(), extra_lines=()):
        workdir = tmp_path / name
        workdir.mkdir()
        broker = MosquittoBroker(workdir, listener_lines, extra_lines).start()
        brokers.append(broker)
        return broker

    yield make
    failed = any(getattr(getattr(request.node, "rep_" + w, None), "failed", False)
                 for w in ("setup", "call"))
    for broker in brokers:
        broker.stop()
        if failed:
            print("---- mosquitto on port %d ----\n%s" % (broker.port, broker.log()[-20000:]))


@pytest.fixture
def mqtt_broker(make_mqtt_broker):
    return make_mqtt_broker(listener_lines=["allow_anonymous true"])


class Watcher:
    """An MQTT client that subscribes and collects (topic, payload, qos, retain)."""

    def __init__(self, port, topic, qos=2, cafile=None, username=None, password=None):
        self.messages = []
        self.payloads = []  # the raw bytes, in the order of `messages`
        self._lock = threading.Lock()
        self._subscribed = threading.Event()
        self.client = paho.Client(client_id="", clean_session=True)
        if cafile:
            self.client.tls_set(ca_certs=str(cafile))
        if username is not None:
            self.client.username_pw_set(username, password)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *args: self._subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos)
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        assert self._subscribed.wait(10), "watcher not subscribed to %s" % topic

    def _on_message(self, client, userdata, msg):
        with self._lock:
            self.payloads.append(bytes(msg.payload))
            self.messages.append((msg.topic, msg.payload.decode(errors="replace"), msg.qos,
                                  bool(msg.retain)))

    def received(self):
        with self._lock:
            return list(self.messages)

    def wait_for(self, predicate, timeout=10, what="message"):
        return wait_until(lambda: [m for m in self.received() if predicate(m)], timeout,
                          message=what)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def watchers():
    made = []

    def make(*args, **kwargs):
        w = Watcher(*args, **kwargs)
        made.append(w)
        return w

    yield make
    for w in made:
        w.close()


# ------------------------------------------------------------------------- link helpers

class Connectors:
    """The link's connector tree as the DSA broker sees it."""

    def __init__(self, dsa, link):
        self.dsa = dsa
        self.link = link
        self.root = link.path + "/connectors"
        wait_until(lambda: "add_connector" in dsa.list(self.root), 10,
                   message="the Add Connector action")

    def add(self, name, endpoint, timeout=20, **params):
        params = dict(params, Name=name, Endpoint=endpoint)
        return self.dsa.invoke(self.root + "/add_connector", params, timeout=timeout)

    def path(self, name):
        return self.root + "/" + dsa_escape(name)

    def status(self, name):
        return self.dsa.list(self.path(name)).get("$status")

    def wait_status(self, name, status, timeout=15):
        wait_until(lambda: self.status(name) == status, timeout,
                   message="connector %s to be %r" % (name, status))

    def add_subscription(self, connector, topic, qos="0", name=None):
        params = {"Topic": topic, "QoS": qos}
        if name is not None:
            params["Name"] = name
        result = self.dsa.invoke(self.path(connector) + "/subscriptions/add_subscription", params)
        assert result.error is None, result.error
        sub = self.path(connector) + "/subscriptions/" + dsa_escape(name or topic)
        wait_until(lambda: "data" in self.dsa.list(sub), 10, message="subscription %s" % sub)
        return sub

    def data(self, subscription):
        """{escaped topic: display name} below a subscription's data node."""
        listed = self.dsa.list(subscription + "/data")
        return {k: v.get("$name") for k, v in listed.items() if not k.startswith(("$", "@"))}

    def add_mapping(self, connector, dsa_path, topic, mqtt_qos="0", retained=False,
                    dsa_qos="0", name=None):
        params = {"MQTT Topic": topic, "MQTT QoS": mqtt_qos, "MQTT Retained": retained,
                  "DSA Path": dsa_path, "DSA QoS": dsa_qos}
        if name is not None:
            params["Name"] = name
        result = self.dsa.invoke(self.path(connector) + "/mappings/add_mapping", params)
        assert result.error is None, result.error
        return self.path(connector) + "/mappings/" + (name or dsa_escape(topic))

    def remove(self, name):
        return self.dsa.invoke(self.path(name) + "/remove", {}, timeout=15)


@pytest.fixture
def start_link(link_process, mqtt_binary, dsa_broker):
    def start(**kwargs):
        kwargs.setdefault("extra_args", ("--debug", "2"))
        link = link_process(mqtt_binary, **kwargs)
        return link, Connectors(dsa_broker, link)
    return start


def mqtt_sub(port, topic, count, timeout=10):
    """mosquitto_sub in the background; returns (process, wait) where wait() gives its lines
    once it has received `count` messages. Returns only after the subscription is made."""
    proc = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic,
                             "-v", "-d", "-C", str(count), "-W", str(timeout)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    subscribed = threading.Event()

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if "SUBACK" in line:
                subscribed.set()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    assert subscribed.wait(timeout), "mosquitto_sub did not subscribe: %s" % lines

    def wait():
        proc.wait(timeout + 5)
        reader.join(5)
        return [ln for ln in lines if not ln.startswith("Client ") and "(mid:" not in ln]
    return proc, wait


# ------------------------------------------------------------------------- tests

def test_add_connector_publish_and_secret_password(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    ok(conn.add("plain one", "tcp://127.0.0.1:%d" % mqtt_broker.port, Username="user",
                Password=PASSWORD, **{"Client ID": "e2e-plain"}))
    conn.wait_status("plain one", "connected")

    listed = dsa_broker.list(conn.path("plain one"))
    assert listed["$connector_name"] == "plain one"
    assert listed["$client_id"] == "e2e-plain"
    assert {"remove", "publish", "eml_status", "subscriptions", "mappings"} <= set(listed)

    proc, wait = mqtt_sub(mqtt_broker.port, "plant/#", 2)
    ok(dsa_broker.invoke(conn.path("plain one") + "/publish",
                         {"Topic": "plant/t", "Value": "42", "QoS": "1", "Retained": False}))
    ok(dsa_broker.invoke(conn.path("plain one") + "/publish",
                         {"Topic": "plant/u", "Value": "on", "Retained": True}))
    assert wait() == ["plant/t 42", "plant/u on"]

    result = dsa_broker.invoke(conn.path("plain one") + "/publish",
                               {"Topic": "a/+/b", "Value": "x", "Retained": False})
    assert "Topic not valid for publishing: 'a/+/b'" in failed_text(result)

    # The password is nowhere outside the node's secret config.
    assert PASSWORD not in json.dumps(listed)
    assert PASSWORD not in link.stderr() + link.stdout()
    assert all(PASSWORD not in f.text for f in dsa_broker.frames(direction="in"))
    assert dsa_broker.violations() == []


@pytest.mark.parametrize("endpoint,secure,expected", [
    ("tcp://127.0.0.1:notaport", False, "Endpoint port 'notaport' is not a number from 1 to 65535"),
    ("127.0.0.1:0", False, "Endpoint port '0' is not a number from 1 to 65535"),
    ("127.0.0.1:1883abc", False, "Endpoint port '1883abc' is not a number from 1 to 65535"),
    ("tcp://127.0.0.1:1e3", False, "Endpoint port '1e3' is not a number from 1 to 65535"),
    ("ftp://127.0.0.1:1883", False,
     "Endpoint scheme 'ftp' is not supported; use tcp://host:port, ssl://host:port (with Secure)"
     " or host:port"),
    ("local:///run/mqtt.sock", False, "Endpoint scheme 'local' is not supported"),
    ("ssl://127.0.0.1:8883", False, "Endpoint scheme 'ssl' needs Secure set to true"),
    ("tcp://:1883", False, "Endpoint names no host"),
])
def test_add_connector_refuses_an_endpoint_it_cannot_use(start_link, dsa_broker, endpoint, secure,
                                                          expected):
    link, conn = start_link()
    assert expected in failed_text(conn.add("c", endpoint, Secure=secure))
    assert "c" not in dsa_broker.list(conn.root)


def test_unreachable_broker_is_retried_and_the_connects_are_logged(start_link, mqtt_broker,
                                                                    dsa_broker):
    """As for a connector of a configuration document: a broker that cannot be reached yet does
    not fail Add Connector; the connector says why it is not connected and connects once the
    broker is there. Each connect is logged, the first and every one after an outage."""
    link, conn = start_link()
    mqtt_broker.stop()
    ok(conn.add("c", "127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "not connected")
    assert "Name exists" in failed_text(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))

    mqtt_broker.start()
    conn.wait_status("c", "connected", timeout=20)
    first = "connector /connectors/c: connected to 127.0.0.1:%d" % mqtt_broker.port
    wait_until(lambda: first in link.stderr(), 10, message="the connect line")
    mqtt_broker.restart()
    again = "connector /connectors/c: connected again to 127.0.0.1:%d" % mqtt_broker.port
    wait_until(lambda: again in link.stderr(), 20, message="the reconnect line")
    line = next(ln for ln in link.stderr().splitlines() if again in ln)
    assert " INFO connector" in line, line


def make_test_ca(directory):
    """A CA and a server certificate for localhost / 127.0.0.1, made with the openssl CLI."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=e2e test CA")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (directory / "ext.cnf").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


def test_tls_connector_with_own_ca(start_link, make_mqtt_broker, dsa_broker, tmp_path, watchers):
    certs = tmp_path / "certs"
    certs.mkdir()
    ca, cert, key = make_test_ca(certs)
    broker = make_mqtt_broker(listener_lines=["cafile %s" % ca, "certfile %s" % cert,
                                              "keyfile %s" % key, "allow_anonymous true"])
    link, conn = start_link()
    ca_param = "\x1bbytes:" + base64.b64encode(ca.read_bytes()).decode()
    endpoint = "ssl://localhost:%d" % broker.port

    # Without our CA the broker's certificate is not trusted. The TCP connection was made, so
    # the action succeeds; the connector shows "not connected" and keeps trying.
    untrusted = ok(conn.add("untrusted", endpoint, Secure=True))
    conn.wait_status("untrusted", "not connected")

    ok(conn.add("tls", endpoint, Secure=True, **{"CA Certificate": ca_param,
                                                  "Verify Peer": True}))
    conn.wait_status("tls", "connected")
    watcher = watchers(broker.port, "secure/#", cafile=ca)
    ok(dsa_broker.invoke(conn.path("tls") + "/publish",
                         {"Topic": "secure/x", "Value": "1", "Retained": False}))
    watcher.wait_for(lambda m: m[:2] == ("secure/x", "1"))
    assert untrusted.error is None
    assert conn.status("untrusted") == "not connected"


def test_user_and_password_from_password_file(start_link, make_mqtt_broker, tmp_path):
    pwfile = tmp_path / "passwd"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(pwfile), "linkuser", PASSWORD],
                   check=True)
    os.chmod(pwfile, 0o600)
    broker = make_mqtt_broker(listener_lines=["allow_anonymous false",
                                              "password_file %s" % pwfile])
    link, conn = start_link()
    endpoint = "tcp://127.0.0.1:%d" % broker.port
    ok(conn.add("good", endpoint, Username="linkuser", Password=PASSWORD))
    conn.wait_status("good", "connected")

    # The TCP connect works, the broker refuses the CONNECT: the connector shows it.
    ok(conn.add("bad", endpoint, Username="linkuser", Password="wrong"))
    conn.wait_status("bad", "not connected")
    time.sleep(1.5)  # it keeps retrying; none of the attempts gets through
    assert conn.status("bad") == "not connected"
    assert conn.status("good") == "connected"


def test_subscriptions_fill_only_their_own_data(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    plant = conn.add_subscription("c", "plant/+/temp", qos="1")
    office = conn.add_subscription("c", "office/#", name="office")

    for topic, payload in [("plant/l1/temp", "21"), ("plant/l2/temp", "22"),
                           ("office/a", "on"), ("other/x", "no"), ("plant/l1/temp", "23")]:
        subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", topic, "-m", payload,
                        "-q", "1"], check=True)

    wait_until(lambda: len(conn.data(plant)) == 2 and len(conn.data(office)) == 1, 10,
               message="one data node per topic")
    assert conn.data(plant) == {"plant%2Fl1%2Ftemp": "plant/l1/temp",
                                "plant%2Fl2%2Ftemp": "plant/l2/temp"}
    assert conn.data(office) == {"office%2Fa": "office/a"}
    dsa_broker.subscribe(plant + "/data/plant%2Fl1%2Ftemp").wait_value("23")

    ok(dsa_broker.invoke(plant + "/clean", {}))
    wait_until(lambda: conn.data(plant) == {}, 10, message="clean")
    ok(dsa_broker.invoke(office + "/remove", {}))
    wait_until(lambda: "office" not in dsa_broker.list(conn.path("c") + "/subscriptions"), 10)
    subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", "plant/l3/temp", "-m",
                    "5"], check=True)
    wait_until(lambda: conn.data(plant) == {"plant%2Fl3%2Ftemp": "plant/l3/temp"}, 10)
    assert dsa_broker.violations() == []


class BurstBroker:
    """A stand-in MQTT broker that answers the SUBSCRIBE with many PUBLISH packets in one write,
    so that they reach the link in as few TCP segments as possible (a real broker writes them one
    by one, and the link reads them as they come)."""

    def __init__(self, messages):
        self.messages = messages
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def packet(first, body):
        length, header = len(body), bytearray([first])
        while True:
            byte, length = length % 128, length // 128
            header.append(byte | (0x80 if length else 0))
            if not length:
                return bytes(header) + body

    @staticmethod
    def read_packet(conn):
        first = conn.recv(1)
        if not first:
            return None, b""
        length, shift = 0, 0
        while True:
            byte = conn.recv(1)[0]
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        body = b""
        while len(body) < length:
            chunk = conn.recv(length - len(body))
            if not chunk:
                return None, b""
            body += chunk
        return first[0] & 0xF0, body

    def serve(self):
        conn, _ = self.server.accept()
        with conn:
            while True:
                kind, body = self.read_packet(conn)
                if kind is None:
                    return
                if kind == 0x10:  # CONNECT
                    conn.sendall(b"\x20\x02\x00\x00")
                elif kind == 0x80:  # SUBSCRIBE: SUBACK, then the burst in one write
                    burst = bytearray(b"\x90\x03" + body[:2] + b"\x00")
                    for topic, payload in self.messages:
                        t = topic.encode()
                        burst += self.packet(0x30, len(t).to_bytes(2, "big") + t + payload.encode())
                    conn.sendall(bytes(burst))
                elif kind == 0xC0:  # PINGREQ
                    conn.sendall(b"\xd0\x00")

    def close(self):
        self.server.close()


def test_a_burst_is_read_to_its_end(start_link, dsa_broker):
    """Messages that arrive together are all read, with nothing after them to wake the connector
    again: 1,000 small ones and one larger than a socket read, in one write."""
    big = "x" * 300_000 + "end"
    broker = BurstBroker([("burst/%d" % i, str(i)) for i in range(1000)] + [("burst/big", big)])
    try:
        link, conn = start_link()
        ok(conn.add("c", "tcp://127.0.0.1:%d" % broker.port))
        conn.wait_status("c", "connected")
        sub = conn.add_subscription("c", "burst/#")
        wait_until(lambda: len(conn.data(sub)) == 1001, 30, message="a data node per topic")
        dsa_broker.subscribe(sub + "/data/burst%2F999").wait_value("999")
        dsa_broker.subscribe(sub + "/data/burst%2Fbig").wait_value(big)
        assert dsa_broker.violations() == []
    finally:
        broker.close()


def test_last_will_when_the_link_dies(start_link, mqtt_broker, watchers):
    link, conn = start_link()
    watcher = watchers(mqtt_broker.port, "will/#")
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port,
                **{"LWT Topic": "will/link", "LWT Message": "gone", "LWT QoS": "1",
                   "Keep Alive": 5}))
    conn.wait_status("c", "connected")
    assert watcher.received() == []
    link.kill()
    watcher.wait_for(lambda m: m[:3] == ("will/link", "gone", 1), what="the last will")


def test_mapping_publishes_dsa_values_with_qos_and_retain(start_link, mqtt_broker, dsa_broker,
                                                          watchers):
    dsa_broker.set_data("/data/temp", 21)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    watcher = watchers(mqtt_broker.port, "plant/temp")
    conn.add_mapping("c", "/data/temp", "plant/temp", mqtt_qos="1", retained=True)
    watcher.wait_for(lambda m: m[:3] == ("plant/temp", "21", 1), what="first value")
    dsa_broker.set_data("/data/temp", {"v": 22.5})
    watcher.wait_for(lambda m: m[:2] == ("plant/temp", '{"v":22.5}'), what="update")

    late = watchers(mqtt_broker.port, "plant/temp")  # gets the retained message
    late.wait_for(lambda m: m == ("plant/temp", '{"v":22.5}', 1, True), what="retained value")


def test_two_connectors_share_one_dsa_subscription(start_link, mqtt_broker, dsa_broker,
                                                   watchers):
    dsa_broker.set_data("/data/shared", "a")
    link, conn = start_link()
    for name in ("c1", "c2"):
        ok(conn.add(name, "tcp://127.0.0.1:%d" % mqtt_broker.port))
        conn.wait_status(name, "connected")
    watcher = watchers(mqtt_broker.port, "shared/#")
    m1 = conn.add_mapping("c1", "/data/shared", "shared/one", dsa_qos="1")
    conn.add_mapping("c2", "/data/shared", "shared/two", dsa_qos="2")
    wait_until(lambda: dsa_broker.data_subscriptions("mqtt") == {"/data/shared": 2}, 10,
               message="one DSA subscription at the higher QoS")

    dsa_broker.set_data("/data/shared", "b")
    watcher.wait_for(lambda m: m[:2] == ("shared/one", "b"))
    watcher.wait_for(lambda m: m[:2] == ("shared/two", "b"))

    ok(dsa_broker.invoke(m1 + "/remove", {}))
    wait_until(lambda: dsa_broker.data_subscriptions("mqtt") == {"/data/shared": 2}, 10)
    dsa_broker.set_data("/data/shared", "c")
    watcher.wait_for(lambda m: m[:2] == ("shared/two", "c"))
    time.sleep(0.5)
    assert ("shared/one", "c") not in [m[:2] for m in watcher.received()]
    assert dsa_broker.violations() == []


def test_broker_restart_keeps_subscriptions_flowing(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    sub = conn.add_subscription("c", "x/#")

    mqtt_broker.stop()
    conn.wait_status("c", "not connected")
    mqtt_broker.start()
    conn.wait_status("c", "connected", timeout=30)
    # The broker forgot the subscription; the connector renewed it.
    value = dsa_broker.subscribe(sub + "/data/x%2F1")
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", "x/1", "-m", "after"]).returncode == 0
        and "x%2F1" in conn.data(sub), 10, message="message after the restart", interval=0.5)
    value.wait_value("after")


def test_broker_restart_with_traffic_in_both_directions(start_link, mqtt_broker, dsa_broker,
                                                       watchers):
    # DSA -> MQTT through a mapping and MQTT -> DSA through a subscription, both flowing while
    # mosquitto goes away and comes back; afterwards both carry the latest values.
    dsa_broker.set_data("/data/out", 0)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port, **{"Client ID": "both-ways"}))
    conn.wait_status("c", "connected")
    sub = conn.add_subscription("c", "in/#", qos="1")
    watcher = watchers(mqtt_broker.port, "out/v", qos=1)
    conn.add_mapping("c", "/data/out", "out/v", mqtt_qos="1", dsa_qos="1")
    watcher.wait_for(lambda m: m[:2] == ("out/v", "0"), what="the first mapped value")

    stop = threading.Event()
    sent = {"out": 0, "in": 0}

    def traffic():
        while not stop.wait(0.05):
            sent["out"] += 1
            dsa_broker.set_data("/data/out", sent["out"])
            r = subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-q", "1", "-t",
                                "in/v", "-m", str(sent["in"] + 1)], capture_output=True,
                               timeout=10)
            if r.returncode == 0:
                sent["in"] += 1
    feeder = threading.Thread(target=traffic, daemon=True)
    feeder.start()
    try:
        wait_until(lambda: sent["in"] > 5 and "in%2Fv" in conn.data(sub), 10)
        mqtt_broker.stop()
        conn.wait_status("c", "not connected")
        mqtt_broker.start()
        watcher.close()
        watcher = watchers(mqtt_broker.port, "out/v", qos=1)
        conn.wait_status("c", "connected", timeout=30)
        since = sent["in"]
        wait_until(lambda: sent["in"] > since + 5, 10)
    finally:
        stop.set()
        feeder.join(15)
    # The latest DSA value reaches MQTT, the latest MQTT value reaches DSA, without a new change.
    watcher.wait_for(lambda m: m[:2] == ("out/v", str(sent["out"])), 20,
                     what="the latest mapped value after the restart")
    value = dsa_broker.subscribe(sub + "/data/in%2Fv")
    value.wait_value(lambda v: str(v) == str(sent["in"]), timeout=15)
    assert len(children_of(dsa_broker, sub + "/data")) == 1
    assert dsa_broker.violations() == []


def children_of(dsa, path):
    return [k for k, v in dsa.list(path).items()
            if not k.startswith(("$", "@")) and isinstance(v, dict) and "$invokable" not in v]


def test_subscription_added_while_not_connected_starts_receiving(start_link, mqtt_broker):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    mqtt_broker.stop()
    conn.wait_status("c", "not connected")
    sub = conn.add_subscription("c", "late/#")
    mqtt_broker.start()
    conn.wait_status("c", "connected", timeout=30)
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", "late/1", "-m", "v"]).returncode == 0
        and "late%2F1" in conn.data(sub), 10, message="message on the late subscription",
        interval=0.5)


def test_link_restart_restores_connectors_subscriptions_and_mappings(
        start_link, make_mqtt_broker, dsa_broker, tmp_path, watchers):
    pwfile = tmp_path / "passwd"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(pwfile), "linkuser", PASSWORD],
                   check=True)
    broker = make_mqtt_broker(listener_lines=["allow_anonymous false",
                                              "password_file %s" % pwfile])
    dsa_broker.set_data("/data/level", 1)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % broker.port, Username="linkuser", Password=PASSWORD,
                **{"Clean Session": True}))
    conn.wait_status("c", "connected")
    sub = conn.add_subscription("c", "in/#")
    conn.add_mapping("c", "/data/level", "out/level")
    assert link.stop() == 0

    link2, conn2 = start_link(cwd=link.workdir)
    conn2.wait_status("c", "connected", timeout=30)
    listed = dsa_broker.list(conn2.path("c"))
    assert {"remove", "publish", "eml_status"} <= set(listed)
    assert PASSWORD not in json.dumps(listed)
    wait_until(lambda: {"clean", "remove", "data"} <= set(dsa_broker.list(sub)), 10)

    watcher = watchers(broker.port, "out/level", username="linkuser", password=PASSWORD)
    dsa_broker.set_data("/data/level", 2)
    watcher.wait_for(lambda m: m[:2] == ("out/level", "2"), what="mapping after the restart")
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-p", str(broker.port), "-u", "linkuser", "-P", PASSWORD, "-t", "in/1",
         "-m", "hi"]).returncode == 0 and "in%2F1" in conn2.data(sub), 10,
        message="subscription after the restart", interval=0.5)
    assert PASSWORD not in link2.stderr()


def test_remove_connector_removes_everything(start_link, mqtt_broker, dsa_broker, watchers):
    dsa_broker.set_data("/data/r", 1)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port,
                **{"LWT Topic": "will/c", "LWT Message": "gone"}))
    conn.wait_status("c", "connected")
    conn.add_subscription("c", "r/#")
    conn.add_mapping("c", "/data/r", "r/out")
    wait_until(lambda: dsa_broker.data_subscriptions("mqtt") == {"/data/r": 0}, 10)
    clients = watchers(mqtt_broker.port, "$SYS/broker/clients/connected", qos=0)
    will = watchers(mqtt_broker.port, "will/#")
    clients.wait_for(lambda m: m[1] == "3", what="link, watcher and will watcher connected")

    ok(conn.remove("c"))
    wait_until(lambda: "c" not in dsa_broker.list(conn.root), 10, message="node removed")
    wait_until(lambda: dsa_broker.data_subscriptions("mqtt") == {}, 10,
               message="DSA subscription dropped")
    clients.wait_for(lambda m: m[1] == "2", what="the link's MQTT connection to close")
    time.sleep(0.5)
    assert will.received() == []  # a clean DISCONNECT: no last will
    assert dsa_broker.violations() == []


def test_remove_connector_while_its_broker_is_down(start_link, mqtt_broker, dsa_broker):
    dsa_broker.set_data("/data/d", 1)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    sub = conn.add_subscription("c", "d/#")
    conn.add_mapping("c", "/data/d", "d/out")
    mqtt_broker.stop()
    conn.wait_status("c", "not connected")

    ok(dsa_broker.invoke(sub + "/remove", {}))  # unsubscribing needs no connection
    ok(conn.remove("c"))
    wait_until(lambda: "c" not in dsa_broker.list(conn.root), 10, message="node removed")
    wait_until(lambda: dsa_broker.data_subscriptions("mqtt") == {}, 10)
    assert dsa_broker.violations() == []


# ------------------------------------------------------------------------- shut-down, settings

def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_stopping_the_link_while_a_connect_hangs_is_clean(start_link, mqtt_broker, dsa_broker):
    """A reconnect that hangs in the TCP connect (the port's accept queue is full, so SYNs are
    dropped) must not keep the link from stopping, and must leak nothing (the asan build's
    LeakSanitizer report fails the teardown)."""
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    mqtt_broker.stop()
    conn.wait_status("c", "not connected")

    # The same port now accepts nothing: a listener that never accepts, its queue filled.
    import socket
    hole = socket.socket()
    hole.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    hole.bind(("127.0.0.1", mqtt_broker.port))
    hole.listen(0)
    fillers = []
    for _ in range(3):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(("127.0.0.1", mqtt_broker.port))
        fillers.append(f)
    try:
        time.sleep(2.5)  # the connector retries once a second: let an attempt start hanging
        assert link.stop(timeout=8) == 0
        assert link.problems() == []
    finally:
        for f in fillers + [hole]:
            f.close()


def test_keep_alive_zero_costs_no_cpu(start_link, mqtt_broker):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port, **{"Keep Alive": 0}))
    conn.wait_status("c", "connected")
    wait_until(lambda: ", k0" in mqtt_broker.log(), 10, message="a CONNECT with keep-alive 0")
    # A spinning network thread uses most of a core; an idle link next to nothing.
    before = cpu_seconds(link.pid)
    time.sleep(3)
    used = cpu_seconds(link.pid) - before
    assert used < 0.5, "the idle link used %.2f s of CPU in 3 s" % used


def test_failed_add_connector_leaves_nothing(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    bad_ca = "\x1bbytes:" + base64.b64encode(b"-----BEGIN CERTIFICATE-----\nnot pem\n").decode()
    endpoint = "tcp://127.0.0.1:%d" % mqtt_broker.port
    text = failed_text(conn.add("c", endpoint, Secure=True, **{"CA Certificate": bad_ca}))
    assert "invalid certificate" in text
    # Answered only once the node is gone: a retry does not meet "Name exists".
    ok(conn.add("c", endpoint))
    conn.wait_status("c", "connected")
    ok(conn.remove("c"))
    wait_until(lambda: "c" not in dsa_broker.list(conn.root), 10, message="node removed")
    assert list((link.workdir / "connectors").rglob("*")) == []

    # Nothing of the failed one was saved either.
    assert failed_text(conn.add("c", endpoint, Secure=True, **{"CA Certificate": bad_ca}))
    assert link.stop() == 0
    link2, conn2 = start_link(cwd=link.workdir)
    assert "c" not in dsa_broker.list(conn2.root)


def test_removed_connector_ca_is_not_trusted_again(start_link, make_mqtt_broker, dsa_broker,
                                                   tmp_path):
    certs = tmp_path / "certs"
    certs.mkdir()
    ca, cert, key = make_test_ca(certs)
    broker = make_mqtt_broker(listener_lines=["cafile %s" % ca, "certfile %s" % cert,
                                              "keyfile %s" % key, "allow_anonymous true"])
    link, conn = start_link()
    endpoint = "ssl://localhost:%d" % broker.port
    ca_param = "\x1bbytes:" + base64.b64encode(ca.read_bytes()).decode()
    ok(conn.add("tls", endpoint, Secure=True, **{"CA Certificate": ca_param}))
    conn.wait_status("tls", "connected")
    ok(conn.remove("tls"))
    wait_until(lambda: "tls" not in dsa_broker.list(conn.root), 10, message="node removed")
    assert list((link.workdir / "connectors").rglob("*.pem")) == []

    # Same name, no CA: the broker's certificate is not trusted any more.
    # The handshake fails in the action's connect or right after it on the network thread.
    again = conn.add("tls", endpoint, Secure=True)
    if again.error is None and again.rows and again.rows[0][0] is True:
        wait_until(lambda: "alert unknown ca" in broker.log(), 10, message="the refused CA")
        assert conn.status("tls") != "connected"
    else:
        assert "TLS" in failed_text(again) or "certificate" in failed_text(again)


ADD_CONNECTOR = {"Name": "c2", "Endpoint": "tcp://127.0.0.1:1"}


@pytest.mark.parametrize("action,params,expected", [
    ("subscription", {"Topic": "a/b", "QoS": "5"}, "QoS must be 0, 1 or 2, not '5'"),
    ("subscription", {"Topic": "a/#/b", "QoS": "0"}, "Topic not valid for subscribing"),
    ("connector", dict(ADD_CONNECTOR, **{"LWT Topic": "w", "LWT Message": "x", "LWT QoS": "7"}),
     "LWT QoS must be 0, 1 or 2, not '7'"),
    ("connector", dict(ADD_CONNECTOR, **{"LWT Topic": "", "LWT Message": "x"}),
     "LWT Message needs an LWT Topic"),
    ("connector", dict(ADD_CONNECTOR, **{"LWT Topic": "w/+", "LWT Message": "x"}),
     "LWT Topic not valid for publishing"),
    ("connector", dict(ADD_CONNECTOR, **{"Keep Alive": 3}), "Keep Alive must be 0"),
    ("connector", dict(ADD_CONNECTOR, **{"Keep Alive": 70000}), "Keep Alive must be 0"),
    ("mapping", {"DSA Path": ""}, "DSA Path must be an absolute DSA path"),
    ("mapping", {"DSA Path": "nothing"}, "DSA Path must be an absolute DSA path"),
    ("mapping", {"DSA Path": "/"}, "DSA Path must be an absolute DSA path"),
    ("mapping", {"MQTT QoS": "3"}, "MQTT QoS must be 0, 1 or 2, not '3'"),
])
def test_invalid_settings_fail_and_save_nothing(start_link, mqtt_broker, dsa_broker, action,
                                                params, expected):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    if action == "connector":
        where, invoke = conn.root, conn.root + "/add_connector"
    elif action == "subscription":
        where = conn.path("c") + "/subscriptions"
        invoke = where + "/add_subscription"
    else:
        where = conn.path("c") + "/mappings"
        invoke = where + "/add_mapping"
        params = dict({"Name": "m", "MQTT Topic": "out/t", "MQTT QoS": "0",
                       "MQTT Retained": False, "DSA Path": "/data/x", "DSA QoS": "0"}, **params)
    before = set(dsa_broker.list(where))
    assert expected in failed_text(dsa_broker.invoke(invoke, params))
    assert set(dsa_broker.list(where)) == before


def test_a_new_subscriber_of_a_subscribed_node_gets_its_current_value_at_once(
        start_link, make_mqtt_broker, dsa_broker, watchers):
    """The DSA broker sends a node's value once, when the link first subscribes it; every mapping
    added later (a plain one, one at a higher DSA QoS, a subtree mapping, one whose connector
    holds its values until it connects) starts with that value all the same."""
    mqtt_broker = make_mqtt_broker(listener_lines=["allow_anonymous true"])
    away = make_mqtt_broker("away", listener_lines=["allow_anonymous true"])
    away.stop()
    dsa_broker.set_data("/data/shared", "a")
    dsa_broker.set_data("/data/dir/t", "b")
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    watcher = watchers(mqtt_broker.port, "m/#", qos=1)
    conn.add_mapping("c", "/data/shared", "m/first", mqtt_qos="1")
    conn.add_mapping("c", "/data/dir/t", "m/single", mqtt_qos="1")
    watcher.wait_for(lambda m: m[:2] == ("m/first", "a"), what="the first mapping")
    watcher.wait_for(lambda m: m[:2] == ("m/single", "b"), what="the single mapping")

    conn.add_mapping("c", "/data/shared", "m/second", mqtt_qos="1")
    conn.add_mapping("c", "/data/shared", "m/durable", mqtt_qos="1", dsa_qos="2")
    ok(dsa_broker.invoke(conn.path("c") + "/mappings/add_subtree_mapping",
                         {"Name": "dir", "DSA Path": "/data/dir", "Topic Prefix": "m/tree",
                          "MQTT QoS": "1"}))
    for topic, value in [("m/second", "a"), ("m/durable", "a"), ("m/tree/t", "b")]:
        watcher.wait_for(lambda m: m[:2] == (topic, value), what="the current value on " + topic)

    # Store and forward: a connector without connection holds the current value for its broker.
    ok(conn.add("held", "tcp://127.0.0.1:%d" % away.port))
    conn.wait_status("held", "not connected")
    conn.add_mapping("held", "/data/shared", "m/held", mqtt_qos="1", retained=True)
    dsa_broker.subscribe(conn.path("held") + "/queued").wait_value(1, timeout=15)
    away.start()
    conn.wait_status("held", "connected", timeout=30)
    watchers(away.port, "m/held", qos=1).wait_for(lambda m: m[:2] == ("m/held", "a"),
                                                  what="the held current value")
    # Each mapping published the one value it was handed, once.
    got = [m[:2] for m in watcher.received()]
    assert sorted(got) == sorted([("m/first", "a"), ("m/single", "b"), ("m/second", "a"),
                                  ("m/durable", "a"), ("m/tree/t", "b")]), got
    assert dsa_broker.violations() == []


def test_second_mapping_of_one_target_fails(start_link, mqtt_broker, dsa_broker, watchers):
    dsa_broker.set_data("/data/a", 1)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    conn.add_mapping("c", "/data/a", "out/t", mqtt_qos="1", name="first")
    result = dsa_broker.invoke(conn.path("c") + "/mappings/add_mapping",
                               {"Name": "second", "MQTT Topic": "out/t", "MQTT QoS": "1",
                                "MQTT Retained": False, "DSA Path": "/data/b", "DSA QoS": "0"})
    assert "a mapping to MQTT topic 'out/t' with QoS 1 and retain off exists already" in \
        failed_text(result)
    assert "second" not in dsa_broker.list(conn.path("c") + "/mappings")
    # Another QoS is another target; a DSA node that does not exist yet is fine.
    conn.add_mapping("c", "/data/not-yet", "out/t", mqtt_qos="0", name="other")
    watcher = watchers(mqtt_broker.port, "out/t")
    dsa_broker.set_data("/data/a", 2)
    watcher.wait_for(lambda m: m[:2] == ("out/t", "2"), what="the first mapping still works")


def test_payload_bytes_travel_unchanged(start_link, mqtt_broker, dsa_broker, watchers):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    sub = conn.add_subscription("c", "p/#")
    cases = {
        "p/random": bytes(range(256))[::-1][:100],  # invalid UTF-8
        "p/zero": b"a\x00b",
        "p/text": "h\u00e9llo\nw\u00f6rld \u2713".encode(),
    }
    for topic, payload in cases.items():
        proc = subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", topic, "-s"],
                              input=payload, check=True)
        assert proc.returncode == 0
    for topic, payload in cases.items():
        expected = payload.decode() if topic == "p/text" else \
            "\x1bbytes:" + base64.b64encode(payload).decode()
        dsa_broker.subscribe(sub + "/data/" + dsa_escape(topic)).wait_value(expected)

    # Publish sends a binary value's bytes.
    watcher = watchers(mqtt_broker.port, "bin/#")
    raw = bytes([0, 1, 0xFF, 0xC3, 0x28, 10])
    ok(dsa_broker.invoke(conn.path("c") + "/publish",
                         {"Topic": "bin/x", "Value": "\x1bbytes:" + base64.b64encode(raw).decode(),
                          "Retained": False}))
    watcher.wait_for(lambda m: m[0] == "bin/x", what="the binary publish")
    assert watcher.payloads[0] == raw


def test_logs_name_connectors_and_keep_secrets(start_link, mqtt_broker, dsa_broker):
    dsa_broker.set_data("/data/m", 0)
    link, conn = start_link()
    text = failed_text(conn.add("u", "tcp://bob:%s@127.0.0.1:%d" % (PASSWORD, mqtt_broker.port)))
    assert "Username and Password" in text and PASSWORD not in text
    assert "u" not in dsa_broker.list(conn.root)

    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port, Username="user-zq81",
                Password=PASSWORD))
    conn.wait_status("c", "connected")
    conn.add_mapping("c", "/data/m", "m/out")
    mqtt_broker.stop()
    conn.wait_status("c", "not connected")
    for value in range(1, 6):
        dsa_broker.set_data("/data/m", value)
    wait_until(lambda: "mapped values are held until the connection is back" in link.stderr(),
               10, message="the held-values warning")
    time.sleep(1.5)  # a few reconnect attempts
    ok(conn.remove("c"))
    wait_until(lambda: "c" not in dsa_broker.list(conn.root), 10, message="node removed")

    out = link.stderr() + link.stdout()
    assert PASSWORD not in out and "user-zq81" not in out  # not even in debug traces
    logged = "\n".join(ln for ln in out.splitlines() if " DEBUG" not in ln)
    assert logged.count("mapped values are held until the connection is back") == 1
    assert logged.count("unexpected disconnect") == 1
    assert "connector /connectors/c: unexpected disconnect" in logged
    assert "remove_connector" not in logged  # no warning for a disconnect that could not happen



def test_a_broker_that_never_answers_the_connect_fails_the_attempt_in_time(start_link,
                                                                           dsa_broker):
    # TCP is accepted, the CONNECT is read and never answered.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(0.2)
    accepted = []
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                accepted.append(server.accept()[0])
            except OSError:
                pass
    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        link, conn = start_link()
        ok(conn.add("silent", "tcp://127.0.0.1:%d" % server.getsockname()[1],
                    **{"Keep Alive": 5}))
        status = dsa_broker.subscribe(conn.path("silent") + "/eml_status")
        status.wait_value(lambda v: "no CONNACK from the broker within 5 s" in json.dumps(v),
                          timeout=15)
        conn.wait_status("silent", "not connected")
        wait_until(lambda: len(accepted) >= 2, 15, message="a second attempt")
        wait_for_text(link.stderr, "connector /connectors/silent: not connected: no CONNACK")
    finally:
        stop.set()
        thread.join(5)
        for s in accepted:
            s.close()
        server.close()
