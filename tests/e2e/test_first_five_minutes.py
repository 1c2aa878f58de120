"""docs/operators/first-five-minutes.md, run as written.

The page marks each shell block it means to be run with an HTML comment on the line before the
fence (invisible when the page is rendered):

    <!-- run -->                 run the block once; it must exit 0
    <!-- run: until "TEXT" -->   run the block again (up to a deadline) until it exits 0 and its
                                 output contains TEXT: for steps that wait for something
    <!-- run: install -->        the install and build step
    <!-- not run: REASON -->     shown to the reader only

Every `sh` block carries one of these, so a new block cannot silently escape the test.

Each block runs as written with `bash -e -c`, in the top folder of the checkout, like a reader
typing it into one shell. The page's first block sets its variables with `${VAR:-default}`; the
test sets the same variables in the environment of every block, so the defaults give way to
the test's values and nothing in the page's text is replaced:

- DSA_BROKER_PORT, ENDPOINT_PORT, MOSQUITTO_PORT: free loopback ports, found by binding port 0;
- MQTT_BUILD_DIR: the build under test (the tests' usual variable, default build/dev);
- MQTT_WORK_DIR: a temporary folder instead of the checkout's first-steps/.

The install block (install-deps and the build) is skipped when the build under test has the
program already, which is how the tests run (after the build); otherwise the test fails, asking
for a build, rather than installing packages itself. All other blocks run.

Background programs the page starts with `&` (the DSA test broker, the link, mosquitto) stay in
the process group of the block that started them; each block gets a group of its own, and at
the end the test stops every group it started (SIGTERM, then SIGKILL after a bounded wait).
"""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import REPO, SANITIZER_MARKERS, build_dir, build_binary

PAGE = REPO / "docs" / "operators" / "first-five-minutes.md"
RUN_TIMEOUT = 20      # seconds one run of a block may take
UNTIL_DEADLINE = 30   # seconds an `until` block may keep being retried

MARK = re.compile(r"^<!-- (run|run: install|run: until \"(?P<until>(?:[^\"\\]|\\.)*)\"|"
                  r"not run: [^>]*) -->\n```sh\n(?P<script>.*?)\n```$", re.M | re.S)


def page_steps():
    text = PAGE.read_text()
    steps = []
    for m in MARK.finditer(text):
        kind = m.group(1)
        until = m.group("until")
        if until is not None:
            kind, until = "until", until.replace('\\"', '"')
        steps.append((kind, until, m.group("script")))
    return text, steps


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Shell:
    """Runs blocks; remembers the process group of each so that its background programs can be
    stopped at the end."""

    def __init__(self, env, workdir):
        self.env = env
        self.workdir = workdir
        self.groups = []
        self.count = 0

    def run(self, script):
        self.count += 1
        out_path = self.workdir / ("block-%d.out" % self.count)
        with open(out_path, "wb") as out:
            # Output goes to a file: a background program that keeps the block's stdout open
            # must not keep the test waiting for the end of a pipe.
            proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=REPO, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.groups.append(proc.pid)
        try:
            code = proc.wait(RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
            code = "timeout"
        return code, out_path.read_text(errors="replace")

    def stop_all(self):
        for group in self.groups:
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                continue
        for group in self.groups:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.killpg(group, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                try:
                    os.killpg(group, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def test_every_shell_block_is_marked():
    text, steps = page_steps()
    assert text.count("```sh\n") == len(steps), "a sh block without a run marker"
    kinds = [kind for kind, _, _ in steps]
    assert kinds.count("run: install") == 1
    assert kinds.count("until") >= 5


def test_first_five_minutes_page_runs_as_written(tmp_path):
    mqtt = build_binary("src/mqtt")  # fails clearly when the build under test is missing
    assert Path(mqtt).is_file()
    _, steps = page_steps()
    env = dict(os.environ)
    env.update(DSA_BROKER_PORT=str(free_port()), ENDPOINT_PORT=str(free_port()),
               MOSQUITTO_PORT=str(free_port()), MQTT_BUILD_DIR=str(build_dir()),
               MQTT_WORK_DIR=str(tmp_path / "first-steps"))
    # The link is started without a token or a manifest of its own: keep the environment of
    # the caller from changing where it connects.
    for name in ("MQTT_BROKER", "MQTT_TOKEN", "MQTT_CONNECTORS_ROOT", "MQTT_ENDPOINTS_ROOT"):
        env.pop(name, None)
    shell = Shell(env, tmp_path)
    done = []
    try:
        for kind, until, script in steps:
            if kind == "run: install" or kind.startswith("not run"):
                continue
            if kind == "run":
                code, out = shell.run(script)
                assert code == 0, "block failed (%s):\n%s\n---- output ----\n%s" % (
                    code, script, out)
            else:
                deadline = time.monotonic() + UNTIL_DEADLINE
                while True:
                    code, out = shell.run(script)
                    if code == 0 and until in out:
                        break
                    assert time.monotonic() < deadline, (
                        "block never showed %r:\n%s\n---- last output (%s) ----\n%s" % (
                            until, script, code, out))
                    time.sleep(0.3)
            done.append(script)
    except AssertionError:
        work = tmp_path / "first-steps"
        for log in ("link.log", "dsa-broker.log", "mosquitto.log"):
            path = work / log
            if path.is_file():
                print("---- %s ----\n%s" % (log, path.read_text(errors="replace")[-8000:]))
        raise
    finally:
        shell.stop_all()
    link_log = (tmp_path / "first-steps" / "link.log").read_text(errors="replace")
    found = [m for m in SANITIZER_MARKERS if m in link_log]
    assert not found, "sanitizer reports in link.log:\n" + link_log[-20000:]
    assert len(done) == len([s for s in steps if s[0] in ("run", "until")])
    # What the page says the link keeps in its working directory is there.
    state = tmp_path / "first-steps" / "link"
    assert (state / "nodes.json").is_file() and (state / ".dslink.key").is_file()
    saved = (state / "nodes.json").read_text()
    for name in ("line1", "plant", "temp", "plant%2F#"):
        assert '"%s"' % name in saved, name
