#!/usr/bin/python3
"""A small DSA v1 broker for end-to-end tests of links (JSON codec only).

In tests:  broker = DSABroker(port=0); broker.start(); ...; broker.stop()
The broker runs its asyncio loop in a background thread; every public method is synchronous,
thread-safe and bounded by a timeout.

Standalone (logs link connects and disconnects; Ctrl-C stops it):
    dsa_broker.py --port 8080
and, from another shell, drive a connected link through it:
    dsa_broker.py --port 8080 list /downstream/mqtt
    dsa_broker.py --port 8080 invoke /downstream/mqtt/connectors/add_connector '{"Name":"x"}'
    dsa_broker.py --port 8080 subscribe /downstream/mqtt/some/value --count 3
    dsa_broker.py --port 8080 set /downstream/mqtt/x 5
"""

import argparse
import asyncio
import collections
import concurrent.futures
import copy
import http.client
import datetime
import json
import logging
import os
import queue
import secrets
import signal
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dsa_keys  # noqa: E402

LOG = logging.getLogger("dsa_broker")

MAX_NUM = 0x7FFFFFFF
PERMISSIONS = ["none", "list", "read", "write", "config", "never"]
SUMMARY_KEYS = ("$is", "$name", "$type", "$writable", "$invokable", "$result", "$hidden",
                "$hasChildren", "$params", "$columns")
MAX_REQUEST_BODY = 1024
LOOPBACK = ("127.0.0.1", "::1")


def now_ts():
    """Current time as DSA writes it: 2024-05-01T12:00:00.000+00:00."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def _dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def _reject_constant(name):
    raise ValueError("%s is not JSON" % name)


def _int64(text):
    # A broker reads 64-bit signed integers (and doubles): a larger integer fails the frame.
    value = int(text)
    if not -2 ** 63 <= value < 2 ** 63:
        raise ValueError("integer %s beyond 64 bits" % text)
    return value


def _next_num(n):
    return 1 if n >= MAX_NUM else n + 1


def _holds_nul(obj):
    """Whether a decoded JSON value holds U+0000 in a string or a key."""
    if isinstance(obj, str):
        return "\x00" in obj
    if isinstance(obj, dict):
        return any(_holds_nul(k) or _holds_nul(v) for k, v in obj.items())
    if isinstance(obj, list):
        return any(_holds_nul(v) for v in obj)
    return False


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def split_path(path):
    """'/a/b/' -> ['a', 'b'], '/' -> []; ValueError for anything that is not a node path."""
    if not isinstance(path, str) or not path.startswith("/"):
        raise ValueError("path must start with /: %r" % (path,))
    trimmed = path[1:-1] if path.endswith("/") and len(path) > 1 else path[1:]
    if trimmed == "":
        return []
    parts = trimmed.split("/")
    if any(p == "" for p in parts):
        raise ValueError("empty name in path %r" % (path,))
    return parts


def join_path(parts):
    return "/" + "/".join(parts)


class DSAError(Exception):
    """A request ended with a DSA error object; `.error` holds it."""

    def __init__(self, error, message=None):
        self.error = error if isinstance(error, dict) else {"type": str(error)}
        super().__init__(message or _dumps(self.error))


Frame = collections.namedtuple("Frame", "time link direction text data")
Frame.__doc__ = """One WebSocket frame: time (time.time()), link name, 'in' (link to broker) or
'out' (broker to link), the raw text and the decoded JSON (None if it did not decode)."""

InvokeResult = collections.namedtuple("InvokeResult", "columns rows error stream responses")


# --------------------------------------------------------------------------------------------
# Streams the tests hold. Their state is written by the broker's loop thread and read by the
# test thread under the stream's condition.

class Stream:
    """A request the broker sent (to a link or to its own tree) and the responses to it."""

    def __init__(self, broker, link_name, request, forward=None):
        self._broker = broker
        self.link_name = link_name
        self.request = request
        self.rid = None
        self.responses = queue.Queue()  # every response, raw
        self.stream = None  # last `stream` state seen
        self.error = None
        self._all = []
        self._cond = threading.Condition()
        self._forward = forward  # loop thread: proxy callback(response)
        self._session = None
        self._cancel = None  # loop thread: detaches a stream served by the broker itself
        self._first = False  # a response arrived since the request was (re)sent
        self._user_closed = False
        self.target = request.get("path")  # broker path, for messages

    def _on_response(self, resp):
        with self._cond:
            self._all.append(resp)
            self._first = True
            if "stream" in resp:
                self.stream = resp["stream"]
            if resp.get("error") is not None:
                self.error = resp["error"]
            self._apply(resp)
            self._cond.notify_all()
        self.responses.put(resp)
        if self._forward is not None:
            self._forward(resp)

    def _apply(self, resp):
        pass

    def _on_disconnect(self):
        """The link's socket went away while this request was open."""
        self._on_response({"rid": self.rid, "stream": "closed",
                           "error": {"type": "disconnected", "msg": "link disconnected"}})

    @property
    def closed(self):
        return self.stream == "closed"

    def all_responses(self):
        with self._cond:
            return list(self._all)

    def wait(self, predicate, timeout=5.0, what="condition"):
        """Waits until predicate(self) holds (checked under the stream's lock)."""
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self), timeout):
                raise TimeoutError("%s %s: no %s within %.1fs (responses: %s)" % (
                    self.request.get("method"), self.target, what, timeout,
                    _dumps(self._all)[:2000]))

    def wait_first(self, timeout=5.0):
        self.wait(lambda s: s._first, timeout, "response")

    def wait_closed(self, timeout=5.0):
        self.wait(lambda s: s.stream == "closed", timeout, "closed response")

    def next(self, timeout=5.0):
        """The next raw response (consumes the queue)."""
        try:
            return self.responses.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no response to %s %s within %.1fs" % (
                self.request.get("method"), self.target, timeout)) from None

    def close(self):
        """Sends `close` for the rid (nothing is expected back)."""
        self._broker._call(self._broker._l_close_stream, self)


class ListStream(Stream):
    """An open list. `state()` is the node as the requester sees it: {"$is": .., "@a": ..,
    "child": {summary}}; `responses` queues every raw response. Re-sent after a reconnect."""

    def __init__(self, broker, link_name, request, forward=None):
        super().__init__(broker, link_name, request, forward)
        self._state = {}

    def _apply(self, resp):
        for row in resp.get("updates") or []:
            if isinstance(row, list) and len(row) >= 1 and isinstance(row[0], str):
                name = row[0]
                value = row[1] if len(row) > 1 else None
                if name in ("$is", "$base"):
                    self._state.clear()  # a requester throws away its cache on $is
                self._state[name] = value
            elif isinstance(row, dict) and isinstance(row.get("name"), str):
                if row.get("change") == "remove":
                    self._state.pop(row["name"], None)
                elif "value" in row:
                    self._state[row["name"]] = row["value"]

    def _on_disconnect(self):
        # stays registered on the link and is sent again when the link comes back
        if self._forward is not None:
            self._forward({"rid": self.rid, "updates": [["$disconnectedTs", now_ts()]]})

    def state(self):
        with self._cond:
            return copy.deepcopy(self._state)

    def wait_state(self, predicate, timeout=5.0):
        """Waits until predicate(state dict) holds; returns the state."""
        self.wait(lambda s: predicate(s._state), timeout, "matching list state")
        return self.state()


class InvokeStream(Stream):
    """An invoke: `columns`, `rows` (accumulated, `refresh` mode honoured), `error`, `stream`."""

    def __init__(self, broker, link_name, request, forward=None):
        super().__init__(broker, link_name, request, forward)
        self.columns = None
        self.rows = []

    def _apply(self, resp):
        meta = resp.get("meta")
        if isinstance(meta, dict) and meta.get("mode") == "refresh":
            self.rows = []
        if isinstance(resp.get("columns"), list):
            self.columns = resp["columns"]
        updates = resp.get("updates")
        if isinstance(updates, list):
            self.rows.extend(updates)

    def result(self):
        with self._cond:
            return InvokeResult(self.columns, list(self.rows), self.error, self.stream,
                                list(self._all))

    def rows_as_dicts(self):
        """Rows keyed by column name (array rows matched to `columns`)."""
        res = self.result()
        names = [c.get("name") for c in res.columns or [] if isinstance(c, dict)]
        out = []
        for row in res.rows:
            out.append(dict(zip(names, row)) if isinstance(row, list) else dict(row))
        return out

    def update_params(self, params):
        """Sends a parameter update (same rid, no method) to the running invoke."""
        self._broker._call(self._broker._l_update_params, self, params)


class Subscription:
    """A value subscription. `updates` queues (value, ts) per update; `rows` keeps raw rows
    (array or object form, with the sid the broker chose)."""

    def __init__(self, broker, link_name, path, sid, qos, forward=None):
        self._broker = broker
        self.link_name = link_name
        self.path = path  # relative to the link root for link subscriptions
        self.target = path  # broker path, for messages
        self.sid = sid
        self.qos = qos
        self.updates = queue.Queue()
        self.rows = []
        self.replied = threading.Event()  # the subscribe request got its closed reply
        self.active = True
        self._cond = threading.Condition()
        self._forward = forward
        self._cancel = None

    def _on_row(self, value, ts, row):
        if self._forward is not None:
            # Held for a requester link: its rows only pass through (nobody reads them here, and
            # a requester of many values would make these lists grow without end).
            self._forward(row)
            return
        with self._cond:
            self.rows.append(row)
            self._cond.notify_all()
        self.updates.put((value, ts))

    def next(self, timeout=5.0):
        """The next (value, ts) (consumes the queue)."""
        try:
            return self.updates.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no update for %s within %.1fs" % (self.target, timeout)) from None

    def values(self):
        with self._cond:
            return [_row_value(r) for r in self.rows]

    @property
    def latest(self):
        vals = self.values()
        return vals[-1] if vals else None

    def wait_value(self, expected, timeout=5.0):
        """Waits until a received value equals `expected` (or satisfies it, if callable)."""
        match = expected if callable(expected) else (lambda v: v == expected)
        with self._cond:
            if not self._cond.wait_for(lambda: any(match(_row_value(r)) for r in self.rows),
                                       timeout):
                raise TimeoutError("%s: no value matching %r within %.1fs (got %r)" % (
                    self.target, expected, timeout, [_row_value(r) for r in self.rows]))
        return expected

    def unsubscribe(self, timeout=5.0):
        """Sends unsubscribe; returns the link's reply (None if the link is not connected)."""
        stream = self._broker._call(self._broker._l_unsubscribe, self)
        if stream is None:
            return None
        stream.wait_closed(timeout)
        return stream.all_responses()[-1]

    def resubscribe(self, qos=None, timeout=5.0):
        """Sends subscribe again with the same sid (duplicate subscribe); returns the reply."""
        stream = self._broker._call(self._broker._l_resubscribe, self, qos)
        if stream is None:
            return None
        stream.wait_closed(timeout)
        return stream.all_responses()[-1]


def _row_value(row):
    if isinstance(row, list):
        return row[1] if len(row) > 1 else None
    return row.get("value")


# --------------------------------------------------------------------------------------------
# Broker-side state (touched only by the loop thread).

class _Link:
    def __init__(self, name):
        self.name = name
        self.dsid = None
        self.path = "/downstream/" + name
        self.public_key = None
        self.is_requester = False
        self.is_responder = False
        self.link_data = None
        self.version = None
        self.formats = None
        self.session = None
        self.connects = 0
        self.disconnects = 0
        self.lists = []  # open ListStreams, sent again after every reconnect
        self.subs = {}  # sid -> Subscription, sent again after every reconnect
        self.retired_sids = set()
        self.next_sid = 1
        self.stats = collections.Counter()


class _Handshake:
    def __init__(self, public_key, temp_key, salt, trusted):
        self.public_key = public_key
        self.trusted = trusted
        self.secret = dsa_keys.shared_secret(temp_key, public_key) if temp_key else None
        self.salts = {salt} if salt is not None else set()


class _Session:
    """One WebSocket of a link."""

    def __init__(self, broker, link, ws, request):
        self.broker = broker
        self.link = link
        self.ws = ws
        self.request = request
        self.out = asyncio.Queue()
        self.next_msg = broker.msg_start
        self.sent_kind = {}  # msg -> True if it carried requests/responses
        self.unacked = collections.deque()
        self.last_in_msg = None
        self.pending_ack = None
        self.rids = {}  # rid -> Stream: broker requests still open
        self.used_rids = set()
        self.next_rid = 1
        self.served = {}  # rid -> _Served: the link's open requests to the broker
        self.served_subs = {}  # link's sid -> _ServedSub
        self.sid_by_path = {}  # path -> its sid in served_subs (one a path)
        self.pending_rows = []  # value rows for this requester not yet sent (see queue_row)
        self._rows_flush = None
        now = time.monotonic()
        self.last_sent = now
        self.last_received = now
        self.closed = False
        self.done = asyncio.Event()

    def post(self, obj, number=None):
        """Queues a frame (dict or raw text). Dicts with requests/responses get the next msg."""
        if self.closed:
            return None
        if self.pending_rows:
            self.flush_rows()  # what was queued before goes out before
        link = self.link
        if isinstance(obj, str):
            text, data = obj, None
            try:
                data = json.loads(obj)
            except (ValueError, RecursionError):  # raw test frames may be nested deeper than Python parses
                pass
        else:
            content = bool(obj.get("requests") or obj.get("responses"))
            if number is None:
                number = content
            if number and "msg" not in obj:
                msg = self.next_msg
                self.next_msg = _next_num(msg)
                obj = dict({"msg": msg}, **obj)
                self.sent_kind[msg] = content
                if content:
                    self.unacked.append(msg)
                    link.stats["content_sent"] += 1
            if "ack" in obj:
                link.stats["acks_sent"] += 1
            text, data = _dumps(obj), obj
        link.stats["msgs_sent"] += 1
        self.broker._log_frame(link.name, "out", text, data)
        self.last_sent = time.monotonic()
        self.out.put_nowait(text)
        return data

    def respond(self, resp):
        self.post({"responses": [resp]})

    ROWS_PER_MESSAGE = 500

    def queue_row(self, row):
        """Queues a value row for this requester. The rows that links send in one frame go out
        together, in one message of up to ROWS_PER_MESSAGE rows, once that frame is handled (or
        before anything else this session sends, so the order of frames stays as queued)."""
        if self.closed:
            return
        self.pending_rows.append(row)
        if self._rows_flush is None:
            self._rows_flush = self.broker._loop.call_soon(self.flush_rows)

    def flush_rows(self):
        if self._rows_flush is not None:
            self._rows_flush.cancel()
            self._rows_flush = None
        rows, self.pending_rows = self.pending_rows, []
        for k in range(0, len(rows), self.ROWS_PER_MESSAGE):
            self.post({"responses": [{"rid": 0, "updates": rows[k:k + self.ROWS_PER_MESSAGE]}]})

    def alloc_rid(self):
        rid = self.next_rid
        while rid in self.rids:
            rid = _next_num(rid)
        self.next_rid = _next_num(rid)
        return rid


class _Served:
    def __init__(self, close, update_params=None, list_path=None):
        self.close = close
        self.update_params = update_params
        self.list_path = list_path  # the path of a list stream


class _ServedSub:
    def __init__(self, path, qos, cancel):
        self.path = path
        self.qos = qos
        self.cancel = cancel


class _Node:
    def __init__(self, name, configs=None):
        self.name = name
        self.configs = dict(configs or {"$is": "node"})
        self.attrs = {}
        self.children = {}
        self.value = None
        self.ts = None
        self.has_value = False
        self.action = None

    def summary(self):
        s = {k: v for k, v in self.configs.items() if k in SUMMARY_KEYS}
        if self.children:
            s["$hasChildren"] = True
        return s

    def state_rows(self):
        rows = [["$is", self.configs.get("$is", "node")]]
        rows += [[k, v] for k, v in self.configs.items() if k != "$is"]
        rows += [[k, v] for k, v in self.attrs.items()]
        rows += [[n, c.summary()] for n, c in self.children.items()]
        return rows


# --------------------------------------------------------------------------------------------

class DSABroker:
    """DSA test broker on 127.0.0.1. Fault switches are plain attributes (settable any time):

    trusted           reply without tempKey/salt and do not check auth
    tokens            list of valid tokens; non-empty = a token is required (see add_token)
    omit_version      /conn reply without `version`
    id_key            name of the broker-id key in the /conn reply ("dsId" or "id")
    non_ascii_salt    salts contain non-ASCII characters
    silence_timeout   seconds without any frame from a link before its socket is closed
    keepalive_interval  seconds of own silence before the broker sends `{}`
    forget_handshake  /ws works once per /conn (reconnects must redo /conn)
    resubscribe       re-send open lists and subscriptions when a link reconnects
    drop_nul_frames   drop (unanswered, unacked) every frame holding U+0000 in a string, as a
                      broker whose JSON parser refuses "\\u0000" does
    log_frames        keep every frame for frames()/messages() (off for long benchmark runs)
    path_suffix       place links at "/downstream/<name><suffix>" in the /conn reply's `path`
                      (the name the link asked for was taken)
    fail_conn(status, body=...) with body "" answers an empty body, as a broker does for a
                      missing or used-up token
    withhold_acks     property; setting it False sends the acks held back
    fail_conn()/fail_ws() make /conn or /ws answer an error status.
    """

    def __init__(self, port=0, host="127.0.0.1", trusted=False, tokens=None, omit_version=False,
                 id_key="dsId", non_ascii_salt=False, withhold_acks=False, silence_timeout=90.0,
                 keepalive_interval=20.0, forget_handshake=False, resubscribe=True, msg_start=1,
                 conn_status=None, ws_status=None, control_api=False, max_frame=4 * 1024 * 1024,
                 drop_nul_frames=False, path_suffix="", log_frames=True):
        self.host = host
        self.requested_port = port
        self.port = None
        self.trusted = trusted
        self.tokens = list(tokens or [])
        self.omit_version = omit_version
        self.id_key = id_key
        self.non_ascii_salt = non_ascii_salt
        self._withhold_acks = withhold_acks
        self.silence_timeout = silence_timeout
        self.keepalive_interval = keepalive_interval
        self.forget_handshake = forget_handshake
        self.resubscribe = resubscribe
        self.msg_start = msg_start
        self.control_api = control_api
        self.max_frame = max_frame
        self.drop_nul_frames = drop_nul_frames
        self.path_suffix = path_suffix
        # Seconds the broker waits after each frame it reads from a link (set it at any time):
        # a broker that reads slowly, whose socket fills up to the link.
        self.read_pause = 0.0
        # Whether every frame is kept for frames()/messages(); off for long benchmark runs, where
        # the log would grow with every value row.
        self.log_frames = log_frames
        # A file for a cProfile of the broker's loop thread (written at stop), or None.
        self.profile_file = None
        self._conn_fault_body = "fault switch"
        self._conn_fault = (conn_status, None) if conn_status else None
        self._ws_fault = (ws_status, None) if ws_status else None

        self._key = dsa_keys.new_private_key()
        self.dsid = dsa_keys.make_dsid("broker-dsa", dsa_keys.public_bytes(self._key))
        self._links = {}  # name -> _Link
        self._names = {}  # dsId -> name
        self._handshakes = {}  # dsId -> _Handshake
        self._registered = set()  # dsIds that passed the token check once
        self._root = self._build_root()
        self._list_watchers = collections.defaultdict(dict)  # path -> token -> callback
        self._value_watchers = collections.defaultdict(dict)
        self._watch_token = 0

        self._lock = threading.Lock()  # guards the logs below (read from test threads)
        self._frames = []
        self._handshake_log = []
        self._violations = []
        self._link_cond = threading.Condition()

        self._loop = None
        self._thread = None
        self._runner = None
        self._stopping = False
        self._tasks = set()

    # ---------------------------------------------------------------- lifecycle

    def start(self):
        if self._thread is not None:
            return self
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run_loop, name="dsa-broker", daemon=True)
        self._thread.start()
        try:
            asyncio.run_coroutine_threadsafe(self._astart(), self._loop).result(10)
        except BaseException:
            self.stop()
            raise
        LOG.info("DSA test broker listening on %s", self.conn_url)
        return self

    def stop(self):
        """Closes every socket and the listener; bounded even if a peer does not cooperate."""
        if self._thread is None:
            return
        try:
            if self._runner is not None:
                asyncio.run_coroutine_threadsafe(self._astop(), self._loop).result(15)
        except Exception as e:  # the loop is stopped below in any case
            LOG.warning("broker shutdown: %r", e)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        if not self._thread.is_alive():
            self._loop.close()
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def conn_url(self):
        return "http://%s:%d/conn" % (self.host if self.host != "0.0.0.0" else "127.0.0.1",
                                      self.port)

    def _run_loop(self):
        asyncio.set_event_loop(self._loop)
        if self.profile_file:
            import cProfile
            profile = cProfile.Profile()
            profile.runcall(self._loop.run_forever)
            profile.dump_stats(self.profile_file)
        else:
            self._loop.run_forever()

    async def _astart(self):
        from aiohttp import web

        app = web.Application(client_max_size=64 * 1024)
        app.router.add_post("/conn", self._handle_conn)
        app.router.add_get("/ws", self._handle_ws)
        if self.control_api:
            for name in ("links", "list", "invoke", "set", "remove", "set_data", "subscribe"):
                app.router.add_post("/_test/" + name, self._control_handler(name))
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self._runner.setup()
        sock = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.requested_port))
        self.port = sock.getsockname()[1]
        site = web.SockSite(self._runner, sock, shutdown_timeout=2.0)
        await site.start()

    async def _astop(self):
        self._stopping = True
        for link in list(self._links.values()):
            if link.session is not None:
                await self._end_session(link.session, abort=True)
        await self._runner.cleanup()
        for task in list(self._tasks):
            task.cancel()

    def _call(self, fn, *args, timeout=10.0):
        """Runs fn(*args) on the loop thread and returns its result."""
        if self._thread is None:
            raise RuntimeError("broker is not running")
        if threading.current_thread() is self._thread:
            return fn(*args)
        fut = concurrent.futures.Future()

        def run():
            try:
                fut.set_result(fn(*args))
            except BaseException as e:
                fut.set_exception(e)

        self._loop.call_soon_threadsafe(run)
        return fut.result(timeout)

    def _spawn(self, coro):
        task = self._loop.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    # ---------------------------------------------------------------- logs

    def _log_frame(self, link, direction, text, data):
        if self.log_frames:
            with self._lock:
                self._frames.append(Frame(time.time(), link, direction, text, data))
        if LOG.isEnabledFor(logging.DEBUG):
            LOG.debug("%s %s %s", link, "<-" if direction == "in" else "->", text[:2000])

    def _violation(self, link, text):
        """Records something a link did against the protocol."""
        with self._lock:
            self._violations.append("%s: %s" % (link, text))
        LOG.warning("link %s: %s", link, text)

    def frames(self, link=None, direction=None):
        """Every WebSocket frame so far (list of Frame), optionally filtered."""
        with self._lock:
            return [f for f in self._frames if (link is None or f.link == link)
                    and (direction is None or f.direction == direction)]

    def messages(self, link=None, direction="in"):
        """Decoded JSON objects of the frames (default: what links sent)."""
        return [f.data for f in self.frames(link, direction) if isinstance(f.data, dict)]

    def responses_from(self, link=None):
        """Every response object a link sent, in order."""
        out = []
        for m in self.messages(link, "in"):
            if isinstance(m.get("responses"), list):
                out.extend(r for r in m["responses"] if isinstance(r, dict))
        return out

    def requests_from(self, link=None):
        """Every request object a link sent, in order."""
        out = []
        for m in self.messages(link, "in"):
            if isinstance(m.get("requests"), list):
                out.extend(r for r in m["requests"] if isinstance(r, dict))
        return out

    def handshakes(self):
        """HTTP requests to /conn and /ws: dicts with kind, query, body, status, reason."""
        with self._lock:
            return [dict(h) for h in self._handshake_log]

    def violations(self, link=None):
        """Protocol faults observed on links ("<link>: <what>")."""
        with self._lock:
            return [v for v in self._violations if link is None or v.startswith(link + ": ")]

    def clear_logs(self):
        with self._lock:
            self._frames.clear()
            self._handshake_log.clear()
            self._violations.clear()

    # ---------------------------------------------------------------- faults and tokens

    def fail_conn(self, status=500, times=None, body="fault switch"):
        """/conn answers `status` with `body` (for the next `times` requests, or until
        clear_faults)."""
        self._conn_fault_body = body
        self._conn_fault = (status, times)

    def fail_ws(self, status=401, times=None):
        """/ws answers `status` (for the next `times` requests, or until clear_faults)."""
        self._ws_fault = (status, times)

    def clear_faults(self):
        self._conn_fault = None
        self._ws_fault = None

    def add_token(self, token=None):
        """Registers (and returns) a token; from then on links need one to connect first."""
        if token is None:
            alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
            token = "".join(secrets.choice(alphabet) for _ in range(48))
        self.tokens.append(token)
        return token

    @property
    def withhold_acks(self):
        return self._withhold_acks

    @withhold_acks.setter
    def withhold_acks(self, value):
        self._withhold_acks = bool(value)
        if not value and self._thread is not None:
            self._call(self._l_release_acks)

    def _l_release_acks(self):
        for link in self._links.values():
            s = link.session
            if s is not None and s.pending_ack is not None:
                s.post({"ack": s.pending_ack})
                s.pending_ack = None

    def _take_fault(self, attr):
        fault = getattr(self, attr)
        if fault is None:
            return None
        status, times = fault
        if times is not None:
            times -= 1
            setattr(self, attr, (status, times) if times > 0 else None)
        return status

    def _token_ok(self, dsid, token_hash):
        if not isinstance(token_hash, str) or len(token_hash) < 17:
            return False
        for token in self.tokens:
            if token[:16] == token_hash[:16] and \
                    secrets.compare_digest(dsa_keys.token_hash(dsid, token), token_hash):
                return True
        return False

    def _new_salt(self):
        salt = secrets.token_hex(8)
        return "s\u00e4lt\ufffd\u20ac-" + salt if self.non_ascii_salt else salt

    # ---------------------------------------------------------------- handshake

    def _record(self, kind, request, body, status, reason=""):
        entry = {"kind": kind, "query": dict(request.query), "body": body, "status": status,
                 "reason": reason, "remote": request.remote, "time": time.time()}
        with self._lock:
            self._handshake_log.append(entry)
        if status >= 400:
            LOG.info("%s refused (%d): %s", kind, status, reason)

    def _refuse(self, kind, request, body, status, reason):
        from aiohttp import web
        self._record(kind, request, body, status, reason)
        return web.Response(status=status, text=reason)

    def _name_for(self, dsid):
        name = self._names.get(dsid)
        if name is not None:
            return name
        base = dsid[:-dsa_keys.HASH_CHARS]
        if base.endswith("-"):
            base = base[:-1]
        base = base or "link"
        tail = dsid[-dsa_keys.HASH_CHARS:]
        name, n = base, 0
        while name in self._links and self._links[name].dsid not in (None, dsid):
            n += 1
            name = base + tail[:n]
        self._names[dsid] = name
        return name

    def _link(self, name):
        link = self._links.get(name)
        if link is None:
            link = self._links[name] = _Link(name)
        return link

    async def _handle_conn(self, request):
        from aiohttp import web
        raw = await request.read()
        body = raw.decode("utf-8", "replace")
        status = self._take_fault("_conn_fault")
        if status:
            return self._refuse("conn", request, body, status, self._conn_fault_body)
        dsid = request.query.get("dsId", "")
        if not 43 <= len(dsid) <= 128:
            return self._refuse("conn", request, body, 400, "dsId must have 43-128 characters")
        if not raw or len(raw) > MAX_REQUEST_BODY:
            return self._refuse("conn", request, body, 400,
                                "body is empty or larger than %d bytes" % MAX_REQUEST_BODY)
        try:
            req = json.loads(raw)
            if not isinstance(req, dict):
                raise ValueError("body is not a JSON object")
            public_key = dsa_keys.b64_decode(req.get("publicKey"))
            dsa_keys.public_key_from_bytes(public_key)
        except ValueError as e:
            return self._refuse("conn", request, body, 400, "bad body: %s" % e)
        if not dsid.endswith(dsa_keys.dsid_hash(public_key)):
            return self._refuse("conn", request, body, 400, "dsId does not match publicKey")
        if "linkData" in req and not isinstance(req["linkData"], dict):
            return self._refuse("conn", request, body, 400, "linkData is not an object")
        if self.tokens and dsid not in self._registered and \
                not self._token_ok(dsid, request.query.get("token")):
            return self._refuse("conn", request, body, 401, "token missing or invalid")

        name = self._name_for(dsid)
        link = self._link(name)
        link.dsid = dsid
        link.public_key = public_key
        link.is_requester = req.get("isRequester") is True
        link.is_responder = req.get("isResponder") is True
        link.link_data = req.get("linkData")
        link.version = req.get("version")
        link.formats = req.get("formats")

        reply = {self.id_key: self.dsid,
                 "publicKey": dsa_keys.b64url_encode(dsa_keys.public_bytes(self._key)),
                 "wsUri": "/ws", "httpUri": "/http"}
        if self.trusted:
            self._handshakes[dsid] = _Handshake(public_key, None, None, True)
        else:
            temp = dsa_keys.new_private_key()
            salt = self._new_salt()
            self._handshakes[dsid] = _Handshake(public_key, temp, salt, False)
            reply["tempKey"] = dsa_keys.b64url_encode(dsa_keys.public_bytes(temp))
            reply["salt"] = salt
        reply["path"] = link.path + self.path_suffix
        if not self.omit_version:
            reply["version"] = "1.1.2"
        reply["format"] = "json"
        reply["updateInterval"] = 200
        self._record("conn", request, body, 200)
        return web.json_response(reply, dumps=_dumps)

    async def _handle_ws(self, request):
        from aiohttp import web
        q = request.query
        status = self._take_fault("_ws_fault")
        if status:
            return self._refuse("ws", request, "", status, "fault switch")
        dsid = q.get("dsId", "")
        hs = self._handshakes.get(dsid)
        if hs is None or dsid not in self._names:
            return self._refuse("ws", request, "", 401, "unknown dsId (no /conn before)")
        if q.get("format") != "json":
            return self._refuse("ws", request, "", 400, "format must be json")
        if not hs.trusted:
            auth = q.get("auth", "")
            if not any(secrets.compare_digest(dsa_keys.make_auth(s, hs.secret), auth)
                       for s in hs.salts):
                return self._refuse("ws", request, "", 401, "auth does not match")
        if self.tokens and dsid not in self._registered:
            if not self._token_ok(dsid, q.get("token")):
                return self._refuse("ws", request, "", 401, "token missing or invalid")
        link = self._links[self._names[dsid]]
        if link.session is not None:  # same link again: the newer socket wins
            await self._end_session(link.session, abort=False)

        ws = web.WebSocketResponse(autoping=True, heartbeat=None, compress=False,
                                   max_msg_size=self.max_frame, timeout=2.0)
        await ws.prepare(request)
        self._record("ws", request, "", 101)
        if self.tokens:
            self._registered.add(dsid)
        if self.forget_handshake:
            self._handshakes.pop(dsid, None)

        session = _Session(self, link, ws, request)
        link.session = session
        link.connects += 1
        link.dsid = dsid
        LOG.info("link %s connected (dsId %s, path %s)", link.name, dsid, link.path)
        writer = self._spawn(self._writer(session))
        watchdog = self._spawn(self._watchdog(session))
        try:
            session.post({}, number=False)
            salt = self._new_salt()
            if not hs.trusted:
                hs.salts = {salt}  # a reconnect may reuse the secret with the latest salt
            session.post({"salt": salt}, number=True)
            self._l_session_opened(session)
            with self._link_cond:
                self._link_cond.notify_all()
            await self._reader(session)
        finally:
            session.closed = True
            watchdog.cancel()
            session.out.put_nowait(None)
            try:
                await asyncio.wait_for(writer, 3)
            except (asyncio.TimeoutError, asyncio.CancelledError):
                pass
            if not ws.closed:
                try:
                    await asyncio.wait_for(ws.close(), 3)
                except (asyncio.TimeoutError, asyncio.CancelledError, ConnectionError):
                    pass
            self._l_session_closed(session)
            session.done.set()
        return ws

    async def _reader(self, session):
        from aiohttp import WSMsgType
        ws = session.ws
        while True:
            msg = await ws.receive()
            session.last_received = time.monotonic()
            if msg.type == WSMsgType.TEXT:
                try:
                    self._on_text(session, msg.data)
                except Exception as e:  # a broker bug must not end the socket silently
                    LOG.exception("broker error while handling a frame")
                    self._violation(session.link.name, "BROKER ERROR %r on %s" % (
                        e, msg.data[:500]))
            elif msg.type == WSMsgType.BINARY:
                self._log_frame(session.link.name, "in", repr(msg.data[:200]), None)
                self._violation(session.link.name, "binary frame on a json socket")
            else:
                return
            if self.read_pause > 0:
                await asyncio.sleep(self.read_pause)

    async def _writer(self, session):
        while True:
            text = await session.out.get()
            if text is None:
                return
            try:
                await session.ws.send_str(text)
            except (ConnectionError, RuntimeError) as e:
                LOG.info("link %s: send failed: %r", session.link.name, e)
                return

    async def _watchdog(self, session):
        while not session.closed:
            tick = max(0.05, min(1.0, self.keepalive_interval / 4, self.silence_timeout / 4))
            await asyncio.sleep(tick)
            now = time.monotonic()
            if now - session.last_received > self.silence_timeout:
                LOG.info("link %s silent for %.1fs: closing", session.link.name,
                         now - session.last_received)
                self._spawn(self._end_session(session, abort=False))
                return
            if now - session.last_sent >= self.keepalive_interval:
                session.post({}, number=False)

    async def _end_session(self, session, abort):
        ws = session.ws
        if abort:
            transport = session.request.transport
            if transport is not None:
                transport.abort()
        else:
            try:
                await asyncio.wait_for(ws.close(), 3)
            except (asyncio.TimeoutError, ConnectionError):
                pass
        try:
            await asyncio.wait_for(session.done.wait(), 5)
        except asyncio.TimeoutError:
            LOG.warning("link %s: session did not end", session.link.name)

    def _l_session_opened(self, session):
        link = session.link
        if not self.resubscribe:
            link.lists = []
            link.subs = {}
        for ls in list(link.lists):
            self._l_send_list(session, ls)
        if link.subs:
            paths = [{"path": s.path, "sid": s.sid, "qos": s.qos} for s in link.subs.values()]
            subs = list(link.subs.values())

            def replied(resp):
                if resp.get("stream") == "closed":
                    for s in subs:
                        s.replied.set()

            self._l_send(session, Stream(self, link.name, {"method": "subscribe"}, replied),
                         {"method": "subscribe", "paths": paths})
        self._l_add_tree_node(["downstream", link.name], {"$is": "dsa/link"})

    def _l_session_closed(self, session):
        link = session.link
        if link.session is session:
            link.session = None
        link.disconnects += 1
        LOG.info("link %s disconnected", link.name)
        for stream in list(session.rids.values()):
            stream._on_disconnect()
        session.rids.clear()
        for served in list(session.served.values()):
            served.close()
        session.served.clear()
        for sub in list(session.served_subs.values()):
            sub.cancel()
        session.served_subs.clear()
        session.sid_by_path.clear()
        with self._link_cond:
            self._link_cond.notify_all()

    # ---------------------------------------------------------------- incoming frames

    def _on_text(self, session, text):
        link = session.link
        name = link.name
        link.stats["msgs_received"] += 1
        try:
            data = json.loads(text, parse_constant=_reject_constant, parse_int=_int64)
        except ValueError as e:
            self._log_frame(name, "in", text, None)
            self._violation(name, "frame is not JSON (%s): %s" % (e, text[:200]))
            return
        if self.drop_nul_frames and _holds_nul(data):
            # Refused by the parser: nothing of it is served or acked.
            link.stats["nul_frames_dropped"] += 1
            self._log_frame(name, "dropped", text, data)
            if isinstance(data, dict) and _is_int(data.get("msg")):
                session.last_in_msg = data["msg"]
            return
        self._log_frame(name, "in", text, data)
        if not isinstance(data, dict):
            self._violation(name, "frame is not a JSON object: %s" % text[:200])
            return
        if "ack" in data:
            self._on_ack(session, data["ack"])
        requests = data.get("requests")
        responses = data.get("responses")
        content = bool(requests) or bool(responses)
        msg = data.get("msg")
        if msg is not None:
            if not _is_int(msg) or not 1 <= msg <= MAX_NUM:
                self._violation(name, "bad msg %r" % (msg,))
            else:
                expected = 1 if session.last_in_msg is None else _next_num(session.last_in_msg)
                if msg != expected:
                    self._violation(name, "msg %d where %d was expected" % (msg, expected))
                session.last_in_msg = msg
                if content:
                    link.stats["content_received"] += 1
                    if self._withhold_acks:
                        session.pending_ack = msg
                    else:
                        session.post({"ack": msg})
        elif content:
            self._violation(name, "message with requests/responses but no msg")
        if requests is not None:
            if not isinstance(requests, list):
                self._violation(name, "requests is not an array")
            else:
                for req in requests:
                    self._serve_request(session, req)
        if responses is not None:
            if not isinstance(responses, list):
                self._violation(name, "responses is not an array")
            else:
                for resp in responses:
                    self._on_response(session, resp)

    def _on_ack(self, session, ack):
        name = session.link.name
        session.link.stats["acks_received"] += 1
        if not _is_int(ack):
            self._violation(name, "ack is not an integer: %r" % (ack,))
            return
        kind = session.sent_kind.get(ack)
        if kind is None:
            self._violation(name, "ack %d for a message the broker never numbered" % ack)
            return
        if not kind:
            self._violation(name, "ack %d for a message without requests/responses" % ack)
        session.link.stats["highest_ack"] = ack
        if ack in session.unacked:
            while session.unacked:
                if session.unacked.popleft() == ack:
                    break

    def _on_response(self, session, resp):
        name = session.link.name
        if not isinstance(resp, dict) or not _is_int(resp.get("rid")):
            self._violation(name, "response without an integer rid: %s" % _dumps(resp)[:200])
            return
        rid = resp["rid"]
        if rid == 0:
            for row in resp.get("updates") or []:
                self._on_value_row(session, row)
            return
        stream = session.rids.get(rid)
        if stream is None:
            if rid not in session.used_rids:
                self._violation(name, "response for rid %d the broker never used" % rid)
            return
        if not stream._first and "stream" not in resp:
            self._violation(name, "first response for rid %d (%s) has no stream" % (
                rid, stream.request.get("method")))
        if isinstance(stream, ListStream) and not stream._first:
            self._check_list_state(name, stream, resp)
        if resp.get("stream") == "closed":
            del session.rids[rid]
        stream._on_response(resp)

    def _check_list_state(self, name, stream, resp):
        rows = resp.get("updates") or []
        if not rows:
            return
        first = rows[0]
        if not (isinstance(first, list) and first and first[0] in ("$is", "$base")):
            self._violation(name, "list %s: full state does not start with $is: %s" % (
                stream.request.get("path"), _dumps(first)[:200]))
        for row in rows:
            if isinstance(row, list) and len(row) > 1 and isinstance(row[0], str) and \
                    row[0][:1] not in ("$", "@") and isinstance(row[1], dict) and \
                    "$is" not in row[1]:
                self._violation(name, "list %s: child %s without $is" % (
                    stream.request.get("path"), row[0]))

    def _on_value_row(self, session, row):
        link = session.link
        if isinstance(row, list) and len(row) >= 2 and _is_int(row[0]):
            sid, value, ts = row[0], row[1], row[2] if len(row) > 2 else None
        elif isinstance(row, dict) and _is_int(row.get("sid")):
            sid, value, ts = row["sid"], row.get("value"), row.get("ts")
            if "ts" not in row:
                self._violation(link.name, "object value row without ts: %s" % _dumps(row))
        else:
            self._violation(link.name, "malformed value row: %s" % _dumps(row)[:200])
            return
        sub = link.subs.get(sid)
        if sub is None:
            if sid not in link.retired_sids:
                self._violation(link.name, "value row for unknown sid %d" % sid)
            return
        sub._on_row(value, ts, row)

    # ---------------------------------------------------------------- requests to links

    def _resolve(self, path):
        """("link", name, relative path) or ("tree", parts) for a broker path."""
        parts = split_path(path)
        if len(parts) >= 2 and parts[0] == "downstream":
            return ("link", parts[1], join_path(parts[2:]))
        return ("tree", parts)

    def _l_send(self, session, stream, req):
        rid = session.alloc_rid()
        stream.rid = rid
        stream._session = session
        stream._first = False
        session.rids[rid] = stream
        session.used_rids.add(rid)
        session.post({"requests": [dict({"rid": rid}, **{k: v for k, v in req.items()
                                                         if k != "rid"})]})

    def _l_send_list(self, session, ls):
        self._l_send(session, ls, dict(ls.request))

    def _l_request(self, path, req, cls=Stream, forward=None):
        """Sends a one-shot or streaming request to the link owning `path`."""
        kind = self._resolve(path)
        if kind[0] != "link":
            raise ValueError("%s is not below /downstream/<link>" % path)
        _, name, rel = kind
        req = dict(req, path=rel)
        stream = cls(self, name, req, forward)
        stream.target = path
        link = self._links.get(name)
        if link is None or link.session is None:
            stream._on_response({"rid": 0, "stream": "closed",
                                 "error": {"type": "disconnected",
                                           "msg": "link %s is not connected" % name}})
            return stream
        self._l_send(link.session, stream, req)
        return stream

    def _l_list_stream(self, path, forward=None):
        kind = self._resolve(path)
        if kind[0] == "tree":
            ls = ListStream(self, None, {"method": "list", "path": path}, forward)
            token = self._l_watch_list(join_path(kind[1]), ls._on_response)
            ls._cancel = lambda: self._l_unwatch(self._list_watchers, token)
            return ls
        _, name, rel = kind
        link = self._link(name)
        ls = ListStream(self, name, {"method": "list", "path": rel}, forward)
        ls.target = path
        link.lists.append(ls)
        if link.session is not None:
            self._l_send_list(link.session, ls)
        elif forward is not None:
            forward({"stream": "open",
                     "updates": [["$is", "node"], ["$disconnectedTs", now_ts()]]})
        return ls

    def _l_close_stream(self, stream):
        if stream._user_closed:
            return
        stream._user_closed = True
        if stream._cancel is not None:
            stream._cancel()
            return
        link = self._links.get(stream.link_name)
        if link is not None and stream in link.lists:
            link.lists.remove(stream)
        session = stream._session
        if session is not None and session.rids.get(stream.rid) is stream:
            del session.rids[stream.rid]
            session.post({"requests": [{"rid": stream.rid, "method": "close"}]})

    def _l_update_params(self, stream, params):
        session = stream._session
        if session is not None and session.rids.get(stream.rid) is stream:
            session.post({"requests": [{"rid": stream.rid, "params": params}]})

    def _l_subscribe(self, path, qos, forward=None, send=True):
        kind = self._resolve(path)
        if kind[0] == "tree":
            sub = Subscription(self, None, path, 0, qos, forward)
            token = self._l_watch_value(join_path(kind[1]),
                                        lambda v, ts: sub._on_row(v, ts, [0, v, ts]))
            sub._cancel = lambda: self._l_unwatch(self._value_watchers, token)
            sub.replied.set()
            return sub
        _, name, rel = kind
        link = self._link(name)
        sid = link.next_sid
        while sid in link.subs:
            sid = _next_num(sid)
        link.next_sid = _next_num(sid)
        sub = Subscription(self, name, rel, sid, qos, forward)
        sub.target = path
        link.subs[sid] = sub
        if send and link.session is not None:
            self._l_send_subscribe(link.session, sub)
        return sub

    SUBSCRIBE_PATHS_PER_REQUEST = 500

    def _l_send_subscribes(self, subs):
        """Sends the subscriptions made with send=False, several paths to a request, as a broker
        does for a requester that subscribes many paths at once."""
        by_link = collections.defaultdict(list)
        for sub in subs:
            if sub.active and sub.link_name is not None:
                by_link[sub.link_name].append(sub)
        for name, group in by_link.items():
            link = self._links.get(name)
            if link is None or link.session is None:
                continue  # sent when the link connects (see _l_session_opened)
            for k in range(0, len(group), self.SUBSCRIBE_PATHS_PER_REQUEST):
                chunk = group[k:k + self.SUBSCRIBE_PATHS_PER_REQUEST]

                def replied(resp, chunk=chunk):
                    if resp.get("stream") == "closed":
                        for s in chunk:
                            s.replied.set()

                self._l_send(link.session, Stream(self, name, {"method": "subscribe"}, replied),
                             {"method": "subscribe", "paths": [
                                 {"path": s.path, "sid": s.sid, "qos": s.qos} for s in chunk]})

    def _l_send_subscribe(self, session, sub):
        def replied(resp):
            if resp.get("stream") == "closed":
                sub.replied.set()

        stream = Stream(self, sub.link_name, {"method": "subscribe", "path": sub.path}, replied)
        self._l_send(session, stream, {"method": "subscribe", "paths": [
            {"path": sub.path, "sid": sub.sid, "qos": sub.qos}]})
        return stream

    def _l_unsubscribe(self, sub):
        if not sub.active:
            return None
        sub.active = False
        if sub._cancel is not None:
            sub._cancel()
            return None
        link = self._links[sub.link_name]
        link.subs.pop(sub.sid, None)
        link.retired_sids.add(sub.sid)
        if link.session is None:
            return None
        stream = Stream(self, link.name, {"method": "unsubscribe", "path": sub.path})
        self._l_send(link.session, stream, {"method": "unsubscribe", "sids": [sub.sid]})
        return stream

    def _l_resubscribe(self, sub, qos):
        if qos is not None:
            sub.qos = qos
        link = self._links.get(sub.link_name)
        if link is None or link.session is None or not sub.active:
            return None
        return self._l_send_subscribe(link.session, sub)

    # ---------------------------------------------------------------- public requester API

    def list_stream(self, path):
        """Opens a list on `path` (link path or broker path); returns a ListStream."""
        return self._call(self._l_list_stream, path)

    def list(self, path, timeout=5.0):
        """The node's state after the first complete list response; closes the list.
        Raises DSAError if the response carries an error, TimeoutError if none arrives."""
        ls = self.list_stream(path)
        try:
            ls.wait(lambda s: s._first and s.stream != "initialize", timeout,
                    "list response" + self._not_connected_note(ls.link_name))
            if ls.error is not None:
                raise DSAError(ls.error)
            return ls.state()
        finally:
            ls.close()

    def _not_connected_note(self, name):
        if name is not None and not self.is_connected(name):
            return " (link %s is not connected)" % name
        return ""

    def request(self, path, req, cls=Stream):
        """Sends a scripted request (rid added; `path` made link-relative) and returns the
        Stream collecting its responses. For requests without a path use send_message."""
        return self._call(self._l_request, path, dict(req), cls)

    def invoke_stream(self, path, params=None, permit=None):
        req = {"method": "invoke", "params": {} if params is None else params}
        if permit is not None:
            req["permit"] = permit
        return self._call(self._l_request, path, req, InvokeStream)

    def invoke(self, path, params=None, permit=None, timeout=5.0):
        """Invokes an action and waits for the closed response; returns InvokeResult
        (columns, rows, error, stream, responses). Errors are returned, not raised."""
        stream = self.invoke_stream(path, params, permit)
        try:
            stream.wait_closed(timeout)
        except TimeoutError:
            stream.close()
            raise
        return stream.result()

    def subscribe(self, path, qos=0, timeout=5.0):
        """Subscribes; waits for the link's closed reply when the link is connected (a link that
        never replies raises TimeoutError). Updates arrive in the Subscription's queue."""
        sub = self._call(self._l_subscribe, path, qos)
        if sub.link_name is not None and self.is_connected(sub.link_name):
            if not sub.replied.wait(timeout):
                raise TimeoutError("no closed reply to subscribe %s within %.1fs" % (
                    path, timeout))
        return sub

    def set(self, path, value, permit=None, timeout=5.0):
        """Sets a value (or @attribute / $config) and returns the link's closed response."""
        if self._resolve(path)[0] == "tree":
            return self._call(self._l_local_set, path, value, permit)
        req = {"method": "set", "value": value}
        if permit is not None:
            req["permit"] = permit
        stream = self._call(self._l_request, path, req)
        stream.wait_closed(timeout)
        return stream.all_responses()[-1]

    def remove(self, path, permit=None, timeout=5.0):
        """Sends remove (for @attribute or $config paths); returns the closed response."""
        req = {"method": "remove"}
        if permit is not None:
            req["permit"] = permit
        stream = self._call(self._l_request, path, req)
        stream.wait_closed(timeout)
        return stream.all_responses()[-1]

    def send_raw(self, link_name, text):
        """Sends `text` as one WebSocket text frame, verbatim (no msg numbering)."""
        self._call(self._l_post, link_name, text, False)

    def send_message(self, link_name, obj, number=None):
        """Sends a JSON object; by default numbered with msg if it carries requests/responses.
        Returns the object as sent."""
        return self._call(self._l_post, link_name, obj, number)

    def _l_post(self, link_name, obj, number):
        link = self._links.get(link_name)
        if link is None or link.session is None:
            raise DSAError({"type": "disconnected"}, "link %s is not connected" % link_name)
        if isinstance(obj, dict) and isinstance(obj.get("requests"), list):
            for req in obj["requests"]:  # keep the rid table in step with scripted requests
                if isinstance(req, dict) and _is_int(req.get("rid")):
                    link.session.used_rids.add(req["rid"])
        return link.session.post(obj, number)

    def disconnect_link(self, name, clean=False, timeout=5.0):
        """Drops the link's socket (abruptly, or with a close frame if clean)."""
        def find():
            link = self._links.get(name)
            return None if link is None else link.session

        session = self._call(find)
        if session is None:
            return
        asyncio.run_coroutine_threadsafe(
            self._end_session(session, abort=not clean), self._loop).result(timeout + 5)

    # ---------------------------------------------------------------- link status

    def is_connected(self, name):
        link = self._links.get(name)
        return link is not None and link.session is not None

    def wait_link(self, name, timeout=10.0, connects=1):
        """Waits until link `name` is connected (and has connected at least `connects` times
        in all); returns its path."""
        def ready():
            link = self._links.get(name)
            return link is not None and link.session is not None and link.connects >= connects

        with self._link_cond:
            if not self._link_cond.wait_for(ready, timeout):
                raise TimeoutError("link %s did not connect within %.1fs (handshakes: %s)" % (
                    name, timeout, self.handshakes()[-5:]))
        return self._links[name].path

    def wait_link_disconnected(self, name, timeout=10.0):
        with self._link_cond:
            if not self._link_cond.wait_for(lambda: not self.is_connected(name), timeout):
                raise TimeoutError("link %s still connected after %.1fs" % (name, timeout))

    def link_path(self, name):
        return "/downstream/" + name if name not in self._links else self._links[name].path

    def links(self):
        """Names of every link that has done /conn."""
        return self._call(lambda: [n for n, link in self._links.items() if link.dsid])

    def link_info(self, name):
        def info():
            link = self._links.get(name)
            if link is None:
                return None
            return {"name": link.name, "dsId": link.dsid, "path": link.path,
                    "connected": link.session is not None, "connects": link.connects,
                    "disconnects": link.disconnects, "isRequester": link.is_requester,
                    "isResponder": link.is_responder, "linkData": link.link_data,
                    "version": link.version, "formats": link.formats}
        return self._call(info)

    def stats(self, name):
        """Counters for a link over all its sockets: msgs_received, msgs_sent, content_received,
        content_sent, acks_received, acks_sent, highest_ack, connects, disconnects."""
        def get():
            link = self._links.get(name)
            if link is None:
                return {}
            d = dict(link.stats)
            d.update(connects=link.connects, disconnects=link.disconnects)
            for key in ("msgs_received", "msgs_sent", "content_received", "content_sent",
                        "acks_received", "acks_sent"):
                d.setdefault(key, 0)
            return d
        return self._call(get)

    def unacked(self, name):
        """msg numbers of broker messages with requests/responses the link has not acked yet
        (current socket)."""
        def get():
            link = self._links.get(name)
            return [] if link is None or link.session is None else list(link.session.unacked)
        return self._call(get)

    # ---------------------------------------------------------------- broker's own tree

    def _build_root(self):
        root = _Node("", {"$is": "dsa/broker"})
        for child in ("defs", "sys", "upstream", "data", "downstream"):
            root.children[child] = _Node(child)
        return root

    def _find(self, parts):
        node = self._root
        for p in parts:
            node = node.children.get(p)
            if node is None:
                return None
        return node

    def _l_watch_list(self, path, callback):
        self._watch_token += 1
        token = (path, self._watch_token)
        self._list_watchers[path][token] = callback
        node = self._find(split_path(path))
        if node is None:
            callback({"stream": "open",
                      "updates": [["$is", "node"], ["$disconnectedTs", now_ts()]]})
        else:
            callback({"stream": "open", "updates": node.state_rows()})
        return token

    def _l_watch_value(self, path, callback):
        self._watch_token += 1
        token = (path, self._watch_token)
        self._value_watchers[path][token] = callback
        node = self._find(split_path(path))
        if node is not None and node.has_value:
            callback(node.value, node.ts)
        return token

    def _l_unwatch(self, watchers, token):
        path = token[0]
        watchers.get(path, {}).pop(token, None)
        if path in watchers and not watchers[path]:
            del watchers[path]

    def _l_notify_list(self, parts, rows):
        for cb in list(self._list_watchers.get(join_path(parts), {}).values()):
            cb({"updates": rows})

    def _l_add_tree_node(self, parts, configs=None):
        """Returns the node at parts, creating it (and its parents) and telling list watchers."""
        node = self._root
        for i, p in enumerate(parts):
            child = node.children.get(p)
            if child is None:
                child = node.children[p] = _Node(p, configs if i == len(parts) - 1 else None)
                if len(node.children) == 1 and i > 0:  # parent's $hasChildren changed
                    self._l_notify_list(parts[:i - 1], [[parts[i - 1], node.summary()]])
                self._l_notify_list(parts[:i], [[p, child.summary()]])
                self._l_notify_list(parts[:i + 1], child.state_rows() + [
                    {"name": "$disconnectedTs", "change": "remove"}])
            node = child
        return node

    def _l_set_config(self, parts, node, key, value):
        if node.configs.get(key) == value:
            return
        node.configs[key] = value
        self._l_notify_list(parts, [[key, value]])
        if key in SUMMARY_KEYS and parts:
            self._l_notify_list(parts[:-1], [[parts[-1], node.summary()]])

    def _data_parts(self, path):
        parts = split_path(path)
        if len(parts) < 2 or parts[0] != "data":
            raise ValueError("%s is not below /data" % path)
        if any(p[:1] in ("$", "@") for p in parts):
            raise ValueError("%s names a config or attribute" % path)
        return parts

    def _l_set_value(self, parts, value):
        node = self._l_add_tree_node(parts, {"$is": "node", "$type": "dynamic",
                                             "$writable": "write"})
        self._l_set_config(parts, node, "$type", node.configs.get("$type", "dynamic"))
        self._l_set_config(parts, node, "$writable", node.configs.get("$writable", "write"))
        node.value, node.ts, node.has_value = value, now_ts(), True
        for cb in list(self._value_watchers.get(join_path(parts), {}).values()):
            cb(node.value, node.ts)

    def _l_local_set(self, path, value, permit):
        """set on a broker path; returns the closed response (with error on refusal)."""
        parts = split_path(path)
        closed = {"stream": "closed"}
        if permit is not None and (permit not in PERMISSIONS or
                                   PERMISSIONS.index(permit) < PERMISSIONS.index("write")):
            return dict(closed, error={"type": "permissionDenied", "msg": "needs write"})
        if len(parts) < 2 or parts[0] != "data" or parts[-1][:1] == "$":
            return dict(closed, error={"type": "permissionDenied", "msg": "not writable"})
        if parts[-1][:1] == "@":
            node = self._find(parts[:-1])
            if node is None:
                return dict(closed, error={"type": "invalidPath", "path": path})
            node.attrs[parts[-1]] = value
            self._l_notify_list(parts[:-1], [[parts[-1], value]])
            return closed
        if any(p[:1] in ("$", "@") for p in parts):
            return dict(closed, error={"type": "invalidPath", "path": path})
        self._l_set_value(parts, value)
        return closed

    def set_data(self, path, value):
        """Sets the value of the test-owned node `path` (below /data), creating it."""
        self._call(lambda: self._l_set_value(self._data_parts(path), value))

    def get_data(self, path):
        """Current value of a /data node; KeyError if it has none."""
        def get():
            node = self._find(split_path(path))
            if node is None or not node.has_value:
                raise KeyError(path)
            return node.value
        return self._call(get)

    def set_data_attr(self, path, name, value):
        """Sets attribute `name` ("@..." ) of a /data node, creating the node."""
        def run():
            parts = self._data_parts(path)
            node = self._l_add_tree_node(parts)
            key = name if name.startswith("@") else "@" + name
            node.attrs[key] = value
            self._l_notify_list(parts, [[key, value]])
        self._call(run)

    def set_data_config(self, path, key, value):
        """Sets config `key` ("$type" ...) of a /data node, creating the node."""
        def run():
            parts = self._data_parts(path)
            node = self._l_add_tree_node(parts)
            self._l_set_config(parts, node, key, value)
        self._call(run)

    def remove_data(self, path):
        """Deletes a /data node and its children (list streams learn it; subscriptions stay)."""
        def run():
            parts = self._data_parts(path)
            parent = self._find(parts[:-1])
            if parent is None or parts[-1] not in parent.children:
                return
            del parent.children[parts[-1]]
            prefix = join_path(parts)
            for p in list(self._list_watchers):
                if p == prefix or p.startswith(prefix + "/"):
                    for cb in list(self._list_watchers[p].values()):
                        cb({"updates": [["$disconnectedTs", now_ts()]]})
            self._l_notify_list(parts[:-1], [{"name": parts[-1], "change": "remove"}])
        self._call(run)

    def set_data_action(self, path, handler, params=(), columns=(), invokable="write",
                        result="values"):
        """Makes `path` (below /data) an action. handler(params dict) runs on the broker's
        thread and returns rows (list of lists); an exception becomes error type `failed`."""
        def run():
            parts = self._data_parts(path)
            node = self._l_add_tree_node(parts)
            node.action = handler
            self._l_set_config(parts, node, "$invokable", invokable)
            self._l_set_config(parts, node, "$params", list(params))
            self._l_set_config(parts, node, "$columns", list(columns))
            self._l_set_config(parts, node, "$result", result)
        self._call(run)

    def data_subscriptions(self, link_name=None):
        """{path: qos} of the live subscriptions links hold on /data paths."""
        def get():
            out = {}
            for link in self._links.values():
                if link.session is None or (link_name is not None and link.name != link_name):
                    continue
                for sub in link.session.served_subs.values():
                    if sub.path == "/data" or sub.path.startswith("/data/"):
                        out[sub.path] = max(out.get(sub.path, 0), sub.qos)
            return out
        return self._call(get)

    # ---------------------------------------------------------------- serving link requests

    def _serve_request(self, session, req):
        name = session.link.name
        if not isinstance(req, dict) or not _is_int(req.get("rid")) or \
                not 0 < req["rid"] <= MAX_NUM:
            self._violation(name, "request without a valid rid: %s" % _dumps(req)[:200])
            return
        rid = req["rid"]
        method = req.get("method")
        if not session.link.is_requester:
            self._violation(name, "request from a link that did not say isRequester")
            return
        if method == "close":
            served = session.served.pop(rid, None)
            if served is not None:
                served.close()
            return
        if rid in session.served:
            served = session.served[rid]
            if method is None and served.update_params is not None:
                served.update_params(req.get("params"))
            else:
                self._violation(name, "request reuses open rid %d" % rid)
            return
        handler = {"list": self._serve_list, "subscribe": self._serve_subscribe,
                   "unsubscribe": self._serve_unsubscribe, "set": self._serve_set,
                   "remove": self._serve_remove, "invoke": self._serve_invoke}.get(method)
        if handler is None:
            session.respond({"rid": rid, "stream": "closed", "error": {"type": "invalidMethod"}})
            return
        if method not in ("subscribe", "unsubscribe"):
            try:
                split_path(req.get("path"))
            except ValueError:
                session.respond({"rid": rid, "stream": "closed",
                                 "error": {"type": "invalidPath", "path": req.get("path")}})
                return
        handler(session, rid, req)

    def _forwarder(self, session, rid):
        """Callback that relays a proxied link's responses to `session` under `rid`."""
        def forward(resp):
            if session.closed:
                return
            out = dict({"rid": rid}, **{k: v for k, v in resp.items() if k != "rid"})
            session.respond(out)
            if out.get("stream") == "closed":
                session.served.pop(rid, None)
        return forward

    def _serve_list(self, session, rid, req):
        path = req["path"]
        # As a DSA broker does, one list stream per path and requester: a second list of the
        # path takes the stream over, and the earlier rid hears nothing more (and no close).
        for other_rid, other in list(session.served.items()):
            if other.list_path == join_path(split_path(path)):
                del session.served[other_rid]
                other.close()
        forward = self._forwarder(session, rid)
        ls = self._l_list_stream(path, forward)
        session.served[rid] = _Served(lambda: self._l_close_stream(ls),
                                      list_path=join_path(split_path(path)))

    def _serve_subscribe(self, session, rid, req):
        paths = req.get("paths")
        if not isinstance(paths, list):
            session.respond({"rid": rid, "stream": "closed", "error": {"type": "invalidPaths"}})
            return
        session.respond({"rid": rid, "stream": "closed"})
        to_send = []
        for entry in paths:
            if not isinstance(entry, dict) or not _is_int(entry.get("sid")):
                continue
            try:
                path = join_path(split_path(entry.get("path")))
            except ValueError:
                continue
            sid = entry["sid"]
            qos = entry.get("qos", 0)
            qos = qos if _is_int(qos) and 0 <= qos <= 3 else 0
            other_sid = session.sid_by_path.get(path)
            if other_sid is not None and other_sid != sid:  # last subscribe for a path wins
                session.served_subs.pop(other_sid).cancel()
                del session.sid_by_path[path]
            existing = session.served_subs.get(sid)
            if existing is not None and existing.path == path:
                existing.qos = qos  # same sid again: keep it, no second value
                continue
            if existing is not None:
                existing.cancel()
                del session.sid_by_path[existing.path]
            session.served_subs[sid] = self._l_serve_sub(session, sid, path, qos, to_send)
            session.sid_by_path[path] = sid
        self._l_send_subscribes(to_send)

    def _l_serve_sub(self, session, sid, path, qos, to_send):
        """Serves one path of a requester's subscribe; a link's path is added to `to_send`
        (sent to the link afterwards, see _l_send_subscribes)."""
        def send_row(row):
            if isinstance(row, list):
                row = [sid] + row[1:]
            else:
                row = dict(row, sid=sid)
            session.queue_row(row)

        kind = self._resolve(path)
        if kind[0] == "tree":
            token = self._l_watch_value(path, lambda v, ts: send_row([0, v, ts]))
            return _ServedSub(path, qos, lambda: self._l_unwatch(self._value_watchers, token))
        sub = self._l_subscribe(path, qos, send_row, send=False)
        to_send.append(sub)
        return _ServedSub(path, qos, lambda: self._l_unsubscribe(sub))

    def _serve_unsubscribe(self, session, rid, req):
        sids = req.get("sids")
        if not isinstance(sids, list):
            session.respond({"rid": rid, "stream": "closed", "error": {"type": "invalidPaths"}})
            return
        for sid in sids:
            sub = session.served_subs.pop(sid, None) if _is_int(sid) else None
            if sub is not None:
                sub.cancel()
                del session.sid_by_path[sub.path]
        session.respond({"rid": rid, "stream": "closed"})

    def _serve_proxied(self, session, rid, req, cls=Stream):
        forward = self._forwarder(session, rid)
        fields = {k: v for k, v in req.items() if k not in ("rid", "path")}
        stream = self._l_request(req["path"], fields, cls, forward)
        if not stream.closed:
            session.served[rid] = _Served(lambda: self._l_close_stream(stream),
                                          lambda p: self._l_update_params(stream, p))

    def _serve_set(self, session, rid, req):
        if "value" not in req:
            session.respond({"rid": rid, "stream": "closed", "error": {"type": "invalidValue"}})
            return
        if self._resolve(req["path"])[0] == "link":
            self._serve_proxied(session, rid, req)
            return
        session.respond(dict({"rid": rid}, **self._l_local_set(req["path"], req["value"],
                                                                req.get("permit"))))

    def _serve_remove(self, session, rid, req):
        if self._resolve(req["path"])[0] == "link":
            self._serve_proxied(session, rid, req)
            return
        parts = split_path(req["path"])
        resp = {"rid": rid, "stream": "closed"}
        node = self._find(parts[:-1]) if parts else None
        if not parts or parts[-1][:1] != "@" or parts[0] != "data":
            resp["error"] = {"type": "invalidMethod"}
        elif node is not None and parts[-1] in node.attrs:
            del node.attrs[parts[-1]]
            self._l_notify_list(parts[:-1], [{"name": parts[-1], "change": "remove"}])
        session.respond(resp)

    def _serve_invoke(self, session, rid, req):
        if self._resolve(req["path"])[0] == "link":
            self._serve_proxied(session, rid, req, InvokeStream)
            return
        node = self._find(split_path(req["path"]))
        resp = {"rid": rid, "stream": "closed"}
        if node is None or node.action is None:
            session.respond(dict(resp, error={"type": "permissionDenied", "msg": "no action"}))
            return
        permit = req.get("permit")
        needed = node.configs.get("$invokable", "write")
        if permit is not None and (permit not in PERMISSIONS or needed not in PERMISSIONS or
                                   PERMISSIONS.index(permit) < PERMISSIONS.index(needed)):
            session.respond(dict(resp, error={"type": "permissionDenied"}))
            return
        params = req.get("params") if isinstance(req.get("params"), dict) else {}
        for p in node.configs.get("$params", []):
            if isinstance(p, dict) and "default" in p and p.get("name") not in params:
                params[p["name"]] = p["default"]
        try:
            rows = node.action(params)
        except Exception as e:
            session.respond(dict(resp, error={"type": "failed", "msg": str(e)}))
            return
        columns = node.configs.get("$columns", [])
        if columns or rows:
            resp["columns"] = columns
            resp["updates"] = list(rows or [])
        session.respond(resp)

    # ---------------------------------------------------------------- control API (CLI)

    def _control_handler(self, name):
        from aiohttp import web

        async def handle(request):
            if request.remote not in LOOPBACK:
                return web.Response(status=403, text="control API is loopback only")
            try:
                args = await request.json()
            except ValueError:
                return web.Response(status=400, text="body must be JSON")
            if not isinstance(args, dict):
                return web.Response(status=400, text="body must be a JSON object")
            if name == "subscribe":
                return await self._control_subscribe(request, args)
            loop = asyncio.get_running_loop()
            try:
                result = await loop.run_in_executor(None, self._control_call, name, args)
            except (TimeoutError, DSAError, ValueError, KeyError) as e:
                return web.json_response({"error": str(e)}, status=400, dumps=_dumps)
            return web.json_response({"result": result}, dumps=_dumps)

        return handle

    def _control_call(self, name, args):
        timeout = float(args.get("timeout", 5.0))
        if name == "links":
            return {n: self.link_info(n) for n in self.links()}
        if name == "list":
            return self.list(args["path"], timeout)
        if name == "invoke":
            result = self.invoke(args["path"], args.get("params"), args.get("permit"), timeout)
            return {k: v for k, v in result._asdict().items() if k != "responses"}
        if name == "set":
            return self.set(args["path"], args.get("value"), args.get("permit"), timeout)
        if name == "remove":
            return self.remove(args["path"], args.get("permit"), timeout)
        if name == "set_data":
            self.set_data(args["path"], args.get("value"))
            return None
        raise ValueError("unknown control call %s" % name)

    async def _control_subscribe(self, request, args):
        from aiohttp import web
        loop = asyncio.get_running_loop()
        try:
            sub = await loop.run_in_executor(None, self.subscribe, args["path"],
                                             int(args.get("qos", 0)))
        except (TimeoutError, DSAError, ValueError, KeyError) as e:
            return web.json_response({"error": str(e)}, status=400, dumps=_dumps)
        resp = web.StreamResponse(headers={"Content-Type": "application/x-ndjson"})
        await resp.prepare(request)
        count = args.get("count")
        sent = 0
        try:
            while count is None or sent < int(count):
                if self._stopping or request.transport is None or \
                        request.transport.is_closing():
                    break
                try:
                    value, ts = await loop.run_in_executor(None, sub.next, 0.5)
                except TimeoutError:
                    continue
                await resp.write((_dumps({"value": value, "ts": ts}) + "\n").encode())
                sent += 1
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            await loop.run_in_executor(None, self._unsubscribe_quietly, sub)
        return resp

    @staticmethod
    def _unsubscribe_quietly(sub):
        try:
            sub.unsubscribe(timeout=2.0)
        except (TimeoutError, DSAError):
            pass


# ------------------------------------------------------------------------------------------------
# Command line

def _control(port, name, args, host="127.0.0.1", timeout=10.0):
    req = urllib.request.Request("http://%s:%d/_test/%s" % (host, port, name),
                                 data=_dumps(args).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read())["result"]
    except urllib.error.HTTPError as e:
        body = e.read().decode("utf-8", "replace")
        try:
            body = json.loads(body).get("error", body)
        except ValueError:
            pass
        raise SystemExit("error: %s" % body)
    except urllib.error.URLError as e:
        raise SystemExit("error: no broker with a control API on port %d (%s)" % (port, e.reason))


def _parse_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def _client(opts):
    port = opts.port
    out = None
    if opts.cmd == "links":
        out = _control(port, "links", {})
    elif opts.cmd == "list":
        out = _control(port, "list", {"path": opts.path, "timeout": opts.timeout},
                       timeout=opts.timeout + 5)
    elif opts.cmd == "invoke":
        out = _control(port, "invoke", {"path": opts.path, "params": _parse_value(opts.params),
                                        "permit": opts.permit, "timeout": opts.timeout},
                       timeout=opts.timeout + 5)
    elif opts.cmd == "set":
        out = _control(port, "set", {"path": opts.path, "value": _parse_value(opts.value),
                                     "permit": opts.permit, "timeout": opts.timeout},
                       timeout=opts.timeout + 5)
    elif opts.cmd == "remove":
        out = _control(port, "remove", {"path": opts.path, "permit": opts.permit,
                                        "timeout": opts.timeout}, timeout=opts.timeout + 5)
    elif opts.cmd == "set-data":
        _control(port, "set_data", {"path": opts.path, "value": _parse_value(opts.value)})
        return 0
    elif opts.cmd == "subscribe":
        return _client_subscribe(opts)
    print(json.dumps(out, indent=2, ensure_ascii=False))
    if isinstance(out, dict) and out.get("error"):
        return 1
    return 0


def _client_subscribe(opts):
    args = {"path": opts.path, "qos": opts.qos, "count": opts.count}
    conn = http.client.HTTPConnection("127.0.0.1", opts.port, timeout=opts.timeout + 5)
    try:
        conn.request("POST", "/_test/subscribe", body=_dumps(args).encode(),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        if resp.status != 200:
            raise SystemExit("error: %s" % resp.read().decode("utf-8", "replace"))
        conn.sock.settimeout(None)  # updates may be minutes apart; Ctrl-C ends the wait
        for line in resp:
            print(line.decode("utf-8", "replace").rstrip("\n"), flush=True)
    except KeyboardInterrupt:
        return 0
    except OSError as e:
        raise SystemExit("error: no broker with a control API on port %d (%s)" % (opts.port, e))
    finally:
        conn.close()
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="DSA test broker; with a command, a requester talking to a running one")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--host", default="127.0.0.1",
                        help="listen address of the broker (the control API answers loopback only)")
    parser.add_argument("--trusted", action="store_true", help="no tempKey/salt, no auth check")
    parser.add_argument("--token", action="append", default=[],
                        help="require tokens; may be repeated")
    parser.add_argument("--silence-timeout", type=float, default=90.0)
    parser.add_argument("--keepalive", type=float, default=20.0)
    parser.add_argument("--verbose", "-v", action="store_true", help="log every frame")
    parser.add_argument("--no-frame-log", action="store_true",
                        help="keep no frames in memory (long runs, benchmarks)")
    parser.add_argument("--profile", metavar="FILE",
                        help="write a cProfile of the broker's loop to FILE when it stops")
    parser.add_argument("--timeout", type=float, default=10.0, help="request timeout (commands)")
    sub = parser.add_subparsers(dest="cmd", metavar="COMMAND")
    sub.add_parser("links", help="show the links the broker knows")
    p = sub.add_parser("list", help="list a node")
    p.add_argument("path")
    p = sub.add_parser("invoke", help="invoke an action")
    p.add_argument("path")
    p.add_argument("params", nargs="?", default="{}", help="JSON object")
    p.add_argument("--permit")
    p = sub.add_parser("subscribe", help="print value updates (Ctrl-C stops)")
    p.add_argument("path")
    p.add_argument("--qos", type=int, default=0)
    p.add_argument("--count", type=int, help="stop after N updates")
    p = sub.add_parser("set", help="set a value (VALUE is JSON, else a string)")
    p.add_argument("path")
    p.add_argument("value")
    p.add_argument("--permit")
    p = sub.add_parser("remove", help="remove an @attribute or $config")
    p.add_argument("path")
    p.add_argument("--permit")
    p = sub.add_parser("set-data", help="set a broker-owned /data value")
    p.add_argument("path")
    p.add_argument("value")
    opts = parser.parse_args(argv)

    if opts.cmd:
        return _client(opts)

    logging.basicConfig(level=logging.DEBUG if opts.verbose else logging.INFO,
                        format="%(asctime)s %(message)s", stream=sys.stderr)
    broker = DSABroker(port=opts.port, host=opts.host, trusted=opts.trusted, tokens=opts.token,
                       silence_timeout=opts.silence_timeout, keepalive_interval=opts.keepalive,
                       control_api=True, log_frames=not opts.no_frame_log)
    broker.profile_file = opts.profile
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    broker.start()
    try:
        while not stop.wait(0.5):
            pass
    finally:
        broker.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
