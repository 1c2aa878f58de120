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
