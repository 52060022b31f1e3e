"""The event stream: the service's PUSH socket read as a PULL socket, series into NumPy arrays.

The receiving is done by the compiled extension `morv._morv`, which is morv-receive's own
connection, ZMTP reader, framing checker and batch parser: the JSON of a batch is read straight
into its final rows, each field in the type a series file stores it in (see Series), in memory
kept from the rows before once NumPy let them go, and a series' problems are named as
morv-receive names them. The extension speaks ZMTP 3 itself (NULL mechanism, the socket type
PULL) instead of going through libzmq, which would first gather every batch in fresh memory.
"""

from __future__ import annotations

import collections
import json
import re
import time
from collections.abc import Iterator

import numpy as np

from morv.series import Series, events_from_rows

try:
    from morv import _morv
except ImportError:  # a checkout without a build: control and files work, the stream does not
    _morv = None

# The core hands back control this often, so that Ctrl-C is noticed while a series is awaited.
_STEP = 0.2


class StreamError(Exception):
    """The stream cannot go on: the peer is not a sender this client can use (not ZMTP, another
    security mechanism, not a PUSH socket), or its host does not resolve."""


class Stream:
    """A PULL connection to the data port at `endpoint` ("tcp://host:port"). It connects in the
    background and again whenever the sender went away, as a ZeroMQ socket does; the service
    counts it as its receiver while it is connected. `handshake_timeout`: seconds from the TCP
    connection to the sender's greeting. Use it as a context manager, or call close()."""

    def __init__(self, endpoint: str = "tcp://127.0.0.1:22001", handshake_timeout: float = 10.0) -> None:
        if _morv is None:
            raise ImportError("morv._morv, the compiled part of morv, was not found: build the project "
                              "(make build) and set MORV_BUILD_DIR to the build folder, or install the package")
        host, port = _parse_endpoint(endpoint)
        self.endpoint = endpoint
        self._core = _morv.StreamCore(host, port, handshake_timeout)
        self._pending = collections.deque()
        self._config = None  # of the series open: a series ends before the next one starts
        # Faults found outside any series (a batch without its series-start, an unknown message).
        self.stray_problems: list[str] = []
        # The last series that batches() went through, without its events.
        self.last_series: Series | None = None

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; a series still under way is dropped."""
        if self._core is not None:
            self._core.stop()
            self._core = None

    @property
    def connected(self) -> bool:
        return self._core is not None and self._core.connected

    def next_series(self, timeout: float | None = None) -> Series:
        """Waits for the next series to end (its series-end, or cut short: the sender went away,
        or a new series-start came first) and gives it with all its events (but those batches()
        gave). `timeout`: seconds, None to wait for ever; TimeoutError when no series ended in
        time (one under way goes on being received and comes with the next call)."""
        self._core_or_closed().keep_series(True)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            item = self._next_item(deadline)
            if item is None:
                raise TimeoutError(f"no series ended within {timeout} s")
            if item[0] == "end":
                return self._series(item[1], events_from_rows(item[2], item[3]))

    def batches(self, timeout: float | None = None) -> Iterator[np.ndarray]:
        """Yields the events of each batch of the next series as it arrives (a structured array,
        possibly empty), until that series ends; then `last_series` tells how it ended (its
        `events` is None). From the call on, batches are no longer kept for next_series: events
        of the series under way that arrived before the call come first, as one array.
        `timeout`: seconds to wait for each next batch."""
        self._core_or_closed().keep_series(False)
        return self._batches(timeout)

    def _batches(self, timeout):
        try:
            while True:
                deadline = None if timeout is None else time.monotonic() + timeout
                item = self._next_item(deadline)
                if item is None:
                    raise TimeoutError(f"no batch within {timeout} s")
                if item[0] == "batch":
                    yield events_from_rows(item[2], item[3])
                elif item[0] == "end":
                    if len(item[3]):  # kept whole before the call, and no batch came after it
                        yield events_from_rows(item[2], item[3])
                    self.last_series = self._series(item[1], None)
                    return
        finally:
            if self._core is not None:
                self._core.keep_series(True)

    def _core_or_closed(self):
        if self._core is None:
            raise ValueError("the stream is closed")
        return self._core

    def _next_item(self, deadline):
        """The next item of the core that a caller acts on; None at the deadline."""
        core = self._core_or_closed()
        while True:
            while self._pending:
                item = self._pending.popleft()
                if item[0] == "start":
                    self._config = json.loads(item[1]).get("config")
                elif item[0] == "stray":
                    self.stray_problems.append(item[1])
                else:
                    return item
            left = _STEP if deadline is None else min(_STEP, deadline - time.monotonic())
            if left <= 0:
                return None
            items = core.poll(left)
            if not items and core.gave_up:
                raise StreamError(self.stray_problems[-1] if self.stray_problems else
                                  f"gave up on {core.endpoint}")
            self._pending.extend(items)

    def _series(self, summary, events):
        config, self._config = self._config, None
        if not isinstance(config, dict):
            config = {"ExposureTime": summary["exposure_ns"], "Filename": summary["filename"]}
        return Series(series_id=summary["series_id"], config=config, events=events,
                      complete=summary["complete"], problems=list(summary["problems"]),
                      batches=summary["batches"], seconds=summary["seconds"], account=summary["account"])


def _parse_endpoint(endpoint):
    m = re.fullmatch(r"tcp://(\[([^\]]+)\]|[^:/\[\]]+):(\d+)", endpoint)
    if not m or not 1 <= int(m.group(3)) <= 65535:
        raise ValueError(f"not a tcp://host:port endpoint: {endpoint!r}")
    return m.group(2) or m.group(1), m.group(3)
