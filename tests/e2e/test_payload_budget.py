"""End-to-end test of the link-wide payload budget (MQTT_PAYLOAD_BUDGET): with a small budget,
several clients sending large publishes at once are slowed down, not refused: every value
arrives, every QoS 1 publish is acknowledged, and the counters show the waits."""

import threading

import pytest

from e2e_util import free_port, ok, wait_until
from mqtt_helpers import (connect_client, gen_puback, gen_publish, make_certificate,
                          tls12_client_context)
from test_endpoint_nodes import Endpoints, binary
from test_metrics_and_rules import counter_reaches

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

BUDGET = 256 * 1024


def payload(client, n, size):
    head = "%d-%d-" % (client, n)
    return head + "x" * (size - len(head))


def send_and_wait_for_acks(port, client_id, messages, errors, tls):
    """One raw connection: every QoS 1 publish written at once, then all PUBACKs read."""
    try:
        c = connect_client(port, client_id, tls_context=tls)
        with c:
            c.sock.settimeout(60)
            c.send(b"".join(gen_publish(topic, text, qos=1, mid=mid)
                            for mid, (topic, text) in enumerate(messages, 1)))
            acks = c.recv_exact(4 * len(messages), timeout=60)
            assert acks == b"".join(gen_puback(mid) for mid in range(1, len(messages) + 1)), acks
    except Exception as e:  # reported by the test thread
        errors.append("%s: %r" % (client_id, e))


# TLS reads take what the TLS layer has decrypted already: a wait must leave it there and a
# grant must pick it up.
@pytest.mark.parametrize("transport", ["tcp", "tls"])
def test_clients_over_the_budget_wait_and_nothing_is_lost(link_process, mqtt_binary, dsa_broker,
                                                          tmp_path, transport):
    link = link_process(mqtt_binary, env={"MQTT_PAYLOAD_BUDGET": str(BUDGET)})
    eps = Endpoints(dsa_broker, link)
    port = free_port()
    tls, files = None, {}
    if transport == "tls":
        cert, key = make_certificate(tmp_path)
        tls = tls12_client_context(cert)
        files = {"CA Certificate": binary(cert.read_bytes()),
                 "CA Certificate Key": binary(key.read_bytes())}
    ok(eps.add("bulk", port, **files))
    eps.wait_status("bulk", "running")

    # Six clients with 300 KB each at once, and one packet larger than the whole budget.
    sent = {"big-%d" % i: [("b/%d" % n, payload(i, n, 100_000)) for n in range(3)]
            for i in range(6)}
    sent["huge"] = [("h", payload(9, 0, BUDGET + 150_000))]
    errors = []
    threads = [threading.Thread(target=send_and_wait_for_acks,
                                args=(port, cid, msgs, errors, tls))
               for cid, msgs in sent.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert not errors, errors

    for cid, msgs in sent.items():
        for topic, text in msgs:
            value = eps.value("bulk", cid, topic)
            assert value == text, (cid, topic, len(value or ""), (value or "")[:20])

    metrics = link.path + "/metrics/link/"
    counter_reaches(dsa_broker, metrics + "payload_budget_waits", lambda v: v > 0, "waits")
    counter_reaches(dsa_broker, metrics + "payload_bytes_reserved", lambda v: v == 0,
                    "all room given back")
    counter_reaches(dsa_broker, metrics + "payload_budget_bytes", lambda v: v == BUDGET,
                    "the budget shown")


def test_room_of_a_body_cut_short_goes_back_when_its_connection_closes(link_process,
                                                                      mqtt_binary, dsa_broker):
    """A client holding the whole budget with a half-sent body keeps another client's publish
    waiting (not refused, not closed, even past its Keep Alive); when the first connection drops,
    the second goes on. The link stops cleanly while a connection waits."""
    link = link_process(mqtt_binary, env={"MQTT_PAYLOAD_BUDGET": "65536"})
    eps = Endpoints(dsa_broker, link)
    port = free_port()
    ok(eps.add("cut", port, **{"Max Packet Size": 1 << 20}))
    eps.wait_status("cut", "running")
    metrics = link.path + "/metrics/link/"

    slow = connect_client(port, "slow")
    whole = gen_publish("s", "y" * 500_000, qos=1, mid=1)
    slow.send(whole[:100_000])  # announces ~500 KB, more than the budget: taken alone
    counter_reaches(dsa_broker, metrics + "payload_bytes_reserved", lambda v: v > 65536,
                    "the large body reserved")
    # Keep Alive 1 s: closed after 1.5 s of silence, but waiting for room is not silence.
    with connect_client(port, "waiting", keep_alive=1) as waiting:
        waiting.send(gen_publish("w", "after", qos=1, mid=7))
        counter_reaches(dsa_broker, metrics + "payload_budget_waits", lambda v: v >= 1,
                        "the small publish waiting")
        assert not waiting.closed_within(3.0)  # waiting: neither closed nor acknowledged
        slow.close()  # the body is cut short: its room goes back
        assert waiting.recv_exact(4, timeout=15) == gen_puback(7)
    assert eps.value("cut", "waiting", "w") == "after"
    counter_reaches(dsa_broker, metrics + "payload_bytes_reserved", lambda v: v == 0,
                    "all room given back")

    # Stopped while a connection waits: a clean exit.
    with connect_client(port, "slow-2") as slow, connect_client(port, "waiting-2") as waiting:
        slow.send(whole[:100_000])
        counter_reaches(dsa_broker, metrics + "payload_bytes_reserved", lambda v: v > 65536,
                        "the large body reserved again")
        waiting.send(gen_publish("w", "again", qos=1, mid=8))
        counter_reaches(dsa_broker, metrics + "payload_budget_waits", lambda v: v >= 2,
                        "a second wait")
        assert link.stop() == 0


def test_budget_that_is_no_positive_number_stops_the_start(link_process, mqtt_binary):
    link = link_process(mqtt_binary, env={"MQTT_PAYLOAD_BUDGET": "64M"}, wait=False)
    wait_until(lambda: not link.running, 15, message="the link to stop")
    assert link.returncode == 1
    assert "MQTT_PAYLOAD_BUDGET must be a positive whole number" in link.stderr(), link.stderr()
