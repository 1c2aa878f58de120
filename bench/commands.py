#!/usr/bin/python3
"""Commands from DSA to devices against mosquitto, in the same run; prints one JSON object with
the figures; never a test.

Ours: an endpoint with Commands on, BENCH_DEVICES devices (MQTT 3.1.1, one connection each,
subscribed to cmd/<id>/# at QoS 1), one String command node per device (QoS 1). The DSA side is
bench/dsa_sink.py, which sets the command nodes round-robin at BENCH_RATE sets per second. Like a
DSA broker under load it sends the sets for the link gathered, every BENCH_BATCH_MS ms (0: each set
in a message of its own); the value of a set is the time its message is sent, and a device's
latency is its PUBLISH's arrival minus that time (DSA set -> device delivery; the broker's
gathering delay is not the link's). The publisher to mosquitto gathers its PUBLISHes the same way
and writes those of one tick at once, each stamped as it is written: both servers get the same
bursts, and the devices (one Python process) see the same arrival pattern from both. CPU per command: the link's CPU time over the run / commands delivered.

Reference: Debian's mosquitto with the same devices subscribed the same way and one publisher
sending to cmd/<id>/v at QoS 1 at the same rate (publish -> subscriber delivery); CPU per
delivered message: mosquitto's CPU time over the run / messages delivered.

The devices and the DSA / MQTT senders are one Python process (asyncio): their own cost is in
both latencies alike. Rounds alternate which server goes first (the first run of the process
meets a cold Python side).

  MQTT_BUILD_DIR (build/dev)  BENCH_DEVICES (1000)  BENCH_RATE (1000)  BENCH_SECONDS (10)
  BENCH_ROUNDS (1)  BENCH_BATCH_MS (10)  BENCH_PERF=<file>: `perf record` of the link over the paced sets
  (BENCH_PERF_ARGS: its options, -g unless given)
"""

import asyncio
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from dsa_sink import DSASink  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev")).resolve()
DEVICES = int(os.environ.get("BENCH_DEVICES", "1000"))
RATE = int(os.environ.get("BENCH_RATE", "1000"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))
BATCH_MS = float(os.environ.get("BENCH_BATCH_MS", "10"))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def stamp():
    return str(time.monotonic_ns())


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


def mqtt_str(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def packet(first, body):
    n = len(body)
    length = bytearray()
    while True:
        byte = n % 128
        n //= 128
        length.append(byte | (0x80 if n else 0))
        if not n:
            break
    return bytes([first]) + bytes(length) + body


class Devices:
    """DEVICES MQTT 3.1.1 connections subscribed to cmd/<id>/# at QoS 1; PUBACK every PUBLISH."""

    def __init__(self, port):
        self.port = port
        self.latencies_us = []
        self.received = 0
        self.writers = []

    async def _device(self, index, ready):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        self.writers.append(writer)
        cid = "dev%d" % index
        writer.write(packet(0x10, mqtt_str("MQTT") + bytes([4, 0x02, 0, 0]) + mqtt_str(cid)))
        writer.write(packet(0x82, struct.pack("!H", 1) + mqtt_str("cmd/%s/#" % cid) + b"\x01"))
        subscribed = False
        while True:
            head = await reader.readexactly(2)
            n, mult, b = head[1] & 0x7F, 128, head[1]
            while b & 0x80:
                b = (await reader.readexactly(1))[0]
                n += (b & 0x7F) * mult
                mult *= 128
            body = await reader.readexactly(n)
            kind = head[0] & 0xF0
            if kind == 0x90 and not subscribed:
                subscribed = True
                ready()
            elif kind == 0x30:
                now = time.monotonic_ns()
                qos = (head[0] >> 1) & 3
                tlen = struct.unpack("!H", body[:2])[0]
                at = 2 + tlen
                if qos:
                    writer.write(b"\x40\x02" + body[at:at + 2])
                    at += 2
                payload = body[at:]
                self.received += 1
                try:
                    self.latencies_us.append((now - int(payload)) / 1000.0)
                except ValueError:
                    pass

    async def start(self):
        count = [0]
        done = asyncio.get_running_loop().create_future()

        def ready():
            count[0] += 1
            if count[0] == DEVICES and not done.done():
                done.set_result(None)
        self.tasks = [asyncio.ensure_future(self._device(i, ready)) for i in range(DEVICES)]
        await asyncio.wait_for(done, 120)

    def stop(self):
        for t in self.tasks:
            t.cancel()
        for w in self.writers:
            w.close()


async def paced(send, rate, seconds):
    total = int(rate * seconds)
    start = time.monotonic()
    for i in range(total):
        due = start + i / rate
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        send(i)
    return total


async def wait_received(devices, total, timeout=60):
    deadline = time.monotonic() + timeout
    while devices.received < total and time.monotonic() < deadline:
        await asyncio.sleep(0.05)


def figures(devices, total, cpu, seconds):
    lat = devices.latencies_us
    return {"commands": total, "delivered": devices.received, "seconds": round(seconds, 2),
            "p50_us": round(percentile(lat, 0.5)), "p99_us": round(percentile(lat, 0.99)),
            "server_cpu_us_per_command": round(1e6 * cpu / max(devices.received, 1), 1)}


async def run_mosquitto(work):
    port = free_port()
    conf = pathlib.Path(work) / "mosquitto.conf"
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_type error\nmax_connections -1\n" % port)
    proc = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        devices = Devices(port)
        await devices.start()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(packet(0x10, mqtt_str("MQTT") + bytes([4, 0x02, 0, 0]) + mqtt_str("pub")))
        await reader.readexactly(4)

        async def drain_acks():
            while True:
                await reader.readexactly(4)
        acks = asyncio.ensure_future(drain_acks())

        loop = asyncio.get_running_loop()
        gathered = []

        def flush():
            # The publishes of one tick in one write, each stamped as it is written.
            batch = b"".join(packet(0x32, mqtt_str("cmd/dev%d/v" % (i % DEVICES)) +
                                    struct.pack("!H", i % 65535 + 1) + stamp().encode())
                             for i in gathered)
            gathered.clear()
            writer.write(batch)

        def send(i):
            if BATCH_MS <= 0:
                gathered.append(i)
                flush()
                return
            if not gathered:
                loop.call_later(BATCH_MS / 1000.0, flush)
            gathered.append(i)
        cpu = cpu_seconds(proc.pid)
        t0 = time.monotonic()
        total = await paced(send, RATE, SECONDS)
        await wait_received(devices, total)
        result = figures(devices, total, cpu_seconds(proc.pid) - cpu, time.monotonic() - t0)
        acks.cancel()
        writer.close()
        devices.stop()
        return result
    finally:
        proc.terminate()
        proc.wait(10)


async def run_link(work):
    sink = DSASink().start()
    port = free_port()
    workdir = pathlib.Path(work) / "link"
    workdir.mkdir()
    proc = subprocess.Popen([str(BUILD / "src" / "mqtt"), "--broker", sink.conn_url, "--name",
                             "mqtt", "--nodes", str(workdir / "nodes.json"), "--key",
                             str(workdir / ".dslink.key")], cwd=workdir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, MQTT_ENDPOINTS_ROOT=str(workdir / "ep"),
                                     MQTT_CONNECTORS_ROOT=str(workdir / "co")))
    try:
        sink.wait_link(30)
        wait_until(lambda: sink.invoke("/endpoints/add_endpoint", {
            "Endpoint Name": "bench", "Port": str(port), "Commands": True,
            "Command Queue": 1000}), 30)
        wait_port(port)
        devices = Devices(port)
        await devices.start()
        loop = asyncio.get_running_loop()
        for i in range(DEVICES):
            await loop.run_in_executor(None, lambda i=i: sink.invoke(
                "/endpoints/bench/dev%d/add_command" % i,
                {"Name": "v", "Topic": "cmd/dev%d/v" % i, "Type": "String", "QoS": "1"}))
        paths = ["/endpoints/bench/dev%d/commands/v" % i for i in range(DEVICES)]
        perf = None
        if os.environ.get("BENCH_PERF"):
            perf = subprocess.Popen(["perf", "record"] +
                                    os.environ.get("BENCH_PERF_ARGS", "-g").split() +
                                    ["-o", os.environ["BENCH_PERF"], "-p", str(proc.pid)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        cpu = cpu_seconds(proc.pid)
        t0 = time.monotonic()
        messages = sink.set_messages
        total = await paced(lambda i: sink.set_nowait(paths[i % DEVICES], stamp, BATCH_MS),
                            RATE, SECONDS)
        await wait_received(devices, total)
        result = figures(devices, total, cpu_seconds(proc.pid) - cpu, time.monotonic() - t0)
        result["sets_per_message"] = round(total / max(sink.set_messages - messages, 1), 1)
        if perf is not None:
            perf.send_signal(2)
            perf.wait(30)
        devices.stop()
        return result
    finally:
        proc.terminate()
        proc.wait(10)
        sink.stop()


def main():
    out = {"devices": DEVICES, "rate": RATE, "seconds": SECONDS, "batch_ms": BATCH_MS,
           "load_average": os.getloadavg()[0], "rounds": []}
    for k in range(ROUNDS):
        # Alternating which goes first: the first run of the process meets a cold Python side.
        runs = {}
        for target in (("link", "mosquitto") if k % 2 == 0 else ("mosquitto", "link")):
            with tempfile.TemporaryDirectory() as work:
                runs[target] = asyncio.run(run_link(work) if target == "link"
                                           else run_mosquitto(work))
        ours, theirs = runs["link"], runs["mosquitto"]
        out["rounds"].append({"link": ours, "mosquitto": theirs,
                              "cpu_ratio": round(ours["server_cpu_us_per_command"] /
                                                 max(theirs["server_cpu_us_per_command"], 0.1), 2),
                              "p99_ratio": round(ours["p99_us"] / max(theirs["p99_us"], 1), 2)})
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
