"""The two installable forms of the link: a DSA link folder (zip) and a Debian package with a
systemd service. Both are made from the build under test and started from where they land."""

import json
import os
import re
import shutil
import signal
import subprocess
import zipfile

import pytest

from conftest import build_dir, sanitizer_build
from e2e_util import wait_until

VERSION = "2.1.0"


# Packaging does not depend on the sanitizer in use; it runs with the plain build only.
pytestmark = pytest.mark.skipif(bool(sanitizer_build()), reason="packaging runs in the dev build")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, check=True, **kwargs)


class Started:
    """A link process started from an installed layout; always stopped."""

    def __init__(self, args, cwd, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.stderr_path = cwd / "stderr.txt"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err,
                                         start_new_session=True)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        return self.proc.returncode


@pytest.fixture
def started(request):
    procs = []

    def start(args, cwd, env=None):
        p = Started(args, cwd, env)
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.stop()
        if getattr(getattr(request.node, "rep_call", None), "failed", False):
            print("---- link stderr ----\n" + p.stderr()[-10000:])


def wait_attached(broker, proc, name="mqtt"):
    def attached():
        assert proc.proc.poll() is None, "link exited: " + proc.stderr()
        return broker.is_connected(name)

    wait_until(attached, 20, message="link to attach to the broker")


def test_link_folder_zip_starts_from_where_it_is_unpacked(tmp_path, dsa_broker, started):
    stage = tmp_path / "stage"
    run(["cmake", "--install", str(build_dir()), "--component", "link", "--strip", "--prefix",
         str(stage / "mqtt")])
    archive = tmp_path / "mqtt.zip"
    run(["zip", "-qr", str(archive), "mqtt"], cwd=stage)

    # A link manager unpacks the zip into an empty folder...
    target = tmp_path / "links"
    target.mkdir()
    run(["unzip", "-q", str(archive), "-d", str(target)])
    folder = target / "mqtt"
    names = sorted(zipfile.ZipFile(archive).namelist())
    assert "mqtt/bin/mqtt" in names and "mqtt/dslink.json" in names
    assert "mqtt/docs/operators/running.md" in names
    assert os.access(folder / "bin" / "mqtt", os.X_OK)

    manifest = json.loads((folder / "dslink.json").read_text())
    assert (manifest["name"], manifest["version"], manifest["main"]) == ("mqtt", VERSION,
                                                                         "bin/mqtt")
    for key in ("broker", "token", "name", "log", "nodes", "key", "connectors_root",
                "endpoints_root", "metrics"):
        assert key in manifest["configs"], key

    # ...fills in the broker as the value of its config and starts "main" in that folder.
    manifest["configs"]["broker"]["value"] = dsa_broker.conn_url
    (folder / "dslink.json").write_text(json.dumps(manifest))
    link = started([str(folder / "bin" / "mqtt")], folder)
    wait_attached(dsa_broker, link)
    listing = dsa_broker.list("/downstream/mqtt")
    assert "endpoints" in listing and "connectors" in listing
    assert link.stop() == 0
    assert (folder / "nodes.json").is_file() and (folder / ".dslink.key").is_file()


@pytest.fixture(scope="module")
def deb_package(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "-G", "DEB", "-B", str(out)], cwd=build_dir())
    debs = list(out.glob("mqtt_%s_*.deb" % VERSION))
    assert len(debs) == 1, list(out.iterdir())
    return debs[0]


def test_deb_holds_the_program_service_and_defaults(deb_package, tmp_path):
    listing = run(["dpkg-deb", "-c", str(deb_package)]).stdout
    entries = {line.split()[-1]: line.split()[0] for line in listing.splitlines()}
    for path in ("./usr/bin/mqtt", "./usr/share/mqtt/dslink.json",
                 "./usr/share/man/man1/mqtt.1.gz",
                 "./usr/share/doc/mqtt/operators/running.md",
                 "./lib/systemd/system/mqtt.service", "./etc/default/mqtt"):
        assert path in entries, path
    # the defaults file holds the broker token: root only
    assert entries["./etc/default/mqtt"] == "-rw-------"

    control = run(["dpkg-deb", "-I", str(deb_package)]).stdout
    assert "Package: mqtt" in control and "Version: %s" % VERSION in control
    assert "libmosquitto1" in control  # shared library dependencies are declared
    ctrl = tmp_path / "ctrl"
    run(["dpkg-deb", "-e", str(deb_package), str(ctrl)])
    assert (ctrl / "conffiles").read_text().split() == ["/etc/default/mqtt"]

    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(deb_package), str(root)])
    version = subprocess.run([str(root / "usr/bin/mqtt"), "--version"], capture_output=True,
                             text=True, timeout=20)
    assert version.returncode == 0
    assert version.stdout.startswith("mqtt %s" % VERSION)

    unit = (root / "lib/systemd/system/mqtt.service").read_text()
    for setting in ("Type=notify", "WatchdogSec=", "DynamicUser=yes", "StateDirectory=mqtt", "Restart=on-failure",
                    "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
                    "PrivateTmp=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                    "EnvironmentFile=-/etc/default/mqtt", "WorkingDirectory=/var/lib/mqtt"):
        assert setting in unit, setting


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="needs systemd-analyze")
def test_service_unit_verifies(deb_package, tmp_path):
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(deb_package), str(root)])
    unit = root / "lib/systemd/system/mqtt.service"
    # verify resolves ExecStart on this machine: point it at the unpacked program
    local = tmp_path / "mqtt.service"
    local.write_text(unit.read_text().replace("/usr/bin/mqtt", str(root / "usr/bin/mqtt")))
    # verify also looks up the unit's Documentation= manual page: the unpacked one
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
    result = subprocess.run(["systemd-analyze", "verify", str(local)], capture_output=True,
                            text=True, timeout=60, env=env)
    problems = [line for line in (result.stdout + result.stderr).splitlines()
                if "mqtt.service" in line]
    assert result.returncode == 0 and not problems, result.stdout + result.stderr


def test_installed_program_reads_broker_from_environment_and_logs_for_the_journal(
        deb_package, tmp_path, dsa_broker, started):
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(deb_package), str(root)])
    state = tmp_path / "state"
    state.mkdir()
    # what systemd gives the service: the defaults file's variables and a journal stream
    env = {"MQTT_BROKER": dsa_broker.conn_url, "MQTT_CONNECTORS_ROOT": str(state / "connectors"),
           "MQTT_ENDPOINTS_ROOT": str(state / "endpoints"), "JOURNAL_STREAM": "8:12345"}
    link = started([str(root / "usr/bin/mqtt")], state, env)
    wait_attached(dsa_broker, link)
    wait_until(lambda: "MQTTLink initialized!" in link.stderr(), 10, message="initialized")
    assert link.stop() == 0
    lines = [line for line in link.stderr().splitlines() if line]
    assert lines and all(re.match(r"<[2-7]>[A-Z]", line) for line in lines), lines[:5]
    assert any(line.startswith("<6>INFO") for line in lines)


def test_bad_broker_in_environment_is_refused(mqtt_binary, tmp_path):
    result = subprocess.run([mqtt_binary], cwd=tmp_path, capture_output=True, text=True,
                            timeout=20, env=dict(os.environ, MQTT_BROKER="ftp://nowhere"))
    assert result.returncode == 1
    assert "MQTT_BROKER: 'ftp://nowhere' is not a broker URL" in result.stderr


@pytest.mark.skipif(shutil.which("lintian") is None, reason="needs lintian")
def test_deb_passes_lintian_without_errors_or_warnings(deb_package):
    result = subprocess.run(["lintian", "--no-tag-display-limit", str(deb_package)],
                            capture_output=True, text=True, timeout=600)
    problems = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert problems == [], result.stdout


def options_and_variables(text):
    """The long options (--x) and the MQTT_/systemd variable names a text mentions."""
    return (set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text)),
            set(re.findall(r"\b(?:MQTT_[A-Z_]+|JOURNAL_STREAM|NOTIFY_SOCKET|WATCHDOG_USEC)\b",
                           text)))


@pytest.mark.skipif(shutil.which("man") is None, reason="needs man")
def test_manual_page_is_installed_renders_and_says_what_help_says(deb_package, tmp_path,
                                                                  mqtt_binary):
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(deb_package), str(root)])
    page = root / "usr/share/man/man1/mqtt.1.gz"
    assert page.is_file()
    rendered = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                              text=True, timeout=60, env=dict(os.environ, MANWIDTH="100",
                                                              MAN_KEEP_FORMATTING=""))
    assert rendered.returncode == 0 and rendered.stderr == "", rendered.stderr
    text = re.sub(r".\x08", "", rendered.stdout)  # no overstrike, should a pager add it
    for section in ("NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "SIGNALS",
                    "EXIT STATUS", "EXAMPLES"):
        assert re.search(r"^%s$" % section, text, re.M), section

    help_text = run([mqtt_binary, "--help"]).stdout
    assert options_and_variables(text) == options_and_variables(help_text)


def test_deb_maintainer_scripts_copyright_and_readme_links(deb_package, tmp_path):
    ctrl = tmp_path / "ctrl"
    run(["dpkg-deb", "-e", str(deb_package), str(ctrl)])
    scripts = {name: (ctrl / name).read_text() for name in ("postinst", "prerm", "postrm")}
    for name, text in scripts.items():
        assert os.access(ctrl / name, os.X_OK), name
        run(["sh", "-n", str(ctrl / name)])
    assert "daemon-reload" in scripts["postinst"] and "try-restart mqtt.service" in \
        scripts["postinst"]
    assert "stop mqtt.service" in scripts["prerm"] and "disable mqtt.service" in scripts["prerm"]
    assert "daemon-reload" in scripts["postrm"]

    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(deb_package), str(root)])
    doc = root / "usr/share/doc/mqtt"
    assert (doc / "copyright").read_text().startswith("Format: https://www.debian.org/")
    assert (doc / "changelog.gz").is_file()
    # Every relative link of every shipped page resolves to a shipped file.
    for page in doc.rglob("*.md"):
        for target in re.findall(r"\]\(([^)#\s]+)", page.read_text()):
            if re.match(r"[a-z]+:", target):
                continue
            assert (page.parent / target).resolve().is_file(), (page, target)

    # Every log level the manifest offers is one the program takes.
    manifest = json.loads((root / "usr/share/mqtt/dslink.json").read_text())
    kind = manifest["configs"]["log"]["type"]
    levels = re.fullmatch(r"enum\[(.*)\]", kind).group(1).split(",")
    assert levels == ["none", "fatal", "error", "warning", "info"]
    for level in levels:
        result = subprocess.run([str(root / "usr/bin/mqtt"), "--log", level, "--version"],
                                capture_output=True, text=True, timeout=20)
        assert result.returncode == 0, (level, result.stderr)
