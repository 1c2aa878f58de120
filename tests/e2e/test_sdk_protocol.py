"""The SDK's DSA wire protocol against the test broker, driven through the example link
($MQTT_BUILD_DIR/sdk/sdk_example): handshake, list, invoke, subscribe/set, flow control,
requester subscriptions, reconnects and bad input."""

import json
import os
import stat
import time

import pytest

import dsa_keys
from dsa_broker import DSAError
from e2e_util import wait_for_text, wait_until

EXAMPLE = "sdk/sdk_example"
NAME = "example"
DEFAULT_COLUMNS = [{"name": "success", "type": "bool"}, {"name": "message", "type": "string"},
                   {"name": "values", "type": "array"}]


@pytest.fixture
def start_example(link_process, dsa_broker):
    def start(broker=None, **kwargs):
        return link_process(EXAMPLE, name=NAME, broker=broker or dsa_broker, **kwargs)
    return start


def handshakes(broker, kind):
    return [h for h in broker.handshakes() if h["kind"] == kind]


def link_frames(broker):
    return [f.text for f in broker.frames(NAME, "in")]


# ------------------------------------------------------------------ handshake

def test_handshake_key_file_and_identity_across_restarts(start_example, dsa_broker):
    link = start_example()
    conn = handshakes(dsa_broker, "conn")[-1]
    body = json.loads(conn["body"])
    assert len(conn["body"].encode()) < 1024
    assert body["isRequester"] is True and body["isResponder"] is True
    assert body["formats"] == ["json"] and body["version"] == "1.1.2"
    public = dsa_keys.b64_decode(body["publicKey"])
    assert len(body["publicKey"]) == 87 and "=" not in body["publicKey"]
    dsid = conn["query"]["dsId"]
    assert dsid == dsa_keys.make_dsid(NAME, public)
    ws = handshakes(dsa_broker, "ws")[-1]
    assert ws["status"] == 101 and ws["query"]["format"] == "json" and "token" not in ws["query"]
    wait_until(lambda: link_frames(dsa_broker), message="no frame from the link")
    assert link_frames(dsa_broker)[0] == "{}"

    key_file = link.workdir / ".dslink.key"
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    text = key_file.read_text()
    assert len(text) == 131 and "\n" not in text
    d, q = text.split(" ")
    assert dsa_keys.public_bytes(dsa_keys.private_key_from_bytes(dsa_keys.b64_decode(d))) == \
        dsa_keys.b64_decode(q) == public

    started = time.monotonic()
    assert link.stop(timeout=10) == 0
    assert time.monotonic() - started < 5, "the link must close its socket and exit promptly"
    dsa_broker.wait_link_disconnected(NAME)
    start_example(cwd=link.workdir)
    assert handshakes(dsa_broker, "conn")[-1]["query"]["dsId"] == dsid
    assert dsa_broker.violations() == []


@pytest.mark.parametrize("switches", [
    {"trusted": True},
    {"non_ascii_salt": True},
    {"omit_version": True, "id_key": "id"},
], ids=lambda s: ",".join(s))
def test_handshake_variants_the_link_accepts(make_dsa_broker, start_example, switches):
    broker = make_dsa_broker(**switches)
    link = start_example(broker=broker)
    ws = handshakes(broker, "ws")[-1]
    if switches.get("trusted"):
        assert ws["query"]["auth"] == "_"
    assert broker.list(link.path)["$is"] == "node"
    assert broker.violations() == []


def test_token_is_sent_hashed_and_a_missing_token_is_retried_with_backoff(
        make_dsa_broker, start_example, link_process):
    broker = make_dsa_broker()
    token = broker.add_token()
    # without the token: refused, retried with growing delays, one log line per attempt
    refused = link_process(EXAMPLE, name="notoken", broker=broker, wait=False)
    wait_until(lambda: len([h for h in handshakes(broker, "conn") if h["status"] == 401]) >= 3,
               timeout=15, message="three refused attempts")
    times = [h["time"] for h in handshakes(broker, "conn") if h["status"] == 401]
    assert times[2] - times[1] > (times[1] - times[0]) * 1.2, "the retry delay must grow"
    wait_until(lambda: "(attempt 2)" in refused.stderr(), timeout=5)
    assert refused.stderr().count("(attempt 1)") == 1
    assert refused.running and token not in refused.stderr()

    link = start_example(broker=broker, token=token)
    conn = [h for h in handshakes(broker, "conn") if h["status"] == 200][-1]
    ws = handshakes(broker, "ws")[-1]
    expected = dsa_keys.token_hash(conn["query"]["dsId"], token)
    assert conn["query"]["token"] == expected and ws["query"]["token"] == expected
    assert broker.list(link.path)["$is"] == "node"
    assert token not in link.stderr() and expected not in link.stderr()


# ------------------------------------------------------------------ list

def test_list_shows_configs_children_and_hides_secrets(start_example, dsa_broker):
    link = start_example()
    root = dsa_broker.list(link.path)
    assert root["$is"] == "node"
    assert root["counter"] == {"$is": "node", "$name": "Counter", "$type": "int"}
    assert root["notes"]["$writable"] == "write" and root["notes"]["$type"] == "string"
    assert root["add"]["$invokable"] == "write" and root["add"]["$result"] == "values"
    assert root["add"]["$params"] == [{"name": "Delta", "type": "int", "default": 1,
                                       "description": "added to the counter"}]
    assert root["add"]["$columns"] == [{"name": "value", "type": "int"}]
    assert root["admin"]["$columns"] == DEFAULT_COLUMNS
    assert root["items"]["$hasChildren"] is True

    secret = dsa_broker.list(link.path + "/secret")
    assert secret == {"$is": "node", "$visible": "yes"}
    nested = dsa_broker.list(link.path + "/items/add_item")
    assert nested["$invokable"] == "write"
    assert nested["$params"] == [{"name": "Name", "type": "string"}]
    for text in link_frames(dsa_broker):
        assert '"$$' not in text and "$permission" not in text and "hidden" not in text
    assert dsa_broker.violations() == []


def test_list_streams_follow_added_removed_and_changed_nodes(start_example, dsa_broker):
    link = start_example()
    items = dsa_broker.list_stream(link.path + "/items")
    items.wait_state(lambda s: "add_item" in s)
    pump = dsa_broker.list_stream(link.path + "/items/pump")
    pump.wait_state(lambda s: s.get("$is") == "node" and "$disconnectedTs" in s)
    assert pump.all_responses()[0]["stream"] == "open"

    assert dsa_broker.invoke(link.path + "/items/add_item", {"Name": "pump"}).error is None
    items.wait_state(lambda s: s.get("pump", {}).get("$type") == "string")
    state = pump.wait_state(lambda s: s.get("$type") == "string")
    assert "$disconnectedTs" not in state and state["$name"] == "pump"

    assert dsa_broker.set(link.path + "/items/pump/@unit", "bar").get("error") is None
    pump.wait_state(lambda s: s.get("@unit") == "bar")
    assert dsa_broker.remove(link.path + "/items/pump/@unit").get("error") is None
    pump.wait_state(lambda s: "@unit" not in s)

    assert dsa_broker.invoke(link.path + "/items/remove_item", {"Name": "pump"}).error is None
    items.wait_state(lambda s: "pump" not in s)
    pump.wait_state(lambda s: "$disconnectedTs" in s)
    items.close()
    pump.close()
    assert dsa_broker.violations() == []


# ------------------------------------------------------------------ invoke, set

@pytest.mark.parametrize("action,params,permit,columns,rows,error", [
    ("add", {"Delta": 5}, "write", [{"name": "value", "type": "int"}], [[5]], None),
    ("add", {}, None, [{"name": "value", "type": "int"}], [[6]], None),
    ("admin", None, None, DEFAULT_COLUMNS, [[True, "done", []]], None),
    ("fail", None, "read", None, [], {"type": "failed", "msg": "this action always fails"}),
    ("admin", None, "write", None, [], "permissionDenied"),
    ("add", {"Delta": 1}, "superuser", None, [], "permissionDenied"),
    ("nope", None, None, None, [], "permissionDenied"),
    ("counter", None, None, None, [], "permissionDenied"),
], ids=["columns", "default-param", "default-columns", "failure", "needs-config",
        "unknown-permit", "no-such-action", "not-an-action"])
def test_invoke_results(start_example, dsa_broker, action, params, permit, columns, rows, error):
    link = start_example()
    if rows == [[6]]:  # the counter starts at 0 in a fresh link
        dsa_broker.invoke(link.path + "/add", {"Delta": 5})
    res = dsa_broker.invoke(link.path + "/" + action, params, permit)
    assert res.stream == "closed"
    assert res.columns == columns and res.rows == rows
    if isinstance(error, str):
        assert res.error["type"] == error
    else:
        assert res.error == error


def test_subscribe_sends_current_value_then_changes_and_set_checks_rights(start_example,
                                                                          dsa_broker):
    link = start_example()
    counter = dsa_broker.subscribe(link.path + "/counter")
    value, ts = counter.next()
    assert value == 0 and ts.endswith("+00:00") and "." in ts
    dsa_broker.invoke(link.path + "/add", {"Delta": 3})
    assert counter.next()[0] == 3

    notes = dsa_broker.subscribe(link.path + "/notes", qos=1)
    assert notes.next()[0] == ""
    reply = dsa_broker.set(link.path + "/notes", "hello")
    assert reply["stream"] == "closed" and "error" not in reply
    assert notes.next()[0] == "hello"
    refusals = {
        "read permit": dsa_broker.set(link.path + "/notes", "x", permit="read"),
        "not writable": dsa_broker.set(link.path + "/counter", 1),
        "config": dsa_broker.set(link.path + "/notes/$name", "x"),
        "attribute with read": dsa_broker.set(link.path + "/notes/@a", 1, permit="read"),
    }
    for what, reply in refusals.items():
        assert reply["error"]["type"] == "permissionDenied", what
    no_value = dsa_broker.request(link.path + "/notes", {"method": "set"})
    no_value.wait_closed()
    assert no_value.error["type"] == "invalidValue"
    assert dsa_broker.set(link.path + "/nowhere", 1)["error"]["type"] == "invalidPath"

    # same sid again: no second value; unsubscribe: no more values
    assert counter.resubscribe()["stream"] == "closed"
    dsa_broker.set(link.path + "/notes", "sync")
    notes.wait_value("sync")
    assert counter.values() == [0, 3]
    assert counter.unsubscribe()["stream"] == "closed"
    seen = len(link_frames(dsa_broker))
    dsa_broker.invoke(link.path + "/add", {"Delta": 1})
    dsa_broker.set(link.path + "/notes", "after")
    notes.wait_value("after")
    for text in link_frames(dsa_broker)[seen:]:
        for resp in json.loads(text).get("responses", []):
            if resp.get("rid") == 0:
                sids = [r[0] if isinstance(r, list) else r["sid"] for r in resp["updates"]]
                assert counter.sid not in sids, "values after unsubscribe"
    assert dsa_broker.violations() == []


def test_qos0_keeps_newest_and_qos1_keeps_all_while_acks_are_withheld(start_example,
                                                                      dsa_broker):
    link = start_example()
    counter = dsa_broker.subscribe(link.path + "/counter", qos=0)
    notes = dsa_broker.subscribe(link.path + "/notes", qos=1)
    counter.wait_value(0)
    notes.wait_value("")
    assert dsa_broker.stats(NAME)["acks_sent"] > 0

    dsa_broker.withhold_acks = True
    # answers flow until the link has a window of un-acked messages, then it holds back
    answered = 0
    while True:
        inv = dsa_broker.invoke_stream(link.path + "/add", {"Delta": 1})
        try:
            inv.wait_closed(1.0)
        except TimeoutError:
            break
        answered += 1
        assert answered < 20, "the link never waited for acks"
    held = [inv]
    for i in range(30):
        held.append(dsa_broker.invoke_stream(link.path + "/add", {"Delta": 1}))
        dsa_broker.request(link.path + "/notes", {"method": "set", "value": "n%d" % i})
    final = answered + 31
    before = len(counter.rows)

    dsa_broker.withhold_acks = False
    counter.wait_value(final, timeout=10)
    notes.wait_value("n29", timeout=10)
    for inv in held:
        inv.wait_closed()
        assert inv.error is None
    late = counter.rows[before:]
    assert len(late) < 31, "QoS 0 values must be coalesced while the link waits"
    rolled = [r for r in late if isinstance(r, dict)]
    assert rolled and all("ts" in r and r["count"] > 1 for r in rolled)
    sent_notes = notes.values()
    assert sent_notes[sent_notes.index("n0"):] == ["n%d" % i for i in range(30)]
    assert dsa_broker.violations() == []


# ------------------------------------------------------------------ requester, reconnects

def test_requester_subscription_flows_and_survives_broker_restart(make_dsa_broker,
                                                                   start_example):
    broker = make_dsa_broker()
    broker.set_data("/data/x", 1)
    link = start_example(broker=broker, extra_args=["--subscribe", "/data/x"])
    mirror = broker.subscribe(link.path + "/mirror")
    mirror.wait_value(1)
    broker.set_data("/data/x", 2)
    mirror.wait_value(2)
    requests = [r for r in broker.requests_from(NAME) if r.get("method") == "subscribe"]
    assert requests[0]["paths"] == [{"path": "/data/x", "sid": 1, "qos": 1}]
    assert requests[0]["rid"] >= 1

    # a dropped socket: the link comes back by itself and subscribes again with the same sid
    broker.disconnect_link(NAME)
    broker.wait_link(NAME, timeout=15, connects=2)
    wait_until(lambda: broker.data_subscriptions(NAME) == {"/data/x": 1}, timeout=10)
    broker.set_data("/data/x", 3)
    mirror.wait_value(3)

    # a broker restart on the same port
    dsid = broker.link_info(NAME)["dsId"]
    port = broker.port
    broker.stop()
    wait_until(lambda: "lost" in link.stderr(), timeout=10)
    second = make_dsa_broker(port=port)
    second.set_data("/data/x", 4)
    second.wait_link(NAME, timeout=20)
    assert second.link_info(NAME)["dsId"] == dsid
    mirror2 = second.subscribe(link.path + "/mirror")
    mirror2.wait_value(4)
    second.set_data("/data/x", 5)
    mirror2.wait_value(5)
    wait_until(lambda: link.stderr().splitlines().count("connected") >= 3, 10,
               message="the third \"connected\" line")
    lines = link.stderr().splitlines()
    assert lines.count("connected") >= 3 and any(x.startswith("disconnected") for x in lines)
    assert second.violations() == []


def test_malformed_input_is_logged_and_survived(start_example, dsa_broker):
    link = start_example()
    path = link.path
    for _ in range(20):
        dsa_broker.send_raw(NAME, "this is not json")
    for text in ['[1, 2]', '{"msg": "x", "requests": 5}', '{"msg": 7, "responses": {"rid": 1}}',
                 '{"msg": 1000, "requests": [{"method": "list", "path": "/"}, 5, {"rid": -3}]}',
                 '{"requests": [{"rid": 1000001, "method": "close"}]}',
                 '{"msg": 1001, "responses": [{"rid": 0, "updates": [[1, 2], {"sid": "x"}, 7]}]}',
                 "[" * 10000 + "]" * 10000,
                 json.dumps({"big": "x" * (5 * 1024 * 1024)})]:
        dsa_broker.send_raw(NAME, text)
    unknown = dsa_broker.request(path, {"method": "frobnicate"})
    bad_path = dsa_broker.request(path + "/a:b", {"method": "list"})
    bad_paths = dsa_broker.request(path, {"method": "subscribe", "paths": "/counter"})
    for stream, error in ((unknown, "invalidMethod"), (bad_path, "invalidPath"),
                          (bad_paths, "invalidPaths")):
        stream.wait_closed()
        assert stream.error["type"] == error

    assert dsa_broker.list(path)["$is"] == "node"
    assert dsa_broker.stats(NAME)["connects"] == 1 and link.running
    err = wait_for_text(link.stderr, "over 4 MiB")
    assert err.count("frame that is no JSON (") == 1, "repeated faults must be rate-limited"
    assert "over 4 MiB" in err
    assert not [v for v in dsa_broker.violations() if "1000001" in v], "close must not be answered"


def test_keepalive_after_send_silence(make_dsa_broker, start_example):
    broker = make_dsa_broker(keepalive_interval=600)
    start_example(broker=broker)

    def silent_gap_closed_by_ping():
        frames = broker.frames(NAME, "in")
        return any(b.text == "{}" and 19.0 <= b.time - a.time <= 30.0
                   for a, b in zip(frames, frames[1:]))

    wait_until(silent_gap_closed_by_ping, timeout=35, interval=0.5,
               message="a keep-alive {} after 20 s without sending")
    assert broker.stats(NAME)["connects"] == 1


# ------------------------------------------------------------------ TLS

class TlsProxy:
    """Terminates TLS on a loopback port and relays the bytes to the plain broker."""

    def __init__(self, target_port, cert_file, key_file):
        import asyncio
        import ssl
        import threading
        self._asyncio = asyncio
        self.target_port = target_port
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(cert_file, key_file)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(10)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _start(self):
        return await self._asyncio.start_server(self._relay, "127.0.0.1", 0, ssl=self.context)

    async def _relay(self, reader, writer):
        asyncio = self._asyncio
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return

        async def pipe(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (OSError, asyncio.CancelledError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        try:
            self._asyncio.run_coroutine_threadsafe(close(), self.loop).result(5)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(5)


@pytest.fixture
def tls_broker(dsa_broker, tmp_path):
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_file, key_file = tmp_path / "broker.pem", tmp_path / "broker.key"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    proxy = TlsProxy(dsa_broker.port, str(cert_file), str(key_file))
    yield dsa_broker, proxy, cert_file
    proxy.stop()


@pytest.mark.parametrize("mode", ["trusted-ca", "insecure", "untrusted"])
def test_https_broker_certificate_is_verified_unless_insecure(tls_broker, link_process, mode):
    broker, proxy, cert_file = tls_broker
    url = "https://localhost:%d/conn" % proxy.port
    env = {"SSL_CERT_FILE": str(cert_file)} if mode == "trusted-ca" else {}
    args = ["--insecure"] if mode == "insecure" else []
    link = link_process(EXAMPLE, name=NAME, broker=url, env=env, extra_args=args, wait=False)
    if mode == "untrusted":
        wait_until(lambda: "(attempt 2)" in link.stderr(), timeout=15,
                   message="two refused TLS attempts")
        wait_for_text(link.stderr, "certificate verify failed")
        assert not broker.is_connected(NAME)
        return
    broker.wait_link(NAME, timeout=15)
    assert broker.list(broker.link_path(NAME))["$is"] == "node"
    assert broker.violations() == []


# ------------------------------------------------------------------ dead peer and backlog bound
# Both limits are shortened through the SDK's test settings (PELLUM_SDK_TEST_*), so that the
# fault they guard against shows within seconds; the paths taken are the ones of the real limits.

def test_a_silent_broker_is_given_up_and_the_link_reconnects(make_dsa_broker, start_example):
    broker = make_dsa_broker(keepalive_interval=3600)  # the broker itself never pings
    link = start_example(broker=broker, env={"PELLUM_SDK_TEST_DEAD_PEER_SECONDS": "3"})
    wait_for_text(link.stderr, "PELLUM_SDK_TEST_DEAD_PEER_SECONDS=3 (test setting) in use")
    broker.wait_link(NAME, timeout=30, connects=2)
    wait_for_text(link.stderr, "nothing received from the broker for 3 s")
    # the new socket works
    counter = broker.subscribe(link.path + "/counter")
    counter.wait_value(0)
    assert broker.violations() == []


def test_acks_that_never_come_end_the_socket_and_the_link_comes_back(make_dsa_broker, start_example):
    # The broker keeps talking (pings every second) but acks nothing: only the ack timer can end
    # this socket. The next socket serves the latest value.
    broker = make_dsa_broker(keepalive_interval=1)
    link = start_example(broker=broker, env={"PELLUM_SDK_TEST_DEAD_PEER_SECONDS": "8"})
    notes = broker.subscribe(link.path + "/notes", qos=1)
    notes.wait_value("")
    broker.withhold_acks = True
    for i in range(20):
        broker.request(link.path + "/notes", {"method": "set", "value": "n%d" % i})
    wait_until(lambda: "the broker acked nothing for 8 s" in link.stderr(), 40,
               message="the ack timer to end the socket")
    broker.withhold_acks = False
    broker.wait_link(NAME, timeout=30, connects=2)
    fresh = broker.subscribe(link.path + "/notes", qos=1)
    fresh.wait_value("n19", timeout=15)
    assert "nothing received from the broker" not in link.stderr()


def test_a_broker_that_leaves_too_much_unanswered_is_dropped(make_dsa_broker, start_example):
    broker = make_dsa_broker()
    link = start_example(broker=broker, env={"PELLUM_SDK_TEST_MAX_BACKLOG": "20"})
    broker.list(link.path)  # acked: from now on the link waits for acks
    broker.withhold_acks = True
    streams = [broker.invoke_stream(link.path + "/add", {"Delta": 1}) for _ in range(60)]
    broker.wait_link_disconnected(NAME, timeout=15)
    wait_for_text(link.stderr, "the broker left more than 20 responses unsent")
    broker.withhold_acks = False
    for s in streams:
        s.close()
    broker.wait_link(NAME, timeout=30, connects=2)
    result = broker.invoke(link.path + "/add", {"Delta": 1}, timeout=10)
    assert result.error is None
    assert link.running


def test_test_settings_out_of_range_are_ignored_with_a_warning(start_example):
    link = start_example(env={"PELLUM_SDK_TEST_DEAD_PEER_SECONDS": "0",
                              "PELLUM_SDK_TEST_MAX_BACKLOG": "12x"})
    wait_until(lambda: "PELLUM_SDK_TEST_MAX_BACKLOG ignored" in link.stderr(), 10)
    assert "PELLUM_SDK_TEST_DEAD_PEER_SECONDS ignored: not a whole number from 1 to 3600" in \
        link.stderr()
