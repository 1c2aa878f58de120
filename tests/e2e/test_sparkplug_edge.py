"""End-to-end tests of a connector's Sparkplug B edge node: a DSA subtree of the test broker
published through mosquitto, read by our own Sparkplug host on another link and decoded by an
independent implementation (the sparkplug-payload package, tests/peers/sparkplug_watch.js)."""

import json
import pathlib
import subprocess
import threading

import pytest

from e2e_util import ok, wait_until
from test_connectors import (make_mqtt_broker, mqtt_broker, start_link,  # noqa: F401
                             watchers)

PEERS = pathlib.Path(__file__).resolve().parent.parent / "peers"


class SparkplugWatch:
    """Every Sparkplug message on the broker, decoded by the sparkplug-payload package."""

    def __init__(self, port, filter="spBv1.0/#", client_id=None):
        config = {"url": "mqtt://127.0.0.1:%d" % port, "filter": filter, "clientId": client_id}
        self.proc = subprocess.Popen(["node", str(PEERS / "sparkplug_watch.js"), json.dumps(config)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     cwd=str(PEERS))
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_until(lambda: any(m.get("event") == "subscribed" for m in self.all()), 15,
                   message="the Sparkplug watcher subscribed")

    def _read(self):
        for line in self.proc.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                item = {"event": "output", "text": line.rstrip()}
            with self.lock:
                self.lines.append(item)

    def all(self):
        with self.lock:
            return list(self.lines)

    def messages(self, kind=None):
        return [m for m in self.all() if "topic" in m and (kind is None or
                                                             m["topic"].split("/")[2] == kind)]

    def wait(self, kind, count=1, timeout=15):
        return wait_until(lambda: len(self.messages(kind)) >= count and self.messages(kind),
                          timeout, message="%d %s message(s)" % (count, kind))

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def spb_watch():
    made = []

    def make(port, **kwargs):
        made.append(SparkplugWatch(port, **kwargs))
        return made[-1]
    yield make
    for w in made:
        w.close()


def metrics_by_name(message):
    return {m["name"]: m for m in message["payload"]["metrics"]}


def make_plant(dsa):
    """/data/plant: typed value nodes of the edge node and one device folder "pump"."""
    nodes = [
        ("speed", "number", 2.5), ("count", "int", 7), ("on", "bool", True),
        ("label", "string", "P1"), ("at", "time", "2026-12-15T21:52:36.123+00:00"),
        ("blob", "binary", "\x1bbytes:AAH/"), ("cfg", "map", {"a": 1}),
        ("pump/pressure", "number", 1.5),
    ]
    for name, type_word, value in nodes:
        dsa.set_data_config("/data/plant/" + name, "$type", type_word)
        dsa.set_data("/data/plant/" + name, value)
    dsa.set_data_attr("/data/plant/speed", "@unit", "m/s")
    dsa.set_data_attr("/data/plant/speed", "@min", 0)
    dsa.set_data_attr("/data/plant/speed", "@max", 10)


def add_edge(dsa, conn, connector, **params):
    params = dict({"Group ID": "G1", "Edge Node ID": "E1", "DSA Path": "/data/plant",
                   "Devices": "children"}, **params)
    ok(dsa.invoke(conn.path(connector) + "/add_sparkplug_edge_node", params))
    edge = conn.path(connector) + "/sparkplug_edge"
    wait_until(lambda: "status" in dsa.list(edge), 10, message="the edge node's nodes")
    return edge


def value_of(dsa, path, expected, timeout=15):
    return dsa.subscribe(path).wait_value(expected, timeout)


def test_host_on_another_link_follows_births_data_rebirths_writes_and_the_will(
        start_link, mqtt_broker, dsa_broker, spb_watch):
    make_plant(dsa_broker)
    url = "tcp://127.0.0.1:%d" % mqtt_broker.port
    watch = spb_watch(mqtt_broker.port)
    scada, scada_conn = start_link(name="scada")
    ok(scada_conn.add("plant", url))
    scada_conn.wait_status("plant", "connected")
    ok(dsa_broker.invoke(scada_conn.path("plant") + "/add_sparkplug_host",
                         {"Group": "G1", "Allow Writes": True}))
    host = scada_conn.path("plant") + "/sparkplug/G1/E1"

    link, conn = start_link()
    ok(conn.add("out", url))
    conn.wait_status("out", "connected")
    edge = add_edge(dsa_broker, conn, "out", **{"Allow Writes": True})

    # The births, decoded independently: bdSeq, rebirth control, aliases, datatypes, seq.
    nbirth = watch.wait("NBIRTH")[0]
    assert nbirth["topic"] == "spBv1.0/G1/NBIRTH/E1"
    metrics = metrics_by_name(nbirth)
    assert nbirth["payload"]["seq"] == 0
    assert metrics["bdSeq"]["type"] == "Int64"
    bd_seq = metrics["bdSeq"]["value"]
    assert metrics["Node Control/Rebirth"] == dict(metrics["Node Control/Rebirth"],
                                                   type="Boolean", value=False)
    wait_until(lambda: len(metrics_by_name(watch.messages("NBIRTH")[-1])) == 9, 10,
               message="a birth with every metric")
    nbirth = watch.messages("NBIRTH")[-1]
    metrics = metrics_by_name(nbirth)
    assert {name: (m["type"], m["value"]) for name, m in metrics.items()
            if name not in ("bdSeq", "Node Control/Rebirth")} == {
        "speed": ("Double", 2.5), "count": ("Int64", 7), "on": ("Boolean", True),
        "label": ("String", "P1"), "at": ("DateTime", 1797371556123), "blob": ("Bytes", [0, 1, 255]),
        "cfg": ("String", '{"a":1}')}
    assert metrics["speed"]["properties"] == {
        "engUnit": {"type": "String", "value": "m/s"}, "engLow": {"type": "Double", "value": 0},
        "engHigh": {"type": "Double", "value": 10}}
    aliases = [m["alias"] for m in metrics.values() if "alias" in m]
    assert len(aliases) == len(set(aliases)) == 7
    dbirth = watch.wait("DBIRTH")[-1]
    assert dbirth["topic"] == "spBv1.0/G1/DBIRTH/E1/pump"
    assert dbirth["payload"]["seq"] == (nbirth["payload"]["seq"] + 1) % 256
    pressure = metrics_by_name(dbirth)["pressure"]
    assert (pressure["type"], pressure["value"]) == ("Double", 1.5)
    assert pressure["alias"] not in aliases

    # Our own host on the other link: every metric typed, the device with its metric.
    for name, type_word, value in [("speed", "number", 2.5), ("count", "number", 7),
                                   ("on", "bool", True), ("label", "string", "P1"),
                                   ("cfg", "string", '{"a":1}')]:
        wait_until(lambda: name in dsa_broker.list(host), 15, message="metric %s" % name)
        assert dsa_broker.list(host + "/" + name)["$type"] == type_word
        value_of(dsa_broker, host + "/" + name, value)
    assert dsa_broker.list(host + "/speed")["@unit"] == "m/s"
    assert dsa_broker.list(host + "/at")["$type"] == "time"
    value_of(dsa_broker, host + "/pump/pressure", 1.5)

    # Data by exception: aliases only, the next seq, the DSA value's timestamp.
    seen = len(watch.messages())
    dsa_broker.set_data("/data/plant/speed", 3.5)
    value_of(dsa_broker, host + "/speed", 3.5)
    ndata = wait_until(lambda: [m for m in watch.messages()[seen:]
                                if m["topic"] == "spBv1.0/G1/NDATA/E1"], 10,
                       message="the NDATA at the watcher")[0]
    (changed,) = ndata["payload"]["metrics"]
    assert "name" not in changed and changed["alias"] == metrics["speed"]["alias"]
    assert changed["value"] == 3.5 and changed["timestamp"] > 0
    seqs = [m["payload"]["seq"] for m in watch.messages() if m["topic"].split("/")[2] != "NDEATH"]
    assert all((b - a) % 256 == 1 or b == 0 for a, b in zip(seqs, seqs[1:])), seqs

    # The tree: a new node under the path is born within a second or so.
    births = len(watch.messages("NBIRTH"))
    dsa_broker.set_data_config("/data/plant/extra", "$type", "number")
    dsa_broker.set_data("/data/plant/extra", 1)
    wait_until(lambda: len(watch.messages("NBIRTH")) > births and
               "extra" in metrics_by_name(watch.messages("NBIRTH")[-1]), 5, message="rebirth")
    value_of(dsa_broker, host + "/extra", 1)
    # A node removed from a device: that device's birth only.
    dbirths, births = len(watch.messages("DBIRTH")), len(watch.messages("NBIRTH"))
    dsa_broker.set_data_config("/data/plant/pump/temp", "$type", "number")
    wait_until(lambda: len(watch.messages("DBIRTH")) > dbirths, 5, message="device rebirth")
    assert len(watch.messages("NBIRTH")) == births

    # NCMD Node Control/Rebirth (the host's Rebirth action): NBIRTH + DBIRTHs, same bdSeq.
    ok(dsa_broker.invoke(host + "/_rebirth", {}))
    wait_until(lambda: len(watch.messages("NBIRTH")) > births, 10, message="NBIRTH on NCMD")
    assert metrics_by_name(watch.messages("NBIRTH")[-1])["bdSeq"]["value"] == bd_seq

    # Writes: a DSA set on the host's metric becomes an NCMD/DCMD, a DSA set of our node, and
    # the next NDATA/DDATA answers it.
    dsa_broker.set(host + "/count", 12)
    wait_until(lambda: dsa_broker.get_data("/data/plant/count") == 12, 10, message="NCMD write")
    value_of(dsa_broker, host + "/count", 12)
    dsa_broker.set(host + "/pump/pressure", 4.25)
    wait_until(lambda: dsa_broker.get_data("/data/plant/pump/pressure") == 4.25, 10,
               message="DCMD write")
    value_of(dsa_broker, edge + "/commands_ignored", 0)
    value_of(dsa_broker, edge + "/status", "online")
    value_of(dsa_broker, edge + "/bd_seq", bd_seq)

    # kill -9: the broker publishes the NDEATH (the Will) with the births' bdSeq.
    link.kill()
    ndeath = watch.wait("NDEATH", timeout=20)[-1]
    assert ndeath["topic"] == "spBv1.0/G1/NDEATH/E1"
    assert metrics_by_name(ndeath)["bdSeq"]["value"] == bd_seq
    value_of(dsa_broker, host + "/_state/status", "offline", timeout=20)
    value_of(dsa_broker, host + "/pump/_state/status", "offline")


def test_writes_off_ignores_and_counts_commands(start_link, mqtt_broker, dsa_broker, spb_watch):
    make_plant(dsa_broker)
    watch = spb_watch(mqtt_broker.port)
    link, conn = start_link()
    ok(conn.add("out", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("out", "connected")
    edge = add_edge(dsa_broker, conn, "out", Devices="none")
    nbirth = watch.wait("NBIRTH")[-1]
    assert nbirth["topic"] == "spBv1.0/G1/NBIRTH/E1"
    wait_until(lambda: "pump/pressure" in metrics_by_name(watch.messages("NBIRTH")[-1]), 10,
               message="the device folder's metric in the NBIRTH (Devices none)")
    assert watch.messages("DBIRTH") == []
    alias = metrics_by_name(watch.messages("NBIRTH")[-1])["count"]["alias"]
    cmd = subprocess.run(
        ["node", "-e", """
const spb = require("sparkplug-payload").get("spBv1.0");
process.stdout.write(Buffer.from(spb.encodePayload({timestamp: Date.now(), metrics: [
  {alias: %d, type: "Int64", value: 99}]})).toString("hex"));""" % alias],
        cwd=str(PEERS), check=True, capture_output=True, text=True).stdout
    subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-t", "spBv1.0/G1/NCMD/E1",
                    "-s"], input=bytes.fromhex(cmd), check=True)
    value_of(dsa_broker, edge + "/commands_ignored", 1)
    assert dsa_broker.get_data("/data/plant/count") == 7


def test_store_and_forward_across_a_broker_restart(start_link, make_mqtt_broker, dsa_broker,
                                                   spb_watch, tmp_path):
    # The watcher keeps its session (and the QoS 0 messages meanwhile) across the restart, so
    # it sees everything the link sends after reconnecting, however soon.
    mqtt_broker = make_mqtt_broker("sf-broker", listener_lines=["allow_anonymous true"],
                                   extra_lines=["persistence true",
                                                "persistence_location %s/" % (tmp_path / "sf-broker"),
                                                "queue_qos0_messages true"])
    make_plant(dsa_broker)
    watch = spb_watch(mqtt_broker.port, client_id="sf-watch")
    link, conn = start_link()
    ok(conn.add("out", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("out", "connected")
    edge = add_edge(dsa_broker, conn, "out")
    value_of(dsa_broker, edge + "/status", "online")
    watch.wait("DBIRTH")
    first = len(watch.messages())
    mqtt_broker.stop()
    conn.wait_status("out", "not connected")
    value_of(dsa_broker, edge + "/status", "offline")
    for i in range(1, 6):
        dsa_broker.set_data("/data/plant/count", 100 + i)
        value_of(dsa_broker, edge + "/store_depth", i)
    mqtt_broker.start()
    conn.wait_status("out", "connected", timeout=30)
    # The broker going down publishes the first connection's Will.
    after = lambda: [m for m in watch.messages()[first:]  # noqa: E731
                     if m["topic"] != "spBv1.0/G1/NDEATH/E1"]
    ndeath = watch.wait("NDEATH")[0]
    assert metrics_by_name(ndeath)["bdSeq"]["value"] == 0
    wait_until(lambda: len([m for m in after() if m["payload"]["metrics"][0].get("isHistorical")])
               == 5, 20, message="the held values as historical metrics")
    nbirth = after()[0]
    assert nbirth["topic"] == "spBv1.0/G1/NBIRTH/E1", after()[:3]
    alias = metrics_by_name(nbirth)["count"]["alias"]
    historical = [m for m in after() if m["payload"]["metrics"][0].get("isHistorical")]
    assert [m["payload"]["metrics"][0]["value"] for m in historical] == [101, 102, 103, 104, 105]
    assert all(m["payload"]["metrics"][0]["alias"] == alias and
               "name" not in m["payload"]["metrics"][0] for m in historical)
    # After the births, in order, with the next sequence numbers.
    order = [m["topic"].split("/")[2] for m in after()]
    assert order[:2] == ["NBIRTH", "DBIRTH"] and order[2:7] == ["NDATA"] * 5, order
    assert [m["payload"]["seq"] for m in after()[:7]] == list(range(7))
    assert metrics_by_name(nbirth)["bdSeq"]["value"] == 1  # the second connection
    value_of(dsa_broker, edge + "/store_depth", 0)


def test_primary_host_state_offline_and_online(start_link, mqtt_broker, dsa_broker, spb_watch):
    make_plant(dsa_broker)
    watch = spb_watch(mqtt_broker.port)
    link, conn = start_link()
    ok(conn.add("out", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("out", "connected")
    edge = add_edge(dsa_broker, conn, "out", **{"Primary Host ID": "scada1"})
    value_of(dsa_broker, edge + "/status", "waiting for primary host")
    assert watch.messages("NBIRTH") == []

    def state(online, timestamp):
        subprocess.run(["mosquitto_pub", "-p", str(mqtt_broker.port), "-r", "-q", "1",
                        "-t", "spBv1.0/STATE/scada1",
                        "-m", json.dumps({"online": online, "timestamp": timestamp})], check=True)

    state(True, 1000)
    watch.wait("NBIRTH")
    value_of(dsa_broker, edge + "/status", "online")
    state(False, 2000)
    watch.wait("NDEATH")
    value_of(dsa_broker, edge + "/status", "waiting for primary host")
    dsa_broker.set_data("/data/plant/count", 55)
    value_of(dsa_broker, edge + "/store_depth", 1)
    state(True, 500)  # older than the offline STATE: no birth
    state(True, 3000)
    watch.wait("NBIRTH", count=2)
    wait_until(lambda: [m for m in watch.messages("NDATA")
                        if m["payload"]["metrics"][0].get("isHistorical")
                        and m["payload"]["metrics"][0]["value"] == 55], 10,
               message="the held value after the host came back")
    assert len(watch.messages("NBIRTH")) == 2


def test_edge_node_from_the_configuration_document(start_link, mqtt_broker, dsa_broker,
                                                   spb_watch):
    from test_configuration import Configuration, failure, success_paths
    make_plant(dsa_broker)
    watch = spb_watch(mqtt_broker.port)
    link, conn = start_link()
    connector = {"name": "plant", "host": "127.0.0.1", "port": str(mqtt_broker.port),
                 "secure": False}
    entry = {"groupId": "G2", "edgeNodeId": "E2", "dsaPath": "/data/plant", "devices": "children",
             "publishPeriod": 100, "storeLimit": 50}
    cfg = Configuration(dsa_broker, link)
    # All or nothing: a bad entry leaves no connector behind.
    for bad, text in [(dict(entry, edgeNodeID="x"), "unknown key in sparkplugEdgeNodes: 'edgeNodeID'"),
                      (dict(entry, groupId="a/b"), "Group ID must be one topic level"),
                      (dict(entry, devices="all"), "Devices must be none or children")]:
        result = failure(cfg.call({"connectors": [dict(connector, sparkplugEdgeNodes=[bad])]}))
        assert text in json.dumps(result)
        assert "plant" not in dsa_broker.list(conn.root)

    success_paths(cfg.call({"connectors": [dict(connector, sparkplugEdgeNodes=[entry])]}))
    edge = conn.path("plant") + "/sparkplug_edge"
    wait_until(lambda: "status" in dsa_broker.list(edge), 10, message="the edge node")
    listed = dsa_broker.list(edge)
    assert (listed["$group"], listed["$edge_node"], listed["$devices"], listed["$publish_period_ms"],
            listed["$store_limit"], listed["$writes"]) == ("G2", "E2", "children", 100, 50, False)
    nbirth = watch.wait("NBIRTH")[-1]
    assert nbirth["topic"] == "spBv1.0/G2/NBIRTH/E2"
    value_of(dsa_broker, edge + "/status", "online")

    # @remove of the connector ends the edge node with a clean NDEATH.
    assert success_paths(cfg.remove({"connectors": [{"name": "plant"}]})) == []
    ndeath = watch.wait("NDEATH")[-1]
    assert metrics_by_name(ndeath)["bdSeq"]["value"] == metrics_by_name(nbirth)["bdSeq"]["value"]
    wait_until(lambda: "plant" not in dsa_broker.list(conn.root), 10, message="connector removed")


def test_restart_restores_the_edge_node_with_the_next_bd_seq(start_link, mqtt_broker, dsa_broker,
                                                             spb_watch):
    make_plant(dsa_broker)
    watch = spb_watch(mqtt_broker.port)
    link, conn = start_link()
    ok(conn.add("out", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("out", "connected")
    add_edge(dsa_broker, conn, "out")
    first = metrics_by_name(watch.wait("NBIRTH")[-1])["bdSeq"]["value"]
    assert link.stop() == 0
    # Shut down without DISCONNECT: the broker publishes the Will of that connection.
    assert metrics_by_name(watch.wait("NDEATH")[-1])["bdSeq"]["value"] == first

    link2, conn2 = start_link(cwd=link.workdir)
    wait_until(lambda: [m for m in watch.messages("NBIRTH")
                        if metrics_by_name(m)["bdSeq"]["value"] == first + 1], 30,
               message="the birth of the restored edge node with the next bdSeq")
    dsa_broker.set_data("/data/plant/count", 8)
    wait_until(lambda: [m for m in watch.messages("NDATA")
                        if m["payload"]["metrics"][0].get("value") == 8], 10,
               message="data after the restart")
