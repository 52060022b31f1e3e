"""The service's HTTP control interface: state, configuration, start, stop, reset."""

import http.client
import json
import time
import urllib.parse


class ControlError(Exception):
    """The service refused a call: the HTTP status and the service's message."""

    def __init__(self, status, message):
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message


class Client:
    """The control interface at `url`. Every call waits at most `timeout` seconds for the
    service (connecting, sending, each read), except start and stop, which wait at most
    `operation_timeout`: a stop waits until the series has ended and cleaned up. A call that
    does not finish in time raises TimeoutError; one the service refuses, ControlError."""

    def __init__(self, url="http://127.0.0.1:22000", timeout=10.0, operation_timeout=60.0):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(f"not an http:// URL: {url!r}")
        self.host = parts.hostname
        self.port = parts.port or 80
        self.timeout = timeout
        self.operation_timeout = operation_timeout

    def state(self):
        """The state as the service gives it: {"state": "READY", "connected_clients": 1, ...};
        in ERROR also "error"."""
        return self._call("GET", "/v1/state")

    def wait_for_receiver(self, timeout=10.0):
        """Returns once the service counts a stream receiver (a Stream connects in the
        background); TimeoutError if none within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while self.state().get("connected_clients", 0) < 1:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no stream receiver connected within {timeout} s")
            time.sleep(0.02)

    def exposure(self):
        """The exposure time in milliseconds."""
        return self._call("GET", "/v1/config/exposure-time")["value"]

    def set_exposure(self, milliseconds):
        self._call("PUT", "/v1/config/exposure-time", {"value": milliseconds})

    def filename(self):
        """The file name the next series-start message carries."""
        return self._call("GET", "/v1/config/filename")["value"]

    def set_filename(self, name):
        self._call("PUT", "/v1/config/filename", {"value": name})

    def start(self):
        """Starts a series; returns once it runs. Exactly one stream receiver must be connected."""
        self._call("POST", "/v1/start", timeout=self.operation_timeout)

    def stop(self):
        """Stops the series under way; returns once it has ended and cleaned up."""
        self._call("POST", "/v1/stop", timeout=self.operation_timeout)

    def reset(self):
        """Leaves the ERROR state."""
        self._call("POST", "/v1/reset")

    def _call(self, method, path, body=None, timeout=None):
        # One connection per call: nothing goes stale between the calls of a slow scan.
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout or self.timeout)
        try:
            data = json.dumps(body).encode() if body is not None else None
            headers = {"Content-Type": "application/json"} if data is not None else {}
            connection.request(method, path, body=data, headers=headers)
            reply = connection.getresponse()
            text = reply.read().decode("utf-8", "replace")
        finally:
            connection.close()
        if not 200 <= reply.status < 300:
            raise ControlError(reply.status, _message(text))
        return json.loads(text) if text else None


def _message(text):
    """The service's message from an error reply ({"error": "..."}), else the reply's text."""
    try:
        parsed = json.loads(text)
    except ValueError:
        return text.strip()
    if isinstance(parsed, dict) and isinstance(parsed.get("error"), str):
        return parsed["error"]
    return text.strip()
