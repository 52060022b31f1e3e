"""One series of events, from the stream or from a file."""

from __future__ import annotations

import dataclasses
import datetime
from collections.abc import Sequence
from typing import Any

import numpy as np

try:
    from morv import _morv
except ImportError:  # a checkout without a build: files are read in the order they list their fields
    _morv = None

# The event keys of the stream, in its order, as the service and morv-receive name them; a series
# carries those its detector's data format has, and always millisecond_counter.
STREAM_ORDER = tuple(name for name, _bits in _morv.FIELDS) if _morv else None
# What a series without events is given: the fields of the usual delay-line layout.
FIELDS = ("channel", "time_tag", "x", "y", "t", "millisecond_counter")


def stream_dtype(fields: Sequence[str] | None, wide: Sequence[str] = ()) -> np.dtype:
    """The structured type of events from the stream carrying `fields`: each field in the unsigned
    type a series file stores it in (channel, x, y, sign_counter uint16; time_tag, start_counter,
    t, millisecond_counter uint32; time_data uint64), those of `wide` uint64 instead, laid out as a
    C struct in the stream's order (each field on its own alignment)."""
    return _morv.row_dtype(list(fields or FIELDS), list(wide))


def events_from_rows(fields, rows):
    """The stream core's rows, already a structured array; one without events and fields gets
    the usual fields."""
    if not fields:
        return np.zeros(0, stream_dtype(None))
    return rows


@dataclasses.dataclass
class Series:
    """`config` is the series-start message's {"ExposureTime": ns, "Filename": name}. `complete`:
    the series-end arrived and nothing was wrong with the framing; `problems` names each fault
    as morv-receive does. `events` is None for a series taken batch by batch (Stream.batches).

    `events` is a structured array, one element per event, indexed by field name
    (`events["x"]`). From the stream each field has the unsigned type a series file stores it in
    (stream_dtype: uint16 or uint32, time_data uint64; a field holding a value beyond its type is
    uint64 from the array that first held one on, as a file widens its dataset); from a file
    (open_series) each field has the type the file stores it in, laid out the same way (a dict
    of Dask arrays instead with lazy=True)."""

    series_id: int
    config: dict[str, Any]
    events: np.ndarray | dict[str, Any] | None
    complete: bool
    problems: list[str]
    batches: int = 0
    seconds: float = 0.0  # from the series-start message to the series-end (or the cut)
    # What the service's series-end said of the series: {"batches", "events", "not_delivered",
    # "ended" ("completed", "stopped" or "failed"), "error"}; None where it said nothing (another
    # sender, or a series cut short).
    account: dict[str, Any] | None = None
    # The record a series file keeps (open_series; None from the stream): when the series-start
    # arrived and when the series ended (UTC), how it ended ("complete", "stopped_early",
    # "failed", "incomplete", "cut_short"; "running" while written) and what that rests on, in
    # words with the figures of the service's account.
    start_time: datetime.datetime | None = None
    end_time: datetime.datetime | None = None
    end_state: str | None = None
    end_reason: str | None = None
