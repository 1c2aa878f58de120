"""Checks of the DSA test broker itself, driven by a minimal link written here in Python."""

import asyncio
import json
import queue
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import aiohttp
import pytest

import dsa_keys
from e2e_util import wait_until


class PyLink:
    """Just enough of a link to drive the broker: handshake, msg/ack and a canned responder
    (list of "/" and "/v", subscribe/set of "/v", invoke echoing its params)."""

    def __init__(self, broker, name="py", requester=True):
        self.broker = broker
        self.key = dsa_keys.new_private_key()
        self.public = dsa_keys.public_bytes(self.key)
        self.dsid = dsa_keys.make_dsid(name, self.public)
        self.requester = requester
        self.reply = None
        self.frames = queue.Queue()
        self.value = 1
        self.next_msg = 1
        self.ws = None
        self._session = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    def conn(self, dsid=None, token=None, body=None):
        """POST /conn; returns the HTTP status (the JSON reply is kept in self.reply)."""
        query = {"dsId": dsid or self.dsid}
        if token is not None:
            query["token"] = dsa_keys.token_hash(query["dsId"], token)
        if body is None:
            body = {"publicKey": dsa_keys.b64url_encode(self.public), "isRequester": self.requester,
                    "isResponder": True, "linkData": {}, "version": "1.1.2", "formats": ["json"]}
        req = urllib.request.Request(
            self.broker.conn_url + "?" + urllib.parse.urlencode(query),
            data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as resp:
                self.reply = json.loads(resp.read().decode("utf-8"))
                return resp.status
        except urllib.error.HTTPError as e:
            return e.code

    def auth(self):
        if self.reply is None:
            return "_"
        if "tempKey" not in self.reply:
            return "_"
        secret = dsa_keys.shared_secret(self.key, dsa_keys.b64_decode(self.reply["tempKey"]))
        return dsa_keys.make_auth(self.reply["salt"], secret)

    def open_ws(self, auth=None, token=None, fmt="json"):
        """GET /ws; returns 101 on success, else the HTTP status."""
        query = {"dsId": self.dsid, "auth": self.auth() if auth is None else auth, "format": fmt}
        if token is not None:
            query["token"] = dsa_keys.token_hash(self.dsid, token)
        url = "ws://127.0.0.1:%d/ws?%s" % (self.broker.port, urllib.parse.urlencode(query))
        return self._run(self._open(url))

    def connect(self, token=None):
        assert self.conn(token=token) == 200
        assert self.open_ws(token=token) == 101
        return self

    def send(self, obj, number=None):
        if number or (number is None and (obj.get("requests") or obj.get("responses"))):
            obj = dict({"msg": self.next_msg}, **obj)
            self.next_msg += 1
        self._loop.call_soon_threadsafe(self._send_now, obj)

    def recv(self, match=lambda m: True, timeout=5.0):
        """The next frame from the broker for which match(frame) holds (others are skipped)."""
        deadline = timeout
        while True:
            try:
                frame = self.frames.get(timeout=deadline)
            except queue.Empty:
                raise TimeoutError("no matching frame within %.1fs" % timeout) from None
            if match(frame):
                return frame

    def drain(self):
        while not self.frames.empty():
            self.frames.get_nowait()

    def close(self):
        if self._session is not None:
            self._run(self._close())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    async def _open(self, url):
        if self._session is None:
            self._session = aiohttp.ClientSession()
        try:
            self.ws = await self._session.ws_connect(url, autoping=True)
        except aiohttp.WSServerHandshakeError as e:
            return e.status
        self.next_msg = 1
        asyncio.ensure_future(self._read(self.ws))
        await self.ws.send_str("{}")
        return 101

    async def _close(self):
        if self.ws is not None:
            await self.ws.close()
        await self._session.close()

    def _send_now(self, obj):
        if self.ws is not None and not self.ws.closed:
            asyncio.ensure_future(self.ws.send_str(json.dumps(obj)))

    async def _read(self, ws):
        async for msg in ws:
            if msg.type != aiohttp.WSMsgType.TEXT:
                break
            frame = json.loads(msg.data)
            self.frames.put(frame)
            if frame.get("requests") or frame.get("responses"):
                self._send_now({"ack": frame["msg"]})
            responses = [r for req in frame.get("requests", []) for r in self._answer(req)]
            if responses:
                self.send({"responses": responses})

    def _answer(self, req):
        rid, method, path = req.get("rid"), req.get("method"), req.get("path")
        closed = {"rid": rid, "stream": "closed"}
        if method == "list":
            rows = {"/": [["$is", "node"], ["v", {"$is": "node", "$type": "number"}]],
                    "/v": [["$is", "node"], ["$type", "number"]]}.get(path)
            if rows is None:
                rows = [["$is", "node"], ["$disconnectedTs", "2024-05-01T12:00:00.000+00:00"]]
            return [{"rid": rid, "stream": "open", "updates": rows}]
        if method == "subscribe":
            rows = [[p["sid"], self.value, "2024-05-01T12:00:00.000+00:00"]
                    for p in req["paths"] if p["path"] == "/v"]
            return [closed] + ([{"rid": 0, "updates": rows}] if rows else [])
        if method == "set":
            self.value = req["value"]
            return [closed]
        if method == "invoke":
            return [dict(closed, columns=[{"name": "echo", "type": "map"}],
                         updates=[[req.get("params")]])]
        if method == "unsubscribe":
            return [closed]
        return []


@pytest.fixture
def py_links():
    links = []

    def make(broker, name="py", **kwargs):
        link = PyLink(broker, name, **kwargs)
        links.append(link)
        return link

    yield make
    for link in links:
        link.close()


@pytest.mark.parametrize("what,got,want", dsa_keys.vector_results(),
                         ids=[r[0] for r in dsa_keys.vector_results()])
def test_handshake_vectors(what, got, want):
    assert got == want


def test_key_file_round_trip_and_lenient_decoding():
    key = dsa_keys.new_private_key()
    text = dsa_keys.key_file_text(key)
    assert len(text) == 131
    assert dsa_keys.public_bytes(dsa_keys.parse_key_file(text)) == dsa_keys.public_bytes(key)
    # a leading zero byte and standard base64 with padding are accepted too
    d = b"\x00" + dsa_keys.private_bytes(key)
    import base64
    assert dsa_keys.private_bytes(dsa_keys.parse_key_file(base64.b64encode(d).decode())) == \
        dsa_keys.private_bytes(key)
    other = dsa_keys.b64url_encode(dsa_keys.public_bytes(dsa_keys.new_private_key()))
    with pytest.raises(ValueError):
        dsa_keys.parse_key_file(text.split(" ")[0] + " " + other)


def test_handshake_session_and_acks(dsa_broker, py_links):
    link = py_links(dsa_broker)
    assert link.conn() == 200
    reply = link.reply
    assert reply["path"] == "/downstream/py"
    assert reply["wsUri"] == "/ws" and reply["format"] == "json" and reply["version"] == "1.1.2"
    assert reply["dsId"] == dsa_broker.dsid and len(reply["tempKey"]) == 87
    assert link.open_ws() == 101
    assert dsa_broker.wait_link("py", timeout=5) == "/downstream/py"
    assert link.recv() == {}
    salt = link.recv()
    assert salt["msg"] == 1 and isinstance(salt["salt"], str)

    link.send({}, number=True)  # numbered but empty: not acked
    link.send({"responses": [{"rid": 0, "updates": []}]})
    assert link.recv(lambda m: "ack" in m) == {"ack": 2}
    wait_until(lambda: dsa_broker.stats("py")["acks_sent"] == 1)
    info = dsa_broker.link_info("py")
    assert info["dsId"] == link.dsid and info["isRequester"] and info["connected"]

    # the same key reconnects through /ws alone with the salt received over the socket
    dsa_broker.disconnect_link("py")
    dsa_broker.wait_link_disconnected("py", timeout=5)
    secret = dsa_keys.shared_secret(link.key, dsa_keys.b64_decode(reply["tempKey"]))
    assert link.open_ws(auth=dsa_keys.make_auth(reply["salt"], secret)) == 401
    assert link.open_ws(auth=dsa_keys.make_auth(salt["salt"], secret)) == 101
    dsa_broker.wait_link("py", timeout=5, connects=2)
    assert dsa_broker.violations() == []


@pytest.mark.parametrize("case", ["dsid_mismatch", "short_dsid", "bad_key", "big_body",
                                  "wrong_auth", "no_conn_first", "msgpack_socket"])
def test_handshake_refusals(dsa_broker, py_links, case):
    link = py_links(dsa_broker)
    other = dsa_keys.make_dsid("py", dsa_keys.public_bytes(dsa_keys.new_private_key()))
    conn_cases = {
        "dsid_mismatch": (dict(dsid=other), 400),
        "short_dsid": (dict(dsid="py-short"), 400),
        "bad_key": (dict(body={"publicKey": "AAAA"}), 400),
        "big_body": (dict(body={"publicKey": dsa_keys.b64url_encode(link.public),
                                "linkData": {"x": "y" * 2000}}), 400),
    }
    if case in conn_cases:
        kwargs, status = conn_cases[case]
        assert link.conn(**kwargs) == status
        return
    if case != "no_conn_first":
        assert link.conn() == 200
    ws_cases = {"wrong_auth": dict(auth="V2P1nwhoENIi7SqkNBuRFcoc8daWd_iWYYDh_0Z01rs"),
                "no_conn_first": {}, "msgpack_socket": dict(fmt="msgpack")}
    assert link.open_ws(**ws_cases[case]) in (400, 401)
    assert not dsa_broker.is_connected("py")


def test_token_mode(make_dsa_broker, py_links):
    broker = make_dsa_broker()
    token = broker.add_token()
    link = py_links(broker)
    assert link.conn() == 401
    assert link.conn(token="x" * 48) == 401
    assert link.conn(token=token) == 200
    assert link.open_ws() == 401  # the token belongs on /ws as well
    assert link.conn(token=token) == 200 and link.open_ws(token=token) == 101
    broker.wait_link("py", timeout=5)
    # once registered, the same dsId needs no token
    assert link.conn() == 200
    assert link.open_ws() == 101
    broker.wait_link("py", timeout=5, connects=2)


def test_trusted_mode_and_reply_switches(make_dsa_broker, py_links):
    broker = make_dsa_broker(trusted=True, omit_version=True, id_key="id")
    link = py_links(broker)
    assert link.conn() == 200
    assert "tempKey" not in link.reply and "salt" not in link.reply
    assert "version" not in link.reply and "dsId" not in link.reply and "id" in link.reply
    assert link.open_ws(auth="_") == 101
    broker.wait_link("py", timeout=5)


def test_conn_faults_and_non_ascii_salt(make_dsa_broker, py_links):
    broker = make_dsa_broker(non_ascii_salt=True)
    broker.fail_conn(500, times=2)
    link = py_links(broker)
    assert [link.conn(), link.conn(), link.conn()] == [500, 500, 200]
    assert any(ord(c) > 127 for c in link.reply["salt"])
    broker.fail_ws(401, times=1)
    assert link.open_ws() == 401
    assert link.open_ws() == 101  # auth over the UTF-8 bytes of the salt


def test_broker_as_requester(dsa_broker, py_links):
    link = py_links(dsa_broker).connect()
    dsa_broker.wait_link("py", timeout=5)

    state = dsa_broker.list("/downstream/py")
    assert state == {"$is": "node", "v": {"$is": "node", "$type": "number"}}
    assert dsa_broker.list("/downstream/py/v/")["$type"] == "number"

    sub = dsa_broker.subscribe("/downstream/py/v", qos=1)
    assert sub.next()[0] == 1
    assert dsa_broker.set("/downstream/py/v", 7) == {"rid": 4, "stream": "closed"}
    result = dsa_broker.invoke("/downstream/py/act", {"a": 1})
    assert result.rows == [[{"a": 1}]] and result.error is None and result.stream == "closed"
    assert sub.unsubscribe() == {"rid": 6, "stream": "closed"}

    requests = [r for m in dsa_broker.messages("py", "out") for r in m.get("requests", [])]
    assert [r["path"] for r in requests if "path" in r] == ["/", "/v", "/v", "/act"]
    assert dsa_broker.unacked("py") == []

    # after a reconnect the open subscription is sent again, with the same sid
    sub2 = dsa_broker.subscribe("/downstream/py/v")
    dsa_broker.disconnect_link("py")
    dsa_broker.wait_link_disconnected("py", timeout=5)
    link.drain()
    link.connect()
    dsa_broker.wait_link("py", timeout=5, connects=2)
    again = link.recv(lambda m: any(r.get("method") == "subscribe" for r in m.get("requests", [])))
    assert again["requests"][0]["paths"] == [{"path": "/v", "sid": sub2.sid, "qos": 0}]
    assert dsa_broker.violations() == []


def test_broker_as_responder(dsa_broker, py_links):
    link = py_links(dsa_broker).connect()
    dsa_broker.wait_link("py", timeout=5)

    def request(**req):
        link.send({"requests": [req]})
        return link.recv(lambda m: any(r.get("rid") == req["rid"] for r in m.get("responses", [])))

    # subscribing before the node exists: accepted, value sent once it appears
    assert request(rid=1, method="subscribe", paths=[{"path": "/data/t", "sid": 5, "qos": 2}])[
        "responses"] == [{"rid": 1, "stream": "closed"}]
    assert dsa_broker.data_subscriptions("py") == {"/data/t": 2}
    listing = request(rid=2, method="list", path="/data")["responses"][0]
    assert listing["stream"] == "open" and listing["updates"][0] == ["$is", "node"]
    dsa_broker.set_data("/data/t", 21.5)
    added = link.recv(lambda m: any(r.get("rid") == 2 for r in m.get("responses", [])))
    assert added["responses"][0]["updates"] == [
        ["t", {"$is": "node", "$type": "dynamic", "$writable": "write"}]]
    update = link.recv(lambda m: any(r.get("rid") == 0 for r in m.get("responses", [])))
    assert update["responses"][0]["updates"][0][:2] == [5, 21.5]

    assert request(rid=3, method="set", path="/data/t", value=3)["responses"] == [
        {"rid": 3, "stream": "closed"}]
    assert dsa_broker.get_data("/data/t") == 3
    denied = request(rid=4, method="set", path="/data/t", value=4, permit="read")
    assert denied["responses"][0]["error"]["type"] == "permissionDenied"
    assert request(rid=5, method="frobnicate", path="/data/t")["responses"][0]["error"] == {
        "type": "invalidMethod"}
    root = request(rid=6, method="list", path="/")["responses"][0]["updates"]
    assert root[0] == ["$is", "dsa/broker"] and "downstream" in [r[0] for r in root]

    dsa_broker.set_data_action("/data/add", lambda p: [[p["a"] + p["b"]]],
                               params=[{"name": "a", "type": "int"},
                                       {"name": "b", "type": "int", "default": 10}],
                               columns=[{"name": "sum", "type": "int"}])
    summed = request(rid=7, method="invoke", path="/data/add", params={"a": 1})["responses"][0]
    assert summed["updates"] == [[11]] and summed["stream"] == "closed"

    assert request(rid=8, method="unsubscribe", sids=[5])["responses"] == [
        {"rid": 8, "stream": "closed"}]
    assert dsa_broker.data_subscriptions() == {}

    # One list per path and requester: a second list of /data takes the stream from rid 2.
    assert request(rid=9, method="list", path="/data")["responses"][0]["stream"] == "open"
    seen = []

    def until(rid):
        link.recv(lambda m: seen.append(m) or any(r.get("rid") == rid
                                                  for r in m.get("responses", [])))
    dsa_broker.set_data("/data/u", 1)
    until(9)
    link.send({"requests": [{"rid": 10, "method": "set", "path": "/data/u", "value": 2}]})
    until(10)  # everything the first set made has arrived by now
    assert not [r for m in seen for r in m.get("responses", []) if r.get("rid") == 2], seen
    assert dsa_broker.violations() == []


def test_requests_between_links_are_relayed(dsa_broker, py_links):
    asker = py_links(dsa_broker, "asker").connect()
    py_links(dsa_broker, "py").connect()
    dsa_broker.wait_link("py", timeout=5)
    asker.send({"requests": [
        {"rid": 1, "method": "subscribe", "paths": [{"path": "/downstream/py/v", "sid": 9}]},
        {"rid": 2, "method": "invoke", "path": "/downstream/py/x", "params": {"k": "v"}}]})
    row = asker.recv(lambda m: any(r.get("rid") == 0 for r in m.get("responses", [])))
    assert row["responses"][0]["updates"][0][:2] == [9, 1]
    inv = asker.recv(lambda m: any(r.get("rid") == 2 for r in m.get("responses", [])))
    assert inv["responses"][0]["updates"] == [[{"k": "v"}]]


def test_many_paths_are_relayed_together_and_in_order(dsa_broker, py_links):
    """A requester's subscribe of several paths reaches the link as one request, and the rows
    of one link frame reach the requester in one message, in their order."""
    asker = py_links(dsa_broker, "asker").connect()
    py = py_links(dsa_broker, "py").connect()
    dsa_broker.wait_link("py", timeout=5)
    asker.send({"requests": [{"rid": 1, "method": "subscribe", "paths": [
        {"path": "/downstream/py/a", "sid": 7}, {"path": "/downstream/py/b", "sid": 8}]}]})
    sent = py.recv(lambda m: any(r.get("method") == "subscribe" for r in m.get("requests", [])))
    [request] = sent["requests"]
    sids = {p["path"]: p["sid"] for p in request["paths"]}
    assert sorted(sids) == ["/a", "/b"]
    ts = "2024-05-01T12:00:00.000+00:00"
    py.send({"responses": [{"rid": 0, "updates": [
        [sids["/b"], 1, ts], [sids["/a"], 2, ts], [sids["/b"], 3, ts]]}]})
    got = asker.recv(lambda m: any(r.get("rid") == 0 for r in m.get("responses", [])))
    assert got["responses"] == [{"rid": 0, "updates": [[8, 1, ts], [7, 2, ts], [8, 3, ts]]}]
    assert dsa_broker.violations() == []


def test_command_line_requester(make_dsa_broker, py_links):
    broker = make_dsa_broker(control_api=True)
    py_links(broker).connect()
    broker.wait_link("py", timeout=5)
    script = str(Path(__file__).with_name("dsa_broker.py"))

    def cli(*args):
        out = subprocess.run([sys.executable, script, "--port", str(broker.port)] + list(args),
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout

    assert json.loads(cli("list", "/downstream/py"))["v"] == {"$is": "node", "$type": "number"}
    assert json.loads(cli("invoke", "/downstream/py/a", '{"Name":"x"}'))["rows"] == [
        [{"Name": "x"}]]
    assert json.loads(cli("set", "/downstream/py/v", "5"))["stream"] == "closed"
    lines = cli("subscribe", "/downstream/py/v", "--count", "1").splitlines()
    assert json.loads(lines[0])["value"] == 5


# A stand-in link executable with the real link's options, to check the process fixture.
FAKE_LINK = r'''
import argparse, asyncio, json, os, signal, sys, urllib.parse, urllib.request
sys.path.insert(0, %(dir)r)
import aiohttp, dsa_keys
p = argparse.ArgumentParser()
for option in ("--broker", "--name", "--nodes", "--key", "--token", "--log", "--debug"):
    p.add_argument(option)
a = p.parse_args()
if os.path.exists(a.key):
    key = dsa_keys.parse_key_file(open(a.key).read())
else:
    key = dsa_keys.new_private_key()
    open(a.key, "w").write(dsa_keys.key_file_text(key))
pub = dsa_keys.public_bytes(key)
dsid = dsa_keys.make_dsid(a.name, pub)
body = json.dumps({"publicKey": dsa_keys.b64url_encode(pub), "isResponder": True}).encode()
reply = json.load(urllib.request.urlopen(urllib.request.Request(
    a.broker + "?dsId=" + dsid, data=body), timeout=5))
secret = dsa_keys.shared_secret(key, dsa_keys.b64_decode(reply["tempKey"]))
query = urllib.parse.urlencode({"dsId": dsid, "auth": dsa_keys.make_auth(reply["salt"], secret),
                                "format": "json"})
print("connecting as", reply["path"], flush=True)

async def main():
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with aiohttp.ClientSession() as s:
        url = "ws" + a.broker[4:].rsplit("/", 1)[0] + reply["wsUri"] + "?" + query
        async with s.ws_connect(url) as ws:
            await ws.send_str("{}")
            await stop.wait()
asyncio.run(main())
'''


def test_link_process_fixture(dsa_broker, link_process, tmp_path):
    with pytest.raises(pytest.fail.Exception, match="missing"):
        link_process(str(tmp_path / "not-built"))
    script = tmp_path / "fake_link"
    script.write_text("#!/usr/bin/python3\n" + FAKE_LINK % {"dir": str(Path(__file__).parent)})
    script.chmod(0o755)

    link = link_process(str(script), name="fake")
    assert link.path == "/downstream/fake" and link.running
    dsid = dsa_broker.link_info("fake")["dsId"]
    assert link.stop() == 0
    assert "connecting as /downstream/fake" in link.stdout()
    dsa_broker.wait_link_disconnected("fake", timeout=5)

    link_process(str(script), name="fake", cwd=link.workdir)  # same directory: same key file
    assert dsa_broker.link_info("fake")["dsId"] == dsid
