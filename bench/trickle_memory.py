#!/usr/bin/python3
"""Memory under slow large publishes: BENCH_TRICKLE_CONNECTIONS (200) clients connect, each sends
the fixed header of a PUBLISH announcing ~256 MB and then trickles its body (BENCH_TRICKLE_CHUNK,
16 KiB, every BENCH_TRICKLE_INTERVAL, 0.5 s) for BENCH_TRICKLE_SECONDS (45). Measured: the
server's VmRSS before the clients connect (baseline), once they are connected, every second
while they trickle (peak) and at the end. Prints one JSON object; never a test.

Ours: the link (connected to bench/dsa_sink.py) with one endpoint whose Max Packet Size is raised
to the MQTT maximum, and its payload budget (MQTT_PAYLOAD_BUDGET, default 64 MiB; BENCH_BUDGET
sets it). Reference in the same run: Debian's mosquitto with its default configuration (only the
port is given), which takes every byte it is sent. A run stops early when a server's RSS passes
BENCH_TRICKLE_RSS_CAP_MIB (1536), so that the machine is not run out of memory.

  MQTT_BUILD_DIR (build/dev)  BENCH_LINK (the link binary, default MQTT_BUILD_DIR/src/mqtt)
"""

import errno
import json
import os
import pathlib
import socket
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from dsa_sink import DSASink  # noqa: E402
from e2e_util import free_port, wait_port  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev")).resolve()
LINK_BINARY = os.environ.get("BENCH_LINK", str(BUILD / "src" / "mqtt"))
CONNECTIONS = int(os.environ.get("BENCH_TRICKLE_CONNECTIONS", "200"))
CHUNK = int(os.environ.get("BENCH_TRICKLE_CHUNK", str(16 * 1024)))
INTERVAL = float(os.environ.get("BENCH_TRICKLE_INTERVAL", "0.5"))
SECONDS = float(os.environ.get("BENCH_TRICKLE_SECONDS", "45"))
RSS_CAP_KIB = int(os.environ.get("BENCH_TRICKLE_RSS_CAP_MIB", "1536")) * 1024
BUDGET = os.environ.get("BENCH_BUDGET")
ANNOUNCED = 256 * 1000 * 1000  # body bytes announced by every PUBLISH (within the MQTT maximum)
MAX_PACKET_SIZE = 268435460


def rss_kib(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def remaining_length(n):
    out = bytearray()
    while True:
        d, n = n % 128, n // 128
        out.append(d | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mqtt_str(s):
    return struct.pack("!H", len(s)) + s.encode()


def connect_packet(client_id):
    body = mqtt_str("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 600) + mqtt_str(client_id)
    return bytes([0x10]) + remaining_length(len(body)) + body


def publish_header(topic):
    # QoS 0: the topic, then the payload up to the announced length.
    return bytes([0x30]) + remaining_length(ANNOUNCED) + mqtt_str(topic)


class Trickler:
    """The clients: one thread, non-blocking sockets; a chunk that does not fit in the socket
    (the server does not read) stays due, nothing is queued beyond one chunk per client."""

    def __init__(self, port):
        self.socks = []
        for i in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(connect_packet("trickle-%d" % i))
            ack = b""
            while len(ack) < 4:
                part = s.recv(4 - len(ack))
                if not part:
                    raise RuntimeError("connection %d closed before CONNACK" % i)
                ack += part
            if ack[0] != 0x20 or ack[3] != 0:
                raise RuntimeError("connection %d refused: %s" % (i, ack.hex()))
            s.setblocking(False)
            self.socks.append(s)
        topics = ["trickle/%d" % i for i in range(CONNECTIONS)]
        self.pending = [publish_header(t) for t in topics]
        self.body_left = [ANNOUNCED - len(mqtt_str(t)) for t in topics]
        self.sent = 0
        self.closed = 0

    def step(self):
        for i, s in enumerate(self.socks):
            if s is None:
                continue
            if not self.pending[i] and self.body_left[i] > 0:
                n = min(CHUNK, self.body_left[i])
                self.body_left[i] -= n
                self.pending[i] = b"p" * n
            if not self.pending[i]:
                continue
            try:
                n = s.send(self.pending[i])
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    continue
                self.socks[i] = None
                self.closed += 1
                continue
            self.sent += n
            self.pending[i] = self.pending[i][n:]

    def close(self):
        for s in self.socks:
            if s is not None:
                s.close()


def measure(pid, port):
    baseline = rss_kib(pid)
    clients = Trickler(port)
    time.sleep(1)
    connected = rss_kib(pid)
    samples = []
    start = time.monotonic()
    next_step = start
    stopped_early = False
    while time.monotonic() - start < SECONDS:
        clients.step()
        next_step += INTERVAL
        rss = rss_kib(pid)
        samples.append(rss)
        if rss > RSS_CAP_KIB:
            stopped_early = True
            break
        time.sleep(max(0.0, next_step - time.monotonic()))
    elapsed = time.monotonic() - start
    result = {"baseline_rss_kib": baseline, "connected_rss_kib": connected,
              "peak_rss_kib": max(samples), "end_rss_kib": samples[-1],
              "seconds": round(elapsed, 1), "client_bytes_sent": clients.sent,
              "connections_closed_by_server": clients.closed, "stopped_at_rss_cap": stopped_early}
    clients.close()
    return result


def run_link(work):
    sink = DSASink().start()
    env = dict(os.environ)
    if BUDGET:
        env["MQTT_PAYLOAD_BUDGET"] = BUDGET
    log = open(pathlib.Path(work) / "link.log", "wb")
    proc = subprocess.Popen([LINK_BINARY, "--broker", sink.conn_url, "--name", "mqtt",
                             "--nodes", work + "/nodes.json", "--key", work + "/.dslink.key",
                             "--log", "warning"], cwd=work, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env)
    try:
        sink.wait_link(30)
        port = free_port()
        deadline = time.monotonic() + 30
        while True:
            last = sink.invoke("/endpoints/add_endpoint",
                               {"Endpoint Name": "trickle", "Port": str(port),
                                "Max Packet Size": MAX_PACKET_SIZE})[-1]
            if not last.get("error"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("add_endpoint failed: %r" % last)
            time.sleep(0.2)
        wait_port(port)
        time.sleep(1)
        result = measure(proc.pid, port)
        result["budget_bytes"] = int(BUDGET or 64 * 1024 * 1024)
        result["peak_over_baseline_kib"] = result["peak_rss_kib"] - result["baseline_rss_kib"]
        result["under_baseline_plus_budget"] = (
            result["peak_rss_kib"] <= result["baseline_rss_kib"] + result["budget_bytes"] // 1024)
        return result
    finally:
        proc.terminate()
        proc.wait(20)
        sink.stop()


def run_mosquitto():
    port = free_port()
    proc = subprocess.Popen(["mosquitto", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        time.sleep(0.5)
        result = measure(proc.pid, port)
        result["peak_over_baseline_kib"] = result["peak_rss_kib"] - result["baseline_rss_kib"]
        return result
    finally:
        proc.terminate()
        proc.wait(20)


def main():
    work = tempfile.mkdtemp(prefix="trickle-bench-")
    out = {"connections": CONNECTIONS, "announced_body_bytes": ANNOUNCED,
           "chunk_bytes": CHUNK, "interval_s": INTERVAL}
    out["ours"] = run_link(work)
    out["mosquitto_default"] = run_mosquitto()
    print(json.dumps(out, indent=2))


if __name__ == "__main__":
    main()
