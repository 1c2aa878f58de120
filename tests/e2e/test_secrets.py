"""No secret in clear anywhere: a connector password, endpoint user passwords and the DSA broker
token are set, every action of the tree is driven, and then every log line (highest log and debug
levels), every frame the link sent (list, invoke and subscribe responses), nodes.json, values.json
and every file of the stores are searched for them."""

import json
import os
import stat
import subprocess

import pytest

from e2e_util import free_port, ok, wait_port, wait_until
from test_configuration import hash_password
from test_connectors import Connectors, dsa_escape, make_mqtt_broker  # noqa: F401 (fixture)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

CONNECTOR_PASSWORD = "Cx-conn-9f3Kq!"
USER_PASSWORD = "Ux-user-7b2Lm!"
DOC_USER_PASSWORD = "Dx-doc-4d8Pn!"
DOC_CONNECTOR_PASSWORD = "Bx-doc-conn-1z6W!"
TOKEN = "Tx-token-5h0Rv" + "a" * 34  # a broker token is 48 characters


def walk(dsa, path, depth=0, found=None):
    """{action path: node summary} of every action below `path` (bounded depth)."""
    found = {} if found is None else found
    if depth > 6:
        return found
    listed = dsa.list(path)
    for name, child in listed.items():
        if name.startswith(("$", "@")) or not isinstance(child, dict):
            continue
        if "$invokable" in child:
            found[path + "/" + name] = child
        else:
            walk(dsa, path + "/" + name, depth + 1, found)
    return found


def files_below(root):
    for folder, _, names in os.walk(root):
        for name in names:
            yield os.path.join(folder, name)


def secret_configs(node, found):
    """Every "$$$password" value of a saved node tree."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$$$password":
                found.append(value)
            else:
                secret_configs(value, found)
    return found


def check_files(workdir, secrets, replayed=()):
    """No secret in any file below workdir, except the passwords the link must replay to an MQTT
    broker (`replayed`): those only as the "$$$password" config in nodes.json, which only this
    user may read."""
    for path in files_below(str(workdir)):
        data = open(path, "rb").read()
        allowed = ()
        if os.path.basename(path) == "nodes.json":
            allowed = set(replayed) & set(secret_configs(json.loads(data), []))
            for secret in allowed:  # once per connector, as that config only
                assert data.count(secret.encode()) == 1, path
                assert b'"$$$password": ' + json.dumps(secret).encode() in data
        for secret in secrets:
            if secret not in allowed:
                assert secret.encode() not in data, "%s holds a secret in clear" % path
        if path.endswith((".key", "nodes.json")):
            assert stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0, "%s readable by others" % path


def test_no_secret_in_logs_responses_or_files(link_process, mqtt_binary, make_dsa_broker,
                                              make_mqtt_broker, tmp_path):
    pwfile = tmp_path / "passwd"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(pwfile), "linkuser", CONNECTOR_PASSWORD],
                   check=True)
    subprocess.run(["mosquitto_passwd", "-b", str(pwfile), "docuser", DOC_CONNECTOR_PASSWORD],
                   check=True)
    mqtt = make_mqtt_broker(listener_lines=["allow_anonymous false",
                                            "password_file %s" % pwfile])
    dsa = make_dsa_broker(tokens=[TOKEN])
    dsa.set_data("/data/level", 1)
    link = link_process(mqtt_binary, broker=dsa, token=TOKEN,
                        extra_args=("--log", "info", "--debug", "2"))
    conn = Connectors(dsa, link)
    root = link.path
    invoked = set()

    def act(path, params=None, expect_ok=True, timeout=20):
        result = dsa.invoke(path, params or {}, timeout=timeout)
        invoked.add(path.rsplit("/", 1)[1])
        if expect_ok:
            ok(result)
        return result

    # connector with password, a subscription, a mapping, a publish
    act(conn.root + "/add_connector", {"Name": "c", "Endpoint": "tcp://127.0.0.1:%d" % mqtt.port,
                                       "Username": "linkuser", "Password": CONNECTOR_PASSWORD})
    conn.wait_status("c", "connected")
    cpath = conn.path("c")
    act(cpath + "/subscriptions/add_subscription", {"Topic": "in/#", "QoS": "1"})
    sub = cpath + "/subscriptions/" + dsa_escape("in/#")
    act(cpath + "/mappings/add_mapping", {"MQTT Topic": "out/level", "MQTT QoS": "1",
                                          "MQTT Retained": False, "DSA Path": "/data/level",
                                          "DSA QoS": "1"})
    act(cpath + "/publish", {"Topic": "out/x", "Value": "1", "QoS": "1", "Retained": False})
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-p", str(mqtt.port), "-u", "linkuser", "-P", CONNECTOR_PASSWORD,
         "-t", "in/1", "-m", "v"]).returncode == 0 and "in%2F1" in conn.data(sub), 15,
        message="a message on the subscription", interval=0.5)

    # endpoint with users; a client logs in with a password and publishes
    eroot = root + "/endpoints"
    wait_until(lambda: "add_endpoint" in dsa.list(eroot), 15)
    port = free_port()
    act(eroot + "/add_endpoint", {"Endpoint Name": "e", "Port": str(port),
                                  "Credentials": "password"})
    epath = eroot + "/e"
    wait_until(lambda: "add_user" in dsa.list(epath), 15)
    act(epath + "/add_user", {"Username": "ann", "Password": USER_PASSWORD})
    act(epath + "/add_user", {"Username": "bob", "Password": USER_PASSWORD + "2"})
    act(epath + "/remove_user", {"Username": "bob"})
    wait_port(port)
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-i", "dev1", "-u", "ann", "-P",
         USER_PASSWORD, "-q", "1", "-t", "t/1", "-m", "5"]).returncode == 0, 15, interval=0.5)
    wait_until(lambda: "dev1" in dsa.list(epath), 10, message="the client node")

    # a configuration document with a hashed user password and a connector password
    stored = hash_password(mqtt_binary, DOC_USER_PASSWORD)
    doc_port = free_port()
    document = {
        "endpoints": [{"name": "doc", "secure": False, "port": str(doc_port),
                       "credentials": [{"username": "alice", "password": stored}],
                       "metrics": {"x": {"topic": "s/t", "datatype": "String"}}}],
        "connectors": [{"name": "docc", "host": "127.0.0.1", "port": str(mqtt.port),
                        "secure": False, "clientId": "cfg-docc", "username": "docuser",
                        "password": DOC_CONNECTOR_PASSWORD, "mappings": []}]}
    cfg = root + "/apply_configuration"
    result = dsa.invoke(cfg + "/@call", {"Configuration": json.dumps(document)}, timeout=60)
    assert result.error is None, result.error
    invoked.add("@call")
    conn.wait_status("docc", "connected", timeout=20)

    secrets = [CONNECTOR_PASSWORD, USER_PASSWORD, USER_PASSWORD + "2", DOC_USER_PASSWORD,
               DOC_CONNECTOR_PASSWORD, TOKEN]

    # every action of the tree, each at least once (remove-like ones last)
    actions = walk(dsa, root)
    for path in sorted(actions):
        name = path.rsplit("/", 1)[1]
        if name in invoked or name in ("remove", "@remove"):
            continue
        act(path, {}, expect_ok=False)
    check_files(link.workdir, secrets, replayed=(CONNECTOR_PASSWORD, DOC_CONNECTOR_PASSWORD))
    nodes = json.loads((link.workdir / "nodes.json").read_text())
    assert sorted(secret_configs(nodes, [])) == sorted([CONNECTOR_PASSWORD,
                                                        DOC_CONNECTOR_PASSWORD])
    for path in sorted(actions, key=len, reverse=True):
        if path.endswith("/remove") and "/data/" not in path:
            act(path, {}, expect_ok=False)
    result = dsa.invoke(cfg + "/@remove", {"Configuration": json.dumps(document)}, timeout=60)
    invoked.add("@remove")
    names = {p.rsplit("/", 1)[1] for p in actions}
    assert names <= invoked, names - invoked
    assert {"add_connector", "add_endpoint", "add_user", "remove_user", "add_mapping",
            "add_subscription", "publish", "remove"} <= names

    # After a restart the link reads its secrets back (and logs while doing so).
    assert link.stop() == 0
    again = link_process(mqtt_binary, broker=dsa, token=TOKEN, cwd=link.workdir,
                         extra_args=("--log", "info", "--debug", "2"))
    Connectors(dsa, again)
    assert again.stop() == 0

    logs = link.stdout() + link.stderr() + again.stdout() + again.stderr()
    assert " DEBUG" in logs or "debug" in logs.lower()  # the debug traces were on
    frames = "\n".join(f.text for f in dsa.frames(direction="in"))
    handshakes = json.dumps(dsa.handshakes())
    for secret in secrets + [stored]:
        assert secret not in logs, "a secret in the log"
        assert secret not in frames, "a secret in a frame the link sent"
    for secret in secrets:
        assert secret not in handshakes, "a secret in the handshake"
    check_files(link.workdir, secrets)
    nodes = link.workdir / "nodes.json"
    assert stat.S_IMODE(os.stat(nodes).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(link.workdir / ".dslink.key").st_mode) == 0o600
    assert dsa.violations() == []
