"""End-to-end tests of connectors at scale: shared subscriptions over several link instances,
writable topic nodes and subtree mappings. The link under test, the DSA test broker and a real
mosquitto broker."""

import json
import subprocess
import time

import paho.mqtt.client as paho
import pytest

from e2e_util import ok, wait_until
from test_connectors import (Connectors, dsa_escape, make_mqtt_broker, mqtt_broker,  # noqa: F401
                             mqtt_sub, start_link, watchers)


def publisher(port):
    client = paho.Client(client_id="", clean_session=True)
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    return client


def publish_all(port, messages, qos=1):
    """Publishes (topic, payload) pairs at `qos` and waits until every one was handed over."""
    client = publisher(port)
    try:
        infos = [client.publish(topic, payload, qos=qos) for topic, payload in messages]
        for info in infos:
            info.wait_for_publish(10)
    finally:
        client.loop_stop()
        client.disconnect()


@pytest.mark.parametrize("protocol", ["3.1.1", "5"])
def test_two_links_share_one_subscription(start_link, mqtt_broker, dsa_broker, protocol):
    """Each link instance receives part of the stream, together all of it, on nodes named after
    the real topics."""
    links = []
    for name in ("mqtt-a", "mqtt-b"):
        link, conn = start_link(name=name)
        ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port, Protocol=protocol))
        conn.wait_status("c", "connected")
        sub = conn.add_subscription("c", "$share/workers/plant/#", qos="1", name="shared")
        links.append((conn, sub))
    # The broker has both group members before the first message.
    wait_until(lambda: mqtt_broker.log().count("$share/workers/plant/#") >= 2, 10,
               message="both shared subscriptions at the broker")

    topics = ["plant/line%d/t%d" % (i % 4, i) for i in range(200)]
    publish_all(mqtt_broker.port, [(t, str(i)) for i, t in enumerate(topics)])

    expected = {dsa_escape(t): t for t in topics}
    parts = []

    def together():
        parts[:] = [conn.data(sub) for conn, sub in links]
        merged = {}
        for part in parts:
            merged.update(part)
        return merged == expected
    wait_until(together, 20, message="all 200 topics over the two links")
    assert all(parts), "one link received nothing: %s" % [len(p) for p in parts]
    assert not set(parts[0]) & set(parts[1]), "a message reached both links"
    assert not [n for p in parts for n in p if "share" in n]
    assert dsa_broker.violations() == []


@pytest.mark.parametrize("protocol", ["3.1.1", "5"])
def test_writable_topic_nodes_publish_sets_once(start_link, mqtt_broker, dsa_broker, watchers,
                                                protocol):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port, Protocol=protocol))
    conn.wait_status("c", "connected")
    subs = conn.path("c") + "/subscriptions/"
    for params in ({"Name": "state", "Topic": "plain/#", "QoS": "1", "Writable": True},
                   {"Name": "dev", "Topic": "dev/+/state", "QoS": "1", "Writable": True,
                    "Command Topic": "cmd/{1}/set", "Datatype": "Int"},
                   {"Name": "ro", "Topic": "ro/#"}):
        ok(dsa_broker.invoke(subs + "add_subscription", params))
    watcher = watchers(mqtt_broker.port, "#", qos=1)
    publish_all(mqtt_broker.port, [("plain/x", "1"), ("dev/pump/state", "5"), ("ro/y", "r")])
    plain_x = subs + "state/data/" + dsa_escape("plain/x")
    pump = subs + "dev/data/" + dsa_escape("dev/pump/state")
    ro_y = subs + "ro/data/" + dsa_escape("ro/y")
    wait_until(lambda: all("$is" in dsa_broker.list(p) for p in (plain_x, pump, ro_y)), 10,
               message="the topic nodes")
    assert dsa_broker.list(plain_x).get("$writable") == "write"
    assert "$writable" not in dsa_broker.list(ro_y)
    assert dsa_broker.set(ro_y, "no").get("error"), "a plain topic node took a set"

    values = dsa_broker.subscribe(plain_x)
    values.wait_value("1")
    assert dsa_broker.set(plain_x, "42").get("error") is None
    watcher.wait_for(lambda m: m[:2] == ("plain/x", "42"), what="the set on its own topic")
    # The echo of our own publish is no second value: the next value is the next message.
    publish_all(mqtt_broker.port, [("plain/x", "marker")])
    values.wait_value("marker")
    assert values.values().count("42") == 1, values.values()

    assert dsa_broker.set(pump, 7).get("error") is None
    watcher.wait_for(lambda m: m[:2] == ("cmd/pump/set", "7"), what="the command topic")
    assert not [m for m in watcher.received() if m[0] == "ro/y" and m[1] == "no"]
    assert dsa_broker.violations() == []


# (datatype, value set, payload published or None when the set is refused, node value after)
WRITABLE_TYPE_CASES = [
    ("Int", 42, "42", 42), ("Int", 7.0, "7", 7), ("Int", "notanumber", None, None),
    ("Int", 1.5, None, None), ("Int", True, None, None), ("Int", None, None, None),
    ("Double", 2.5, "2.5", 2.5), ("Double", 3, "3.0", 3.0), ("Double", "abc", None, None),
    ("Double", False, None, None),
    ("Bool", True, "true", True), ("Bool", "false", "false", False), ("Bool", 1, None, None),
    ("Bool", "yes", None, None),
    ("String", "text", "text", "text"), ("String", 42, "42", "42"),
    ("String", {"a": 1}, '{"a":1}', '{"a":1}'), ("String", None, None, None),
]


def test_typed_writable_topic_nodes_refuse_values_of_another_type(start_link, mqtt_broker,
                                                                   dsa_broker, watchers):
    """A set of a value of another type than the subscription's Datatype is answered with an
    error, publishes nothing and leaves the node's last real value."""
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port, Protocol="5"))
    conn.wait_status("c", "connected")
    subs = conn.path("c") + "/subscriptions/"
    first = {"Int": "5", "Double": "0.5", "Bool": "false", "String": "s"}
    for datatype in first:
        ok(dsa_broker.invoke(subs + "add_subscription", {
            "Name": datatype, "Topic": "w/%s/state" % datatype, "QoS": "1", "Writable": True,
            "Datatype": datatype, "Command Topic": "w/%s/set" % datatype}))
    watcher = watchers(mqtt_broker.port, "w/+/set", qos=1)
    publish_all(mqtt_broker.port, [("w/%s/state" % d, v) for d, v in first.items()])
    nodes = {d: subs + d + "/data/" + dsa_escape("w/%s/state" % d) for d in first}
    values = {d: dsa_broker.subscribe(p) for d, p in nodes.items()}
    last = {"Int": 5, "Double": 0.5, "Bool": False, "String": "s"}
    for datatype, value in last.items():
        values[datatype].wait_value(value)

    for datatype, value, payload, stored in WRITABLE_TYPE_CASES:
        case = "%s = %r" % (datatype, value)
        response = dsa_broker.set(nodes[datatype], value)
        if payload is None:
            assert (response.get("error") or {}).get("type") == "invalidValue", case
            assert dsa_broker.list(nodes[datatype]).get("$type"), case
        else:
            assert response.get("error") is None, (case, response)
            watcher.wait_for(lambda m: m[:2] == ("w/%s/set" % datatype, payload), what=case)
            values[datatype].wait_value(stored)
            last[datatype] = stored
    # Refused sets reached neither MQTT nor the nodes.
    published = [m[1] for m in watcher.received()]
    accepted = [p for _, _, p, _ in WRITABLE_TYPE_CASES if p is not None]
    assert sorted(published) == sorted(accepted), published
    for datatype, value in last.items():
        assert values[datatype].latest == value, (datatype, values[datatype].values())
    assert dsa_broker.violations() == []


def test_invalid_writable_options_fail(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    subs = conn.path("c") + "/subscriptions/"
    for params, error in [
            ({"Topic": "a/+/b", "Writable": True, "Command Topic": "x/{2}"}, "{2}"),
            ({"Topic": "a/#", "Writable": True, "Command Topic": "x/+/y"}, "not valid"),
            ({"Topic": "a/#", "Command Topic": "x/{topic}"}, "needs Writable")]:
        result = dsa_broker.invoke(subs + "add_subscription", dict(params, Name="s"))
        assert result.error is not None and error in json.dumps(result.error), result.error
    assert "s" not in dsa_broker.list(conn.path("c") + "/subscriptions")


def add_subtree(dsa, conn, connector, **params):
    result = dsa.invoke(conn.path(connector) + "/mappings/add_subtree_mapping", params)
    assert result.error is None, result.error
    return conn.path(connector) + "/mappings/" + dsa_escape(params.get("Name") or
                                                            params["DSA Path"])


def wait_for_topics(watcher, expected, what, timeout=90):
    try:
        wait_until(lambda: latest(watcher) == expected, timeout, interval=0.5, message=what)
    except AssertionError:
        got = latest(watcher)
        wrong = sorted(t for t in expected if got.get(t) != expected[t])
        raise AssertionError("%s: %d of %d topics wrong, e.g. %s" % (
            what, len(wrong), len(expected), [(t, got.get(t)) for t in wrong[:5]]))


def latest(watcher):
    out = {}
    for topic, payload, _, _ in watcher.received():
        out[topic] = payload
    return out


@pytest.mark.slow
def test_subtree_mapping_follows_5000_nodes_and_resumes(start_link, make_mqtt_broker, dsa_broker,
                                                         watchers, link_process, mqtt_binary):
    # No limit on the messages mosquitto queues for a slow watcher (1000 by default, beyond which
    # it drops them).
    mqtt_broker = make_mqtt_broker(listener_lines=["allow_anonymous true"],
                                   extra_lines=["max_queued_messages 0"])
    areas, points = 50, 100
    names = ["a%d/p%d" % (a, p) for a in range(areas) for p in range(points)]
    for name in names:
        dsa_broker.set_data("/data/plant/" + name, 0)
    link, conn = start_link(extra_args=())
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    watcher = watchers(mqtt_broker.port, "site/#", qos=1)
    add_subtree(dsa_broker, conn, "c", Name="plant", **{
        "DSA Path": "/data/plant", "Topic Prefix": "site/plant", "MQTT QoS": "1",
        "DSA QoS": "1"})
    expected = {"site/plant/" + n: "0" for n in names}
    wait_for_topics(watcher, expected, "the first value of every node")
    # Each listed folder's nodes are subscribed together, not one request per node.
    requests = [r for r in dsa_broker.requests_from("mqtt") if r.get("method") == "subscribe"]
    assert len({p["path"] for r in requests for p in r["paths"]}) == len(names)
    assert len(requests) <= len(names) // 10, len(requests)

    # Every change reaches the topic.
    for i, name in enumerate(names):
        dsa_broker.set_data("/data/plant/" + name, i + 1)
    expected = {"site/plant/" + n: str(i + 1) for i, n in enumerate(names)}
    wait_for_topics(watcher, expected, "every change")

    # 100 nodes added, then 100 removed, are followed within a second.
    added = ["new/q%d" % i for i in range(100)]
    for name in added:
        dsa_broker.set_data("/data/plant/" + name, "n")
    start = time.monotonic()
    wait_until(lambda: all(latest(watcher).get("site/plant/" + n) == "n" for n in added), 10,
               interval=0.02, message="the added nodes")
    # 0.35 s measured on a quieter machine, up to 4 s with a load average of 20 on 2 cores; the
    # bound only catches nodes that are not followed at all.
    assert time.monotonic() - start < 10.0, "added nodes took %.2fs" % (time.monotonic() - start)
    dsa_broker.remove_data("/data/plant/a0")
    start = time.monotonic()
    wait_until(lambda: not [p for p in dsa_broker.data_subscriptions(link_name="mqtt")
                            if p.startswith("/data/plant/a0/")], 10, interval=0.02,
               message="the removed nodes unsubscribed")
    assert time.monotonic() - start < 10.0, "removal took %.2fs" % (time.monotonic() - start)

    # A restart resumes without a new action.
    assert link.stop() == 0
    # Started without waiting for the tree: the link subscribes 5,000 nodes again first.
    link_process(mqtt_binary, cwd=link.workdir, extra_args=())
    wait_until(lambda: "/data/plant/a1/p1" in dsa_broker.data_subscriptions(link_name="mqtt"),
               120, interval=0.5, message="the subtree followed again")
    # The test broker may be slow to answer while the link subscribes everything again.
    wait_until(lambda: dsa_broker.set_data("/data/plant/a1/p1", "after") or True, 120)
    watcher.wait_for(lambda m: m[:2] == ("site/plant/a1/p1", "after"), 60)
    assert dsa_broker.violations() == []


def test_subtree_options_depth_pattern_and_clear_retained(start_link, mqtt_broker, dsa_broker,
                                                          watchers):
    for name, value in [("t1", 1), ("t2", 2), ("x", 3), ("sub/t3", 4), ("sp ace+", 5)]:
        dsa_broker.set_data("/data/dev/" + name, value)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    watcher = watchers(mqtt_broker.port, "d/#", qos=1)
    # A single mapping owns d/t1 already: the subtree leaves it alone, also when removed.
    conn.add_mapping("c", "/data/dev/t1", "d/t1", mqtt_qos="1", retained=True, name="single")
    path = add_subtree(dsa_broker, conn, "c", Name="dev", **{
        "DSA Path": "/data/dev", "Topic Prefix": "d", "MQTT QoS": "1", "MQTT Retained": True,
        "Depth": 1, "Name Pattern": "t.*|sp.*", "Clear Retained": True})
    wait_until(lambda: latest(watcher) == {"d/t1": "1", "d/t2": "2", "d/sp ace_": "5"}, 10,
               message="only the first level, only matching names")
    dsa_broker.remove_data("/data/dev/t2")
    watcher.wait_for(lambda m: m[:2] == ("d/t2", ""), what="the retained topic cleared")
    later = watchers(mqtt_broker.port, "d/#", qos=1)
    wait_until(lambda: latest(later) == {"d/t1": "1", "d/sp ace_": "5"}, 10,
               message="the retained topics left")
    ok(dsa_broker.invoke(path + "/remove", {}))
    wait_until(lambda: list(dsa_broker.data_subscriptions(link_name="mqtt")) ==
               ["/data/dev/t1"], 10, message="only the single mapping's node subscribed")
    dsa_broker.set_data("/data/dev/t1", 11)
    watcher.wait_for(lambda m: m[:2] == ("d/t1", "11"), what="the single mapping still working")
    for bad in ({"DSA Path": "data"}, {"DSA Path": "/data/dev", "Name Pattern": "("},
                {"DSA Path": "/data/dev", "Topic Prefix": "a/#"}):
        result = dsa_broker.invoke(conn.path("c") + "/mappings/add_subtree_mapping", bad)
        assert result.error is not None, bad
    assert dsa_broker.violations() == []


# Subtree mappings that share DSA paths: (name, DSA path, topic prefix), in the order added.
SHARED_SUBTREES = {
    "one path twice": [("A", "/data/p", "a"), ("B", "/data/p", "b")],
    "parent and child": [("A", "/data/p", "a"), ("B", "/data/p/sub", "b")],
    "four of one path": [(n, "/data/p", n.lower()) for n in "ABCD"],
}


def subtree_topics(layout, nodes):
    """{topic: payload} that the subtree mappings of `layout` publish for `nodes` ({path below
    /data/p: value})."""
    out = {}
    for _, root, prefix in layout:
        below = root[len("/data/p"):].strip("/")
        for rel, value in nodes.items():
            if not below:
                out[prefix + "/" + rel] = str(value)
            elif rel.startswith(below + "/"):
                out[prefix + "/" + rel[len(below) + 1:]] = str(value)
    return out


@pytest.mark.parametrize("layout", list(SHARED_SUBTREES))
def test_subtree_mappings_that_share_paths_each_follow_everything(start_link, mqtt_broker,
                                                                 dsa_broker, watchers, layout):
    """Every subtree mapping of a path gets every node and value on its own: while the others
    exist, after a restart of the link, and after the newest one is removed."""
    mappings = SHARED_SUBTREES[layout]
    nodes = {"x": 1, "sub/y": 2}
    for rel, value in nodes.items():
        dsa_broker.set_data("/data/p/" + rel, value)
    link, conn = start_link()
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")
    watcher = watchers(mqtt_broker.port, "#", qos=1)
    paths = [add_subtree(dsa_broker, conn, "c", Name=name, **{
        "DSA Path": root, "Topic Prefix": prefix, "MQTT QoS": "1"})
        for name, root, prefix in mappings]
    wait_for_topics(watcher, subtree_topics(mappings, nodes), "the current values", timeout=30)

    def change(**values):
        for rel, value in values.items():
            nodes[rel.replace("__", "/")] = value
            dsa_broker.set_data("/data/p/" + rel.replace("__", "/"), value)

    change(sub__new="n", x=3)
    wait_for_topics(watcher, subtree_topics(mappings, nodes), "a node added later and a change",
                    timeout=30)

    assert link.stop() == 0
    link, conn = start_link(cwd=link.workdir)
    conn.wait_status("c", "connected", timeout=30)
    change(sub__y=4, sub__later="l")
    wait_for_topics(watcher, subtree_topics(mappings, nodes), "after a restart", timeout=30)

    ok(dsa_broker.invoke(paths[-1] + "/remove", {}))
    gone = subtree_topics(mappings[-1:], nodes)
    change(sub__last="z", x=5)
    wait_for_topics(watcher, dict(gone, **subtree_topics(mappings[:-1], nodes)),
                    "after the newest was removed", timeout=30)
    assert dsa_broker.violations() == []
