"""Small helpers shared by the end-to-end tests (import as `from e2e_util import ...`)."""

import socket
import time


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago (bound to port 0 and released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _shown(value, limit=2000):
    text = value if isinstance(value, str) else repr(value)
    return text if len(text) <= limit else "..." + text[-limit:]


def wait_until(predicate, timeout=10.0, interval=0.05, message=None, what=None):
    """Polls predicate() until it returns something truthy (which is returned) or the deadline
    passes (AssertionError naming `message`/`what`, or the predicate, with the last value seen).
    Exceptions from the predicate count as "not yet"; the last one is shown on timeout.

    This is the suite's one way to look at a log, file, node or counter after an event: the
    process under test writes it on its own threads, in its own time."""
    deadline = time.monotonic() + timeout
    last_error = None
    last = None
    while True:
        try:
            result = predicate()
            if result:
                return result
            last, last_error = result, None
        except Exception as e:  # not ready yet; shown if it never gets ready
            last_error = e
        if time.monotonic() >= deadline:
            name = message or what or getattr(predicate, "__name__", "condition")
            detail = " (last error: %r)" % (last_error,) if last_error is not None else \
                " (last seen: %s)" % _shown(last)
            raise AssertionError("timed out after %.1fs waiting for %s%s" % (
                timeout, name, detail))
        time.sleep(interval)


def wait_for_text(read, text, timeout=10.0, what=None, count=1):
    """Waits until read() (a log, a file's text...) contains `text` at least `count` times;
    returns what was read. On timeout the failure shows the end of the last read."""
    seen = [""]

    def found():
        seen[0] = read()
        return seen[0].count(text) >= count
    try:
        wait_until(found, timeout, message=what or repr(text))
    except AssertionError as e:
        raise AssertionError("%s\n---- last read (end) ----\n%s" % (
            str(e).split(" (last")[0], _shown(seen[0]))) from None
    return seen[0]


def wait_for_value(read, expected, timeout=10.0, what=None):
    """Waits until read() == expected (a node value, a counter...); shows the last value read."""
    seen = [None]

    def equal():
        seen[0] = read()
        return seen[0] == expected
    try:
        wait_until(equal, timeout, message="%s to be %r" % (what or "value", expected))
    except AssertionError as e:
        raise AssertionError("%s (last read: %s)" % (str(e).split(" (last")[0],
                                                      _shown(seen[0]))) from None
    return seen[0]


def wait_port(port, host="127.0.0.1", timeout=10.0):
    """Waits until something accepts TCP connections on host:port."""
    def accepting():
        with socket.create_connection((host, port), timeout=0.5):
            return True
    return wait_until(accepting, timeout, message="%s:%d to accept connections" % (host, port))


def ok(result):
    """An invoke that succeeded: no error and a success row."""
    assert result.error is None, result.error
    assert result.rows and result.rows[0][0] is True, result.rows
    return result


def failed_text(result):
    """The failure text of an action answered with a failure row (or an error)."""
    if result.error is not None:
        return result.error.get("msg", "") if isinstance(result.error, dict) else str(result.error)
    assert result.rows and result.rows[0][0] is False, result.rows
    return result.rows[0][1]
