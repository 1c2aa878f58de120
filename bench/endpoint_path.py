#!/usr/bin/python3
"""The whole endpoint ingest path, as users run it: MQTT clients publish at QoS 1 to an endpoint
of the link (generic mapping), the link writes the values into its node tree and sends them as
DSA updates over its WebSocket to a DSA subscriber. Prints one JSON object with the figures;
never a test.

The DSA side is a broker stand-in that acks every message at once and counts value rows (the
Python test broker, which routes every row through its own tree, would be the limit): by
default bench/dsa_sink.cpp in native code (built as bench/dsa_sink), which answers as fast as
mosquitto's subscriber (native code in bench/mqtt_load) answers mosquitto; with
BENCH_SINK=python bench/dsa_sink.py, whose acks come 0.1-0.3 ms later from Python's event loop
and whose process competes with the link for the CPU. It subscribes every value node at qos 1,
so every value is sent (the link rolls up only past 256 queued values of one node, and a
rolled-up row counts as the values it stands for).

Reference in the same run: Debian's mosquitto with one subscriber on bench/# at QoS 1, the same
publish stream; its delivered rate is what the subscriber received per second.

Per round, alternating ours and mosquitto:
  throughput  100 clients x 10 topics, window 10, as fast as acknowledged: acknowledged/s and
              delivered/s (ours: DSA values counted by the sink until all arrived)
  paced       each rate of BENCH_RATES (2 000 and 10 000 msg/s) from the same clients, payload =
              send time: PUBACK round trip p50/p99, PUBLISH-to-delivery p50/p99 (ours: to the DSA
              update's arrival) and the server's CPU per message
  connects    BENCH_CONNECTS (10 000) CONNECTs of new client ids, 64 in flight (each makes a client
              node and a stored client id on the link), then the same ids again (known ids);
              the link's VmRSS after them

  MQTT_BUILD_DIR (build/dev)  BENCH_MESSAGES (50000)  BENCH_CLIENTS (100)  BENCH_TOPICS (10)
  BENCH_WINDOW (10)  BENCH_RATES ("2000 10000"; BENCH_RATE=R: that one rate)
  BENCH_PACED_SECONDS (10: messages per paced run = rate x seconds; BENCH_PACED_MESSAGES fixes
  the count instead)  BENCH_CONNECTS (10000; 0 skips)  BENCH_ROUNDS (1)
  BENCH_LINK        the link binary (default MQTT_BUILD_DIR/src/mqtt), e.g. an older build
  BENCH_SINK        native (default: MQTT_BUILD_DIR/bench/dsa_sink) or python (bench/dsa_sink.py)
  BENCH_PASSWORD=1  also CONNECTs/s to an endpoint in password mode (PBKDF2 on the link)
  BENCH_PERF=<file> record `perf record -g` of the link over the first throughput run
  BENCH_PERF_CALLGRAPH (fp)  perf's --call-graph mode, e.g. dwarf (the build keeps no frame
                    pointers, so fp call chains stop early)
"""

import gc
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

from dsa_sink import DSASink, NativeDSASink  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402

BUILD = pathlib.Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev")).resolve()
MESSAGES = int(os.environ.get("BENCH_MESSAGES", "50000"))
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "100"))
TOPICS = int(os.environ.get("BENCH_TOPICS", "10"))
WINDOW = int(os.environ.get("BENCH_WINDOW", "10"))
RATES = [int(r) for r in os.environ.get("BENCH_RATE", os.environ.get("BENCH_RATES", "2000 10000")).split()]
PACED_SECONDS = float(os.environ.get("BENCH_PACED_SECONDS", "10"))
PACED_FIXED = os.environ.get("BENCH_PACED_MESSAGES")
CONNECTS = int(os.environ.get("BENCH_CONNECTS", "10000"))
LINK_BINARY = os.environ.get("BENCH_LINK", str(BUILD / "src" / "mqtt"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))
PASSWORD = os.environ.get("BENCH_PASSWORD", "0") == "1"
PERF = os.environ.get("BENCH_PERF")
SINK = os.environ.get("BENCH_SINK", "native")
LOAD = str(BUILD / "bench" / "mqtt_load")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def sleeps(pid):
    """Voluntary context switches of all the process's threads: how often it went to sleep."""
    total = 0
    for task in pathlib.Path("/proc/%d/task" % pid).iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def load(port, *args):
    r = subprocess.run([LOAD, "--port", str(port), *map(str, args)], capture_output=True,
                       text=True, timeout=900)
    if r.returncode != 0:
        raise RuntimeError("mqtt_load %s failed (%d): %s" % (" ".join(map(str, args)),
                                                            r.returncode, r.stderr.strip()))
    return json.loads(r.stdout)


def escape(text):
    return "".join("%%%02X" % ord(c) if c in '%/\\?*:|"<>,.$@' or ord(c) < 0x20 else c
                   for c in text)


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


def paced_messages(rate):
    return int(PACED_FIXED) if PACED_FIXED else int(rate * PACED_SECONDS)


def publish_args(messages, rate):
    args = ["publish", "--clients", CLIENTS, "--messages", messages, "--qos", 1,
            "--window", WINDOW, "--topics", TOPICS]
    if rate:
        args += ["--rate", rate, "--stamp"]
    return args


def rss_kib(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def connects(server, prefix):
    cpu = cpu_seconds(server.proc.pid)
    r = load(server.port, "connects", "--count", CONNECTS, "--concurrency", 64,
             "--id-prefix", prefix)
    r["server_cpu_us_per_connect"] = round(1e6 * (cpu_seconds(server.proc.pid) - cpu) / CONNECTS, 1)
    return r


class Mosquitto:
    def __init__(self, work):
        self.port = free_port()
        conf = pathlib.Path(work) / "mosquitto.conf"
        # No queue limit, so that the subscriber gets every message however far it lags.
        conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "log_type error\nmax_connections -1\nmax_queued_messages 0\n" % self.port)
        self.proc = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def run(self, rate=0):
        messages = paced_messages(rate) if rate else MESSAGES
        cpu, slept = cpu_seconds(self.proc.pid), sleeps(self.proc.pid)
        r = load(self.port, *publish_args(messages, rate), "--subscribe", "bench/#")
        cpu = cpu_seconds(self.proc.pid) - cpu
        r["server_sleeps_per_msg"] = round((sleeps(self.proc.pid) - slept) / messages, 2)
        r["server_cpu_percent"] = round(100 * cpu / r["seconds"], 1)
        r["server_cpu_us_per_msg"] = round(1e6 * cpu / messages, 1)
        return r

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Link:
    def __init__(self, work):
        if SINK == "python":
            self.sink = DSASink().start()
        elif SINK == "native":
            self.sink = NativeDSASink(BUILD / "bench" / "dsa_sink").start()
        else:
            raise ValueError("BENCH_SINK is native or python, not %r" % SINK)
        log = open(pathlib.Path(work) / "link.log", "wb")
        self.proc = subprocess.Popen([LINK_BINARY, "--broker", self.sink.conn_url,
                                      "--name", "mqtt", "--nodes", work + "/nodes.json",
                                      "--key", work + "/.dslink.key", "--log", "warning"],
                                     cwd=work, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=dict(
                                         os.environ,
                                         # every new id of every round is admitted
                                         MQTT_ENDPOINT_MAX_CLIENTS=str(
                                             CLIENTS + 2 + CONNECTS * (ROUNDS + 1))))
        self.sink.wait_link(30)
        self.port = self.add_endpoint("bench", {})
        # Warm-up: one publish per topic makes every client and value node; then subscribe.
        load(self.port, "publish", "--clients", CLIENTS, "--messages", CLIENTS * TOPICS, "--qos",
             1, "--window", 1, "--topics", TOPICS)
        paths = ["/endpoints/bench/%s/%s" % (escape("load-%d" % i), escape("bench/%d/%d" % (i, k)))
                 for i in range(CLIENTS) for k in range(TOPICS)]
        self.sink.subscribe(paths, qos=1)
        wait_until(lambda: self.sink.latest_count() == len(paths), 60,
                   message="initial values of every subscribed node")

    def add_endpoint(self, name, extra):
        port = free_port()
        deadline = time.monotonic() + 30
        while True:
            responses = self.sink.invoke("/endpoints/add_endpoint",
                                         dict({"Endpoint Name": name, "Port": str(port)}, **extra))
            last = responses[-1]
            if not last.get("error"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("add_endpoint failed: %r" % last)
            time.sleep(0.2)  # the endpoints node may not be there yet
        wait_port(port)
        return port

    def run(self, rate=0):
        paced = rate != 0
        messages = paced_messages(rate) if paced else MESSAGES
        _, before = self.sink.counts()
        self.sink.stamp_latency = paced
        self.sink.take_latencies()
        perf = None
        if PERF and not paced and not getattr(self, "profiled", False):
            self.profiled = True
            perf = subprocess.Popen(["perf", "record", "--call-graph",
                                     os.environ.get("BENCH_PERF_CALLGRAPH", "fp"), "-o", PERF,
                                     "-p", str(self.proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        cpu, t0, slept = cpu_seconds(self.proc.pid), time.monotonic(), sleeps(self.proc.pid)
        # The sink stamps arrival times in this Python process: its cyclic garbage collector,
        # run in the middle of a paced run, stalls the stamping for 60-90 ms and would show up
        # as the link's delivery tail. Off while values arrive, collected afterwards.
        gc.disable()
        try:
            r = load(self.port, *publish_args(messages, rate))
            cpu = cpu_seconds(self.proc.pid) - cpu
            r["server_sleeps_per_msg"] = round((sleeps(self.proc.pid) - slept) / messages, 2)
            delivered = lambda: self.sink.counts()[1] - before  # noqa: E731
            try:
                wait_until(lambda: delivered() >= messages, 60, interval=0.002)
            except AssertionError:
                pass
        finally:
            gc.enable()
            gc.collect()
        drained = time.monotonic() - t0
        if perf is not None:
            perf.send_signal(2)
            perf.wait(60)
        r["server_cpu_percent"] = round(100 * cpu / r["seconds"], 1)
        r["server_cpu_us_per_msg"] = round(1e6 * cpu / messages, 1)
        r["delivered"] = delivered()
        r["delivered_per_s"] = round(delivered() / drained)
        rows_lat = self.sink.take_latencies()
        self.sink.stamp_latency = False
        if paced:
            r["delivery_p50_us"] = round(percentile(rows_lat, 0.5), 1)
            r["delivery_p99_us"] = round(percentile(rows_lat, 0.99), 1)
        return r

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)
        self.sink.stop()


def main():
    work = tempfile.mkdtemp(prefix="endpoint-bench-")
    link = Link(work)
    mosquitto = Mosquitto(work)
    result = {"sink": SINK, "messages": MESSAGES, "rates": RATES,
              "paced_messages": {str(r): paced_messages(r) for r in RATES}, "clients": CLIENTS,
              "topics_per_client": TOPICS, "window": WINDOW, "connects": CONNECTS, "rounds": []}
    try:
        for n in range(ROUNDS):
            one = {"ours": link.run(), "mosquitto": mosquitto.run()}
            for rate in RATES:
                one["ours_paced_%d" % rate] = link.run(rate)
                one["mosquitto_paced_%d" % rate] = mosquitto.run(rate)
            if CONNECTS:
                prefix = "storm-%d-" % n
                one["ours_new_ids"] = connects(link, prefix)
                one["mosquitto_new_ids"] = connects(mosquitto, prefix)
                one["ours_known_ids"] = connects(link, prefix)
                one["mosquitto_known_ids"] = connects(mosquitto, prefix)
                one["link_rss_kib"] = rss_kib(link.proc.pid)
                one["mosquitto_rss_kib"] = rss_kib(mosquitto.proc.pid)
            result["rounds"].append(one)
        if PASSWORD:
            port = link.add_endpoint("locked", {"Credentials": "password"})
            responses = link.sink.invoke("/endpoints/locked/add_user",
                                         {"Username": "u", "Password": "p"})
            assert not responses[-1].get("error"), responses
            result["password_connects"] = load(port, "connects", "--count", 1000,
                                               "--concurrency", 50, "--user", "u",
                                               "--password", "p")
    finally:
        mosquitto.stop()
        link.stop()
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
