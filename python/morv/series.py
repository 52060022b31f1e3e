"""One series of events, from the stream or from a file."""

import dataclasses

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


def event_dtype(fields):
    """The structured type of events carrying `fields`: one unsigned 64-bit integer each."""
    return np.dtype([(name, "<u8") for name in (fields or FIELDS)])


def events_from_rows(fields, rows):
    """Rows of uint64 values, one column per field, as a structured array (no copy)."""
    dtype = event_dtype(fields)
    if rows.shape[0] == 0:
        return np.zeros(0, dtype)
    return rows.view(dtype).reshape(rows.shape[0])


@dataclasses.dataclass
class Series:
    """`config` is the series-start message's {"ExposureTime": ns, "Filename": name}. `complete`:
    the series-end arrived and nothing was wrong with the framing; `problems` names each fault
    as morv-receive does. `events` is None for a series taken batch by batch (Stream.batches)."""

    series_id: int
    config: dict
    events: np.ndarray
    complete: bool
    problems: list
    batches: int = 0
    seconds: float = 0.0  # from the series-start message to the series-end (or the cut)
    # What the service's series-end said of the series: {"batches", "events", "not_delivered",
    # "ended" ("completed", "stopped" or "failed"), "error"}; None where it said nothing (another
    # sender, or a series cut short).
    account: dict = None
