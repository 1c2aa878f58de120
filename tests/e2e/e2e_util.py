"""Small helpers shared by the end-to-end tests (import as `from e2e_util import ...`)."""

import socket
import time


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago (bound to port 0 and released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.05, message=None):
    """Polls predicate() until it returns something truthy (which is returned) or the deadline
    passes (AssertionError naming `message`, or the predicate). Exceptions from the predicate
    count as "not yet"; the last one is shown on timeout."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            result = predicate()
            if result:
                return result
        except Exception as e:  # not ready yet; shown if it never gets ready
            last_error = e
        if time.monotonic() >= deadline:
            what = message or getattr(predicate, "__name__", "condition")
            detail = " (last error: %r)" % (last_error,) if last_error is not None else ""
            raise AssertionError("timed out after %.1fs waiting for %s%s" % (
                timeout, what, detail))
        time.sleep(interval)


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
