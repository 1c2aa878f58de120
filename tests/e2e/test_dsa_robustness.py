"""The link against what a real DSA broker does that the plain test broker does not: frames it
cannot parse, acks that stop, an empty HTTP 500, a link placed under another name, sids it no
longer knows; and against a second instance, oversized input and reconnects."""

import base64
import shutil
import subprocess

import paho.mqtt.publish as paho_publish

from dsa_broker import now_ts
from e2e_util import wait_until
from test_connectors import (  # noqa: F401  (fixtures)
    failed_text, make_mqtt_broker, mqtt_broker, ok, start_link, watchers)


def mqtt_publish(broker, topic, payload):
    paho_publish.single(topic, payload, qos=1, hostname="127.0.0.1", port=broker.port)


def dsa_binary_bytes(value):
    """The bytes of a DSA binary value ("\\x1bbytes:" + base64 in either alphabet)."""
    assert isinstance(value, str) and value.startswith("\x1bbytes:"), repr(value)
    text = value[len("\x1bbytes:"):].replace("-", "+").replace("_", "/")
    return base64.b64decode(text + "=" * (-len(text) % 4))


def connector(conn, mqtt_broker):
    ok(conn.add("c", "tcp://127.0.0.1:%d" % mqtt_broker.port))
    conn.wait_status("c", "connected")


def test_nul_in_a_payload_reaches_a_broker_that_refuses_nul(start_link, mqtt_broker, dsa_broker):
    dsa_broker.drop_nul_frames = True  # as a broker whose JSON parser refuses "\u0000"
    link, conn = start_link()
    connector(conn, mqtt_broker)
    sub = conn.add_subscription("c", "nul/#")
    mqtt_publish(mqtt_broker, "nul/x", b"a\x00b")
    mqtt_publish(mqtt_broker, "nul/y", b"after")
    wait_until(lambda: {"nul%2Fx", "nul%2Fy"} <= set(conn.data(sub)), 10,
               message="both data nodes")
    value, _ = dsa_broker.subscribe(sub + "/data/nul%2Fx").next(10)
    assert dsa_binary_bytes(value) == b"a\x00b"
    dsa_broker.subscribe(sub + "/data/nul%2Fy").wait_value("after")
    assert dsa_broker.stats("mqtt").get("nul_frames_dropped", 0) == 0


def test_acks_that_stop_are_warned_about_long_before_the_reconnect(link_process, mqtt_binary,
                                                                  dsa_broker):
    link = link_process(mqtt_binary)
    dsa_broker.list(link.path)  # acked: from now on the link waits for acks
    dsa_broker.withhold_acks = True
    streams = []
    for _ in range(8):  # eight content messages, one at a time, none acked
        streams.append(dsa_broker.list_stream(link.path + "/connectors"))
        streams[-1].wait_first(10)
    held = dsa_broker.list_stream(link.path + "/endpoints")
    wait_until(lambda: "the broker has acked none of the last" in link.stderr(), 30,
               message="the warning about held-back content")
    # The stalled window let one message out; its ack settles all earlier ones.
    held.wait_first(15)
    dsa_broker.withhold_acks = False
    wait_until(lambda: "the broker acks again" in link.stderr(), 15)
    dsa_broker.list(link.path + "/connectors")
    assert "acked nothing for 90 s" not in link.stderr()
    for s in streams + [held]:
        s.close()


def test_a_second_instance_on_the_same_files_or_key(link_process, mqtt_binary, dsa_broker,
                                                   tmp_path):
    first = link_process(mqtt_binary)
    same_folder = subprocess.run(first.args, cwd=first.workdir, capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=30)
    assert same_folder.returncode == 1, same_folder.stderr
    assert "another instance (PID %d) is using" % first.pid in same_folder.stderr
    assert first.running

    # The key copied to another folder: the broker keeps only the newest socket of a link.
    other = tmp_path / "twin"
    other.mkdir()
    shutil.copy(first.workdir / ".dslink.key", other / ".dslink.key")
    twin = link_process(mqtt_binary, cwd=other, wait=False)
    hint = "another instance with the same key"
    wait_until(lambda: hint in first.stderr() or hint in twin.stderr(), 60,
               message="the hint at a second instance")


def test_oversized_names_topics_and_requests_get_clear_errors(start_link, mqtt_broker,
                                                             dsa_broker):
    link, conn = start_link()
    connector(conn, mqtt_broker)
    add_subscription = conn.path("c") + "/subscriptions/add_subscription"

    text = failed_text(dsa_broker.invoke(add_subscription, {"Topic": "t/1", "Name": "n" * 2000}))
    assert "too long" in text, text
    text = failed_text(conn.add("x" * 70000, "tcp://127.0.0.1:%d" % mqtt_broker.port))
    assert "too long" in text, text[:500]
    assert sorted(k for k in dsa_broker.list(conn.root) if not k.startswith(("$", "@"))) == \
        ["add_connector", "c"]

    # An invalid 1 MB topic: a short error and short log lines, not 2 MB of echoes.
    result = dsa_broker.invoke(add_subscription, {"Topic": "#/" + "a" * 1000000}, timeout=20)
    text = failed_text(result)
    assert "not valid" in text and len(text) < 10000, len(text)
    wait_until(lambda: "Topic not valid" in link.stderr(), 10)
    assert max(len(line) for line in link.stderr().splitlines()) < 10000

    # Over the 4 MiB frame limit: dropped, but its requester hears so.
    result = dsa_broker.invoke(add_subscription, {"Topic": "a" * (5 * 1024 * 1024)}, timeout=30)
    assert result.error is not None and "larger than" in result.error.get("msg", ""), \
        result.error
    assert dsa_broker.list(conn.path("c") + "/subscriptions")["add_subscription"]


def test_a_mapping_does_not_publish_the_same_value_again_after_a_reconnect(
        start_link, mqtt_broker, dsa_broker, watchers):
    dsa_broker.set_data("/data/cmd", "open")
    link, conn = start_link()
    connector(conn, mqtt_broker)
    watcher = watchers(mqtt_broker.port, "valve/cmd")
    conn.add_mapping("c", "/data/cmd", "valve/cmd", mqtt_qos="1", dsa_qos="1")
    watcher.wait_for(lambda m: m[1] == "open", what="the first value")

    def rows_sent(value):
        return sum(1 for m in dsa_broker.messages("mqtt", "out")
                   for r in m.get("responses", []) if r.get("rid") == 0
                   for row in r.get("updates", [])
                   if (row[1] if isinstance(row, list) else row.get("value")) == value)

    before = rows_sent("open")
    dsa_broker.disconnect_link("mqtt")
    dsa_broker.wait_link("mqtt", timeout=20, connects=2)
    wait_until(lambda: rows_sent("open") > before, 20,
               message="the current value sent again after the re-subscription")
    dsa_broker.set_data("/data/cmd", "close")
    watcher.wait_for(lambda m: m[1] == "close", what="the next value")
    # In order on one topic: a second "open" would have come before "close".
    assert [m[1] for m in watcher.received()] == ["open", "close"]


def test_handshake_failures_and_placement_explain_themselves(link_process, mqtt_binary,
                                                             make_dsa_broker):
    broker = make_dsa_broker(path_suffix="-")
    broker.fail_conn(500, times=1, body="")  # what a broker answers for a bad token
    link = link_process(mqtt_binary, broker=broker)
    wait_until(lambda: "HTTP 500 and an empty body: the token may be missing, wrong or used up"
               in link.stderr(), 10)
    wait_until(lambda: "placed this link at /downstream/mqtt-, not at /downstream/mqtt"
               in link.stderr(), 10)


def test_has_children_follows_the_children_on_an_open_list(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    connector(conn, mqtt_broker)
    sub = conn.add_subscription("c", "hc/#")
    data = dsa_broker.list_stream(sub + "/data")
    data.wait_state(lambda s: "$is" in s and "$hasChildren" not in s)
    mqtt_publish(mqtt_broker, "hc/1", b"1")
    data.wait_state(lambda s: "hc%2F1" in s and s.get("$hasChildren") is True, 10)
    ok(dsa_broker.invoke(sub + "/clean", {}))
    data.wait_state(lambda s: "hc%2F1" not in s and not s.get("$hasChildren"), 10)
    data.close()


def test_enum_parameter_given_as_a_number(start_link, mqtt_broker, dsa_broker):
    link, conn = start_link()
    connector(conn, mqtt_broker)
    ok(dsa_broker.invoke(conn.path("c") + "/subscriptions/add_subscription",
                         {"Topic": "e/1", "QoS": 1}))
    assert dsa_broker.list(conn.path("c") + "/subscriptions/e%2F1")["$mqtt_qos"] == 1


def test_version_goes_to_stdout_without_log_lines(mqtt_binary, tmp_path):
    result = subprocess.run([mqtt_binary, "--version"], cwd=tmp_path, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("mqtt 2.1.0 (pellum-sdk "), result.stdout
    assert result.stderr == ""


def test_values_for_a_sid_the_broker_no_longer_knows_are_ignored_quietly(link_process,
                                                                         mqtt_binary,
                                                                         dsa_broker):
    link = link_process(mqtt_binary)
    # A broker that kept a QoS >= 1 subscription of this link over a restart of the link sends
    # its values with sid 0xFFFFFFFF until the link subscribes the path again.
    dsa_broker.send_message("mqtt", {"responses": [
        {"rid": 0, "updates": [[4294967295, 1, now_ts()]]}]})
    wait_until(lambda: "kept from an earlier connection" in link.stderr(), 10)
    assert "without a valid sid" not in link.stderr()
    assert dsa_broker.violations("mqtt") == []
