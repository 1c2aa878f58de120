#!/usr/bin/python3
"""A DSA broker stand-in for benchmarks: it accepts one link (trusted handshake: no temp key, no
auth check), lets the benchmark invoke actions and subscribe value nodes on it, acks every
message at once and counts the value rows it gets, so that the link is measured rather than the
broker. It keeps no tree and routes nothing; the full test broker is tests/e2e/dsa_broker.py.

Paths are the link's own (for example "/endpoints/add_endpoint"). With `stamp_latency` on, each
value row whose value starts with the decimal send time of bench/mqtt_load --stamp (steady
clock ns, the same clock as time.monotonic_ns on Linux) gives one delivery latency.

NativeDSASink has the same interface and drives bench/dsa_sink.cpp, the same stand-in in native
code: its acks leave within microseconds, as a native broker's would, where this one's come
0.1-0.3 ms later from the Python event loop.
"""

import asyncio
import json
import subprocess
import threading
import time

from aiohttp import WSMsgType, web


def subscribe_paths(sink, lock, paths, qos, timeout):
    """Subscribes every path through `sink`, 500 to a request; returns their sids in order.
    `lock` guards the sink's `_next_sid`."""
    paths = list(paths)
    with lock:
        first = sink._next_sid
        sink._next_sid += len(paths)
    sids = list(range(first, first + len(paths)))
    entries = [{"path": p, "sid": sid, "qos": qos} for p, sid in zip(paths, sids)]
    for k in range(0, len(entries), 500):
        sink._request({"method": "subscribe", "paths": entries[k:k + 500]}, timeout)
    return sids


class DSASink:
    def __init__(self):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._ws = None
        self._next_msg = 1
        self._next_rid = 1
        self._next_sid = 1
        self._pending = {}  # rid -> (future, responses)
        self._lock = threading.Lock()  # guards the counters read from other threads; a leaf
        self.rows = 0  # value rows received
        self.messages = 0  # value responses (rid 0) received; the link sends one a message
        self.rolled_up = 0  # rows that stand for more than one value ("count" > 1)
        self.updates = 0  # values they stand for (a rolled-up row counts "count")
        self.latest = {}  # sid -> latest value
        self.latencies_us = []
        self.stamp_latency = False
        self._sets = []  # (path, value) waiting for the next set message
        self._set_flush = None
        self.set_messages = 0  # messages that carried sets
        self.connected = threading.Event()
        self._runner = None
        self.port = None

    # ---- control, from the benchmark's thread ----

    def start(self):
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._serve(), self._loop).result(10)
        return self

    @property
    def conn_url(self):
        return "http://127.0.0.1:%d/conn" % self.port

    def stop(self):
        if self._runner is not None:
            asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def wait_link(self, timeout):
        if not self.connected.wait(timeout):
            raise TimeoutError("the link did not connect")

    def invoke(self, path, params, timeout=30):
        """The invoke's responses until closed (a list), or raises TimeoutError."""
        return self._request({"method": "invoke", "path": path, "params": params}, timeout)

    def set_nowait(self, path, value, batch_ms=0):
        """Sends a set of `path` to `value` without waiting for its answer (from any thread).

        A broker under load does not send one message per request: it gathers what its
        requesters asked for and sends the requests for one link together, several to a message.
        With `batch_ms` > 0 the sets are gathered likewise and sent every `batch_ms` ms (at most
        SET_BATCH to a message). `value` may be a function: it is called when the message is
        sent (a send stamp then leaves the gathering delay out of a latency)."""
        self._loop.call_soon_threadsafe(self._queue_set, path, value, batch_ms)

    SET_BATCH = 200

    def _queue_set(self, path, value, batch_ms):
        self._sets.append((path, value))
        if self._set_flush is None:
            if batch_ms > 0:
                self._set_flush = self._loop.call_later(batch_ms / 1000.0, self._flush_sets)
            else:
                self._set_flush = self._loop.call_soon(self._flush_sets)

    def _flush_sets(self):
        self._set_flush = None
        sets, self._sets = self._sets, []
        if self._ws is None:
            return
        for k in range(0, len(sets), self.SET_BATCH):
            requests = []
            for path, value in sets[k:k + self.SET_BATCH]:
                rid = self._next_rid
                self._next_rid += 1
                requests.append({"rid": rid, "method": "set", "path": path,
                                 "value": value() if callable(value) else value})
            msg = self._next_msg
            self._next_msg += 1
            self.set_messages += 1
            asyncio.ensure_future(self._ws.send_str(json.dumps({"msg": msg,
                                                                "requests": requests})))

    def subscribe(self, paths, qos=1, timeout=30):
        """Subscribes every path; returns their sids in order."""
        return subscribe_paths(self, self._lock, paths, qos, timeout)

    def counts(self):
        with self._lock:
            return self.rows, self.updates

    def take_latencies(self):
        with self._lock:
            out, self.latencies_us = self.latencies_us, []
            return out

    def latest_count(self):
        with self._lock:
            return len(self.latest)

    def _request(self, request, timeout):
        fut = asyncio.run_coroutine_threadsafe(self._send_request(request), self._loop).result(10)
        return asyncio.run_coroutine_threadsafe(asyncio.wait_for(fut, timeout),
                                                self._loop).result(timeout + 5)

    # ---- the event loop's side ----

    async def _serve(self):
        app = web.Application()
        app.router.add_post("/conn", self._handle_conn)
        app.router.add_get("/ws", self._handle_ws)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def _handle_conn(self, request):
        body = await request.json()
        return web.json_response({"dsId": "sink-" + "A" * 43, "publicKey": body.get("publicKey"),
                                  "wsUri": "/ws", "path": "/downstream/mqtt",
                                  "version": "1.1.2", "format": "json"})

    async def _handle_ws(self, request):
        ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
        await ws.prepare(request)
        self._ws = ws
        await ws.send_str("{}")
        self.connected.set()
        async for frame in ws:
            if frame.type != WSMsgType.TEXT:
                continue
            message = json.loads(frame.data)
            msg = message.get("msg")
            if msg is not None:
                await ws.send_str('{"ack":%d}' % msg)
            for response in message.get("responses", ()):
                self._on_response(response)
        self._ws = None
        self.connected.clear()
        return ws

    def _on_response(self, response):
        rid = response.get("rid")
        if rid == 0:
            rows = updates = rows_rolled = 0
            latencies = []
            stamp = self.stamp_latency
            now = time.monotonic_ns()
            for row in response.get("updates", ()):
                if isinstance(row, list):
                    sid, value, count = row[0], row[1], 1
                else:
                    sid, value, count = row.get("sid"), row.get("value"), row.get("count", 1)
                rows += 1
                updates += count
                if count > 1:
                    rows_rolled += 1
                self.latest[sid] = value
                if stamp and isinstance(value, str) and value[:1].isdigit():
                    try:
                        latencies.append((now - int(value[:20].rstrip("x"))) / 1000.0)
                    except ValueError:
                        pass
            with self._lock:
                self.rows += rows
                self.updates += updates
                self.rolled_up += rows_rolled
                self.messages += 1
                self.latencies_us.extend(latencies)
            return
        entry = self._pending.get(rid)
        if entry is None:
            return
        fut, responses = entry
        responses.append(response)
        if response.get("stream") == "closed" and not fut.done():
            del self._pending[rid]
            fut.set_result(responses)

    async def _send_request(self, request):
        if self._ws is None:
            raise ConnectionError("no link connected")
        rid = self._next_rid
        self._next_rid += 1
        request = dict(request, rid=rid)
        fut = self._loop.create_future()
        self._pending[rid] = (fut, [])
        msg = self._next_msg
        self._next_msg += 1
        await self._ws.send_str(json.dumps({"msg": msg, "requests": [request]}))
        return fut


class NativeDSASink:
    """DSASink's interface (without sets) over the native stand-in `binary` (bench/dsa_sink.cpp),
    a child process driven through its standard input and output."""

    def __init__(self, binary):
        self._binary = str(binary)
        self._proc = None
        self._cond = threading.Condition()  # guards everything below; a leaf
        self._send_lock = threading.Lock()  # one command line written at a time; a leaf
        self._next_msg = 1
        self._next_rid = 1
        self._next_sid = 1
        self._responses = {}  # rid -> responses so far
        self._replies = []  # (kind, text) answers to "counts" and "lat"
        self._stamp = False
        self.connected = threading.Event()
        self.port = None

    def start(self):
        self._proc = subprocess.Popen([self._binary], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self._proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("dsa_sink did not start: %r" % first)
        self.port = int(first[1])
        threading.Thread(target=self._read, daemon=True).start()
        return self

    @property
    def conn_url(self):
        return "http://127.0.0.1:%d/conn" % self.port

    def stop(self):
        if self._proc is None:
            return
        try:
            self._command("quit")
        except OSError:
            pass
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait(10)

    def wait_link(self, timeout):
        if not self.connected.wait(timeout):
            raise TimeoutError("the link did not connect")

    def invoke(self, path, params, timeout=30):
        return self._request({"method": "invoke", "path": path, "params": params}, timeout)

    def subscribe(self, paths, qos=1, timeout=30):
        return subscribe_paths(self, self._cond, paths, qos, timeout)

    @property
    def stamp_latency(self):
        return self._stamp

    @stamp_latency.setter
    def stamp_latency(self, on):
        self._stamp = bool(on)
        self._command("stamp %d" % self._stamp)

    def counts(self):
        rows, updates, _ = self._ask("counts", "C").split()
        return int(rows), int(updates)

    def latest_count(self):
        return int(self._ask("counts", "C").split()[2])

    def take_latencies(self):
        return [float(v) for v in self._ask("lat", "L").split()]

    # ---- the child's side ----

    def _command(self, line):
        with self._send_lock:
            self._proc.stdin.write(line + "\n")
            self._proc.stdin.flush()

    def _ask(self, command, kind, timeout=30):
        with self._send_lock:  # one question at a time: answers come in order
            with self._cond:
                self._replies.clear()
            self._proc.stdin.write(command + "\n")
            self._proc.stdin.flush()
            with self._cond:
                if not self._cond.wait_for(lambda: self._replies, timeout):
                    raise TimeoutError("dsa_sink did not answer %r" % command)
                got, text = self._replies.pop(0)
        if got != kind:
            raise RuntimeError("dsa_sink answered %r with %s %s" % (command, got, text))
        return text

    def _request(self, request, timeout):
        with self._cond:
            rid = self._next_rid
            self._next_rid += 1
            msg = self._next_msg
            self._next_msg += 1
            self._responses[rid] = []
        self._command("send " + json.dumps({"msg": msg, "requests": [dict(request, rid=rid)]}))
        closed = lambda: any(r.get("stream") == "closed" for r in self._responses[rid])  # noqa: E731
        with self._cond:
            if not self._cond.wait_for(closed, timeout):
                del self._responses[rid]
                raise TimeoutError("no closed response to %r" % request.get("method"))
            return self._responses.pop(rid)

    def _read(self):
        for line in self._proc.stdout:
            kind, _, text = line.rstrip("\n").partition(" ")
            with self._cond:
                if kind == "R":
                    response = json.loads(text)
                    if response.get("rid") in self._responses:
                        self._responses[response["rid"]].append(response)
                elif kind == "W":
                    self.connected.set()
                elif kind == "D":
                    self.connected.clear()
                else:
                    self._replies.append((kind, text))
                self._cond.notify_all()
