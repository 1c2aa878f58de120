"""End-to-end tests of the live counters below <link>/metrics, of JSON pointer rules (endpoint
rules from a configuration document, connector subscriptions) and of topic filter rules with
name templates, with real MQTT clients (paho-mqtt, mosquitto_pub) and a real mosquitto broker."""

import json
import subprocess

import paho.mqtt.client as paho
import pytest

from e2e_util import free_port, wait_for_text, wait_port, wait_until
from test_configuration import (Configuration, children, connack_code, failure, hash_password,
                                success_paths, value_is)
from test_connectors import Connectors, make_mqtt_broker, mqtt_broker  # noqa: F401 (fixtures)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

PASSWORD = "m3trics-Pa55!"


@pytest.fixture
def start_link(link_process, mqtt_binary, dsa_broker):
    def start(**kwargs):
        kwargs.setdefault("extra_args", ("--debug", "2"))
        link = link_process(mqtt_binary, **kwargs)
        return link, Configuration(dsa_broker, link)
    return start


def value_of(dsa, path):
    """The node's current value, or None while it does not exist or has none."""
    try:
        sub = dsa.subscribe(path)
    except Exception:
        return None
    try:
        wait_until(lambda: sub.values(), 2, message=path)  # 0 and "" are values too
        return sub.latest
    except Exception:
        return None
    finally:
        sub.unsubscribe()


def counter_reaches(dsa, path, check, what):
    wait_until(lambda: (lambda v: v is not None and check(v))(value_of(dsa, path)), 20,
               message=what, interval=0.3)


def publish_all(port, client_id, messages, user=None, password=None):
    """Connects with paho-mqtt, publishes (topic, payload, qos) in order, waits for each."""
    client = paho.Client(client_id=client_id, clean_session=True)
    if user is not None:
        client.username_pw_set(user, password)
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    try:
        for topic, payload, qos in messages:
            client.publish(topic, payload, qos=qos).wait_for_publish(20)
    finally:
        client.loop_stop()
        client.disconnect()


def test_counters_move_with_traffic_and_refusals(start_link, dsa_broker, mqtt_binary,
                                                 mqtt_broker):
    stored = hash_password(mqtt_binary, PASSWORD)
    link, cfg = start_link()
    port = free_port()
    dsa_broker.set_data("/data/level", 1)
    document = {
        "endpoints": [{"name": "counted", "secure": False, "port": str(port),
                       "credentials": [{"username": "alice", "password": stored}],
                       "metrics": {"i": {"topic": "m/int", "datatype": "Int"}}}],
        "connectors": [{"name": "c", "host": "127.0.0.1", "port": str(mqtt_broker.port),
                        "secure": False, "clientId": "metrics-c",
                        "mappings": [{"name": "level", "mqttTopic": "tank/level", "mqttQos": 1,
                                      "mqttRetain": False, "dsaPath": "/data/level",
                                      "dsaQos": 1}]}]}
    assert len(success_paths(cfg.call(document))) == 2
    metrics = link.path + "/metrics"
    ep = metrics + "/endpoints/counted/"
    wait_port(port)

    # Two refusals (bad password, unknown user), then one client with three good publishes and
    # one that does not convert.
    assert connack_code(port, "m1", "alice", PASSWORD + "x") != 0
    assert connack_code(port, "m2", "mallory", PASSWORD) != 0
    publish_all(port, "good", [("m/int", "1", 1), ("m/int", "2", 1), ("m/int", "3", 1),
                               ("m/int", "not a number", 0)], "alice", PASSWORD)
    counter_reaches(dsa_broker, ep + "connects_refused", lambda v: v == 2, "two refusals")
    counter_reaches(dsa_broker, ep + "connects_accepted", lambda v: v == 1, "one accepted")
    counter_reaches(dsa_broker, ep + "publishes_received", lambda v: v == 4, "four publishes")
    counter_reaches(dsa_broker, ep + "publishes_failed", lambda v: v == 1, "one failure")
    counter_reaches(dsa_broker, ep + "bytes_received", lambda v: v > 40, "bytes counted")
    counter_reaches(dsa_broker, ep + "connected_clients", lambda v: v == 0, "client gone")
    counter_reaches(dsa_broker, metrics + "/link/publishes_received", lambda v: v == 4,
                    "link total")
    counter_reaches(dsa_broker, metrics + "/link/connects_refused", lambda v: v == 2,
                    "link refusals")
    value_is(dsa_broker, link.path + "/endpoints/counted/good/m%2Fint", 3)

    # A client that stays connected shows in the gauge.
    client = paho.Client(client_id="stays", clean_session=True)
    client.username_pw_set("alice", PASSWORD)
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    try:
        counter_reaches(dsa_broker, ep + "connected_clients", lambda v: v == 1, "one connected")
    finally:
        client.loop_stop()
        client.disconnect()
    counter_reaches(dsa_broker, ep + "connected_clients", lambda v: v == 0, "none connected")

    # The connector publishes the mapped value and shows since when it is connected.
    cp = metrics + "/connectors/c/"
    counter_reaches(dsa_broker, cp + "messages_published", lambda v: v >= 1, "a publish")
    counter_reaches(dsa_broker, cp + "connected_since", lambda v: v.endswith("Z"),
                    "a connection time")
    dsa_broker.set_data("/data/level", 2)
    counter_reaches(dsa_broker, cp + "messages_published", lambda v: v >= 2, "second publish")
    assert value_of(dsa_broker, cp + "last_error") in ("", None)

    # Removing the endpoint removes its folder; the link totals keep its counts.
    assert success_paths(cfg.remove({"endpoints": [{"name": "counted"}]})) == []
    wait_until(lambda: "counted" not in dsa_broker.list(metrics + "/endpoints"), 15,
               message="the endpoint's folder gone")
    assert value_of(dsa_broker, metrics + "/link/publishes_received") == 4
    assert dsa_broker.violations() == []


def test_json_pointer_and_filter_rules_from_a_document(start_link, dsa_broker):
    link, cfg = start_link()
    port = free_port()
    document = {"endpoints": [{"name": "json", "secure": False, "port": str(port), "metrics": {
        "t": {"topic": "sensor/hall", "datatype": "Float", "jsonPointer": "/sensor/temp",
              "label": "Hall temperature"},
        "w": {"topic": "devices/+/state", "name": "{1}", "label": "Device {1}",
              "datatype": "Float", "jsonPointer": "/v"},
        "all": {"topic": "log/#", "name": "log", "datatype": "String"},
        "nameless": {"topic": "dev/+/temp", "label": "{1}", "datatype": "Int"},
        "plain": {"topic": "m/int", "datatype": "Int"}}}]}
    assert success_paths(cfg.call(document)) == ["/endpoints/json/eml_status"]
    wait_port(port)
    publish_all(port, "dev", [
        ("sensor/hall", json.dumps({"sensor": {"temp": 21.5, "unit": "C"}}), 1),
        ("devices/pump 1/state", '{"v": 1.5}', 1),
        ("devices/valve/state", '{"v": 7}', 1),
        ("devices/valve/other", '{"v": 9}', 1),
        ("log/a/b", "first", 1),
        ("log/c", "second", 1),
        ("m/int", "12", 1),
        ("dev/a/temp", "1", 1),
        ("dev/b/temp", "2", 1),
        ("sensor/hall", '{"sensor": {}}', 0),      # no field: fails, the value stays
        ("sensor/hall", "not json", 0)])
    client = link.path + "/endpoints/json/dev/"
    value_is(dsa_broker, client + "sensor%2Fhall", 21.5)
    assert dsa_broker.list(client + "sensor%2Fhall")["$type"] == "number"
    assert dsa_broker.list(client + "sensor%2Fhall")["$name"] == "Hall temperature"
    # One node per matched device, named by the template and escaped as node names are.
    value_is(dsa_broker, client + "pump 1", 1.5)
    value_is(dsa_broker, client + "valve", 7.0)
    assert dsa_broker.list(client + "pump 1")["$name"] == "Device pump 1"
    # A filter rule with a plain name writes every match to that one node.
    value_is(dsa_broker, client + "log", "second")
    value_is(dsa_broker, client + "m%2Fint", 12)
    # A filter rule without a name: one node per matched topic, as "{topic}" would give.
    value_is(dsa_broker, client + "dev%2Fa%2Ftemp", 1)
    value_is(dsa_broker, client + "dev%2Fb%2Ftemp", 2)
    assert dsa_broker.list(client + "dev%2Fb%2Ftemp")["$name"] == "b"
    metrics = link.path + "/metrics/endpoints/json/"
    counter_reaches(dsa_broker, metrics + "publishes_failed", lambda v: v == 2,
                    "missing field and non-JSON counted")
    assert children(dsa_broker, client) == sorted(
        ["lastMessage", "sensor%2Fhall", "pump 1", "valve", "log", "m%2Fint", "dev%2Fa%2Ftemp",
         "dev%2Fb%2Ftemp"])

    # Invalid filters, templates and pointers are refused where they are configured.
    for bad, text in [({"topic": "a/#/b", "datatype": "Int"}, "invalid topic filter 'a/#/b'"),
                      ({"topic": "a/+", "name": "{2}", "datatype": "Int"},
                       "invalid name template '{2}'"),
                      ({"topic": "a", "datatype": "Int", "jsonPointer": "x"},
                       "invalid JSON pointer 'x'")]:
        errors = failure(cfg.call({"endpoints": [
            {"name": "bad", "secure": False, "port": str(free_port()), "metrics": {"r": bad}}]}))
        assert any(text in e for e in errors), errors
    assert "bad" not in dsa_broker.list(link.path + "/endpoints")
    assert dsa_broker.violations() == []


def test_a_qos1_publish_that_does_not_convert_is_acknowledged_and_said_in_words(start_link,
                                                                               dsa_broker):
    link, cfg = start_link()
    port = free_port()
    document = {"endpoints": [{"name": "typed", "secure": False, "port": str(port), "metrics": {
        "i": {"topic": "m/int", "datatype": "Int"},
        "f": {"topic": "m/float", "datatype": "Float"}}}]}
    assert success_paths(cfg.call(document))
    wait_port(port)
    disconnects = []
    client = paho.Client(client_id="typed-dev", clean_session=True)
    client.on_disconnect = lambda *args: disconnects.append(args)
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    try:
        # Each refused publish is acknowledged (a resend would fail the same way), and the
        # connection stays for the good one behind them.
        for topic, payload in [("m/int", "abc"), ("m/float", "x"), ("m/int", "5")]:
            info = client.publish(topic, payload, qos=1)
            info.wait_for_publish(20)
            assert info.is_published(), (topic, payload)
        assert disconnects == []
    finally:
        client.loop_stop()
        client.disconnect()
    endpoint = link.path + "/endpoints/typed/typed-dev/"
    value_is(dsa_broker, endpoint + "m%2Fint", 5)
    counter_reaches(dsa_broker, link.path + "/metrics/endpoints/typed/publishes_failed",
                    lambda v: v == 2, "two refusals counted")
    # The log says what failed in words, not the name of a library function.
    for text in ("on topic 'm/int' at endpoint \"/endpoints/typed\" not converted: "
                 "'abc' is not a whole number",
                 "on topic 'm/float' at endpoint \"/endpoints/typed\" not converted: "
                 "'x' is not a number"):
        wait_for_text(link.stderr, text, what=text)
    assert "stol" not in link.stderr() and "stod" not in link.stderr()


def test_stored_rules_without_the_new_keys_come_back_unchanged(start_link, link_process,
                                                               mqtt_binary, dsa_broker):
    link, cfg = start_link()
    port = free_port()
    document = {"endpoints": [{"name": "old", "secure": False, "port": str(port), "metrics": {
        "i": {"topic": "m/int", "datatype": "Int"},
        "s": {"topic": "m/s", "datatype": "String", "label": "Text"}}}]}
    assert success_paths(cfg.call(document))
    endpoint = link.path + "/endpoints/old"
    listed = dsa_broker.list(endpoint)
    # The stored rule texts are exactly those of a rule without a pointer.
    assert listed["$mapping_m%2Fint"] == \
        '{"datatype":"Int","display_name":"","name":"m/int","topic":"m/int"}'
    assert listed["$mapping_m%2Fs"] == \
        '{"datatype":"String","display_name":"Text","name":"m/s","topic":"m/s"}'

    workdir = link.workdir
    link.stop()
    link = link_process(mqtt_binary, cwd=workdir, extra_args=("--debug", "2"))
    endpoint = link.path + "/endpoints/old"
    wait_until(lambda: dsa_broker.list(endpoint).get("$status") == "running", 30,
               message="the endpoint running again")
    assert dsa_broker.list(endpoint)["$mapping_m%2Fint"] == listed["$mapping_m%2Fint"]
    wait_port(port)
    publish_all(port, "after", [("m/int", "5", 1), ("m/s", '{"a": 1}', 1)])
    value_is(dsa_broker, endpoint + "/after/m%2Fint", 5)
    value_is(dsa_broker, endpoint + "/after/m%2Fs", '{"a": 1}')  # the whole text, as before
    counter_reaches(dsa_broker, link.path + "/metrics/endpoints/old/publishes_received",
                    lambda v: v == 2, "counters after the restart")


def test_connector_subscription_with_json_pointer_gives_typed_nodes(link_process, mqtt_binary,
                                                                    dsa_broker, mqtt_broker):
    link = link_process(mqtt_binary, extra_args=("--debug", "2"))
    conn = Connectors(dsa_broker, link)
    assert conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port).error is None
    conn.wait_status("c", "connected")
    result = dsa_broker.invoke(conn.path("c") + "/subscriptions/add_subscription",
                               {"Topic": "plant/+/temp", "Name": "temps",
                                "JSON Pointer": "/value", "Datatype": "Double"})
    assert result.error is None, result.error
    plain = conn.add_subscription("c", "plain/#")
    sub = conn.path("c") + "/subscriptions/temps"
    wait_until(lambda: "data" in dsa_broker.list(sub), 10, message="the subscription")
    assert dsa_broker.list(sub)["$json_pointer"] == "/value"
    assert "$json_pointer" not in dsa_broker.list(plain)
    assert "$datatype" not in dsa_broker.list(plain)

    bad = dsa_broker.invoke(conn.path("c") + "/subscriptions/add_subscription",
                            {"Topic": "x", "Name": "bad", "JSON Pointer": "value"})
    assert bad.error is not None and "invalid JSON pointer" in json.dumps(bad.error)

    def publish(topic, payload):
        subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", topic, "-m", payload,
                        "-q", "1"], check=True, timeout=30)

    wait_until(lambda: publish("plant/l1/temp", '{"value": 21.5}') is None and
               value_of(dsa_broker, sub + "/data/plant%2Fl1%2Ftemp") == 21.5, 15,
               message="the typed value", interval=0.5)
    assert dsa_broker.list(sub + "/data/plant%2Fl1%2Ftemp")["$type"] == "number"
    publish("plant/l2/temp", "not json")
    publish("plain/x", '{"value": 1}')
    value_is(dsa_broker, plain + "/data/plain%2Fx", '{"value": 1}')
    metrics = link.path + "/metrics/connectors/c/"
    counter_reaches(dsa_broker, metrics + "messages_dropped", lambda v: v >= 1,
                    "the message that did not convert")
    counter_reaches(dsa_broker, metrics + "messages_received", lambda v: v >= 3,
                    "messages received")
    assert "plant%2Fl2%2Ftemp" not in dsa_broker.list(sub + "/data")
    assert dsa_broker.violations() == []
