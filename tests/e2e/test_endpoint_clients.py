"""Real MQTT clients (mosquitto_pub, paho-mqtt) against the endpoint over TCP and TLS 1.2."""

import os
import resource
import select
import signal
import socket
import ssl
import subprocess
import time

import paho.mqtt.client as paho
import pytest

from mqtt_helpers import (CONNACK_ACCEPTED, CONNACK_DENIED, PINGREQ, PINGRESP, EndpointServer,
                          RawClient, gen_connect, gen_puback, gen_publish, make_certificate,
                          wait_until)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("certs"))


def mosquitto_pub(port, *args, timeout=20):
    return subprocess.run(["mosquitto_pub", "-h", "localhost", "-p", str(port), *args],
                          capture_output=True, text=True, timeout=timeout)


def server_args(tls, certs):
    return ["--cert", certs[0], "--key", certs[1]] if tls else []


def tls_args(tls, certs):
    return ["--cafile", str(certs[0]), "--tls-version", "tlsv1.2"] if tls else []


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls12"])
def test_mosquitto_pub_qos0_and_qos1(tls, certs):
    with EndpointServer(*server_args(tls, certs)) as server:
        for qos in (0, 1):
            r = mosquitto_pub(server.port, *tls_args(tls, certs), "-q", str(qos), "-i",
                              f"pub{qos}", "-t", f"sensors/q{qos}", "-m", f"value {qos}")
            assert r.returncode == 0, r.stderr + server.stderr()
        for qos in (0, 1):
            server.wait_event(lambda e, q=qos: e["event"] == "publish"
                              and e["topic"] == f"sensors/q{q}" and e["payload"] == f"value {q}"
                              and e["client_id"] == f"pub{q}", what=f"qos {qos} publish")
        # mosquitto_pub ends with DISCONNECT: the listener hears both clients.
        server.wait_event(lambda e: e["event"] == "disconnect" and e["client_id"] == "pub1")


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls12"])
def test_paho_qos0_and_qos1(tls, certs):
    with EndpointServer(*server_args(tls, certs)) as server:
        client = paho.Client(client_id="paho-1", clean_session=True)
        if tls:
            client.tls_set(ca_certs=str(certs[0]), tls_version=ssl.PROTOCOL_TLSv1_2)
        connected = []
        client.on_connect = lambda c, u, f, rc: connected.append(rc)
        client.connect("localhost", server.port, keepalive=30)
        client.loop_start()
        try:
            wait_until(lambda: connected, what="CONNACK")
            assert connected == [0]
            infos = [client.publish("paho/t", f"m{i}", qos=i % 2) for i in range(10)]
            for info in infos:
                info.wait_for_publish(timeout=5)
                assert info.is_published()
            wait_until(lambda: len(server.snapshot("publish")) == 10, what="10 publishes")
            got = [(e["topic"], e["payload"]) for e in server.snapshot("publish")]
            assert got == [("paho/t", f"m{i}") for i in range(10)]
            client.disconnect()
        finally:
            client.loop_stop()
        server.wait_event(lambda e: e["event"] == "disconnect" and e["client_id"] == "paho-1")


def tls_client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def test_tls_bytes_behind_the_connect_wait_for_the_answer(certs):
    # One TLS record carries the CONNECT and the packets behind it: the server takes exactly the
    # CONNECT out of the decrypted record, and the rest only once the CONNECT is accepted; after
    # a denial the rest is never read.
    with EndpointServer(*server_args(True, certs), "--deny-user", "mallory",
                        "--deny-password", "guess") as server:
        with RawClient(server.port, tls_context=tls_client_context()) as c:
            c.send(gen_connect("tls-seg") + gen_publish("a", "1", qos=1, mid=5)
                   + gen_publish("b", "2") + PINGREQ)
            assert c.recv_exact(10) == CONNACK_ACCEPTED + gen_puback(5) + PINGRESP
        with RawClient(server.port, tls_context=tls_client_context()) as c:
            c.send(gen_connect("tls-denied", user="mallory", password="guess")
                   + gen_publish("never", "x"))
            assert c.recv_exact(4) == CONNACK_DENIED
            assert c.closed_within(5.0)
        with RawClient(server.port, tls_context=tls_client_context()) as c:
            c.send(gen_connect(proto_name="MQIsdp", proto_level=3) + gen_publish("never", "x"))
            assert c.recv_exact(4) == bytes([0x20, 0x02, 0x00, 0x01])
            assert c.closed_within(5.0)
        wait_until(lambda: len(server.snapshot("publish")) == 2, what="two publishes")
        assert sorted(e["topic"] for e in server.snapshot("publish")) == ["a", "b"]

        # Refusals are warnings that say what the client was told, not "Success".
        def line_with(text):
            return next((ln for ln in server.stderr().splitlines() if text in ln), None)
        for text in ("return code = 4 (bad user name or password)",
                     "return code = 1 (unacceptable protocol version)"):
            line = wait_until(lambda: line_with(text), what=text)
            assert " WARN Connection " in line and "(0)" not in line, line
        assert "Success -" not in server.stderr()
        # A refusal the client was told of is that one line, not also an error line.
        assert "processing input failed" not in server.stderr()


def test_tls11_client_refused_and_next_client_served(certs):
    with EndpointServer(*server_args(True, certs)) as server:
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname = False
        old.verify_mode = ssl.CERT_NONE
        old.set_ciphers("DEFAULT:@SECLEVEL=0")  # let the client offer TLS 1.1 at all
        old.minimum_version = ssl.TLSVersion.TLSv1_1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        with socket.socket() as raw:
            raw.bind(("127.0.0.1", 0))
            client = "127.0.0.1:%d" % raw.getsockname()[1]
            raw.settimeout(10)
            raw.connect(("127.0.0.1", server.port))
            with pytest.raises((ssl.SSLError, ConnectionResetError)):
                old.wrap_socket(raw)
        r = mosquitto_pub(server.port, *tls_args(True, certs), "-q", "1", "-t", "after", "-m", "x")
        assert r.returncode == 0, r.stderr + server.stderr()
        server.wait_event(lambda e: e["event"] == "publish" and e["topic"] == "after")
        # Both lines about the failed connection name the client's address.
        wait_until(lambda: "SSL handshake failed: remote endpoint = '%s'" % client
                   in server.stderr(), what="handshake log")
        wait_until(lambda: "Connection closed: local endpoint = '127.0.0.1:%d', remote endpoint = "
                   "'%s'" % (server.port, client) in server.stderr(), what="close log")


def test_tls_client_presenting_a_certificate_is_served(certs, tmp_path):
    client_cert, client_key = make_certificate(tmp_path, "client")
    with EndpointServer(*server_args(True, certs)) as server:
        r = mosquitto_pub(server.port, *tls_args(True, certs), "--cert", str(client_cert),
                          "--key", str(client_key), "-q", "1", "-t", "with-cert", "-m", "x")
        assert r.returncode == 0, r.stderr + server.stderr()
        server.wait_event(lambda e: e["event"] == "publish" and e["topic"] == "with-cert")


def test_stalled_tls_handshake_does_not_delay_others_and_times_out(certs):
    with EndpointServer(*server_args(True, certs), "--connect-timeout-ms", "1500") as server:
        with RawClient(server.port) as stalled:  # TCP only, never starts the handshake
            r = mosquitto_pub(server.port, *tls_args(True, certs), "-t", "busy", "-m", "x")
            assert r.returncode == 0, r.stderr + server.stderr()
            assert stalled.closed_within(6.0)
        server.wait_event(lambda e: e["event"] == "publish" and e["topic"] == "busy")


def test_tls_key_not_matching_certificate_fails_at_start(certs, tmp_path):
    other_cert, other_key = make_certificate(tmp_path, "other")
    with pytest.raises(AssertionError) as failure:
        EndpointServer("--cert", certs[0], "--key", other_key)
    assert "use_private_key_file" in str(failure.value)


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls12"])
def test_mqtt31_client_is_told_the_protocol_version_is_unacceptable(tls, certs):
    with EndpointServer(*server_args(tls, certs)) as server:
        r = mosquitto_pub(server.port, *tls_args(tls, certs), "-V", "mqttv31", "-i", "v31",
                          "-t", "t", "-m", "x")
        assert r.returncode != 0
        # mosquitto_pub's text for an MQTT 3.1 CONNACK with return code 1.
        assert "unacceptable protocol version" in (r.stdout + r.stderr).lower(), r.stdout + r.stderr
        r = mosquitto_pub(server.port, *tls_args(tls, certs), "-V", "mqttv311", "-i", "v311",
                          "-t", "t", "-m", "x")
        assert r.returncode == 0, r.stderr + server.stderr()
        server.wait_event(lambda e: e["event"] == "publish" and e["client_id"] == "v311")
        assert [e["client_id"] for e in server.snapshot("connect")] == ["v311"]

def test_client_that_never_reads_its_acks_is_not_read_until_it_does():
    """A client publishing at QoS 1 that does not read its PUBACKs: once replies pile up the
    server stops reading it (its sends block) instead of queueing replies without end; when the
    client reads again, every publish is acknowledged in order."""
    with EndpointServer("--quiet") as server:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(5)
        sock.connect(("127.0.0.1", server.port))
        sock.sendall(gen_connect("stalled", keep_alive=0))
        assert sock.recv(4) == CONNACK_ACCEPTED
        batch = b"".join(gen_publish("s", "1", qos=1, mid=m) for m in range(1, 1001))
        pending, sent, acks = bytearray(), 0, bytearray()
        # The kernel holds some MB of PUBACKs before the server's writes wait: a few seconds.
        sock.settimeout(0.2)
        deadline, last_progress = time.monotonic() + 120, time.monotonic()
        while time.monotonic() - last_progress < 3:
            assert time.monotonic() < deadline, "the server kept reading: %d sent" % sent
            if not pending:
                pending += batch
                sent += 1000
            try:
                pending = pending[sock.send(pending):]
                last_progress = time.monotonic()
            except socket.timeout:
                pass
        # The client reads: the server goes on, and every publish gets its PUBACK in order.
        deadline = time.monotonic() + 120
        while pending or len(acks) < 4 * sent:
            assert time.monotonic() < deadline, "%d of %d PUBACKs" % (len(acks) // 4, sent)
            try:
                acks += sock.recv(1 << 20)
                if pending:
                    pending = pending[sock.send(pending):]
            except socket.timeout:
                pass
        assert acks == b"".join(gen_puback(m) for m in range(1, 1001)) * (sent // 1000)
        assert server.command("count")["publishes"] == sent
        sock.close()


def test_connect_storm_waits_in_the_accept_queue_while_the_server_is_busy():
    """A whole plant reconnecting at once: while the server's loop is busy (here: stopped),
    the kernel completes the TCP handshakes of every waiting device in the listener's queue,
    and once the loop runs again each of them gets its CONNACK. A short accept queue instead
    drops their SYNs, and devices whose handshake raced with the drop get a reset."""
    somaxconn = int(open("/proc/sys/net/core/somaxconn").read())
    count = min(500, somaxconn - 10)
    if count <= 200:
        pytest.skip("net.core.somaxconn is %d" % somaxconn)
    with EndpointServer("--quiet") as server:
        socks = []
        os.kill(server.proc.pid, signal.SIGSTOP)
        try:
            for _ in range(count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", server.port))
                socks.append(s)

            poller = select.poll()
            for s in socks:
                poller.register(s, select.POLLOUT)

            def handshakes_done():
                ready = [fd for fd, ev in poller.poll(500) if ev & select.POLLOUT]
                return len(ready) == count and all(
                    s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 for s in socks)

            wait_until(handshakes_done, 20, what="%d handshakes completed by the kernel" % count)
            for i, s in enumerate(socks):
                s.send(gen_connect("storm-%d" % i, keep_alive=0))
        finally:
            os.kill(server.proc.pid, signal.SIGCONT)
        for s in socks:
            s.setblocking(True)
            s.settimeout(30)
        for i, s in enumerate(socks):
            assert s.recv(4) == CONNACK_ACCEPTED, "client %d" % i
        for s in socks:
            s.close()


def test_server_out_of_descriptors_accepts_again_once_clients_leave():
    """More devices than the server has descriptors for (EMFILE on accept), dropped all at once,
    twice: each time the server goes on accepting once descriptors are free again."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))  # inherited by the server
    try:
        server = EndpointServer("--quiet")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    with server:
        for round_ in range(2):
            socks = []
            for i in range(100):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(("127.0.0.1", server.port))
                s.sendall(gen_connect("full-%d-%d" % (round_, i), keep_alive=0))
                socks.append(s)
            # the first ones are served; the rest wait in the accept queue (EMFILE)
            assert socks[0].recv(4) == CONNACK_ACCEPTED
            for s in socks:
                s.close()

            def served():
                with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                    s.sendall(gen_connect("after-%d" % round_, keep_alive=0))
                    return s.recv(4) == CONNACK_ACCEPTED

            wait_until(served, 30, what="a client served after round %d" % round_)
