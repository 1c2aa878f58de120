"""Helpers for end-to-end tests of the embedded MQTT server: the endpoint harness process, exact
MQTT packet bytes, raw sockets with deadlines and test certificates."""

import json
import os
import pathlib
import queue
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

from e2e_util import wait_until  # noqa: F401  (the suite's one wait helper)

REPO = pathlib.Path(__file__).resolve().parents[2]


def build_dir():
    return pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev"))


def harness_path():
    return build_dir() / "tests" / "tools" / "endpoint_server"


# ---- packet bytes ----

def remaining_length(n):
    out = bytearray()
    while True:
        d = n % 128
        n //= 128
        if n:
            d |= 0x80
        out.append(d)
        if not n:
            return bytes(out)


def mqtt_str(s):
    b = s if isinstance(s, bytes) else s.encode()
    return struct.pack("!H", len(b)) + b


def packet(first, body):
    return bytes([first]) + remaining_length(len(body)) + body


def gen_connect(client_id="c1", clean=True, keep_alive=60, user=None, password=None,
                proto_name="MQTT", proto_level=4):
    flags = 0x02 if clean else 0
    payload = mqtt_str(client_id)
    if user is not None:
        flags |= 0x80
        payload += mqtt_str(user)
    if password is not None:
        flags |= 0x40
        payload += mqtt_str(password)
    body = mqtt_str(proto_name) + bytes([proto_level, flags]) + struct.pack("!H", keep_alive)
    return packet(0x10, body + payload)


def gen_publish(topic, payload=b"", qos=0, mid=1, retain=False):
    body = mqtt_str(topic)
    if qos:
        body += struct.pack("!H", mid)
    body += payload if isinstance(payload, bytes) else payload.encode()
    return packet(0x30 | (qos << 1) | (1 if retain else 0), body)


def gen_subscribe(topic, qos=0, mid=1):
    return packet(0x82, struct.pack("!H", mid) + mqtt_str(topic) + bytes([qos]))


CONNACK_ACCEPTED = bytes([0x20, 0x02, 0x00, 0x00])
CONNACK_DENIED = bytes([0x20, 0x02, 0x00, 0x04])
PINGREQ = bytes([0xC0, 0x00])
PINGRESP = bytes([0xD0, 0x00])
DISCONNECT = bytes([0xE0, 0x00])


def gen_puback(mid):
    return bytes([0x40, 0x02]) + struct.pack("!H", mid)


# ---- raw sockets ----

class RawClient:
    """A blocking TCP client (optionally TLS) whose every read has a deadline."""

    def __init__(self, port, tls_context=None, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=5)
        if tls_context is not None:
            self.sock = tls_context.wrap_socket(self.sock, server_hostname="localhost")

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n, timeout=5.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out: got {data.hex(' ')} of {n} bytes")
            self.sock.settimeout(left)
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError(f"closed after {data.hex(' ')} of {n} bytes")
            data += chunk
        return data

    def closed_within(self, timeout):
        """True when the server closes the connection within timeout; received bytes fail."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return False
            except (ConnectionResetError, ssl.SSLError, OSError):
                return True
            if not chunk:
                return True
            raise AssertionError(f"unexpected bytes before close: {chunk.hex(' ')}")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect_client(port, client_id="c1", keep_alive=60, **kw):
    c = RawClient(port, **kw)
    c.send(gen_connect(client_id, keep_alive=keep_alive))
    got = c.recv_exact(4)
    assert got == CONNACK_ACCEPTED, got.hex(" ")
    return c


# ---- the endpoint harness ----

class EndpointServer:
    """Runs tests/tools/endpoint_server; collects its JSON event lines."""

    def __init__(self, *args, timeout=10.0):
        exe = harness_path()
        if not exe.exists():
            raise AssertionError(f"{exe} not built (set MQTT_BUILD_DIR)")
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([str(exe), *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     text=True, bufsize=1)
        self.events = []
        self._lines = queue.Queue()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        first = self._next_line(timeout)
        if first is None or not first.strip().isdigit():
            self.close()
            raise AssertionError(f"no port line (got {first!r}); stderr:\n{self.stderr()}")
        self.port = int(first)

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line)
            if line.startswith("{"):
                with self._lock:
                    self.events.append(json.loads(line))
        self._lines.put(None)

    def _next_line(self, timeout):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def snapshot(self, event=None):
        with self._lock:
            return [e for e in self.events if event is None or e["event"] == event]

    def wait_event(self, predicate, timeout=5.0, what="event"):
        return wait_until(lambda: next((e for e in self.snapshot() if predicate(e)), None),
                          timeout, what=what)

    def command(self, cmd, timeout=10.0):
        before = len(self.snapshot("ack"))
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        acks = wait_until(lambda: self.snapshot("ack")[before:], timeout, what=f"ack of {cmd}")
        return acks[0]

    def stderr(self):
        # The child writes through the same open file and so shares its offset: seeking here
        # would make its next lines overwrite the start of the log. pread leaves the offset alone.
        fd = self.stderr_file.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        rc = self.close()
        if exc[0] is not None or rc != 0:
            print(f"endpoint_server exit code {rc}; stderr:\n{self.stderr()}")
        assert rc == 0, f"endpoint_server exited with {rc}"


# ---- certificates ----

def make_certificate(directory, name="server", key_type="rsa"):
    """A self-signed certificate for localhost and its unencrypted key ("rsa" or "ec"), made by
    openssl."""
    directory = pathlib.Path(directory)
    cert, key = directory / f"{name}.crt", directory / f"{name}.key"
    new_key = ["-newkey", "rsa:2048"] if key_type == "rsa" else \
        ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    subprocess.run(["openssl", "req", "-x509", *new_key, "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def tls12_client_context(cafile):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(cafile))
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx
