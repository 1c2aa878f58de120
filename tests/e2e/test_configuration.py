"""End-to-end tests of the configuration actions: a management system invokes
<link>/apply_configuration/@call and @remove by path through the DSA test broker; the documents
create real endpoints (plain and TLS, with users and typed rules) that real MQTT clients publish
to, and connectors to a real mosquitto whose mappings carry DSA values to an MQTT subscriber."""

import base64
import json
import os
import pty
import re
import select
import socket
import ssl
import subprocess

import paho.mqtt.client as paho
import pytest

from e2e_util import free_port, wait_for_text, wait_port, wait_until
from mqtt_helpers import RawClient, gen_connect, make_certificate
from test_connectors import make_mqtt_broker, mqtt_broker, mqtt_sub  # noqa: F401 (fixtures)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

PASSWORD = "c0nfig-Pa55!"
CONNECTOR_PASSWORD = "br0ker-Pa55!"


def dsa_escape(text):
    return "".join("%%%02X" % ord(c) if ord(c) < 0x20 or ord(c) == 0x7F or c in '%/\\?*:|"<>,.$@'
                   else c for c in text)


def hash_password(mqtt_binary, password):
    """The stored form made by `mqtt --hash-password` (password on standard input)."""
    r = subprocess.run([mqtt_binary, "--hash-password"], input=password + "\n",
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    stored = r.stdout.strip()
    assert password not in r.stdout + r.stderr
    iterations, salt, digest = stored.split(":")
    assert int(iterations) > 0 and base64.b64decode(salt) and base64.b64decode(digest)
    return stored


class Configuration:
    """The link's configuration actions, invoked by path as a management system does."""

    def __init__(self, dsa, link):
        self.dsa = dsa
        self.link = link
        self.path = link.path + "/apply_configuration"
        wait_until(lambda: "@call" in dsa.list(self.path), 15, message="the @call action")

    def invoke(self, action, document, timeout=60):
        text = document if isinstance(document, str) else json.dumps(document)
        return self.dsa.invoke(self.path + "/" + action, {"Configuration": text}, timeout=timeout)

    def call(self, document, **kw):
        return self.invoke("@call", document, **kw)

    def remove(self, document, **kw):
        return self.invoke("@remove", document, **kw)


def success_paths(result):
    """The paths of a SUCCESS answer (one value per row of the one "Result" column)."""
    assert result.error is None, result.error
    assert [c["name"] for c in result.columns] == ["Result"]
    assert result.rows and result.rows[0] == ["SUCCESS"], result.rows
    return [row[0] for row in result.rows[1:]]


def failure(result):
    """The indexed error array of a FAILURE answer."""
    assert result.error is not None, result.rows
    text = result.error.get("msg", "")
    assert text.startswith("FAILURE: "), text
    errors = json.loads(text[len("FAILURE: "):])
    assert [e[0] for e in errors] == [str(i) for i in range(len(errors))]
    return [e[1] for e in errors]


def children(dsa, path):
    return sorted(k for k, v in dsa.list(path).items()
                  if not k.startswith(("$", "@")) and isinstance(v, dict) and "$invokable" not in v)


def node_value(dsa, path, timeout=10):
    sub = dsa.subscribe(path)
    try:
        return wait_until(lambda: sub.latest, timeout, message="a value of %s" % path)
    finally:
        sub.unsubscribe()


def value_is(dsa, path, expected):
    """Polls until the node holds `expected` (updates before the node exists are not errors)."""
    def check():
        try:
            return node_value(dsa, path, timeout=2) == expected
        except Exception:  # the node may not exist yet
            return False
    wait_until(check, 15, message="%s == %r" % (path, expected))


def connack_code(port, client_id, user=None, password=None, tls=None):
    with RawClient(port, tls_context=tls) as c:
        c.send(gen_connect(client_id, user=user, password=password))
        got = c.recv_exact(4)
        assert got[:3] == bytes([0x20, 0x02, 0x00]), got.hex(" ")
        return got[3]


def binary_text(data):
    return base64.b64encode(data).decode()


def plain_endpoint(name, port):
    return {"name": name, "secure": False, "port": str(port), "metrics": {
        "i": {"topic": "m/int", "datatype": "Int"},
        "l": {"topic": "m/long", "datatype": "Long", "label": "Long value"},
        "f": {"topic": "m/float", "datatype": "Float"},
        "s": {"topic": "m/string", "datatype": "String"},
        "b": {"topic": "m/bool", "datatype": "Boolean"}}}


def connector(name, port, mappings=()):
    return {"name": name, "host": "127.0.0.1", "port": str(port), "secure": False,
            "clientId": "cfg-" + name, "mappings": list(mappings)}


def mapping(name, topic, dsa_path, qos=1, retain=False):
    return {"name": name, "mqttTopic": topic, "mqttQos": qos, "mqttRetain": retain,
            "dsaPath": dsa_path, "dsaQos": 1}


@pytest.fixture
def start_link(link_process, mqtt_binary, dsa_broker):
    def start(**kwargs):
        kwargs.setdefault("extra_args", ("--debug", "2"))
        link = link_process(mqtt_binary, **kwargs)
        return link, Configuration(dsa_broker, link)
    return start


# ------------------------------------------------------------------------- tests

def test_hash_password_on_a_terminal_does_not_echo(mqtt_binary):
    main, child = pty.openpty()
    proc = subprocess.Popen([mqtt_binary, "--hash-password"], stdin=child, stdout=subprocess.PIPE,
                            stderr=child, close_fds=True)
    os.close(child)
    seen = b""

    def read_terminal():
        nonlocal seen
        while select.select([main], [], [], 0)[0]:
            try:
                seen += os.read(main, 1024)
            except OSError:  # the child closed its side
                return True
        return False

    try:
        wait_until(lambda: read_terminal() or b"Password:" in seen, 10, message="the prompt")
        os.write(main, (PASSWORD + "\n").encode())
        out, _ = proc.communicate(timeout=30)
        read_terminal()
    finally:
        os.close(main)
    assert proc.returncode == 0
    assert PASSWORD.encode() not in seen, seen
    assert out.decode().strip().count(":") == 2 and PASSWORD.encode() not in out


def test_actions_are_listed_as_attributes_and_empty_document(start_link, dsa_broker):
    link, cfg = start_link()
    listed = dsa_broker.list(cfg.path)
    for action in ("@call", "@remove"):
        assert listed[action]["$is"] == "node/configure"
        assert listed[action]["$invokable"] == "config"
    assert listed["$input_schema"] == '{"title":"input schema"}'
    assert success_paths(cfg.call("{}")) == []
    result = cfg.call("not json")
    assert result.error is not None and "Configuration" in result.error.get("msg", "")


def test_apply_document_with_endpoints_users_and_connector(start_link, dsa_broker, mqtt_broker,
                                                          mqtt_binary, tmp_path):
    cert, key = make_certificate(tmp_path)
    stored = hash_password(mqtt_binary, PASSWORD)
    link, cfg = start_link()
    plain_port, secure_port = free_port(), free_port()
    dsa_broker.set_data("/data/temp", 21.5)
    dsa_broker.set_data("/data/state", "on")
    document = {
        "endpoints": [
            plain_endpoint("plain one", plain_port),
            {"name": "secure", "secure": True, "port": str(secure_port),
             "serverCertificate": binary_text(cert.read_bytes()),
             "privateKey": binary_text(key.read_bytes()),
             "credentials": [{"username": "alice", "password": stored}],
             "metrics": {"x": {"topic": "s/t", "datatype": "String"}}},
        ],
        "connectors": [dict(connector("to mosquitto", mqtt_broker.port, [
            mapping("temp", "plant/temp", "/data/temp"),
            mapping("state", "plant/state", "/data/state", qos=0, retain=True)]),
            username="dsa", password=CONNECTOR_PASSWORD)],
    }
    proc, wait = mqtt_sub(mqtt_broker.port, "plant/#", 2, timeout=30)
    result = cfg.call(document)
    root = link.path
    assert success_paths(result) == [
        "/endpoints/plain one/eml_status", "/endpoints/secure/eml_status",
        "/connectors/to mosquitto/eml_status"]

    # The connector's mappings carry the DSA values to the mosquitto subscriber.
    assert sorted(wait()) == ["plant/state on", "plant/temp 21.5"]

    # Typed rules on the plain endpoint.
    wait_port(plain_port)
    client = paho.Client(client_id="typed", clean_session=True)
    client.connect("127.0.0.1", plain_port, keepalive=30)
    client.loop_start()
    try:
        for topic, payload in [("m/int", "42"), ("m/long", "9000000000"), ("m/float", "2.5"),
                               ("m/string", "hello"), ("m/bool", "TRUE")]:
            client.publish(topic, payload, qos=1).wait_for_publish(20)
    finally:
        client.loop_stop()
        client.disconnect()
    client_path = root + "/endpoints/plain one/typed/"
    value_is(dsa_broker, client_path + "m%2Fint", 42)
    value_is(dsa_broker, client_path + "m%2Flong", 9000000000)
    value_is(dsa_broker, client_path + "m%2Ffloat", 2.5)
    value_is(dsa_broker, client_path + "m%2Fstring", "hello")
    value_is(dsa_broker, client_path + "m%2Fbool", True)
    assert dsa_broker.list(client_path + "m%2Flong")["$name"] == "Long value"

    # The secure endpoint admits the user with the password that was hashed, and no other.
    wait_port(secure_port)
    tls = ssl.create_default_context(cafile=str(cert))
    assert connack_code(secure_port, "alice-1", "alice", PASSWORD, tls) == 0
    assert connack_code(secure_port, "alice-2", "alice", PASSWORD + "x", tls) != 0
    assert connack_code(secure_port, "mallory", "mallory", PASSWORD, tls) != 0

    # Neither the password nor its stored form shows anywhere.
    listed = json.dumps(dsa_broker.list(root + "/endpoints/secure"))
    logs = link.stdout() + link.stderr()
    listed += json.dumps(dsa_broker.list(root + "/connectors/to mosquitto"))
    for secret in (PASSWORD, stored, CONNECTOR_PASSWORD):
        assert secret not in listed and secret not in logs
    assert dsa_broker.violations() == []


def test_failures_leave_the_tree_as_it_was(start_link, dsa_broker, mqtt_broker):
    link, cfg = start_link()
    endpoints, connectors = link.path + "/endpoints", link.path + "/connectors"
    assert success_paths(cfg.call({"endpoints": [plain_endpoint("taken", free_port())]}))

    # The second endpoint's name exists: the first one of this document goes again.
    result = cfg.call({"endpoints": [plain_endpoint("fresh", free_port()),
                                     plain_endpoint("taken", free_port())]})
    assert failure(result) == ['endpoints[1] "taken": Duplicate endpoint name']
    wait_until(lambda: children(dsa_broker, endpoints) == ["taken"], 15,
               message="only the endpoint from before")

    # A malformed mapping: no connector is created at all.
    bad = connector("bad", mqtt_broker.port, [mapping("m", "t", "/data/x"),
                                              {"name": "m2", "mqttTopic": "t"}])
    assert failure(cfg.call({"connectors": [bad]})) == [
        'connectors[0] "bad": invalid mappings[1]: Mandatory param \'mqttQos\' missing']
    # A mapping that fails once the connector exists (its name is used twice): the connector,
    # with the mapping that was added, goes as well, so the corrected document can be sent again.
    twice = connector("twice", mqtt_broker.port, [mapping("m", "a", "/data/a"),
                                                  mapping("m", "b", "/data/b")])
    errors = failure(cfg.call({"endpoints": [plain_endpoint("ep", free_port())],
                               "connectors": [twice]}))
    assert any("Name exists" in e for e in errors), errors
    wait_until(lambda: children(dsa_broker, connectors) == [] and
               children(dsa_broker, endpoints) == ["taken"], 15, message="nothing left behind")
    twice["mappings"][1]["name"] = "m2"
    assert success_paths(cfg.call({"connectors": [twice]})) == ["/connectors/twice/eml_status"]
    assert sorted(children(dsa_broker, connectors + "/twice/mappings")) == ["m", "m2"]


def test_subtree_mapping_from_a_document_with_json_payloads(start_link, dsa_broker, mqtt_broker):
    """A connector's subtreeMappings key follows a DSA subtree; payload "json" carries value and
    timestamp to mosquitto_sub; the same document again changes nothing; @remove ends it all."""
    for name, value in [("a", 1), ("b", 'say "hi"'), ("sub/c", True), ("sub/d", None)]:
        dsa_broker.set_data("/data/line/" + name, value)
    dsa_broker.set_data("/data/single", {"k": [1, 2]})
    link, cfg = start_link()
    document = {"connectors": [dict(connector("sc", mqtt_broker.port, [
        dict(mapping("single", "one/single", "/data/single"), payload="json")]),
        subtreeMappings=[{"name": "line", "dsaPath": "/data/line", "topicPrefix": "site/line",
                          "mqttQos": 1, "dsaQos": 1, "payload": "json"}])]}
    proc, wait = mqtt_sub(mqtt_broker.port, "#", 5, timeout=30)
    assert success_paths(cfg.call(document)) == ["/connectors/sc/eml_status"]
    got = {}
    for line in wait():
        topic, payload = line.split(" ", 1)
        message = json.loads(payload)
        assert sorted(message) == ["ts", "value"], payload
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00", message["ts"]), payload
        got[topic] = message["value"]
    assert got == {"site/line/a": 1, "site/line/b": 'say "hi"', "site/line/sub/c": True,
                   "site/line/sub/d": None, "one/single": {"k": [1, 2]}}

    mappings = link.path + "/connectors/sc/mappings"
    subscribed = {"/data/line/a": 1, "/data/line/b": 1, "/data/line/sub/c": 1,
                  "/data/line/sub/d": 1, "/data/single": 1}
    wait_until(lambda: dsa_broker.data_subscriptions(link_name=link.name) == subscribed, 10)
    # The nodes one list response brings are subscribed in one request.
    requests = [r for r in dsa_broker.requests_from(link.name) if r.get("method") == "subscribe"]
    assert [sorted(p["path"] for p in r["paths"]) for r in requests
            if any(p["path"] == "/data/line/a" for p in r["paths"])] == [
        ["/data/line/a", "/data/line/b"]], requests
    assert "Name exists" in failure(cfg.call(document))[0]
    assert children(dsa_broker, mappings) == ["line", "single"]
    assert dsa_broker.data_subscriptions(link_name=link.name) == subscribed

    assert success_paths(cfg.remove({"connectors": [{"name": "sc"}]})) == []
    wait_until(lambda: dsa_broker.data_subscriptions(link_name=link.name) == {}, 10,
               message="every subscription of the subtree and the mapping ended")
    assert children(dsa_broker, link.path + "/connectors") == []
    assert dsa_broker.violations() == []


@pytest.mark.parametrize("document,expected", [
    # a misspelled key of a user object holds the clear password
    ({"endpoints": [dict(plain_endpoint("e", 1883), credentials=[
        {"username": "u", "pass": PASSWORD}])]},
     'endpoints[0] "e": credentials[0]: unknown key \'pass\' in a user'),
    # a misspelled connector key took its default (a random client id) silently
    ({"connectors": [dict(connector("c", 1883), clientID="plant-7", password=CONNECTOR_PASSWORD)]},
     'connectors[0] "c": unknown key \'clientID\' in a connector'),
    ({"endpoints": [], "conectors": []}, "unknown key 'conectors' in the document"),
    ({"connectors": [dict(connector("c", 1883), subtreeMappings=[
        {"name": "s", "dsaPath": "/data/x", "prefix": "p"}])]},
     'connectors[0] "c": invalid subtreeMappings[0]: unknown key \'prefix\' in a subtree mapping'),
    ({"connectors": [dict(connector("c", 1883), subtreeMappings=[
        {"name": "s", "dsaPath": "/data/x", "payload": "xml"}])]},
     "invalid subtreeMappings[0]: payload must be plain or json, not 'xml'"),
])
def test_malformed_documents_name_the_item_and_key_never_a_value(start_link, dsa_broker,
                                                                 document, expected):
    link, cfg = start_link()
    result = cfg.call(document)
    errors = failure(result) if result.error and \
        result.error.get("msg", "").startswith("FAILURE") else [result.error.get("msg", "")]
    assert len(errors) == 1 and expected in errors[0], errors
    assert all(e for e in errors), "every FAILURE entry has a text"
    wait_for_text(lambda: link.stdout() + link.stderr(), expected.split(": ")[-1].split(" in ")[0])
    logs = link.stdout() + link.stderr()
    for secret in (PASSWORD, CONNECTOR_PASSWORD, "plant-7"):
        assert secret not in errors[0] and secret not in logs
    assert children(dsa_broker, link.path + "/connectors") == []


def test_remove_by_name_and_restart_keeps_configuration(start_link, link_process, mqtt_binary,
                                                        dsa_broker, mqtt_broker):
    link, cfg = start_link()
    port = free_port()
    dsa_broker.set_data("/data/level", 7)
    document = {"endpoints": [plain_endpoint("kept", port)],
                "connectors": [connector("kept c", mqtt_broker.port, [
                    dict(mapping("level", "tank/level", "/data/level"), payload="json")])]}
    assert len(success_paths(cfg.call(document))) == 2

    # Restart with the same directory: the applied configuration comes back and works.
    workdir = link.workdir
    link.stop()
    link = link_process(mqtt_binary, cwd=workdir, extra_args=("--debug", "2"))
    cfg = Configuration(dsa_broker, link)
    wait_until(lambda: children(dsa_broker, link.path + "/endpoints") == ["kept"], 15)
    wait_port(port)
    proc, wait = mqtt_sub(mqtt_broker.port, "tank/#", 1, timeout=30)
    dsa_broker.set_data("/data/level", 8)
    # The JSON payload chosen in the document is kept over the restart.
    lines = wait()
    assert [line.split(" ", 1)[0] for line in lines] == ["tank/level"], lines
    assert json.loads(lines[0].split(" ", 1)[1])["value"] in (7, 8), lines
    client = paho.Client(client_id="after-restart", clean_session=True)
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    client.publish("m/int", "5", qos=1).wait_for_publish(20)
    client.loop_stop()
    client.disconnect()
    value_is(dsa_broker, link.path + "/endpoints/kept/after-restart/m%2Fint", 5)

    # @remove takes everything away by name; names that are not there are fine.
    removal = {"endpoints": [{"name": "kept"}, {"name": "never there"}],
               "connectors": [{"name": "kept c"}, {"name": "nor this"}]}
    assert success_paths(cfg.remove(removal)) == []
    wait_until(lambda: children(dsa_broker, link.path + "/endpoints") == [] and
               children(dsa_broker, link.path + "/connectors") == [], 15)
    assert success_paths(cfg.remove(removal)) == []
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
