"""Following a series file while morv-receive writes it (open_series(path, follow=True)): the rows
of each flush as they become readable, until the series' record says the series ended.

The file is opened again at every look, in single-writer/multi-reader mode, and closed before
the rows are handed on: its attributes (event_count, end_state) are only seen anew by a fresh
open, and a reader that kept it open would hold off the writer where it has to leave that mode
(to widen a dataset). A look reads the rows every asked field holds up to the last count the
writer made after a flush, never past it, so that each row is given once, whole, in order."""

from __future__ import annotations

import os
import time
from collections.abc import Iterator, Sequence

import numpy as np

from morv import files
from morv.series import Series

# The most rows one look reads and hands on: a file followed from far behind its writer comes in
# pieces of this many (64 to 160 MiB with the usual fields), not whole.
MAX_ROWS = 1 << 23
# Seconds between two looks at a file that did not grow; the writer flushes about once a second.
DEFAULT_POLL = 0.2
# Seconds without new rows and without the end of the series after which the writer is taken to
# be gone.
DEFAULT_TIMEOUT = 30.0


class Following(Iterator[np.ndarray]):
    """The rows of a series file as its writer flushes them: each item is a structured array of
    the rows new since the one before (never empty), laid out as open_series lays out the
    events (the fields asked for, in the stream's order, each in the type the file stores it in).
    It ends once the series' record says the series ended and every row it counts was given, or
    once row `stop` was reached; `series` then holds the record (Series with no rows in
    `events`). TimeoutError when neither new rows nor the end came for `timeout` seconds (the
    file missing or not yet open to readers counts the same)."""

    def __init__(self, path: files.PathLike, fields: Sequence[str] | None = None, start: int | None = None,
                 stop: int | None = None, timeout: float = DEFAULT_TIMEOUT, poll: float = DEFAULT_POLL) -> None:
        if (start is not None and start < 0) or (stop is not None and stop < 0):
            raise ValueError("a file followed has no end yet to count from: start and stop must not be negative")
        if timeout <= 0 or poll <= 0:
            raise ValueError(f"timeout ({timeout!r}) and poll ({poll!r}) must be positive")
        self.path = path
        self.fields = list(fields) if fields is not None else None
        self.stop = stop
        self.timeout, self.poll = float(timeout), float(poll)
        # The row the next item starts at.
        self.row = start or 0
        # The series' record, once following ended.
        self.series: Series | None = None
        self._items = self._follow()

    def __iter__(self) -> Following:
        return self

    def __next__(self) -> np.ndarray:
        return next(self._items)

    def _follow(self) -> Iterator[np.ndarray]:
        quiet_since = time.monotonic()
        seen_end = False
        last_error: OSError | None = None
        seen: _Look | None = None  # the last look that read the file, for the time-out's words
        while True:
            look: _Look | None = None
            try:
                look = seen = self._look()
                last_error = None
            except OSError as error:  # not there yet, not yet open to readers, or not readable
                last_error = error
            if look is not None:
                if len(look.events):
                    self.row += len(look.events)
                    quiet_since = time.monotonic()
                    yield look.events
                    continue  # more may be there already
                if self.stop is not None and self.row >= self.stop:
                    self.series = self._record(look.ended, quiet_since)
                    return
                if look.ended:
                    if self.row >= look.counted:
                        self.series = self._record(True, quiet_since)
                        return
                    if not seen_end:
                        seen_end, quiet_since = True, time.monotonic()
            if time.monotonic() - quiet_since > self.timeout:
                raise TimeoutError(self._quiet(seen, last_error))
            time.sleep(self.poll)

    def _look(self) -> _Look:
        """What the file holds now, and the rows from self.row it has that were not given."""
        import h5py
        with h5py.File(self.path, "r", swmr=True) as f:
            data, attrs = f[files.DATA], f[files.ENTRY].attrs
            state = files._text(attrs["end_state"]).rstrip("\0") if "end_state" in attrs else None
            ended = state != "running"
            present = [name for name in files._stored_fields(data)
                       if isinstance(data.get(files.dataset_name(name)), h5py.Dataset)]
            if not present and not ended:  # the datasets come with the first rows
                return _Look(_EMPTY, 0, ended, "running")
            if self.fields is None:
                self.fields = present
            missing = [name for name in self.fields if name not in present]
            if missing:
                raise KeyError(f"{os.fspath(self.path)} has no field {', '.join(missing)} "
                               f"(it has {', '.join(present)})")
            rows = files._rows(data, self.fields, attrs)
            counted = int(attrs.get("event_count", rows))
            last = min(rows, self.row + MAX_ROWS, self.stop if self.stop is not None else rows)
            events = files._read(data, self.fields, self.row, last) if last > self.row else _EMPTY
            return _Look(events, counted, ended, state)

    def _record(self, ended: bool, quiet_since: float) -> Series:
        """The series' record, with no rows. Once the series ended, as the writer left the file
        when it closed it (the end's last attributes are only certain then), waited for as long
        as the time-out allows; else, or then, as a reader sees it while it is written."""
        fields = self.fields or None
        while ended:
            try:
                return files.open_series(self.path, fields=fields, start=0, stop=0)
            except OSError:  # still open for writing: closing
                if time.monotonic() - quiet_since > self.timeout:
                    break
                time.sleep(self.poll)
        return files.open_series(self.path, fields=fields, start=0, stop=0, swmr=True)

    def _quiet(self, look: _Look | None, error: OSError | None) -> str:
        where = f"{os.fspath(self.path)}: nothing new for {self.timeout:g} s"
        if look is None:
            return f"{where}, the file could not be read ({error}); has its writer gone away?"
        failing = f"; the last look failed: {error}" if error is not None else ""
        if look.ended:
            return (f"{where}: the series ended ({look.state}) with {look.counted} events counted, "
                    f"but the datasets hold only {self.row}{failing}")
        return (f"{where}: no rows past {self.row} and the series has not ended (end_state {look.state}); "
                f"has its writer gone away?{failing}")


class _Look:
    __slots__ = ("events", "counted", "ended", "state")

    def __init__(self, events: np.ndarray, counted: int, ended: bool, state: str | None) -> None:
        self.events, self.counted, self.ended, self.state = events, counted, ended, state


_EMPTY = np.zeros(0, np.uint8)
