"""Fixtures for the end-to-end tests: the DSA test broker and link processes under test."""

import itertools
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from dsa_broker import DSABroker
from e2e_util import wait_until

REPO = Path(__file__).resolve().parents[2]
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def build_dir():
    return Path(os.environ.get("MQTT_BUILD_DIR", REPO / "build" / "dev"))


def build_binary(rel):
    """Absolute path of a built executable (`rel` below $MQTT_BUILD_DIR, e.g. "src/mqtt");
    fails the test clearly when it has not been built."""
    path = Path(rel) if os.path.isabs(rel) else build_dir() / rel
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail("executable %s is missing: build first (cmake --build --preset dev -j2) or "
                    "point MQTT_BUILD_DIR at the build directory" % path, pytrace=False)
    return str(path)


def sanitizer_build():
    """The sanitizers the build under test was made with ("" for none). Under AddressSanitizer
    freed memory waits in a quarantine of up to 256 MB, so the resident size of a link says
    nothing about what the link itself keeps."""
    cache = build_dir() / "CMakeCache.txt"
    found = cache.is_file() and re.search(r"^MQTT_SANITIZE:STRING=(\S*)", cache.read_text(), re.M)
    return found.group(1) if found else ""


@pytest.fixture
def mqtt_binary():
    return build_binary("src/mqtt")


@pytest.fixture
def sdk_example_binary():
    return build_binary("sdk/sdk_example")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: fault and soak tests that take minutes; scripts/test-all.sh runs them "
        "in the dev build only (-m 'not slow' deselects them)")
    config.addinivalue_line(
        "markers", "asan: tests through parsers, buffers and object lifetimes (packets, frames, "
        "documents, payloads, HTTP requests, connectors and endpoints added and removed); "
        "scripts/test-all.sh runs only these under AddressSanitizer (--full runs all)")


# The files whose tests get the "asan" marker. The others drive the command line, the
# documentation, the packaging, the test broker itself or timing of reconnects and forwarding
# queues whose code the files here reach as well.
ASAN_FILES = {
    "test_configuration.py", "test_connectors.py", "test_connector_forwarding.py",
    "test_dsa_robustness.py", "test_endpoint_clients.py", "test_endpoint_mqtt5.py",
    "test_endpoint_nodes.py", "test_endpoint_protocol.py", "test_payload_budget.py",
    "test_prometheus.py", "test_sdk_protocol.py", "test_sparkplug.py",
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.fspath.basename in ASAN_FILES:
            item.add_marker(pytest.mark.asan)


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # keeps each phase's report on the item so fixtures know at teardown whether the test failed
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def test_failed(request):
    return any(getattr(getattr(request.node, "rep_" + when, None), "failed", False)
               for when in ("setup", "call"))


test_failed.__test__ = False  # a helper, not a test


@pytest.fixture
def make_dsa_broker(request):
    """Factory: make_dsa_broker(**DSABroker kwargs) -> started broker on a free loopback port,
    stopped at teardown. On failure its protocol violations and last frames are printed."""
    brokers = []

    def make(**kwargs):
        kwargs.setdefault("port", 0)
        broker = DSABroker(**kwargs).start()
        brokers.append(broker)
        return broker

    yield make
    for broker in brokers:
        if test_failed(request):
            print("---- DSA broker on port %s: violations ----" % broker.port)
            for v in broker.violations():
                print(v)
            print("---- last frames ----")
            for f in broker.frames()[-60:]:
                print("%.3f %s %s %s" % (f.time, f.link, "<-" if f.direction == "in" else "->",
                                         f.text[:500]))
            print("---- handshakes ----")
            for h in broker.handshakes()[-10:]:
                print(h)
        broker.stop()


@pytest.fixture
def dsa_broker(make_dsa_broker):
    """A DSABroker with default settings on a free loopback port."""
    return make_dsa_broker()


class LinkProcess:
    """A link executable started by the `link_process` fixture."""

    def __init__(self, proc, name, args, workdir, stdout_path, stderr_path, broker):
        self.proc = proc
        self.name = name
        self.args = args
        self.workdir = Path(workdir)
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path
        self.broker = broker
        self.signalled = None

    @property
    def pid(self):
        return self.proc.pid

    @property
    def running(self):
        return self.proc.poll() is None

    @property
    def returncode(self):
        return self.proc.poll()

    @property
    def path(self):
        """Where the link appears on the broker, e.g. /downstream/mqtt."""
        return self.broker.link_path(self.name) if isinstance(self.broker, DSABroker) else None

    def stdout(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def stderr(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def stop(self, timeout=10.0):
        """SIGTERM, wait up to `timeout`, then SIGKILL. Returns the exit code."""
        if self.running:
            self.signalled = signal.SIGTERM
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.proc.returncode

    def kill(self):
        if self.running:
            self.signalled = signal.SIGKILL
            self.proc.kill()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        return self.proc.returncode

    def problems(self):
        """Sanitizer reports, or a death by a signal nobody sent."""
        found = [m for m in SANITIZER_MARKERS if m in self.stderr()]
        rc = self.proc.returncode
        if rc is not None and rc < 0 and -rc != self.signalled:
            found.append("died with signal %d" % -rc)
        return found

    def dump(self):
        print("---- %s (pid %d, exit %s): %s" % (self.name, self.pid, self.returncode,
                                                  " ".join(self.args)))
        print("---- stdout ----\n" + self.stdout()[-20000:])
        print("---- stderr ----\n" + self.stderr()[-20000:])


@pytest.fixture
def link_process(request, tmp_path):
    """Factory: start_link(binary, name="mqtt", ...) -> LinkProcess.

    Runs `binary --broker <conn url> --name <name> --nodes <dir>/nodes.json --key <dir>/.dslink.key
    [--token T] [--log L] [extra_args]` in its own directory (cwd; default a fresh one below
    tmp_path) and, when `broker` is a DSABroker, waits until the broker sees a new connection of
    `name`. Teardown: SIGTERM, then SIGKILL after 10 s; prints stdout/stderr when the test failed,
    and fails on sanitizer reports or unexpected crashes. Start again with the same `cwd` to keep
    the key file (restart)."""
    procs = []
    counter = itertools.count(1)
    log_dir = tmp_path / "logs"
    log_dir.mkdir(exist_ok=True)

    def start_link(binary, name="mqtt", extra_args=(), env=None, cwd=None, broker=None,
                   token=None, log=None, nodes=None, key=None, wait=True, timeout=20.0):
        binary = build_binary(binary)
        if broker is None:
            broker = request.getfixturevalue("dsa_broker")
        url = broker.conn_url if isinstance(broker, DSABroker) else str(broker)
        index = next(counter)
        workdir = Path(cwd) if cwd is not None else tmp_path / ("link-%s-%d" % (name, index))
        workdir.mkdir(parents=True, exist_ok=True)
        args = [binary, "--broker", url, "--name", name,
                "--nodes", str(nodes or workdir / "nodes.json"),
                "--key", str(key or workdir / ".dslink.key")]
        if token is not None:
            args += ["--token", token]
        if log is not None:
            args += ["--log", log]
        args += [str(a) for a in extra_args]
        full_env = dict(os.environ)
        full_env.update(env or {})
        before = broker.stats(name).get("connects", 0) if isinstance(broker, DSABroker) else 0
        stdout_path = log_dir / ("%s-%d.stdout" % (name, index))
        stderr_path = log_dir / ("%s-%d.stderr" % (name, index))
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            proc = subprocess.Popen(args, cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
        link = LinkProcess(proc, name, args, workdir, stdout_path, stderr_path, broker)
        procs.append(link)
        if wait and isinstance(broker, DSABroker):
            def connected():
                if not link.running:  # its output is printed at teardown
                    pytest.fail("%s exited with %s before connecting" % (name, link.returncode),
                                pytrace=False)
                return broker.is_connected(name) and \
                    broker.stats(name).get("connects", 0) > before
            wait_until(connected, timeout, message="link %s to connect to the broker" % name)
        return link

    yield start_link

    failures = []
    for link in procs:
        link.stop()
        problems = link.problems()
        if problems or test_failed(request):
            link.dump()
        if problems:
            failures.append("%s: %s" % (link.name, ", ".join(problems)))
    if failures:
        pytest.fail("link process problems: " + "; ".join(failures), pytrace=False)
