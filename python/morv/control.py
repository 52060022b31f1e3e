"""The service's HTTP control interface: state, configuration, start, stop, reset."""

from __future__ import annotations

import datetime
import http.client
import json
import math
import numbers
import time
import urllib.parse
from typing import Any

# The header in which the service names the series a start began.
SERIES_ID_HEADER = "Morv-Series-Id"
_MILLISECOND = datetime.timedelta(milliseconds=1)


class ControlError(Exception):
    """The service refused a call: the HTTP status and the service's message."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message


class Client:
    """The control interface at `url`. Every call waits at most `timeout` seconds for the
    service (connecting, sending, each read), except start and stop, which wait at most
    `operation_timeout`: a stop waits until the series has ended and cleaned up. A call that
    does not finish in time raises TimeoutError; one the service refuses, ControlError."""

    def __init__(self, url: str = "http://127.0.0.1:22000", timeout: float = 10.0,
                 operation_timeout: float = 60.0) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(f"not an http:// URL: {url!r}")
        self.host = parts.hostname
        self.port = parts.port or 80
        self.timeout = timeout
        self.operation_timeout = operation_timeout

    def state(self) -> dict[str, Any]:
        """The state as the service gives it: {"state": "READY", "connected_clients": 1, ...};
        in ERROR also "error"."""
        return self._call("GET", "/v1/state")

    def wait_for_receiver(self, timeout: float = 10.0) -> None:
        """Returns once the service counts a stream receiver (a Stream connects in the
        background); TimeoutError if none within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while self.state().get("connected_clients", 0) < 1:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no stream receiver connected within {timeout} s")
            time.sleep(0.02)

    def exposure(self) -> int:
        """The exposure time in milliseconds."""
        return self._call("GET", "/v1/config/exposure-time")["value"]

    def exposure_time(self) -> datetime.timedelta:
        """The exposure time as a timedelta."""
        return self.exposure() * _MILLISECOND

    def set_exposure(self, exposure: int | datetime.timedelta) -> None:
        """Sets the exposure time: a timedelta, or a number of milliseconds. The service counts
        whole milliseconds: anything else (1.5, timedelta(microseconds=1500), "1000") raises
        ValueError here rather than being cut short by the service."""
        self._call("PUT", "/v1/config/exposure-time", {"value": milliseconds(exposure)})

    def filename(self) -> str:
        """The file name the next series-start message carries."""
        return self._call("GET", "/v1/config/filename")["value"]

    def set_filename(self, name: str) -> None:
        self._call("PUT", "/v1/config/filename", {"value": name})

    def start(self) -> int | None:
        """Starts a series; returns its id (the `series_id` of its Series and its file) once it
        runs, None from a service that does not name it. Exactly one stream receiver must be
        connected."""
        _body, headers = self._request("POST", "/v1/start", timeout=self.operation_timeout)
        named = headers.get(SERIES_ID_HEADER)
        return int(named) if named is not None and named.isdigit() else None

    def stop(self) -> None:
        """Stops the series under way; returns once it has ended and cleaned up."""
        self._call("POST", "/v1/stop", timeout=self.operation_timeout)

    def reset(self) -> None:
        """Leaves the ERROR state."""
        self._call("POST", "/v1/reset")

    def _call(self, method: str, path: str, body: Any = None, timeout: float | None = None) -> Any:
        return self._request(method, path, body, timeout)[0]

    def _request(self, method: str, path: str, body: Any = None,
                 timeout: float | None = None) -> tuple[Any, http.client.HTTPMessage]:
        """The reply's JSON (None for an empty body) and headers; ControlError for a refusal."""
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
        return (json.loads(text) if text else None), reply.headers


def milliseconds(exposure: Any) -> int:
    """`exposure` as whole milliseconds: a timedelta, an integer, or a float without a fraction;
    ValueError for anything else."""
    if isinstance(exposure, datetime.timedelta):
        whole, rest = divmod(exposure, _MILLISECOND)
        if rest:
            raise ValueError(f"the exposure {exposure} is not a whole number of milliseconds")
        return whole
    if isinstance(exposure, bool) or not isinstance(exposure, numbers.Real):
        raise ValueError(f"the exposure must be a timedelta or a number of milliseconds, not {exposure!r}")
    if isinstance(exposure, numbers.Integral):
        return int(exposure)
    if not math.isfinite(exposure) or not float(exposure).is_integer():
        raise ValueError(f"the exposure {exposure!r} ms is not a whole number of milliseconds")
    return int(exposure)


def _message(text: str) -> str:
    """The service's message from an error reply ({"error": "..."}), else the reply's text."""
    try:
        parsed = json.loads(text)
    except ValueError:
        return text.strip()
    if isinstance(parsed, dict) and isinstance(parsed.get("error"), str):
        return parsed["error"]
    return text.strip()
