"""Exact-byte protocol behaviour of the endpoint: refusals, deadlines, stop and session removal."""

import socket
import time

import pytest

from mqtt_helpers import (CONNACK_ACCEPTED, CONNACK_DENIED, DISCONNECT, PINGREQ, PINGRESP,
                          EndpointServer, RawClient, connect_client, gen_connect, gen_publish,
                          gen_puback, gen_subscribe, packet, wait_until)


@pytest.fixture
def server():
    with EndpointServer("--deny-user", "mallory", "--deny-password", "guess",
                        "--fail-topic", "fails", "--connect-timeout-ms", "1000") as s:
        yield s


def test_denied_connect_gets_return_code_4_and_publish_behind_it_is_never_read(server):
    with RawClient(server.port) as c:
        # CONNECT and PUBLISH in one segment: the PUBLISH waits in the socket for the answer.
        c.send(gen_connect("m1", user="mallory", password="guess") + gen_publish("t", "x"))
        assert c.recv_exact(4) == CONNACK_DENIED
        assert c.closed_within(5.0)
    assert server.snapshot("publish") == []


def test_connect_and_publishes_in_one_segment_are_all_processed(server):
    with RawClient(server.port) as c:
        c.send(gen_connect("seg") + gen_publish("a", "1", qos=1, mid=5) + gen_publish("b", "2"))
        assert c.recv_exact(8) == CONNACK_ACCEPTED + gen_puback(5)
    wait_until(lambda: len(server.snapshot("publish")) == 2, what="two publishes")


@pytest.mark.parametrize("name, data", [
    ("second connect", gen_connect("again")),
    ("qos 1 publish the listener fails", gen_publish("fails", "x", qos=1, mid=9)),
])
def test_refused_after_connect_closes_without_reply(server, name, data):
    with connect_client(server.port, "r1") as c:
        c.send(data)
        assert c.closed_within(5.0), name  # no CONNACK or PUBACK first


@pytest.mark.parametrize("name, data", [
    ("publish of 256 MB announced", bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F])),
    ("subscribe", gen_subscribe("a")),
    ("wrong protocol name", packet(0x10, b"\x00\x04MQTX\x04\x02\x00\x3c\x00\x02c1")),
    ("connect announced longer than its fields allow", bytes([0x10, 0x90, 0x80, 0x14])),
])
def test_refused_before_connect_closes_without_reply(server, name, data):
    with RawClient(server.port) as c:
        c.send(data)
        assert c.closed_within(5.0), name


@pytest.mark.parametrize("name, data, return_code", [
    ("protocol level 3", gen_connect(proto_level=3), 1),
    ("MQTT 3.1", gen_connect(proto_name="MQIsdp", proto_level=3), 1),
    ("empty client id without clean session", gen_connect("", clean=False), 2),
])
def test_refused_connect_gets_its_return_code_then_close(server, name, data, return_code):
    # [MQTT-3.1.2-2], [MQTT-3.1.3-8]; the PUBLISH behind the CONNECT is never read.
    with RawClient(server.port) as c:
        c.send(data + gen_publish("t", "x"))
        assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, return_code]), name
        assert c.closed_within(5.0), name
    assert server.snapshot("connect") == []
    assert server.snapshot("publish") == []


def test_pingreq_answered_before_connect_and_empty_client_id_accepted(server):
    with RawClient(server.port) as c:
        c.send(PINGREQ)
        assert c.recv_exact(2) == PINGRESP
        c.send(gen_connect(""))
        assert c.recv_exact(4) == CONNACK_ACCEPTED
        c.send(DISCONNECT)
        assert c.closed_within(5.0)
    # The listeners see the empty id: such sessions share one client node.
    event = server.wait_event(lambda e: e["event"] == "connect")
    assert event["client_id"] == ""
    server.wait_event(lambda e: e["event"] == "disconnect" and e["client_id"] == event["client_id"])


def test_silent_client_closed_after_connect_timeout(server):
    with RawClient(server.port) as c:
        start = time.monotonic()
        assert c.closed_within(6.0)
        assert time.monotonic() - start >= 0.8
    wait_until(lambda: "connect timeout" in server.stderr(), what="timeout log line")


def test_keep_alive_enforced_after_connect(server):
    with connect_client(server.port, "idle", keep_alive=1) as idle, \
            connect_client(server.port, "busy", keep_alive=1) as busy:
        start = time.monotonic()
        # "busy" pings every 0.5 s and outlives the 1.5 s limit; "idle" is closed.
        closed_at = None
        while time.monotonic() - start < 3.5:
            busy.send(PINGREQ)
            assert busy.recv_exact(2) == PINGRESP
            if closed_at is None and idle.closed_within(0.5):
                closed_at = time.monotonic() - start
        assert closed_at is not None and 1.2 <= closed_at <= 3.0, closed_at


def test_keep_alive_zero_disables_the_deadline(server):
    with connect_client(server.port, "forever", keep_alive=0) as c:
        assert not c.closed_within(2.0)
        c.send(PINGREQ)
        assert c.recv_exact(2) == PINGRESP


def test_stop_closes_connected_clients_and_start_listens_again_on_same_port():
    with socket.socket() as probe:  # a port that was free a moment ago
        probe.bind(("0.0.0.0", 0))
        port = probe.getsockname()[1]
    with EndpointServer("--port", port) as server:
        assert server.port == port
        clients = [connect_client(port, f"s{i}") for i in range(3)]
        try:
            server.command("stop")
            for c in clients:
                assert c.closed_within(5.0)
        finally:
            for c in clients:
                c.close()
        assert server.snapshot("disconnect") == []
        assert [e["status"] for e in server.snapshot("status")] == [0, 2]  # Started, Stopped
        assert server.command("start")["port"] == port
        with connect_client(port, "back") as c:
            c.send(PINGREQ)
            assert c.recv_exact(2) == PINGRESP


def test_remove_session_closes_only_that_client(server):
    with connect_client(server.port, "victim") as victim, \
            connect_client(server.port, "victim2") as other, \
            connect_client(server.port, "victim") as twin:
        assert "error" not in server.command("remove victim")
        assert victim.closed_within(5.0)
        assert twin.closed_within(5.0)
        other.send(PINGREQ)
        assert other.recv_exact(2) == PINGRESP
    assert "error" not in server.command("remove nobody")


def test_a_second_connection_with_the_same_client_id_takes_the_session_over(server):
    with connect_client(server.port, "twin") as first, connect_client(server.port, "other") as other:
        with connect_client(server.port, "twin") as second:
            assert first.closed_within(5.0), "the first connection of the id stays open"
            second.send(PINGREQ)
            assert second.recv_exact(2) == PINGRESP
            other.send(PINGREQ)
            assert other.recv_exact(2) == PINGRESP, "another client id is not touched"
