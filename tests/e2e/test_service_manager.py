"""End-to-end tests of what the link tells its service manager through NOTIFY_SOCKET: READY=1
only once the saved node tree is restored, the DSA broker answered (or failed its first
attempt) and every autostart endpoint listens; STATUS= lines; WATCHDOG=1 pings from the event
loop, which stop while the loop is stuck; STOPPING=1 at shut-down. The test owns the socket,
as systemd would."""

import os
import signal
import socket
import threading
import time

import pytest

from e2e_util import free_port, wait_port, wait_until
from test_configuration import Configuration, hash_password, success_paths
from test_metrics_and_rules import PASSWORD

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


class NotifySocket:
    """A unix datagram socket in the abstract namespace; every message with its arrival time."""

    def __init__(self):
        self.name = "@mqtt-notify-%d-%d" % (os.getpid(), time.monotonic_ns())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])
        self.sock.settimeout(0.1)
        self.messages = []  # (monotonic time, {key: value})

    def poll(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return
            fields = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
            self.messages.append((time.monotonic(), fields))

    def wait_for(self, key, value=None, timeout=30, after=0.0, on_arrival=None):
        """Waits for a message with `key` (and `value`) that arrived after `after`; returns
        (time, fields). `on_arrival` runs as soon as it is read."""
        deadline = time.monotonic() + timeout
        seen = 0
        while time.monotonic() < deadline:
            self.poll()
            for at, fields in self.messages[seen:]:
                if at > after and key in fields and (value is None or fields[key] == value):
                    if on_arrival is not None:
                        on_arrival()
                    return at, fields
            seen = len(self.messages)
        raise AssertionError("no %s=%s within %s s; got %r" % (key, value, timeout,
                                                                 self.messages[-20:]))

    def times(self, key):
        self.poll()
        return [at for at, fields in self.messages if key in fields]

    def close(self):
        self.sock.close()


@pytest.fixture
def notify():
    sock = NotifySocket()
    yield sock
    sock.close()


def store_autostart_endpoint(link_process, mqtt_binary, dsa_broker, workdir):
    """Runs the link once to store an autostart endpoint in workdir's nodes.json; its port."""
    link = link_process(mqtt_binary, cwd=workdir)
    port = free_port()
    document = {"endpoints": [{"name": "plant1", "secure": False, "port": str(port),
                               "metrics": {}, "credentials": [{"username": "alice",
                                                "password": hash_password(mqtt_binary,
                                                                          PASSWORD)}]}]}
    assert len(success_paths(Configuration(dsa_broker, link).call(document))) == 1
    wait_port(port)
    assert link.stop() == 0
    return port


class SlowProxy:
    """A TCP relay to the DSA broker that holds each new connection for `delay` seconds first:
    the link's DSA connection comes up late, so a READY=1 sent before it would show."""

    def __init__(self, target_port, delay):
        self.target_port = target_port
        self.delay = delay
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.socks = [self.server]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        time.sleep(self.delay)  # the point of the relay, not synchronisation
        upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        self.socks += [client, upstream]
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        for s in self.socks:
            s.close()


def accepting_now(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def test_ready_after_the_endpoint_listens_then_watchdog_pings_and_stopping(
        link_process, mqtt_binary, dsa_broker, notify, tmp_path):
    workdir = tmp_path / "service"
    port = store_autostart_endpoint(link_process, mqtt_binary, dsa_broker, workdir)

    # The DSA connection comes up 1.5 s late, through a relay.
    proxy = SlowProxy(dsa_broker.port, 1.5)
    link = link_process(mqtt_binary, cwd=workdir, wait=False,
                        broker="http://127.0.0.1:%d/conn" % proxy.port,
                        env={"NOTIFY_SOCKET": notify.name, "WATCHDOG_USEC": "500000"})
    listening = []
    ready_at, ready = notify.wait_for(
        "READY", "1", on_arrival=lambda: listening.append(accepting_now(port)))
    assert listening == [True], "READY=1 came before the autostart endpoint listened"
    assert ready.get("STATUS", "").startswith("connected to the DSA broker"), ready
    assert "endpoints: 1" in ready["STATUS"], ready

    # Pings at half the interval the manager set, also once the link is idle.
    wait_until(lambda: len([t for t in notify.times("WATCHDOG") if t > ready_at]) >= 4, 10,
               message="four WATCHDOG=1 pings after READY=1")
    # Exactly one READY=1 per start.
    assert len(notify.times("READY")) == 1

    link.proc.send_signal(signal.SIGTERM)
    link.signalled = signal.SIGTERM
    notify.wait_for("STOPPING", "1", after=ready_at)
    link.proc.wait(20)
    assert link.returncode == 0
    proxy.close()


def test_an_unreachable_broker_does_not_hold_the_boot(link_process, mqtt_binary, notify):
    closed = free_port()
    link_process(mqtt_binary, broker="http://127.0.0.1:%d/conn" % closed, wait=False,
                 env={"NOTIFY_SOCKET": notify.name})
    _, ready = notify.wait_for("READY", "1")
    assert ready.get("STATUS", "").startswith("cannot reach the DSA broker"), ready


def test_a_stuck_event_loop_stops_the_watchdog_pings(link_process, mqtt_binary, dsa_broker,
                                                     notify):
    # The hook makes SIGUSR2 block the event loop for 3 s (tests only).
    link = link_process(mqtt_binary, env={"NOTIFY_SOCKET": notify.name,
                                          "WATCHDOG_USEC": "400000",
                                          "MQTT_TEST_STALL_LOOP_SECONDS": "3"})
    ready_at, _ = notify.wait_for("READY", "1")
    wait_until(lambda: len([t for t in notify.times("WATCHDOG") if t > ready_at]) >= 3, 10,
               message="pings before the stall")
    stalled_at = time.monotonic()
    os.kill(link.pid, signal.SIGUSR2)

    # Pings every 200 ms before; during the 3 s stall none may come, afterwards they resume.
    def resumed():
        pings = [t for t in notify.times("WATCHDOG") if t > stalled_at]
        return any(b - a > 2.0 for a, b in zip([stalled_at] + pings, pings)) and \
            len(pings) >= 2
    wait_until(resumed, 15, message="a gap of more than 2 s in the pings, then pings again")
    assert link.running
