"""End-to-end tests of a connector's Sparkplug B host: a real edge node (the sparkplug-client
package, driven by tests/peers/sparkplug_edge.js) publishing through mosquitto to the link,
which the DSA test broker lists, subscribes and sets."""

import json
import pathlib
import subprocess
import threading
import time

import pytest

from conftest import sanitizer_build
from e2e_util import free_port, ok, wait_until
from test_configuration import Configuration, connector, failure, mapping, success_paths
from test_connectors import (make_mqtt_broker, mqtt_broker, start_link,  # noqa: F401
                             watchers)
from test_prometheus import rss_kib

PEERS = pathlib.Path(__file__).resolve().parent.parent / "peers"

NODE_METRICS = [
    {"name": "Temperature", "alias": 1, "type": "Double", "value": 21.5,
     "properties": {"engUnit": {"type": "String", "value": "degC"},
                    "engLow": {"type": "Double", "value": -40},
                    "engHigh": {"type": "Double", "value": 125}}},
    {"name": "Line/Speed", "alias": 2, "type": "Int32", "value": -7},
    {"name": "Line/Running", "alias": 3, "type": "Boolean", "value": True},
    {"name": "Info/Serial", "alias": 4, "type": "String", "value": "SN-1"},
    {"name": "Info/Empty", "alias": 5, "type": "Int16", "value": None},
    {"name": "Node Control/Rebirth", "alias": 6, "type": "Boolean", "value": False},
]
DEVICE_METRICS = {"Pump1": [
    {"name": "Pressure", "alias": 10, "type": "Float", "value": 1.5,
     "properties": {"engUnit": {"type": "String", "value": "bar"}}},
    {"name": "Setpoint", "alias": 11, "type": "Int16", "value": 3},
]}


class EdgeNode:
    """The edge node peer: commands go to its stdin, its events are collected."""

    def __init__(self, broker_port, group="G1", node="E1", metrics=None, devices=None, tags=0):
        config = {"url": "mqtt://127.0.0.1:%d" % broker_port, "group": group, "node": node,
                  "metrics": NODE_METRICS if metrics is None else metrics,
                  "devices": DEVICE_METRICS if devices is None else devices, "tags": tags}
        self.proc = subprocess.Popen(["node", str(PEERS / "sparkplug_edge.js"), json.dumps(config)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, cwd=str(PEERS))
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "output", "text": line.rstrip()}
            with self.lock:
                self.events.append(event)

    def of(self, kind):
        with self.lock:
            return [e for e in self.events if e.get("event") == kind]

    def send(self, timeout=10, **command):
        done = len([e for e in self.of("done") if e["cmd"] == command["cmd"]])
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        wait_until(lambda: len([e for e in self.of("done") if e["cmd"] == command["cmd"]]) > done,
                   timeout, message="edge node to run %s" % command["cmd"])

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def edge_nodes():
    made = []

    def make(*args, **kwargs):
        made.append(EdgeNode(*args, **kwargs))
        return made[-1]
    yield make
    for edge in made:
        edge.close()


def add_host(dsa, conn, connector, **params):
    ok(dsa.invoke(conn.path(connector) + "/add_sparkplug_host", params))
    host = conn.path(connector) + "/sparkplug"
    wait_until(lambda: "_malformed" in dsa.list(host), 10, message="the host's nodes")
    return host


def value_of(dsa, path, expected, timeout=10):
    sub = dsa.subscribe(path)
    return sub.wait_value(expected, timeout)


def test_births_data_commands_rebirth_and_death(start_link, mqtt_broker, dsa_broker,
                                                edge_nodes):
    link, conn = start_link()
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("plant", "connected")
    host = add_host(dsa_broker, conn, "plant", **{"Allow Writes": True, "Rebirth Cooldown": 2})
    edge = edge_nodes(mqtt_broker.port)
    wait_until(lambda: edge.of("birth"), 15, message="the edge node's births")
    node = host + "/G1/E1"

    # Births: typed nodes with the metric properties, metric paths as folders.
    wait_until(lambda: "Temperature" in dsa_broker.list(node), 10, message="NBIRTH metrics")
    temperature = dsa_broker.list(node + "/Temperature")
    assert (temperature["$type"], temperature["@unit"], temperature["@min"],
            temperature["@max"]) == ("number", "degC", -40, 125)
    assert dsa_broker.list(node + "/Line/Running")["$type"] == "bool"
    value_of(dsa_broker, node + "/Temperature", 21.5)
    value_of(dsa_broker, node + "/Line/Speed", -7)
    value_of(dsa_broker, node + "/Line/Running", True)
    value_of(dsa_broker, node + "/Info/Serial", "SN-1")
    value_of(dsa_broker, node + "/Info/Empty", None)
    value_of(dsa_broker, node + "/_state/status", "online")
    value_of(dsa_broker, node + "/_state/bd_seq", 0)
    wait_until(lambda: "Pressure" in dsa_broker.list(node + "/Pump1"), 10, message="DBIRTH")
    assert dsa_broker.list(node + "/Pump1/Pressure")["@unit"] == "bar"
    value_of(dsa_broker, node + "/Pump1/Pressure", 1.5)
    value_of(dsa_broker, node + "/Pump1/_state/status", "online")

    # Data by alias only, for the edge node and its device.
    edge.send(cmd="ndata", metrics=[{"alias": 1, "type": "Double", "value": 22.25},
                                    {"alias": 2, "type": "Int32", "value": 12}])
    edge.send(cmd="ddata", device="Pump1", metrics=[{"alias": 10, "type": "Float", "value": 2.5}])
    value_of(dsa_broker, node + "/Temperature", 22.25)
    value_of(dsa_broker, node + "/Line/Speed", 12)
    value_of(dsa_broker, node + "/Pump1/Pressure", 2.5)

    # A DSA set becomes a DCMD with the metric's name, alias and datatype; an NCMD for a
    # metric of the edge node itself.
    dsa_broker.set(node + "/Pump1/Setpoint", 5)
    wait_until(lambda: edge.of("dcmd"), 10, message="the DCMD")
    assert edge.of("dcmd")[0] == {"event": "dcmd", "device": "Pump1", "metrics": [
        {"name": "Setpoint", "alias": 11, "type": "Int16", "value": 5}]}
    dsa_broker.set(node + "/Line/Speed", 40)
    wait_until(lambda: [e for e in edge.of("ncmd") if e["metrics"][0]["name"] == "Line/Speed"],
               10, message="the NCMD write")

    # A sequence gap: one rebirth request, and the edge node's new births.
    edge.send(cmd="gap", skip=5)
    edge.send(cmd="ndata", metrics=[{"alias": 1, "type": "Double", "value": 23.0}])
    wait_until(lambda: len(edge.of("birth")) == 2, 10, message="the births after the rebirth")
    rebirths = [e for e in edge.of("ncmd") if e["metrics"][0]["name"] == "Node Control/Rebirth"]
    assert len(rebirths) == 1 and rebirths[0]["metrics"][0]["value"] is True
    value_of(dsa_broker, node + "/_state/births", 2)
    value_of(dsa_broker, node + "/_state/sequence_errors", 1)
    value_of(dsa_broker, node + "/_state/rebirth_requests", 1)
    value_of(dsa_broker, node + "/Temperature", 21.5)  # the value of the new birth

    # Garbage on a Sparkplug topic is counted; the edge node's state stays as it was.
    subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", "spBv1.0/G1/NDATA/E1",
                    "-m", "\xff\xff not protobuf"], check=True)
    value_of(dsa_broker, host + "/_malformed", 1)

    # The edge node dies without a word: the broker publishes its NDEATH (its Will).
    edge.kill()
    value_of(dsa_broker, node + "/_state/status", "offline", timeout=15)
    value_of(dsa_broker, node + "/Pump1/_state/status", "offline")
    value_of(dsa_broker, node + "/_state/deaths", 1)
    wait_until(lambda: dsa_broker.list(node + "/Temperature").get("@quality") == "stale", 10,
               message="metrics marked stale")
    assert dsa_broker.list(node + "/Pump1/Pressure").get("@quality") == "stale"
    value_of(dsa_broker, node + "/Temperature", 21.5)  # kept


def test_link_restart_rebuilds_the_tree_by_rebirth(start_link, mqtt_broker, dsa_broker,
                                                   edge_nodes):
    link, conn = start_link()
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("plant", "connected")
    host = add_host(dsa_broker, conn, "plant", Group="G1")
    edge = edge_nodes(mqtt_broker.port)
    node = host + "/G1/E1"
    wait_until(lambda: "Temperature" in dsa_broker.list(node), 15, message="NBIRTH metrics")
    # Writes are off by default: the metric nodes take no set.
    assert "$writable" not in dsa_broker.list(node + "/Temperature")
    assert link.stop() == 0

    link2, conn2 = start_link(cwd=link.workdir)
    conn2.wait_status("plant", "connected", timeout=30)
    wait_until(lambda: "_malformed" in dsa_broker.list(host), 15, message="the host restored")
    # The edge node knows nothing of the restart; its next data asks for a rebirth.
    edge.send(cmd="ndata", metrics=[{"alias": 1, "type": "Double", "value": 30.0}])
    wait_until(lambda: len(edge.of("birth")) == 2, 15, message="the rebirth")
    wait_until(lambda: "Temperature" in dsa_broker.list(node), 10, message="the tree rebuilt")
    assert dsa_broker.list(node + "/Temperature")["@unit"] == "degC"
    value_of(dsa_broker, node + "/_state/status", "online")
    edge.send(cmd="ndata", metrics=[{"alias": 1, "type": "Double", "value": 31.0}])
    value_of(dsa_broker, node + "/Temperature", 31.0)
    value_of(dsa_broker, node + "/Pump1/Pressure", 1.5)

    # The Rebirth action asks at once, inside the cooldown of the automatic request.
    # A rebirth by hand, whose Temperature lost its unit and range: the attributes go.
    edge.send(cmd="metrics", metrics=[dict(NODE_METRICS[0], properties={})] + NODE_METRICS[1:])
    ok(dsa_broker.invoke(node + "/_rebirth", {}))
    wait_until(lambda: len(edge.of("birth")) == 3, 10, message="the rebirth by hand")
    value_of(dsa_broker, node + "/_state/rebirth_requests", 2)
    wait_until(lambda: "@unit" not in dsa_broker.list(node + "/Temperature"), 10,
               message="the unit removed")
    assert {k: v for k, v in dsa_broker.list(node + "/Temperature").items() if k[0] == "@"} == {
        "@quality": "good"}


def test_primary_host_state_online_and_its_will(start_link, mqtt_broker, dsa_broker, watchers):
    link, conn = start_link()
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("plant", "connected")
    add_host(dsa_broker, conn, "plant", **{"Host ID": "scada1"})
    watcher = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    (topic, payload, qos, retained), = watcher.wait_for(
        lambda m: m[0] == "spBv1.0/STATE/scada1", what="STATE online")
    state = json.loads(payload)
    assert (state["online"], qos, retained) == (True, 1, True)
    assert isinstance(state["timestamp"], int)

    # After a restart the Will is set before the connector connects: a link that dies leaves
    # STATE offline behind, with the timestamp of its online STATE.
    assert link.stop() == 0
    link2, conn2 = start_link(cwd=link.workdir)
    conn2.wait_status("plant", "connected", timeout=30)
    watcher.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":true' in m[1]
                     and not m[3], what="STATE online after the restart")
    online = [m for m in watcher.received() if '"online":true' in m[1]][-1]
    # (The clean stop above published an offline STATE of its own.)
    stopped = len([m for m in watcher.received() if '"online":false' in m[1]])
    link2.kill()
    offline = wait_until(lambda: [m for m in watcher.received() if m[0] == "spBv1.0/STATE/scada1"
                                  and '"online":false' in m[1]][stopped:], 20,
                         message="STATE offline by the Will")
    (topic, payload, qos, retained), = offline
    assert json.loads(payload)["timestamp"] == json.loads(online[1])["timestamp"]


def test_host_from_the_configuration_document(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    connector = {"name": "plant", "host": "127.0.0.1", "port": str(mqtt_broker.port),
                 "secure": False}
    configuration = Configuration(dsa_broker, link)
    bad = failure(configuration.call({"connectors": [
        dict(connector, sparkplug={"group": "G1", "rebirthCooldwn": 1})]}))
    assert "unknown key in sparkplug: 'rebirthCooldwn'" in json.dumps(bad)
    assert "plant" not in dsa_broker.list(conn.root)

    success_paths(configuration.call({"connectors": [
        dict(connector, sparkplug={"group": "G1", "rebirthCooldown": 0.5, "allowWrites": True,
                                   "maxEdgeNodes": 10})]}))
    host = conn.path("plant") + "/sparkplug"
    wait_until(lambda: "_malformed" in dsa_broker.list(host), 10, message="the host")
    listed = dsa_broker.list(host)
    assert (listed["$group"], listed["$rebirth_cooldown_ms"], listed["$writes"],
            listed["$max_edge_nodes"], listed["$max_metrics"]) == ("G1", 500, True, 10, 10000)


# Metrics beyond the common ones: a narrow integer, one no command can carry, an unsigned 64-bit
# integer, and a device's UInt32.
WRITE_METRICS = NODE_METRICS + [
    {"name": "Small", "alias": 20, "type": "Int8", "value": 3},
    {"name": "Stamp", "alias": 21, "type": "DateTime", "value": 1486144502122},
    {"name": "Big", "alias": 22, "type": "UInt64", "value": 1},
]
WRITE_DEVICES = {"Pump1": DEVICE_METRICS["Pump1"] + [
    {"name": "Count", "alias": 12, "type": "UInt32", "value": 1}]}


def online_host_with(start_link, mqtt_broker, dsa_broker, edge_nodes, metrics, devices=None,
                     **params):
    link, conn = start_link()
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("plant", "connected")
    host = add_host(dsa_broker, conn, "plant", **params)
    edge = edge_nodes(mqtt_broker.port, metrics=metrics, devices=devices)
    node = host + "/G1/E1"
    wait_until(lambda: "Temperature" in dsa_broker.list(node), 15, message="NBIRTH metrics")
    return link, host, node, edge


def test_an_unsigned_integer_beyond_64_bit_signed_takes_no_other_value_with_it(
        start_link, mqtt_broker, dsa_broker, edge_nodes):
    # The DSA test broker, like a real one, drops a whole frame holding an integer beyond the
    # signed 64-bit range: the other metric of the same NDATA would be lost with it.
    link, host, node, edge = online_host_with(start_link, mqtt_broker, dsa_broker, edge_nodes,
                                              WRITE_METRICS)
    big = dsa_broker.subscribe(node + "/Big")
    big.wait_value(1, 10)
    edge.send(cmd="ndata", metrics=[{"alias": 22, "type": "UInt64", "value": "18446744073709551615"},
                                    {"alias": 1, "type": "Double", "value": 33.5}])
    value_of(dsa_broker, node + "/Temperature", 33.5)
    big.wait_value(18446744073709551615.0, 10)
    assert not dsa_broker.violations()


def test_refused_writes_answer_an_error_and_keep_the_value(start_link, mqtt_broker, dsa_broker,
                                                            edge_nodes):
    link, host, node, edge = online_host_with(start_link, mqtt_broker, dsa_broker, edge_nodes,
                                              WRITE_METRICS, WRITE_DEVICES,
                                              **{"Allow Writes": True})
    # What no command can carry is not shown writable.
    assert dsa_broker.list(node + "/Small").get("$writable") == "write"
    assert "$writable" not in dsa_broker.list(node + "/Stamp")
    value_of(dsa_broker, node + "/Pump1/Count", 1)

    # A UInt32 reaches the edge library (which reads it from long_value only).
    dsa_broker.set(node + "/Pump1/Count", 7)
    wait_until(lambda: [e for e in edge.of("dcmd") if e["metrics"][0]["name"] == "Count"], 10,
               message="the DCMD of Count")
    count, = [e for e in edge.of("dcmd") if e["metrics"][0]["name"] == "Count"]
    assert count["metrics"][0]["type"] == "UInt32" and count["metrics"][0]["value"] == 7

    refused = [
        ("Small", 300, 3, "out of range"),
        ("Temperature", "abc", 21.5, "abc"),
        ("Line/Speed", 1.5, -7, "no whole number"),
        ("Stamp", "2020-01-01T00:00:00.000Z", "2017-02-03T17:55:02.122Z", ""),
    ]
    for name, value, kept, why in refused:
        response = dsa_broker.set(node + "/" + name, value)
        assert response.get("error"), (name, response)
        assert why in json.dumps(response["error"]), (name, response)
        value_of(dsa_broker, node + "/" + name, kept)
    assert not [e for e in edge.of("ncmd") if e["metrics"][0]["name"] != "Node Control/Rebirth"]

    # Once the edge node is gone, a write has nowhere to go.
    edge.kill()
    value_of(dsa_broker, node + "/_state/status", "offline", timeout=15)
    response = dsa_broker.set(node + "/Temperature", 1.0)
    assert "not online" in json.dumps(response.get("error")), response
    value_of(dsa_broker, node + "/Temperature", 21.5)


def test_rebirths_retype_nodes_and_bad_births_and_groups_are_refused(
        start_link, mqtt_broker, dsa_broker, edge_nodes):
    link, host, node, edge = online_host_with(start_link, mqtt_broker, dsa_broker, edge_nodes,
                                              NODE_METRICS, {}, **{"Allow Writes": True})
    assert dsa_broker.list(node + "/Temperature")["$type"] == "number"
    # Temperature reborn as a String, Line/Running as a DateTime (no longer writable).
    retyped = [dict(NODE_METRICS[0], type="String", value="warm")] + NODE_METRICS[1:2] + [
        dict(NODE_METRICS[2], type="DateTime", value=1486144502122)] + NODE_METRICS[3:]
    edge.send(cmd="metrics", metrics=retyped)
    ok(dsa_broker.invoke(node + "/_rebirth", {}))
    wait_until(lambda: dsa_broker.list(node + "/Temperature").get("$type") == "string", 10,
               message="Temperature retyped")
    value_of(dsa_broker, node + "/Temperature", "warm")
    running = dsa_broker.list(node + "/Line/Running")
    assert running["$type"] == "time" and "$writable" not in running

    # A birth that names one metric twice, or gives one alias twice, is refused whole.
    malformed = dsa_broker.subscribe(host + "/_malformed")
    malformed.wait_value(0, 10)
    for bad in ([dict(NODE_METRICS[0], alias=30, type="Double", value=1.0)] + retyped,
                [dict(NODE_METRICS[1], name="Other", value=5)] + retyped):
        births = len(edge.of("birth"))
        edge.send(cmd="metrics", metrics=bad)
        ok(dsa_broker.invoke(node + "/_rebirth", {}))
        wait_until(lambda: len(edge.of("birth")) > births, 10, message="the bad birth")
    malformed.wait_value(2, 10)
    assert dsa_broker.list(node + "/Temperature")["$type"] == "string"
    assert "Other" not in dsa_broker.list(node)
    value_of(dsa_broker, node + "/Temperature", "warm")

    # A group named like one of the host's own nodes makes nothing below them.
    edge_nodes(mqtt_broker.port, group="_remove", node="E2", metrics=NODE_METRICS, devices={})
    malformed.wait_value(3, 15)
    remove = dsa_broker.list(host + "/_remove")
    assert "$invokable" in remove and "E2" not in remove


def test_a_broker_outage_makes_edge_nodes_stale_until_their_rebirth(
        start_link, mqtt_broker, dsa_broker, edge_nodes):
    link, host, node, edge = online_host_with(start_link, mqtt_broker, dsa_broker, edge_nodes,
                                              NODE_METRICS)
    value_of(dsa_broker, node + "/Pump1/_state/status", "online")
    # The broker goes away without a word (a stopped mosquitto would deliver the edge node's
    # Will, its NDEATH, first).
    mqtt_broker.proc.kill()
    mqtt_broker.proc.wait(10)
    value_of(dsa_broker, node + "/_state/status", "stale", timeout=20)
    value_of(dsa_broker, node + "/Pump1/_state/status", "stale")
    wait_until(lambda: dsa_broker.list(node + "/Temperature").get("@quality") == "stale", 10,
               message="metrics marked stale")
    mqtt_broker.start()
    # Its births on its own reconnect may come before the link is back; its next data asks for
    # one then.
    status = dsa_broker.subscribe(node + "/_state/status")

    def online_after_data():
        edge.send(cmd="ndata", metrics=[{"alias": 1, "type": "Double", "value": 22.0}])
        return status.latest == "online"
    wait_until(online_after_data, 40, message="online again", interval=2)
    wait_until(lambda: dsa_broker.list(node + "/Temperature").get("@quality") == "good", 10,
               message="metrics good again")
    value_of(dsa_broker, node + "/_state/deaths", 0)


def test_primary_host_added_while_connected_goes_offline_at_a_clean_stop(
        start_link, mqtt_broker, dsa_broker, watchers):
    link, conn = start_link()
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("plant", "connected")
    host = add_host(dsa_broker, conn, "plant", **{"Host ID": "scada1"})
    watcher = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    watcher.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":true' in m[1],
                     what="STATE online")
    assert link.stop() == 0
    watcher.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":false' in m[1], 20,
                     what="STATE offline at the stop")
    # What the broker keeps for the next host application is the offline STATE.
    late = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    (topic, payload, qos, retained), = late.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1",
                                                     what="the retained STATE")
    assert retained and json.loads(payload)["online"] is False
    assert host


def test_a_primary_host_added_while_connected_has_its_will_from_the_next_connection(
        start_link, mqtt_broker, dsa_broker, watchers):
    # Added while the connector is connected: the Will is not on that connection. A broker
    # restart makes the connector connect again, with the Will: the link's sudden death then
    # makes the broker publish the offline STATE.
    link, conn = start_link()
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("plant", "connected")
    add_host(dsa_broker, conn, "plant", **{"Host ID": "scada1"})
    watcher = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    watcher.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":true' in m[1],
                     what="STATE online")
    watcher.close()
    mqtt_broker.proc.kill()
    mqtt_broker.proc.wait(10)
    conn.wait_status("plant", "not connected", timeout=30)
    mqtt_broker.start()
    watcher = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    conn.wait_status("plant", "connected", timeout=30)
    watcher.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":true' in m[1], 20,
                     what="STATE online after the reconnect")
    link.kill()
    (topic, payload, qos, retained), = watcher.wait_for(
        lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":false' in m[1], 20,
        what="STATE offline by the Will")
    assert qos == 1


def test_removing_a_primary_host_drops_none_of_its_own_state(start_link, mqtt_broker, dsa_broker,
                                                             watchers):
    link, conn = start_link()
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("plant", "connected")
    host = add_host(dsa_broker, conn, "plant", **{"Host ID": "scada1"})
    watcher = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    watcher.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":true' in m[1],
                     what="STATE online")
    ok(dsa_broker.invoke(host + "/_remove", {}))
    watcher.wait_for(lambda m: m[0] == "spBv1.0/STATE/scada1" and '"online":false' in m[1],
                     what="STATE offline at Remove")
    # A message of the connector's own subscription, sent after the STATE: once the counters
    # show it, they show the STATE too, had it come back to the connector with nobody to take it.
    metrics = link.path + "/metrics/connectors/plant/"
    received = dsa_broker.subscribe(metrics + "messages_received")
    received.wait_value(lambda v: v is not None, 10)
    before = received.latest
    sub = conn.add_subscription("plant", "fence")
    subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", "fence", "-m", "1",
                    "-q", "1"], check=True, timeout=30)
    wait_until(lambda: conn.data(sub), 15, message="the fence message")
    received.wait_value(lambda v: v is not None and v > before, 15)
    dropped = dsa_broker.subscribe(metrics + "messages_dropped")
    dropped.wait_value(lambda v: v is not None, 10)
    assert dropped.latest == 0


def test_a_burst_of_large_ndata_keeps_memory_bounded_and_ends_at_the_last_values(
        start_link, make_mqtt_broker, dsa_broker, edge_nodes):
    # Every NDATA carries all of the edge node's metrics, published as fast as the peer can, while
    # the DSA broker reads slowly. What the link queues for its node writes and DSA updates must
    # not grow with the length of the burst (it read more and more messages before writing any),
    # and every metric ends at the burst's last value. The MQTT broker keeps for the link
    # whatever the link has not read yet (its queue limit for QoS 0 deliveries is lifted).
    tags, messages = 1000, 1000
    broker = make_mqtt_broker(listener_lines=["allow_anonymous true"],
                              extra_lines=["max_queued_messages 0", "max_queued_bytes 0"])
    link, conn = start_link(extra_args=(), log="warning")
    ok(conn.add("plant", "tcp://127.0.0.1:%d" % broker.port))
    conn.wait_status("plant", "connected")
    host = add_host(dsa_broker, conn, "plant")
    edge = edge_nodes(broker.port, metrics=[], devices={}, tags=tags)
    node = host + "/G1/E1"
    wait_until(lambda: "Tag%d" % tags in dsa_broker.list(node), 30, message="the NBIRTH metrics")
    subs = [dsa_broker.subscribe("%s/Tag%d" % (node, k)) for k in range(1, tags + 1)]
    for sub in subs:
        sub.wait_value(lambda v: v is not None, 30)
    before = rss_kib(link.proc.pid)
    peak = [before]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], rss_kib(link.proc.pid))
            time.sleep(0.01)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    dsa_broker.read_pause = 0.05
    try:
        edge.send(cmd="burst", messages=messages, timeout=120)
        last = (messages - 1) * tags
        wait_until(lambda: all(sub.latest == last + k for k, sub in enumerate(subs, 1)), 300,
                   message="every metric at the burst's last value")
    finally:
        dsa_broker.read_pause = 0.0
        sampling.set()
        sampler.join(5)
    grown_mib = (peak[0] - before) / 1024
    if "address" not in sanitizer_build():
        assert grown_mib < 12, "RSS grew by %.1f MiB during the burst" % grown_mib
    value_of(dsa_broker, node + "/_state/rebirth_requests", 0)




def test_an_undone_document_leaves_no_state_of_its_primary_host(start_link, mqtt_broker,
                                                                 dsa_broker, watchers):
    # The document's connector connected and its host said online before the document's last
    # item failed. Undone, the host never existed: it says offline to whoever listens, and the
    # broker keeps no STATE of it for later subscribers.
    link, conn = start_link()
    configuration = Configuration(dsa_broker, link)
    watcher = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    # Connectors to a closed port between the host's and the failing duplicate give its connector
    # time to connect; an attempt in which it did not is repeated.
    document = {"connectors": [dict(connector("plant", mqtt_broker.port),
                                    sparkplug={"hostId": "scada1"})] +
                [connector("filler %d" % i, free_port()) for i in range(20)] +
                [connector("plant", mqtt_broker.port)]}

    def state(messages):
        return [m[1] for m in messages if m[0] == "spBv1.0/STATE/scada1"]
    for _ in range(5):
        seen = len(watcher.received())
        assert failure(configuration.call(document)) == [
            'connectors[%d] "plant": Name exists' % (len(document["connectors"]) - 1)]
        try:
            wait_until(lambda: any('"online":false' in p for p in state(watcher.received()[seen:])),
                       10, message="the offline STATE")
            break
        except AssertionError:
            continue  # its connector had not connected yet: the host never said online
    else:
        pytest.fail("the document's host never said online before the document was undone")
    wait_until(lambda: state(watcher.received()[seen:])[-1:] == [""], 10,
               message="the empty retained STATE after the offline one")
    assert '"online":true' in state(watcher.received()[seen:])[0]
    wait_until(lambda: "plant" not in dsa_broker.list(conn.root), 10, message="the connector gone")
    late = watchers(mqtt_broker.port, "spBv1.0/STATE/#", qos=1)
    subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", "spBv1.0/STATE/marker",
                    "-m", "after", "-q", "1"], check=True, timeout=30)
    late.wait_for(lambda m: m[0] == "spBv1.0/STATE/marker", what="the marker")
    assert state(late.received()) == []
