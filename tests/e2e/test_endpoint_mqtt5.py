"""MQTT 5 at the endpoint with real clients (mosquitto_pub -V mqttv5, paho-mqtt MQTTv5) and exact
bytes: CONNACK properties, topic aliases, reason codes, Max Packet Size and DISCONNECT reasons."""

import pathlib
import ssl
import struct
import subprocess
import time

import paho.mqtt.client as paho
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
import pytest

from e2e_util import wait_for_text, wait_until

from mqtt_helpers import (CONNACK_ACCEPTED, EndpointServer, RawClient, gen_connect, gen_publish,
                          make_certificate, mqtt_str, packet, wait_until)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("certs"))


def server_args(tls, certs):
    return ["--cert", certs[0], "--key", certs[1]] if tls else []


def tls_args(tls, certs):
    return ["--cafile", str(certs[0]), "--tls-version", "tlsv1.2"] if tls else []


def mosquitto_pub(port, *args, stdin=None, timeout=20):
    return subprocess.run(["mosquitto_pub", "-h", "localhost", "-p", str(port), *args],
                          input=stdin, capture_output=True, text=True, timeout=timeout)


def gen_connect5(client_id="c5", flags=0x02, keep_alive=60, properties=b""):
    body = mqtt_str("MQTT") + bytes([5, flags]) + struct.pack("!H", keep_alive)
    return packet(0x10, body + bytes([len(properties)]) + properties + mqtt_str(client_id))


def gen_publish5(topic, payload, qos=0, mid=1, properties=b""):
    body = mqtt_str(topic) + (struct.pack("!H", mid) if qos else b"")
    return packet(0x30 | (qos << 1), body + bytes([len(properties)]) + properties + payload)


def connect5(port, **kw):
    c = RawClient(port)
    c.send(gen_connect5(**kw))
    head = c.recv_exact(2)
    assert head[0] == 0x20, head.hex(" ")
    body = c.recv_exact(head[1])
    assert body[1] == 0x00, body.hex(" ")  # accepted
    return c


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls12"])
def test_mosquitto_pub_mqtt5_qos0_qos1_and_topic_alias(tls, certs):
    with EndpointServer(*server_args(tls, certs)) as server:
        for qos in (0, 1):
            r = mosquitto_pub(server.port, *tls_args(tls, certs), "-V", "mqttv5", "-q", str(qos),
                              "-i", f"v5-{qos}", "-t", f"v5/q{qos}", "-m", f"value {qos}")
            assert r.returncode == 0, r.stderr + server.stderr()
        # Lines from standard input: the first publish sets the alias, the others use it alone.
        r = mosquitto_pub(server.port, *tls_args(tls, certs), "-V", "mqttv5", "-q", "1",
                          "-i", "aliased", "-t", "v5/alias", "-D", "publish", "topic-alias", "1",
                          "-l", stdin="a\nb\nc\n")
        assert r.returncode == 0, r.stderr + server.stderr()
        wait_until(lambda: [e["payload"] for e in server.snapshot("publish")
                            if e["client_id"] == "aliased"] == ["a", "b", "c"], what="aliased")
        assert {e["topic"] for e in server.snapshot("publish")} == {"v5/q0", "v5/q1", "v5/alias"}


def test_paho_mqtt5_sees_the_server_properties_and_publishes_with_alias():
    with EndpointServer("--max-packet-size", "4096") as server:
        client = paho.Client(client_id="", protocol=paho.MQTTv5)
        connected = []
        client.on_connect = lambda c, u, flags, rc, props: connected.append((rc, props))
        client.connect("127.0.0.1", server.port, keepalive=30)
        client.loop_start()
        try:
            wait_until(lambda: connected, what="CONNACK")
            rc, props = connected[0]
            assert rc == 0
            assert props.MaximumPacketSize == 4096
            assert props.TopicAliasMaximum == 32 and props.ReceiveMaximum == 1024
            assert not hasattr(props, "MaximumQoS")  # absent: QoS 2 is served
            assert props.WildcardSubscriptionAvailable == 0
            assert props.SharedSubscriptionAvailable == 0
            assigned = props.AssignedClientIdentifier
            assert len(assigned) == 36
            publish_properties = Properties(PacketTypes.PUBLISH)
            publish_properties.TopicAlias = 7
            publish_properties.PayloadFormatIndicator = 1
            publish_properties.UserProperty = ("site", "north")
            client.publish("v5/paho", "21.5", qos=1,
                           properties=publish_properties).wait_for_publish(10)
            client.publish("", "22.0", qos=1, properties=publish_properties).wait_for_publish(10)
        finally:
            client.loop_stop()
            client.disconnect()
        wait_until(lambda: [(e["topic"], e["payload"]) for e in server.snapshot("publish")]
                   == [("v5/paho", "21.5"), ("v5/paho", "22.0")], what="both publishes")
        # The link sees a client without an id of its own as the empty id (one shared node).
        assert [e["client_id"] for e in server.snapshot("connect")] == [""]


def test_subscribe_gets_failure_per_filter_in_both_versions_and_mosquitto_sub_stops():
    with EndpointServer() as server:
        with RawClient(server.port) as c:
            c.send(gen_connect("s3"))
            assert c.recv_exact(4) == CONNACK_ACCEPTED
            c.send(packet(0x82, b"\x00\x07" + mqtt_str("a/#") + b"\x01" + mqtt_str("b") + b"\x00"))
            assert c.recv_exact(6) == bytes([0x90, 0x04, 0x00, 0x07, 0x80, 0x80])
            c.send(packet(0xA2, b"\x00\x08" + mqtt_str("a/#")))
            assert c.recv_exact(4) == bytes([0xB0, 0x02, 0x00, 0x08])
            c.send(gen_publish("still/open", "1"))
        with connect5(server.port, client_id="s5") as c:
            c.send(packet(0x82, b"\x00\x07\x00" + mqtt_str("a") + b"\x01"))
            assert c.recv_exact(6) == bytes([0x90, 0x04, 0x00, 0x07, 0x00, 0x80])
        server.wait_event(lambda e: e["event"] == "publish" and e["topic"] == "still/open")
        # mosquitto_sub is told at once that its subscription was refused and does not retry.
        for version in ("mqttv311", "mqttv5"):
            r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(server.port),
                                "-V", version, "-t", "a/#", "-i", "sub-" + version],
                               capture_output=True, text=True, timeout=20)
            assert "denied" in (r.stdout + r.stderr).lower(), r.stdout + r.stderr
        # the server's event lines are read by another thread: wait for both connects
        wait_until(lambda: len([e for e in server.snapshot("connect")
                                if e["client_id"].startswith("sub-")]) == 2, 10,
                   message="both mosquitto_sub connects among the server's events")


@pytest.mark.parametrize("name, data, reply", [
    ("MQTT 3.1", packet(0x10, mqtt_str("MQIsdp") + b"\x03\x02\x00\x3c" + mqtt_str("c1")),
     bytes([0x20, 0x02, 0x00, 0x01])),
    ("protocol level 6", gen_connect(proto_level=6), bytes([0x20, 0x02, 0x00, 0x01])),
    ("authentication method",
     gen_connect5(properties=b"\x15" + mqtt_str("SCRAM-SHA-1")),
     bytes([0x20, 0x03, 0x00, 0x8C, 0x00])),
])
def test_refused_connect_is_answered_then_closed(name, data, reply):
    with EndpointServer() as server:
        with RawClient(server.port) as c:
            c.send(data + gen_publish("t", "x"))
            assert c.recv_exact(len(reply)) == reply, name
            assert c.closed_within(5.0), name
        assert server.snapshot("connect") == []
        assert server.snapshot("publish") == []


@pytest.mark.parametrize("v5", [False, True], ids=["mqtt311", "mqtt5"])
def test_packet_over_max_packet_size_refused_from_its_header(v5):
    with EndpointServer("--max-packet-size", "1024") as server:
        if v5:
            c = connect5(server.port)
        else:
            c = RawClient(server.port)
            c.send(gen_connect("big"))
            assert c.recv_exact(4) == CONNACK_ACCEPTED
        with c:
            exact = (gen_publish5 if v5 else gen_publish)("t", b"x" * 1000)
            fill = 1024 - len(exact)
            fits = (gen_publish5 if v5 else gen_publish)("t", b"x" * (1000 + fill))
            assert len(fits) == 1024
            c.send(fits)
            server.wait_event(lambda e: e["event"] == "publish", what="largest allowed")
            # 256 MB announced, nothing more sent: refused at the length bytes.
            c.send(bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F]))
            if v5:
                assert c.recv_exact(3) == bytes([0xE0, 0x01, 0x95])  # packet too large
            assert c.closed_within(5.0)
        wait_for_text(server.stderr, "Packet too large", what="the refusal line")


def test_mqtt5_keep_alive_timeout_is_told_with_disconnect_0x8d():
    with EndpointServer() as server:
        with connect5(server.port, keep_alive=1) as c:
            assert c.recv_exact(3, timeout=5.0) == bytes([0xE0, 0x01, 0x8D])
            assert c.closed_within(5.0)
        wait_for_text(server.stderr, "keep alive timeout", what="the timeout line")


@pytest.mark.parametrize("name, publish, reason", [
    ("alias above the maximum", gen_publish5("t", b"x", properties=b"\x23\x00\x21"), 0x94),
    ("alias never set", gen_publish5("", b"x", properties=b"\x23\x00\x02"), 0x82),
    ("no topic and no alias", gen_publish5("", b"x"), 0x82),
    ("malformed property", gen_publish5("t", b"x", properties=b"\x7f\x00"), 0x81),
])
def test_mqtt5_violations_end_with_their_reason(name, publish, reason):
    with EndpointServer() as server:
        with connect5(server.port) as c:
            c.send(publish)
            assert c.recv_exact(3) == bytes([0xE0, 0x01, reason]), name
            assert c.closed_within(5.0), name
        assert server.snapshot("publish") == []
        # One error line that names the reason, what the client was told and the client.
        line = wait_until(lambda: next((ln for ln in server.stderr().splitlines()
                                        if "processing input failed: " in ln), None),
                          what="the error line")
        assert " ERROR " in line, line
        assert "(DISCONNECT reason 0x%02X)" % reason in line and "client id = 'c5'" in line, line
        assert server.stderr().count("processing input failed") == 1, server.stderr()


def test_payload_not_the_utf8_it_declares_gets_puback_0x99_and_is_not_written():
    with EndpointServer() as server:
        with connect5(server.port) as c:
            c.send(gen_publish5("t", b"bad \xff", qos=1, mid=4, properties=b"\x01\x01")
                   + gen_publish5("t", "gut \u00e9".encode(), qos=1, mid=5, properties=b"\x01\x01"))
            assert c.recv_exact(5) == bytes([0x40, 0x03, 0x00, 0x04, 0x99])
            assert c.recv_exact(4) == bytes([0x40, 0x02, 0x00, 0x05])
        wait_until(lambda: [e["payload"] for e in server.snapshot("publish")] == ["gut \u00e9"])


def test_bind_address_ipv6_loopback_only():
    with EndpointServer("--bind", "::1") as server:
        r = subprocess.run(["mosquitto_pub", "-h", "::1", "-p", str(server.port), "-V", "mqttv5",
                            "-i", "six", "-t", "v6", "-m", "1"],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr + server.stderr()
        server.wait_event(lambda e: e["event"] == "publish" and e["client_id"] == "six")
        with pytest.raises(OSError):
            RawClient(server.port)  # 127.0.0.1: nothing listens there


@pytest.mark.parametrize("version", ["mqttv311", "mqttv5"])
def test_mosquitto_pub_and_paho_qos2(version):
    with EndpointServer() as server:
        r = mosquitto_pub(server.port, "-V", version, "-q", "2", "-i", "q2-" + version,
                          "-t", "q2/m", "-l", stdin="1\n2\n3\n")
        assert r.returncode == 0, r.stderr + server.stderr()
        client = paho.Client(client_id="q2-paho", protocol=paho.MQTTv5 if version == "mqttv5"
                             else paho.MQTTv311)
        client.connect("127.0.0.1", server.port, keepalive=30)
        client.loop_start()
        try:
            for i in range(20):
                client.publish("q2/p", str(i), qos=2).wait_for_publish(10)
        finally:
            client.loop_stop()
            client.disconnect()
        wait_until(lambda: [e["payload"] for e in server.snapshot("publish")]
                   == ["1", "2", "3"] + [str(i) for i in range(20)], what="each value once")


@pytest.mark.parametrize("v5", [False, True], ids=["mqtt311", "mqtt5"])
def test_qos2_connection_dropped_between_pubrec_and_pubrel_writes_once(v5):
    # Session Expiry Interval 300 s: the MQTT 5 session outlives the connection.
    connect = (gen_connect5("q2", flags=0x00, properties=b"\x11" + struct.pack("!I", 300))
               if v5 else gen_connect("q2", clean=False))
    publish = (gen_publish5 if v5 else gen_publish)("q2/t", b"once", qos=2, mid=7)
    pubrel = bytes([0x62, 0x02, 0x00, 0x07])

    def session(present):
        c = RawClient(server.port)
        c.send(connect)
        head = c.recv_exact(2)
        body = c.recv_exact(head[1])
        assert head[0] == 0x20 and body[:2] == bytes([present, 0x00]), body.hex(" ")
        return c

    with EndpointServer() as server:
        with session(0) as c:
            c.send(publish)
            assert c.recv_exact(4) == bytes([0x50, 0x02, 0x00, 0x07])  # PUBREC, then dropped
        server.wait_event(lambda e: e["event"] == "publish")
        wait_until(lambda: "Connection closed" in server.stderr(), what="the close seen")
        with session(1) as c:
            # The client did not see the PUBREC in time and resends the PUBLISH with DUP...
            c.send(bytes([publish[0] | 0x08]) + publish[1:])
            assert c.recv_exact(4) == bytes([0x50, 0x02, 0x00, 0x07])
        with session(1) as c:
            # ... and after the next reconnect goes on with PUBREL.
            c.send(pubrel)
            assert c.recv_exact(4) == bytes([0x70, 0x02, 0x00, 0x07])  # PUBCOMP
            c.send(gen_publish("q2/after", "x") if not v5 else gen_publish5("q2/after", b"x"))
        server.wait_event(lambda e: e["event"] == "publish" and e["topic"] == "q2/after")
        assert [e["payload"] for e in server.snapshot("publish")
                if e["topic"] == "q2/t"] == ["once"]
        with session(0):
            pass  # released: nothing kept


PEERS = pathlib.Path(__file__).resolve().parents[1] / "peers"


def mqtt_js(url, client_id, topic, qos, version, payloads, ca=None):
    args = ["node", str(PEERS / "mqtt_publish.js"), url, client_id, topic, str(qos),
            str(version)] + ([str(ca)] if ca else []) + ["--", *payloads]
    return subprocess.run(args, capture_output=True, text=True, timeout=30, cwd=PEERS)


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_websocket_mqtt_js_and_paho(secure, certs):
    args = ["--websocket", "/mqtt"] + (server_args(True, certs) if secure else [])
    with EndpointServer(*args) as server:
        scheme = "wss" if secure else "ws"
        for version in (4, 5):
            r = mqtt_js(f"{scheme}://localhost:{server.port}/mqtt", f"js{version}", f"ws/{version}",
                        2 if version == 5 else 1, version, ["a", "b"],
                        ca=certs[0] if secure else None)
            assert r.returncode == 0, r.stdout + r.stderr + server.stderr()
        client = paho.Client(client_id="paho-ws", protocol=paho.MQTTv5, transport="websockets")
        client.ws_set_options(path="/mqtt")
        if secure:
            client.tls_set(ca_certs=str(certs[0]), tls_version=ssl.PROTOCOL_TLSv1_2)
        client.connect("localhost", server.port, keepalive=30)
        client.loop_start()
        try:
            client.publish("ws/paho", "p", qos=1).wait_for_publish(10)
        finally:
            client.loop_stop()
            client.disconnect()
        wait_until(lambda: sorted((e["client_id"], e["payload"]) for e in server.snapshot("publish"))
                   == [("js4", "a"), ("js4", "b"), ("js5", "a"), ("js5", "b"), ("paho-ws", "p")],
                   what="every publish")
        # Another path, or no "mqtt" subprotocol: the upgrade is refused.
        r = mqtt_js(f"{scheme}://localhost:{server.port}/other", "wrong-path", "t", 0, 4, ["x"],
                    ca=certs[0] if secure else None)
        assert r.returncode != 0
        assert not [e for e in server.snapshot("connect") if e["client_id"] == "wrong-path"]


def upgrade_request(path="/mqtt", upgrade=True, protocol="mqtt"):
    lines = ["GET %s HTTP/1.1" % path, "Host: localhost"]
    if upgrade:
        lines += ["Upgrade: websocket", "Connection: Upgrade",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    if protocol is not None:
        lines.append("Sec-WebSocket-Protocol: " + protocol)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_to_close(c, timeout=5.0):
    """Everything the server sends until it closes (an AssertionError if it does not)."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "not closed; got %r" % data
        c.sock.settimeout(left)
        try:
            chunk = c.sock.recv(4096)
        except (ConnectionResetError, ssl.SSLError):
            return data
        if not chunk:
            return data
        data += chunk


def ws_frame(opcode, payload):
    """A client frame (masked, as clients must), final, shorter than 126 bytes."""
    mask = b"\x0a\x0b\x0c\x0d"
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_websocket_refusals_answer_an_http_status_and_text_frames_close(secure, certs):
    args = ["--websocket", "/mqtt"] + (server_args(True, certs) if secure else [])
    context = None
    if secure:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(str(certs[0]))
    refusals = [
        ("another path", upgrade_request(path="/other"), b"HTTP/1.1 404 "),
        ("no upgrade", upgrade_request(upgrade=False), b"HTTP/1.1 400 "),
        ("no subprotocol", upgrade_request(protocol=None), b"HTTP/1.1 400 "),
        ("another subprotocol", upgrade_request(protocol="chat, mqttv3.1"), b"HTTP/1.1 400 "),
    ]
    with EndpointServer(*args) as server:
        for name, request, status in refusals:
            with RawClient(server.port, tls_context=context) as c:
                c.send(request)
                answer = read_to_close(c)
                assert answer.startswith(status), (name, answer)
                assert b"Connection: close" in answer, (name, answer)
        assert server.snapshot("connect") == []

        # MQTT in binary frames is served; a text frame ends the connection unanswered.
        with RawClient(server.port, tls_context=context) as c:
            c.send(upgrade_request())
            head = b""
            while b"\r\n\r\n" not in head:
                head += c.recv_exact(1)
            assert head.startswith(b"HTTP/1.1 101 ") and b"Sec-WebSocket-Protocol: mqtt" in head
            c.send(ws_frame(0x2, gen_connect5(client_id="framed")))
            frame = c.recv_exact(2)
            assert frame[0] == 0x82, frame.hex(" ")  # a binary frame: the CONNACK
            assert c.recv_exact(frame[1])[:1] == b"\x20"
            c.send(ws_frame(0x2, b"\xc0\x00"))  # PINGREQ
            assert c.recv_exact(4) == b"\x82\x02\xd0\x00"
            # A PUBLISH in a text frame (its bytes are valid UTF-8, as a text frame's must be).
            c.send(ws_frame(0x1, b"\x30\x04\x00\x01tx"))
            assert read_to_close(c) == b""
        wait_for_text(server.stderr, "WebSocket text frame refused", what="the refusal line")
        assert server.snapshot("publish") == []


def test_a_second_connection_with_the_id_takes_over_and_the_first_hears_why():
    """MQTT 5: the connection that loses its client id to a newer one is told so (DISCONNECT
    0x8E, session taken over) before it is closed; the newer one keeps publishing."""
    with EndpointServer() as server:
        first = connect5(server.port, client_id="same")
        second = connect5(server.port, client_id="same")
        head = first.recv_exact(2)
        assert head[0] == 0xE0, head.hex(" ")
        assert first.recv_exact(head[1])[0] == 0x8E
        second.send(gen_publish5("after/takeover", b"v", qos=1, mid=3))
        assert second.recv_exact(4)[:2] == bytes([0x40, 0x02])
        first.close()
        second.close()
