"""End-to-end tests of commands from DSA to devices through an endpoint with Commands on: real
devices (mosquitto_sub, paho-mqtt, MQTT.js over ws) subscribe to their command topics, an operator
sends commands through the DSA test broker (Send Command, command nodes), and the link delivers
them as a broker would."""

import json
import pathlib
import queue
import subprocess
import threading

import paho.mqtt.client as paho
import pytest

from e2e_util import free_port, ok, wait_for_text, wait_until
from mqtt_helpers import RawClient, gen_connect, make_certificate, mqtt_str, packet
from test_endpoint_nodes import Endpoints, binary

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

PEERS = pathlib.Path(__file__).resolve().parents[1] / "peers"


@pytest.fixture
def start_link(link_process, mqtt_binary, dsa_broker):
    def start(**kwargs):
        kwargs.setdefault("extra_args", ("--debug", "2"))
        link = link_process(mqtt_binary, **kwargs)
        return link, Endpoints(dsa_broker, link)
    return start


def send_command(dsa, eps, endpoint, client, topic, payload, qos=0, retain=False):
    return dsa.invoke(eps.path(endpoint, client) + "/send_command",
                      {"Topic": topic, "Payload": payload, "QoS": str(qos), "Retain": retain},
                      timeout=15)


class Lines:
    """A child process whose standard output is read line by line on a thread."""

    def __init__(self, args, cwd=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, cwd=cwd)
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def wait(self, predicate, what, timeout=15):
        return wait_until(lambda: predicate(self.snapshot()), timeout, message=what)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class JsDevice(Lines):
    """An MQTT.js device (tests/peers/mqtt_subscribe.js)."""

    def __init__(self, url, client_id, filter_, qos, version, clean=True):
        super().__init__(["node", str(PEERS / "mqtt_subscribe.js"), url, client_id, filter_,
                          str(qos), str(version), "1" if clean else "0"], cwd=PEERS)

    def events(self, kind):
        return [e for e in (json.loads(l) for l in self.snapshot() if l.startswith("{"))
                if e["event"] == kind]

    def wait_suback(self):
        return self.wait(lambda _: self.events("suback"), "SUBACK")

    def wait_messages(self, n):
        self.wait(lambda _: len(self.events("message")) >= n, "%d commands" % n)
        return self.events("message")


class PahoDevice:
    """A paho-mqtt device that records what it receives."""

    def __init__(self, port, client_id, version=paho.MQTTv311, clean=True, transport="tcp",
                 expiry=None):
        kw = {"client_id": client_id, "protocol": version, "transport": transport}
        if version != paho.MQTTv5:
            kw["clean_session"] = clean
        self.client = paho.Client(**kw)
        self.messages = queue.Queue()
        self.granted = queue.Queue()
        self.client.on_message = lambda c, u, m: self.messages.put(
            (m.topic, m.payload.decode(), m.qos, m.retain))
        self.client.on_subscribe = lambda c, u, mid, granted, *rest: self.granted.put(granted)
        self.connacks = queue.Queue()  # Session Present of each CONNACK
        self.client.on_connect = lambda c, u, flags, rc, *rest: self.connacks.put(
            bool(flags.get("session present")))
        if transport == "websockets":
            self.client.ws_set_options(path="/mqtt")
        if version == paho.MQTTv5:
            from paho.mqtt.properties import Properties
            from paho.mqtt.packettypes import PacketTypes
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = expiry if expiry is not None else (0 if clean else 300)
            self.client.connect("127.0.0.1", port, keepalive=30, clean_start=clean,
                                properties=props)
        else:
            self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()

    def subscribe(self, filter_, qos):
        self.client.subscribe(filter_, qos)
        return self.granted.get(timeout=15)

    def take(self, n):
        return [self.messages.get(timeout=15) for _ in range(n)]

    def close(self, session_expiry=None):
        if session_expiry is None:
            self.client.disconnect()
        else:
            # MQTT 5: a DISCONNECT that sets a new Session Expiry Interval
            from paho.mqtt.properties import Properties
            from paho.mqtt.packettypes import PacketTypes
            props = Properties(PacketTypes.DISCONNECT)
            props.SessionExpiryInterval = session_expiry
            self.client.disconnect(properties=props)
        self.client.loop_stop()


def counter(dsa, path):
    """A counter's current value; None while it does not exist."""
    try:
        sub = dsa.subscribe(path)
    except Exception:
        return None
    try:
        wait_until(lambda: sub.values(), 2, message=path)
        return sub.latest
    except Exception:
        return None
    finally:
        sub.unsubscribe()


def add_commands_endpoint(eps, name, port, **params):
    ok(eps.add(name, port, Commands=True, **params))
    eps.wait_status(name, "running")


def wait_client(eps, endpoint, client_id):
    wait_until(lambda: "send_command" in eps.listed(endpoint, client_id), 15,
               message="Send Command of " + client_id)


# ------------------------------------------------------------------------- tests

def test_mosquitto_sub_gets_send_command_and_command_node_values(start_link, dsa_broker):
    """The worked example of the operator's page: a device on mosquitto_sub -t 'cmd/dev1/#'."""
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "plant", port)
    sub = Lines(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-i", "dev1", "-q", "2",
                 "-t", "cmd/dev1/#", "-v", "-d"])
    try:
        sub.wait(lambda ls: any("SUBACK" in l for l in ls), "SUBACK")
        assert any("Client dev1 received SUBACK" in l for l in sub.snapshot())
        wait_client(eps, "plant", "dev1")
        for qos in (0, 1, 2):
            ok(send_command(dsa_broker, eps, "plant", "dev1", "cmd/dev1/q%d" % qos,
                            "on %d" % qos, qos=qos))
            sub.wait(lambda ls, q=qos: "cmd/dev1/q%d on %d" % (q, q) in ls, "QoS %d command" % qos)
            # mosquitto_sub -d names the QoS of what it received
            sub.wait(lambda ls, q=qos: any("received PUBLISH" in l and "q%d" % q in l
                                           and "cmd/dev1/q%d" % q in l for l in ls),
                     "QoS %d on the wire" % qos)
        ok(dsa_broker.invoke(eps.path("plant", "dev1") + "/add_command",
                             {"Name": "setpoint", "Topic": "cmd/dev1/setpoint", "Type": "Double",
                              "QoS": "1", "Retain": False}, timeout=15))
        node = eps.path("plant", "dev1") + "/commands/setpoint"
        wait_until(lambda: dsa_broker.list(node).get("$writable") == "write", 15,
                   message="the writable command node")
        dsa_broker.set(node, 21.5)
        sub.wait(lambda ls: "cmd/dev1/setpoint 21.5" in ls, "the set value")
        assert eps.value("plant", "dev1", "commands", "setpoint") == 21.5
        # Adding a command of the same name replaces it: a set goes to the new topic only.
        ok(dsa_broker.invoke(eps.path("plant", "dev1") + "/add_command",
                             {"Name": "setpoint", "Topic": "cmd/dev1/sp2", "Type": "Int",
                              "QoS": "0", "Retain": False}, timeout=15))
        wait_until(lambda: dsa_broker.list(node).get("$type") == "int", 15,
                   message="the replaced command node")
        dsa_broker.set(node, 3)
        sub.wait(lambda ls: "cmd/dev1/sp2 3" in ls, "the set value on the new topic")
        assert "cmd/dev1/setpoint 3" not in sub.snapshot()
        # A topic outside the client's command topics is refused with a clear error.
        r = send_command(dsa_broker, eps, "plant", "dev1", "cmd/dev2/x", "1")
        assert r.error is not None and "command topics" in json.dumps(r.error)
    finally:
        sub.close()
    metrics = link.path + "/metrics/endpoints/plant/"
    wait_until(lambda: counter(dsa_broker, metrics + "commands_delivered") == 5, 20,
               interval=0.5, message="commands_delivered = 5")
    assert counter(dsa_broker, metrics + "commands_sent") == 5


@pytest.mark.parametrize("transport,version", [("tcp", 5), ("ws", 4), ("ws", 5)])
def test_mqtt_js_and_paho_devices_over_tcp_and_ws_in_both_versions(start_link, dsa_broker,
                                                                   transport, version):
    link, eps = start_link()
    port = free_port()
    params = {"Transport": "ws"} if transport == "ws" else {}
    add_commands_endpoint(eps, "site", port, **params)
    url = ("ws://127.0.0.1:%d/mqtt" if transport == "ws" else "mqtt://127.0.0.1:%d") % port
    js = JsDevice(url, "js-dev", "cmd/js-dev/#", 2, version)
    paho_version = paho.MQTTv5 if version == 5 else paho.MQTTv311
    pd = PahoDevice(port, "paho-dev", paho_version,
                    transport="websockets" if transport == "ws" else "tcp")
    try:
        assert js.wait_suback()[0]["granted"] == [2]
        granted = pd.subscribe("cmd/paho-dev/+", 1)
        granted = [getattr(g, "value", g) for g in granted]
        assert granted == [1]
        wait_client(eps, "site", "js-dev")
        wait_client(eps, "site", "paho-dev")
        for qos in (0, 1, 2):
            ok(send_command(dsa_broker, eps, "site", "js-dev", "cmd/js-dev/a", str(qos), qos=qos))
            ok(send_command(dsa_broker, eps, "site", "paho-dev", "cmd/paho-dev/b", str(qos),
                            qos=qos))
        got = js.wait_messages(3)
        assert [(m["topic"], m["payload"], m["qos"]) for m in got] == [
            ("cmd/js-dev/a", "0", 0), ("cmd/js-dev/a", "1", 1), ("cmd/js-dev/a", "2", 2)]
        # The paho device subscribed at QoS 1: QoS 2 arrives as QoS 1.
        assert pd.take(3) == [("cmd/paho-dev/b", "0", 0, False), ("cmd/paho-dev/b", "1", 1, False),
                              ("cmd/paho-dev/b", "2", 1, False)]
    finally:
        js.close()
        pd.close()


@pytest.mark.parametrize("transport", ["tls", "wss"])
def test_commands_over_tls_and_wss(start_link, dsa_broker, tmp_path, transport):
    cert, key = make_certificate(tmp_path)
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "secure", port, Transport=transport,
                          **{"CA Certificate": binary(cert.read_bytes()),
                             "CA Certificate Key": binary(key.read_bytes())})
    url = ("wss://127.0.0.1:%d/mqtt" if transport == "wss" else "mqtts://127.0.0.1:%d") % port
    js = JsDevice(url, "tls-dev", "cmd/tls-dev/#", 1, 5)
    try:
        assert js.wait_suback()[0]["granted"] == [1]
        wait_client(eps, "secure", "tls-dev")
        ok(send_command(dsa_broker, eps, "secure", "tls-dev", "cmd/tls-dev/x", "over tls", qos=1))
        got = js.wait_messages(1)
        assert [(m["topic"], m["payload"], m["qos"]) for m in got] == [
            ("cmd/tls-dev/x", "over tls", 1)]
    finally:
        js.close()


@pytest.mark.parametrize("version", [4, 5])
def test_a_device_cannot_subscribe_to_another_devices_commands(start_link, dsa_broker, version):
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "guarded", port)
    with RawClient(port) as c:
        if version == 5:
            c.send(packet(0x10, mqtt_str("MQTT") + bytes([5, 0x02, 0, 60, 0]) + mqtt_str("dev1")))
            head = c.recv_exact(2)
            c.recv_exact(head[1])
            props = b"\x00"
        else:
            c.send(gen_connect("dev1"))
            assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00])
            props = b""
        filters = [("cmd/dev2/#", 1), ("cmd/+/#", 1), ("#", 0), ("cmd/dev1/#", 1)]
        body = b"\x00\x05" + props + b"".join(mqtt_str(f) + bytes([q]) for f, q in filters)
        c.send(packet(0x82, body))
        refused = 0x87 if version == 5 else 0x80
        expected = bytes([refused, refused, refused, 1])
        got = c.recv_exact(2 + 2 + len(props) + 4)
        assert got[0] == 0x90 and got[-4:] == expected, got.hex(" ")
    wait_for_text(link.stderr, "SUBSCRIBE of client 'dev1' to 'cmd/dev2/#' refused at endpoint")


def test_a_device_that_never_acknowledges_fills_its_window_and_others_go_on(start_link,
                                                                           dsa_broker):
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "stubborn", port)
    with RawClient(port) as mute:
        mute.send(gen_connect("mute"))
        assert mute.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00])
        mute.send(packet(0x82, b"\x00\x01" + mqtt_str("cmd/mute/#") + b"\x01"))
        assert mute.recv_exact(5) == bytes([0x90, 0x03, 0x00, 0x01, 0x01])
        wait_client(eps, "stubborn", "mute")
        for n in range(30):
            ok(send_command(dsa_broker, eps, "stubborn", "mute", "cmd/mute/t", "%02d" % n, qos=1))
        # MQTT 3.1.1: a window of 20 unacknowledged commands, ids 1 to 20; the rest waits.
        one = 2 + 2 + len("cmd/mute/t") + 2 + 2
        got = mute.recv_exact(20 * one, timeout=15)
        ids = [int.from_bytes(got[k * one + 14:k * one + 16], "big") for k in range(20)]
        assert ids == list(range(1, 21))
        with pytest.raises(Exception):
            mute.recv_exact(1, timeout=1)  # nothing beyond the window
        # Another device is served meanwhile.
        other = PahoDevice(port, "other")
        try:
            other.subscribe("cmd/other/#", 1)
            ok(send_command(dsa_broker, eps, "stubborn", "other", "cmd/other/x", "go", qos=1))
            assert other.take(1) == [("cmd/other/x", "go", 1, False)]
        finally:
            other.close()
        # One acknowledgement lets the next waiting command out.
        mute.send(bytes([0x40, 0x02, 0x00, 0x01]))
        nxt = mute.recv_exact(one, timeout=15)
        assert nxt[-2:] == b"20" and int.from_bytes(nxt[14:16], "big") == 21


def test_kept_session_gets_queued_and_retained_commands_after_reconnecting(start_link,
                                                                           dsa_broker):
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "keep", port, **{"Command Queue": 2})
    dev = PahoDevice(port, "sleepy", clean=False)
    assert dev.subscribe("cmd/sleepy/#", 1) == (1,)
    wait_client(eps, "keep", "sleepy")
    dev.close()
    metrics = link.path + "/metrics/endpoints/keep/"
    wait_until(lambda: counter(dsa_broker, metrics + "connected_clients") == 0, 20,
               interval=0.5, message="the device gone")
    # Away: QoS 1 commands queue (the oldest beyond the queue setting is dropped), QoS 0 ones
    # are not kept; a retained one is kept for its topic.
    for n in range(1, 4):
        ok(send_command(dsa_broker, eps, "keep", "sleepy", "cmd/sleepy/n", str(n), qos=1))
    ok(send_command(dsa_broker, eps, "keep", "sleepy", "cmd/sleepy/q0", "lost", qos=0))
    ok(send_command(dsa_broker, eps, "keep", "sleepy", "cmd/sleepy/mode", "auto", qos=1,
                    retain=True))
    back = PahoDevice(port, "sleepy", clean=False)
    try:
        # Queue setting 2: "3" and the retained "auto" were the last two queued.
        got = back.take(2)
        assert [(t, p) for t, p, _, _ in got] == [("cmd/sleepy/n", "3"), ("cmd/sleepy/mode", "auto")]
    finally:
        back.close()
    # A new device subscribing later gets the retained command, marked retained.
    fresh = PahoDevice(port, "sleepy")
    try:
        fresh.subscribe("cmd/sleepy/mode", 1)
        assert fresh.take(1) == [("cmd/sleepy/mode", "auto", 1, True)]
    finally:
        fresh.close()
    # "1" and "2" (the oldest queued) and the QoS 0 one.
    wait_until(lambda: counter(dsa_broker, metrics + "commands_dropped") == 3, 20, interval=0.5,
               message="three dropped")


def test_command_nodes_survive_a_restart_and_come_from_the_configuration_document(
        start_link, dsa_broker):
    link, eps = start_link()
    port = free_port()
    config = link.path + "/apply_configuration/@call"
    wait_until(lambda: "@call" in dsa_broker.list(link.path + "/apply_configuration"), 15)
    document = {"endpoints": [{
        "name": "doc", "secure": False, "port": str(port), "metrics": {},
        "commands": True, "commandTopic": "dev/%c/cmd/#",
        "clientCommands": {"never-seen": [{"name": "valve", "topic": "dev/never-seen/cmd/valve",
                                           "type": "Bool", "qos": 1, "retain": True}]}}]}
    r = dsa_broker.invoke(config, {"Configuration": json.dumps(document)}, timeout=60)
    assert r.error is None, r.error
    eps.wait_status("doc", "running")
    node = eps.path("doc", "never-seen") + "/commands/valve"
    wait_until(lambda: dsa_broker.list(node).get("$writable") == "write", 15,
               message="the command node of a client that never connected")

    link.stop()
    link, eps = start_link(cwd=link.workdir)
    eps.wait_status("doc", "running")
    wait_until(lambda: dsa_broker.list(node).get("$writable") == "write", 15,
               message="the command node after the restart")
    dsa_broker.set(node, True)  # retained: waits for the device
    dev = PahoDevice(port, "never-seen")
    try:
        dev.subscribe("dev/never-seen/cmd/#", 1)
        assert dev.take(1) == [("dev/never-seen/cmd/valve", "true", 1, True)]
    finally:
        dev.close()
    listed = eps.listed("doc")
    assert listed["$commands"] is True and listed["$commandTopic"] == "dev/%c/cmd/#"


def test_retained_commands_outlive_a_restart_and_cleared_ones_stay_cleared(start_link,
                                                                           dsa_broker):
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "held", port)
    dev = PahoDevice(port, "dev")
    try:
        dev.subscribe("cmd/dev/#", 1)
        wait_client(eps, "held", "dev")
        ok(send_command(dsa_broker, eps, "held", "dev", "cmd/dev/mode", "auto", qos=1,
                        retain=True))
        ok(send_command(dsa_broker, eps, "held", "dev", "cmd/dev/gone", "x", qos=1, retain=True))
        ok(send_command(dsa_broker, eps, "held", "dev", "cmd/dev/gone", "", qos=1, retain=True))
        dev.take(3)
    finally:
        dev.close()
    link.stop()
    link, eps = start_link(cwd=link.workdir)
    eps.wait_status("held", "running")
    fresh = PahoDevice(port, "dev")
    try:
        fresh.subscribe("cmd/dev/#", 1)
        assert fresh.take(1) == [("cmd/dev/mode", "auto", 1, True)]
        # The cleared one did not come back: the next command to arrive is a new one.
        wait_client(eps, "held", "dev")
        ok(send_command(dsa_broker, eps, "held", "dev", "cmd/dev/now", "marker", qos=1))
        assert fresh.take(1)[0][:2] == ("cmd/dev/now", "marker")
    finally:
        fresh.close()


def test_with_commands_off_the_endpoint_behaves_as_before(start_link, dsa_broker):
    link, eps = start_link()
    port = free_port()
    ok(eps.add("plain", port))
    eps.wait_status("plain", "running")
    with RawClient(port) as c:
        c.send(gen_connect("dev1"))
        assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00])
        c.send(packet(0x82, b"\x00\x07" + mqtt_str("cmd/dev1/#") + b"\x01"))
        assert c.recv_exact(5) == bytes([0x90, 0x03, 0x00, 0x07, 0x80])
        # A PUBACK the server never asked for ends the connection, as before.
        c.send(bytes([0x40, 0x02, 0x00, 0x01]))
        assert c.closed_within(10)
    wait_until(lambda: "dev1" in eps.clients("plain"), 15)
    listed = eps.listed("plain")
    assert not any(k.startswith("$command") for k in listed)
    assert "send_command" not in eps.listed("plain", "dev1")


# Session Expiry Interval at CONNECT, the one a DISCONNECT sets, and whether the session (with the
# command queued while the device was away) is there at the next CONNECT.
EXPIRY_CASES = [
    # id, CONNECT's interval, DISCONNECT's interval, kept at the next CONNECT
    ("kept", 300, None, True),
    ("zero", 0, None, False),  # [MQTT-3.1.2-23]: nothing outlives the connection
    ("expired", 2, None, False),
    ("disconnect-zero", 300, 0, False),
]


@pytest.mark.parametrize("case", EXPIRY_CASES, ids=[c[0] for c in EXPIRY_CASES])
def test_mqtt5_session_expiry_of_kept_commands(start_link, dsa_broker, case):
    name, expiry, on_disconnect, kept = case
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "expiry", port)
    dev = PahoDevice(port, "dev", paho.MQTTv5, clean=False, expiry=expiry)
    assert dev.connacks.get(timeout=15) is False
    dev.subscribe("cmd/dev/#", 1)
    wait_client(eps, "expiry", "dev")
    dev.close(session_expiry=on_disconnect)
    metrics = link.path + "/metrics/endpoints/expiry/"
    wait_until(lambda: counter(dsa_broker, metrics + "connected_clients") == 0, 20,
               interval=0.5, message="the device gone")
    ok(send_command(dsa_broker, eps, "expiry", "dev", "cmd/dev/away", "queued", qos=1))
    if name == "expired":
        # The queued command goes with the session once its 2 s are over.
        wait_until(lambda: counter(dsa_broker, metrics + "commands_dropped") == 1, 20,
                   interval=0.5, message="the expired session's command dropped")
    back = PahoDevice(port, "dev", paho.MQTTv5, clean=False, expiry=300)
    try:
        assert back.connacks.get(timeout=15) is kept
        if not kept:
            back.subscribe("cmd/dev/#", 1)
        # The first command to arrive shows whether the queued one was still there.
        ok(send_command(dsa_broker, eps, "expiry", "dev", "cmd/dev/now", "marker", qos=1))
        first = back.take(1)[0][:2]
        assert first == (("cmd/dev/away", "queued") if kept else ("cmd/dev/now", "marker"))
    finally:
        back.close()


# ------------------------------------------------------------------------- abuse

def read_packet(c, timeout=15):
    """One whole MQTT packet from a RawClient: (first byte, body)."""
    first = c.recv_exact(1, timeout)[0]
    n, shift = 0, 0
    while True:
        b = c.recv_exact(1, timeout)[0]
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return first, c.recv_exact(n, timeout) if n else b""


def raw_device(port, client_id, version=4):
    c = RawClient(port)
    if version == 5:
        c.send(packet(0x10, mqtt_str("MQTT") + bytes([5, 0x02, 0, 60, 0]) + mqtt_str(client_id)))
    else:
        c.send(gen_connect(client_id))
    first, body = read_packet(c)
    assert first == 0x20 and body[1] == 0, body.hex(" ")
    return c


def subscribe_packet(filters, mid, v5=False, unsubscribe=False):
    body = mid.to_bytes(2, "big") + (b"\x00" if v5 else b"")
    for f, q in filters:
        body += mqtt_str(f) + (b"" if unsubscribe else bytes([q]))
    return packet(0xA2 if unsubscribe else 0x82, body)


def many_filters(port, **_):
    """10,000 filters in one SUBSCRIBE: one SUBACK code each, the first 100 granted."""
    with raw_device(port, "dev1", 5) as c:
        c.send(subscribe_packet([("cmd/dev1/f%d" % i, 1) for i in range(10000)], 9, v5=True))
        first, body = read_packet(c)
        assert first == 0x90 and body[:3] == b"\x00\x09\x00"
        codes = body[3:]
        assert len(codes) == 10000
        assert set(codes[:100]) == {1} and set(codes[100:]) == {0x97}  # Quota exceeded
        yield


def long_filters(port, **_):
    """Filters of 65,535 bytes: one inside the device's topics (granted), one outside."""
    inside = "cmd/dev1/" + "x" * (65535 - 9)
    outside = "cmd/dev2/" + "x" * (65535 - 9)
    with raw_device(port, "dev1") as c:
        c.send(subscribe_packet([(inside, 1), (outside, 1)], 3))
        assert read_packet(c) == (0x90, b"\x00\x03\x01\x80")
        yield


def storm(port, dsa, eps, **_):
    """2,000 SUBSCRIBE / UNSUBSCRIBE pairs in one burst: every one answered in order, and none
    of them left behind."""
    with raw_device(port, "dev1") as c:
        burst = b""
        for i in range(1, 2001):
            topic = "cmd/dev1/s%d" % (i % 50)
            burst += subscribe_packet([(topic, 0)], i)
            burst += subscribe_packet([(topic, 0)], i, unsubscribe=True)
        c.send(burst)
        for i in range(1, 2001):
            assert read_packet(c) == (0x90, i.to_bytes(2, "big") + b"\x00")
            assert read_packet(c) == (0xB0, i.to_bytes(2, "big"))
        c.send(subscribe_packet([("cmd/dev1/final", 0)], 1))
        assert read_packet(c) == (0x90, b"\x00\x01\x00")
        wait_client(eps, "abuse", "dev1")
        ok(send_command(dsa, eps, "abuse", "dev1", "cmd/dev1/s7", "unsubscribed"))
        ok(send_command(dsa, eps, "abuse", "dev1", "cmd/dev1/final", "last"))
        first, body = read_packet(c)
        assert first == 0x30 and body == mqtt_str("cmd/dev1/final") + b"last"
        yield


def vm_rss_kib(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def reads_nothing(port, dsa, eps, link, **_):
    """A device that reads nothing (its TCP receive window fills) gets 200 commands of 200 kB,
    QoS 0 and 1: the link keeps at most the queue setting (10) of them per kind for it, drops
    the rest, and its memory does not grow with what was sent (40 MB)."""
    import socket
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    c = RawClient.__new__(RawClient)
    c.sock = sock
    try:
        c.send(gen_connect("stuck"))
        assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x00])
        c.send(subscribe_packet([("cmd/stuck/#", 1)], 1))
        assert c.recv_exact(5) == bytes([0x90, 0x03, 0x00, 0x01, 0x01])
        wait_client(eps, "abuse", "stuck")
        before = vm_rss_kib(link.pid)
        payload = "x" * 200000
        for n in range(200):
            ok(send_command(dsa, eps, "abuse", "stuck", "cmd/stuck/big", payload, qos=n % 2))
        metrics = link.path + "/metrics/endpoints/abuse/"
        # QoS 1: 10 in flight (the window is capped by the queue setting) and 10 queued of 100;
        # QoS 0: dropped once 10 packets wait on the connection.
        wait_until(lambda: (counter(dsa, metrics + "commands_dropped") or 0) >= 80 + 80, 30,
                   interval=0.5, message="the commands beyond the bounds dropped")
        grown = vm_rss_kib(link.pid) - before
        assert grown < 20 * 1024, "RSS grew by %d KiB" % grown
        yield
    finally:
        c.close()


ABUSE_CASES = [many_filters, long_filters, storm, reads_nothing]


@pytest.mark.parametrize("abuse", ABUSE_CASES, ids=[f.__name__ for f in ABUSE_CASES])
def test_abusive_devices_stay_bounded_and_others_are_served(start_link, dsa_broker, abuse):
    link, eps = start_link()
    port = free_port()
    add_commands_endpoint(eps, "abuse", port, **{"Command Queue": 10})
    for _ in abuse(port, dsa=dsa_broker, eps=eps, link=link):
        # While the abusive connection is open, another device is served.
        other = PahoDevice(port, "other")
        try:
            assert other.subscribe("cmd/other/#", 1) == (1,)
            wait_client(eps, "abuse", "other")
            ok(send_command(dsa_broker, eps, "abuse", "other", "cmd/other/x", "go", qos=1))
            assert other.take(1) == [("cmd/other/x", "go", 1, False)]
        finally:
            other.close()
    assert link.running
