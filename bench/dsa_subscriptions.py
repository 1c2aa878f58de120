"""A DSA requester subscribed to many endpoint value nodes while MQTT clients change them at a
paced rate: does every change arrive, and what bounds the rate?

Run from the repository root after building `mqtt` and `mqtt_load`:

    /usr/bin/python3 bench/dsa_subscriptions.py                       # through the test broker
    /usr/bin/python3 bench/dsa_subscriptions.py --sink                # the link alone
    /usr/bin/python3 bench/dsa_subscriptions.py --sink --rate 0       # the link, unpaced
    /usr/bin/python3 bench/dsa_subscriptions.py --clients 100 --topics 10 --seconds 3   # a quick check

Both forms start the link with one endpoint (generic mapping) and let `bench/mqtt_load` make
CLIENTS x TOPICS value nodes (client `load-<c>` publishes `bench/<c>/0..TOPICS-1` once).

- Through the broker (default): the DSA test broker (tests/e2e/dsa_broker.py, its own process,
  no frame log) sits between the link and a requester link written here (its own WebSocket and
  handshake, like any requester): the requester subscribes every value node (500 paths a
  request), the broker forwards the subscriptions to the link and the rows back.
- --sink: the link's DSA connection goes to bench/dsa_sink.py, which acks at once and counts
  rows, so the figures are the link's own: what it can send, at what CPU.

When every node's first value has arrived, `mqtt_load` publishes RATE messages a second for
SECONDS (QoS 1, 1 in flight per client, payload: its send time), one node after the other
(each node changes every CLIENTS x TOPICS / RATE s). The requester counts the rows, the changes
they stand for (a row rolled up from several changes carries "count") and the rows rolled up,
and takes the delivery latency from each value's send time. The CPU time of the link, the
broker, the requester and the load generator over the changes gives each part's CPU per change;
a part at 100 % of a core is what bounds the rate; a part that waits for a CPU while runnable
("runqueue_wait_share") is held back by the machine.

Not a test: nothing is asserted. Prints one JSON object; see docs/performance.md, "Subscribing
100,000 value nodes at 10,000 changes/s"."""

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

import aiohttp

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

import dsa_keys  # noqa: E402
from dsa_sink import DSASink  # noqa: E402
from e2e_util import free_port, wait_port, wait_until  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU time of a process so far."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def runqueue_wait_seconds(pid):
    """Time the process's threads spent runnable but waiting for a CPU (schedstat), so far."""
    total = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[1])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


class Counts:
    """Value rows as a requester gets them; `sids` is the count of subscriptions (sid 1..n)."""

    def __init__(self, sids):
        self.lock = threading.Lock()  # guards everything below; a leaf
        self.seen = bytearray(sids + 1)
        self.seen_count = 0
        self.rows = 0
        self.updates = 0
        self.rolled_up = 0
        self.messages = 0
        self.first_at = None
        self.last_at = None
        self.latencies_us = []

    def take(self, rows):
        now = time.monotonic_ns()
        lat = []
        n = updates = rolled = fresh = 0
        for row in rows:
            if isinstance(row, list):
                sid, value, count = row[0], row[1] if len(row) > 1 else None, 1
            else:
                sid, value, count = row.get("sid"), row.get("value"), row.get("count", 1)
            n += 1
            updates += count
            if count > 1:
                rolled += 1
            if isinstance(sid, int) and 0 < sid < len(self.seen) and not self.seen[sid]:
                self.seen[sid] = 1
                fresh += 1
            if isinstance(value, str) and value[:1].isdigit():
                try:
                    lat.append((now - int(value[:20])) / 1000.0)
                except ValueError:
                    pass
        with self.lock:
            self.seen_count += fresh
            self.rows += n
            self.updates += updates
            self.rolled_up += rolled
            self.messages += 1
            if self.first_at is None:
                self.first_at = now
            self.last_at = now
            self.latencies_us.extend(lat)

    def snapshot(self):
        with self.lock:
            return {"rows": self.rows, "updates": self.updates, "rolled_up": self.rolled_up,
                    "messages": self.messages, "seen": self.seen_count}

    def reset(self):
        with self.lock:
            self.rows = self.updates = self.rolled_up = self.messages = 0
            self.first_at = self.last_at = None
            self.latencies_us = []


class Requester:
    """A requester link on its own event loop thread: handshake (/conn, /ws), msg/ack, invoke
    and subscribe; value rows go to a Counts."""

    def __init__(self, counts, name="bench-requester"):
        self.counts = counts
        self.key = dsa_keys.new_private_key()
        self.public = dsa_keys.public_bytes(self.key)
        self.dsid = dsa_keys.make_dsid(name, self.public)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._session = None
        self._ws = None
        self._next_msg = 1
        self._next_rid = 1
        self._pending = {}  # rid -> (future, responses); loop thread only

    def start(self, conn_url):
        self._thread.start()
        self._run(self._connect(conn_url), 30)
        return self

    def stop(self):
        try:
            self._run(self._close(), 10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)

    def invoke(self, path, params, timeout=30):
        return self._run(self._request({"method": "invoke", "path": path, "params": params},
                                       timeout), timeout + 5)

    def subscribe(self, paths, qos, timeout=120):
        """Subscribes paths[i] with sid i + 1, 500 paths a request, all requests at once."""
        async def all_of():
            waits = []
            for k in range(0, len(paths), 500):
                entries = [{"path": p, "sid": k + i + 1, "qos": qos}
                           for i, p in enumerate(paths[k:k + 500])]
                waits.append(self._request({"method": "subscribe", "paths": entries}, timeout))
            return await asyncio.gather(*waits)
        return self._run(all_of(), timeout + 5)

    def cpu_seconds(self):
        return time.process_time()  # the whole bench process: mostly this requester

    def _run(self, coro, timeout):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    async def _connect(self, conn_url):
        self._session = aiohttp.ClientSession()
        body = {"publicKey": dsa_keys.b64url_encode(self.public), "isRequester": True,
                "isResponder": False, "linkData": {}, "version": "1.1.2", "formats": ["json"]}
        url = conn_url + "?" + urllib.parse.urlencode({"dsId": self.dsid})
        async with self._session.post(url, json=body) as resp:
            reply = await resp.json(content_type=None)
        auth = "_"
        if reply.get("tempKey"):
            secret = dsa_keys.shared_secret(self.key, dsa_keys.b64_decode(reply["tempKey"]))
            auth = dsa_keys.make_auth(reply["salt"], secret)
        base = urllib.parse.urlsplit(conn_url)
        ws_url = "ws://%s%s?%s" % (base.netloc, reply.get("wsUri", "/ws"), urllib.parse.urlencode(
            {"dsId": self.dsid, "auth": auth, "format": "json"}))
        self._ws = await self._session.ws_connect(ws_url, max_msg_size=0, autoping=True)
        self._loop.create_task(self._read())
        await self._ws.send_str("{}")

    async def _close(self):
        if self._ws is not None:
            await self._ws.close()
        if self._session is not None:
            await self._session.close()

    async def _read(self):
        async for frame in self._ws:
            if frame.type != aiohttp.WSMsgType.TEXT:
                continue
            message = json.loads(frame.data)
            msg = message.get("msg")
            if msg is not None and message.get("responses"):
                await self._ws.send_str('{"ack":%d}' % msg)
            for resp in message.get("responses") or ():
                rid = resp.get("rid")
                if rid == 0:
                    self.counts.take(resp.get("updates") or ())
                    continue
                entry = self._pending.get(rid)
                if entry is None:
                    continue
                fut, responses = entry
                responses.append(resp)
                if resp.get("stream") == "closed":
                    del self._pending[rid]
                    if not fut.done():
                        fut.set_result(responses)
        for fut, _ in self._pending.values():
            if not fut.done():
                fut.set_exception(ConnectionError("the broker closed the socket"))

    async def _request(self, request, timeout):
        rid = self._next_rid
        self._next_rid += 1
        fut = self._loop.create_future()
        self._pending[rid] = (fut, [])
        msg = self._next_msg
        self._next_msg += 1
        await self._ws.send_str(json.dumps({"msg": msg, "requests": [dict(request, rid=rid)]}))
        return await asyncio.wait_for(fut, timeout)


class SinkSide:
    """bench/dsa_sink.py seen through the same calls as Requester (paths are the link's own)."""

    def __init__(self, sink):
        self.sink = sink

    def invoke(self, path, params, timeout=30):
        return self.sink.invoke(path, params, timeout)

    def subscribe(self, paths, qos, timeout=120):
        self.sink.subscribe(paths, qos, timeout)

    def snapshot(self):
        with self.sink._lock:
            return {"rows": self.sink.rows, "updates": self.sink.updates,
                    "rolled_up": self.sink.rolled_up, "messages": self.sink.messages,
                    "seen": len(self.sink.latest)}


def run_load(load, port, opts, messages, rate, stamp):
    """Runs mqtt_load publish; returns (its JSON, its CPU seconds)."""
    args = [load, "--port", str(port), "publish", "--clients", str(opts.clients),
            "--messages", str(messages), "--qos", "1", "--window", "1",
            "--topics", str(opts.topics), "--payload", "24"]
    if rate:
        args += ["--rate", str(rate)]
    if stamp:
        args.append("--stamp")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return json.loads(out), cpu


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return round(values[min(len(values) - 1, int(len(values) * p))] / 1000.0, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--topics", type=int, default=100, help="per client (at most 1000)")
    ap.add_argument("--rate", type=int, default=10000, help="changes a second; 0: unpaced")
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--qos", type=int, default=0, help="of the DSA subscriptions")
    ap.add_argument("--sink", action="store_true", help="the link alone, on bench/dsa_sink.py")
    ap.add_argument("--broker-profile", metavar="FILE",
                    help="write a cProfile of the test broker's loop to FILE")
    ap.add_argument("--build", default=os.environ.get("MQTT_BUILD_DIR", str(REPO / "build/dev")))
    opts = ap.parse_args()
    binary = str(Path(opts.build) / "src" / "mqtt")
    load = str(Path(opts.build) / "bench" / "mqtt_load")
    nodes = opts.clients * opts.topics
    changes = int((opts.rate or 10000) * opts.seconds)

    with tempfile.TemporaryDirectory() as tmp:
        broker = link = requester = sink = None
        try:
            if opts.sink:
                sink = DSASink().start()
                conn_url, root, side = sink.conn_url, "/endpoints", None
            else:
                broker_port = free_port()
                cmd = [sys.executable, str(REPO / "tests/e2e/dsa_broker.py"), "--port",
                       str(broker_port), "--no-frame-log", "--silence-timeout", "600"]
                if opts.broker_profile:
                    cmd += ["--profile", opts.broker_profile]
                broker = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                          stderr=open(os.environ.get("BENCH_BROKER_LOG", tmp + "/broker.log"), "w"))
                wait_port(broker_port)
                conn_url = "http://127.0.0.1:%d/conn" % broker_port
                root = "/downstream/mqtt/endpoints"
            link = subprocess.Popen([binary, "--broker", conn_url, "--name", "mqtt",
                                     "--nodes", tmp + "/nodes.json", "--key", tmp + "/.dslink.key"],
                                    cwd=tmp, stdout=subprocess.DEVNULL,
                                    stderr=open(tmp + "/link.log", "w"))
            counts = Counts(nodes)
            if opts.sink:
                sink.wait_link(20)
                side = SinkSide(sink)
            else:
                requester = Requester(counts).start(conn_url)
                side = requester
            port = free_port()
            deadline = time.monotonic() + 30
            while True:  # the link may still be connecting to the broker
                answer = side.invoke(root + "/add_endpoint", {"Endpoint Name": "plant",
                                                              "Port": str(port)})
                if not any("error" in r for r in answer) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            wait_port(port, timeout=30)

            # The value nodes, then a subscription each; every first value arrives.
            made, _ = run_load(load, port, opts, nodes, 0, False)
            paths = ["%s/plant/load-%d/bench%%2F%d%%2F%d" % (root, c, c, t)
                     for c in range(opts.clients) for t in range(opts.topics)]
            started = time.monotonic()
            side.subscribe(paths, opts.qos)
            seen = (lambda: sink.latest_count()) if opts.sink else (lambda: counts.snapshot()["seen"])
            wait_until(lambda: seen() >= nodes, 300, interval=0.2,
                       what="the first value of every subscribed node")
            subscribed_s = time.monotonic() - started
            time.sleep(1.0)

            # The changes.
            snap = (side.snapshot if opts.sink else counts.snapshot)
            if not opts.sink:
                counts.reset()
            base = snap()
            if opts.sink:
                sink.take_latencies()
                sink.stamp_latency = True
            # This process is the requester, or the sink.
            side_name = "sink" if opts.sink else "requester"
            cpu0 = {"link": cpu_seconds(link.pid), side_name: time.process_time()}
            if broker is not None:
                cpu0["broker"] = cpu_seconds(broker.pid)
            waited0 = {"link": runqueue_wait_seconds(link.pid)}
            if broker is not None:
                waited0["broker"] = runqueue_wait_seconds(broker.pid)
            t0 = time.monotonic()
            result, load_cpu = run_load(load, port, opts, changes, opts.rate, True)
            published_s = time.monotonic() - t0
            last = None
            still = time.monotonic()
            while True:  # until every change arrived, or nothing moved for 10 s
                now = snap()
                if now["updates"] - base["updates"] >= changes:
                    break
                if now != last:
                    last, still = now, time.monotonic()
                elif time.monotonic() - still > 10:
                    break
                time.sleep(0.1)
            done_s = time.monotonic() - t0
            tail_s = max(0.0, done_s - published_s)
            cpu = {"link": cpu_seconds(link.pid) - cpu0["link"], "mqtt_load": load_cpu,
                   side_name: time.process_time() - cpu0[side_name]}
            if broker is not None:
                cpu["broker"] = cpu_seconds(broker.pid) - cpu0["broker"]
            waited = {k: runqueue_wait_seconds(p) - waited0[k]
                      for k, p in (("link", link.pid), ("broker", broker and broker.pid)) if p}
            end = snap()
            got = {k: end[k] - base[k] for k in ("rows", "updates", "rolled_up", "messages")}
            latencies = sink.take_latencies() if opts.sink else list(counts.latencies_us)
            out = {
                "mode": "sink" if opts.sink else "test broker",
                "nodes": nodes, "clients": opts.clients, "dsa_qos": opts.qos,
                "subscribe_and_first_values_s": round(subscribed_s, 1),
                "made_msgs_per_s": made.get("msgs_per_s"),
                "rate_asked": opts.rate, "changes_published": changes,
                "published_s": round(published_s, 2),
                "publish_rate": result.get("msgs_per_s"),
                "changes_received": got["updates"], "rows_received": got["rows"],
                "rows_rolled_up": got["rolled_up"], "link_messages": got["messages"],
                "rows_per_message": round(got["rows"] / got["messages"], 1) if got["messages"] else None,
                "until_last_row_s": round(done_s, 2),
                # over mqtt_load's publishing time (its connects left out) plus the wait for
                # the last row after it ended
                "received_per_s": round(got["updates"] / (result["seconds"] + tail_s)),
                "latency_ms_p50": percentile(latencies, 0.5),
                "latency_ms_p99": percentile(latencies, 0.99),
                "cpu_s": {k: round(v, 2) for k, v in cpu.items()},
                "cpu_share_of_a_core": {k: round(v / done_s, 2) for k, v in cpu.items()},
                "cpu_us_per_change": {k: round(v * 1e6 / max(1, got["updates"]), 1)
                                      for k, v in cpu.items()},
                # runnable but not running (another process had the CPU), as a share of the time
                "runqueue_wait_share": {k: round(v / done_s, 2) for k, v in waited.items()},
                "load_average": loadavg(),
            }
            print(json.dumps(out, indent=1))
            return 0
        finally:
            if requester is not None:
                requester.stop()
            if link is not None:
                link.terminate()
                link.wait(20)
            if broker is not None:
                broker.terminate()
                broker.wait(60)
            if sink is not None:
                sink.stop()


if __name__ == "__main__":
    sys.exit(main())
