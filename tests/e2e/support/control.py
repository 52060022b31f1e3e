"""The service's control interface as the Python end-to-end tests reach it: a free port, one
request, a wait for a state, and a check that names what failed."""

import socket
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=body.encode() if body is not None else None)
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.status, r.read().decode()


def await_state(port, text, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if text in http(port, "GET", "/v1/state")[1]:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError(f"state never held {text}")


def check(condition, what):
    if not condition:
        raise AssertionError(what)
