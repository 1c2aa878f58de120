"""The mqtt link process: command line, environment, start-up, shut-down and its root nodes."""

import json
import os
import re
import signal
import subprocess

import pytest

from conftest import SANITIZER_MARKERS
from e2e_util import wait_for_text, wait_until

NO_NETWORK_NOTE = "this build has no broker connection"
PARSING_FAILED_LINE = "Error: link instance creation failed - parsing options failed"


def run(binary, args, cwd, env=None, timeout=20):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([binary] + args, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


class LocalLink:
    """The link started without a broker (its tree stays local); always torn down."""

    def __init__(self, binary, workdir, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.workdir = workdir
        self.stderr_path = workdir / "stderr.txt"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [binary, "--nodes", str(workdir / "nodes.json"), "--key",
                 str(workdir / ".dslink.key")],
                cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_initialized(self):
        wait_until(lambda: "MQTTLink initialized!" in self.stderr() or self.proc.poll() is not None,
                   15, message="MQTTLink initialized!")
        assert self.proc.poll() is None, self.stderr()

    def terminate(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            return None


@pytest.fixture
def local_link(mqtt_binary, tmp_path, request):
    links = []

    def start(env=None, name="link"):
        workdir = tmp_path / name
        workdir.mkdir(exist_ok=True)
        link = LocalLink(mqtt_binary, workdir, env)
        links.append(link)
        return link

    yield start
    failed = any(getattr(getattr(request.node, "rep_" + w, None), "failed", False)
                 for w in ("setup", "call"))
    problems = []
    for link in links:
        link.terminate()
        found = [m for m in SANITIZER_MARKERS if m in link.stderr()]
        if failed or found:
            print("---- link stderr ----\n" + link.stderr()[-20000:])
        problems += found
    if problems:
        pytest.fail("sanitizer reports: " + ", ".join(problems), pytrace=False)


@pytest.mark.parametrize("args,env,expected", [
    (["--no-such-option"], {}, "unknown option '--no-such-option'; the options are --broker,"),
    (["--name", "bad name"], {},
     "--name: invalid link name 'bad name': it holds ' '; a link name is 1 to 84 letters, digits,"
     " '_' and '-', not starting or ending with '-'"),
    (["--name", "-x"], {}, "--name: invalid link name '-x': it starts or ends with '-'"),
    (["--log", "loud"], {},
     "--log: unknown log level 'loud'; use none, fatal, error, warning (or warn) or info, or 0 to 4"),
    (["--debug", "7"], {}, "--debug: debug level must be 0, 1 or 2, not '7'"),
    (["--broker", "ftp://x"], {},
     "--broker: 'ftp://x' is not a broker URL: it must start with http:// or https://"),
    (["--broker"], {}, "option --broker needs a value (--broker VALUE or --broker=VALUE)"),
    ([], {"MQTT_BROKER": "ftp://x"},
     "MQTT_BROKER: 'ftp://x' is not a broker URL: it must start with http:// or https://"),
    ([], {"MQTT_BROKER": "http://"}, "MQTT_BROKER: the broker URL 'http://' names no host"),
    (["--hash-password", "--log", "loud"], {}, "--log: unknown log level 'loud'"),
])
def test_refused_option_names_it_its_problem_and_what_is_accepted(mqtt_binary, tmp_path, args,
                                                                  env, expected):
    result = run(mqtt_binary, args, tmp_path, env=env)
    assert result.returncode == 1, result.stderr
    # The line that names the option first; a link start then ends with the fixed line that
    # scripts look for. The password tool starts no link and says only the first.
    lines = result.stderr.splitlines()
    ending = [] if "--hash-password" in args else [PARSING_FAILED_LINE]
    assert len(lines) == 1 + len(ending) and expected in lines[0], result.stderr
    assert lines[1:] == ending, result.stderr
    assert result.stdout == ""


def test_hash_password_takes_the_log_option(mqtt_binary, tmp_path):
    result = subprocess.run([mqtt_binary, "--hash-password", "--log", "info"], input="s3cret\n",
                            capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"\d+:[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+\n", result.stdout), result.stdout


def test_help_explains_options_and_environment(mqtt_binary, tmp_path):
    result = run(mqtt_binary, ["--help"], tmp_path)
    assert result.returncode == 0, result.stderr
    for word in ("--broker", "--token", "--name", "--log", "--nodes", "--key",
                 "MQTT_CONNECTORS_ROOT", "MQTT_ENDPOINTS_ROOT"):
        assert word in result.stdout, word
    # Only the text, on stdout: no log lines before it.
    assert result.stdout.startswith("usage: "), result.stdout[:200]
    assert result.stderr == ""


def test_help_groups_every_option_and_names_environment_and_files(mqtt_binary, tmp_path):
    text = run(mqtt_binary, ["--help"], tmp_path).stdout
    groups = ["DSA connection:", "storage:", "logging", "tools:", "other:", "environment",
              "files"]
    starts = [text.find("\n" + g) for g in groups]
    assert all(s >= 0 for s in starts) and starts == sorted(starts), text
    sections = dict(zip(groups, [text[a:b] for a, b in zip(starts, starts[1:] + [len(text)])]))
    for group, words in [
            ("DSA connection:", ["--broker", "--token", "--name", "--insecure"]),
            ("storage:", ["--nodes", "--key"]),
            ("logging", ["--log", "--debug"]),
            ("tools:", ["--hash-password"]),
            ("other:", ["--help", "--version"]),
            ("environment", ["MQTT_BROKER", "MQTT_TOKEN", "MQTT_CONNECTORS_ROOT",
                             "MQTT_ENDPOINTS_ROOT", "MQTT_ENDPOINT_MAX_CLIENTS",
                             "MQTT_ENDPOINT_MAX_VALUES_PER_CLIENT", "MQTT_PAYLOAD_BUDGET",
                             "JOURNAL_STREAM"]),
            ("files", ["dslink.json", "nodes.json", ".dslink.key", ".lock", "values.json",
                       "rootCA.pem", "rootCA.key"])]:
        for word in words:
            assert word in sections[group], (group, word)
    # The options are parsed by the SDK, which names them all after a bad option: each option it
    # knows must be in our grouped text too.
    sdk_refusal = run(mqtt_binary, ["--no-such-option"], tmp_path).stderr
    sdk_options = set(re.findall(r"(--[a-z-]+)", sdk_refusal.split("the options are")[1]))
    assert {"--broker", "--key", "--insecure", "--version"} <= sdk_options, sdk_refusal
    for option in sdk_options:
        assert re.search(r"^\s+%s\b" % re.escape(option), text, re.M), option


@pytest.mark.parametrize("option", ["--help", "--version"])
def test_help_and_version_print_no_log_lines(mqtt_binary, tmp_path, option):
    result = run(mqtt_binary, [option], tmp_path)
    assert result.returncode == 0, result.stderr
    logged = [ln for ln in (result.stdout + result.stderr).splitlines()
              if re.match(r"\d{4}-\d\d-\d\dT\d\d:", ln)]
    assert logged == []


def test_start_up_logs_version_and_sigterm_exits_0(local_link):
    link = local_link()
    link.wait_initialized()
    assert link.terminate() == 0, link.stderr()
    err = link.stderr()
    assert "(9025)" in err and "mqtt 2.1.0" in err
    assert "Using MQTT_CONNECTORS_ROOT=\"connectors\" (default)" in err
    assert "Using MQTT_ENDPOINTS_ROOT=\"endpoints\" (default)" in err
    # The root nodes are saved with the tree; the configuration node is not.
    tree = json.loads((link.workdir / "nodes.json").read_text())["nodes"]
    assert tree["endpoints"]["configs"]["$name"] == "Endpoints"
    assert tree["connectors"]["configs"]["$name"] == "Connectors"
    assert "apply_configuration" not in tree


def test_store_roots_from_environment(local_link, tmp_path):
    link = local_link(env={"MQTT_CONNECTORS_ROOT": str(tmp_path / "c-store"),
                           "MQTT_ENDPOINTS_ROOT": ""})
    link.wait_initialized()
    assert link.terminate() == 0
    err = link.stderr()
    assert "Using MQTT_CONNECTORS_ROOT=\"%s\" (set)" % (tmp_path / "c-store") in err
    # An empty value means the default.
    assert "Using MQTT_ENDPOINTS_ROOT=\"endpoints\" (default)" in err


def test_restart_keeps_roots_and_exits_0_again(local_link):
    first = local_link(name="same")
    first.wait_initialized()
    assert first.terminate() == 0
    second = local_link(name="same")
    second.wait_initialized()
    assert second.terminate() == 0, second.stderr()
    assert "add_node failed" not in second.stderr()


def test_root_nodes_on_the_broker(link_process, mqtt_binary, dsa_broker, tmp_path):
    store = tmp_path / "stores"
    env = {"MQTT_CONNECTORS_ROOT": str(store / "c"), "MQTT_ENDPOINTS_ROOT": str(store / "e")}
    link = link_process(mqtt_binary, env=env, wait=False)
    wait_until(lambda: NO_NETWORK_NOTE in link.stderr() or dsa_broker.is_connected(link.name),
               20, message="link to connect to the broker")
    if NO_NETWORK_NOTE in link.stderr():
        pytest.skip("the SDK in this build has no broker connection yet")
    wait_until(lambda: "MQTTLink connected!" in link.stderr(), 10, message="MQTTLink connected!")

    root = dsa_broker.list(link.path)
    assert root["endpoints"]["$name"] == "Endpoints"
    assert root["connectors"]["$name"] == "Connectors"
    config = dsa_broker.list(link.path + "/apply_configuration")
    assert json.loads(config["$input_schema"]) == {"title": "input schema"}
    assert json.loads(config["$result_schema"]) == {"title": "result schema"}
    wait_for_text(link.stderr, "MQTTLink initialized!")
    assert link.stop() == 0
