"""Series files as morv-receive writes them (docs/file-format.md), read into a Series: the fields
and rows asked for, each field in the type the file stores it in, and the series' record."""

from __future__ import annotations

import datetime
import json
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np

from morv.series import FIELDS, STREAM_ORDER, Series, stream_dtype

if TYPE_CHECKING:
    from morv.follow import Following

# Where a series file keeps what open_series reads, in one place.
ENTRY = "entry"  # the series' attributes (series_id, end_state, ...)
DATA = "entry/data"  # one dataset per event field
RECORD = {"start_time": "entry/start_time", "end_time": "entry/end_time", "duration": "entry/duration"}
# The dataset in DATA of each event field whose dataset is not named as the field.
DATASETS: dict[str, str] = {}

PathLike = str | os.PathLike


def dataset_name(field: str) -> str:
    """The dataset in DATA that holds the event field `field`."""
    return DATASETS.get(field, field)


@overload
def open_series(path: PathLike, fields: Sequence[str] | None = None, start: int | None = None,
                stop: int | None = None, swmr: bool = False, lazy: bool = False,
                chunk_rows: int | None = None, follow: Literal[False] = False, timeout: float = 30.0,
                poll: float = 0.2) -> Series: ...


@overload
def open_series(path: PathLike, fields: Sequence[str] | None = None, start: int | None = None,
                stop: int | None = None, swmr: bool = False, lazy: bool = False,
                chunk_rows: int | None = None, *, follow: Literal[True], timeout: float = 30.0,
                poll: float = 0.2) -> Following: ...


def open_series(path: PathLike, fields: Sequence[str] | None = None, start: int | None = None,
                stop: int | None = None, swmr: bool = False, lazy: bool = False,
                chunk_rows: int | None = None, follow: bool = False, timeout: float = 30.0,
                poll: float = 0.2) -> Series | Following:
    """Reads the series in the HDF5 file at `path`: its record, and of its events only the rows
    start:stop (as a slice of the events counted, negative from the end) of the fields named in
    `fields` (all the file has by default, in the stream's order; a field it lacks raises
    KeyError), each in the type the file stores it in, as one structured array laid out as the
    stream's (stream_dtype: the fields in the stream's order).

    `swmr=True` reads a file still being written, up to its last flush. `lazy=True` reads nothing
    of the events: `events` is then a dict of Dask arrays, one per field, each chunk of them a
    whole number of the file's chunks (`chunk_rows` rows, by default the multiple of the file's
    chunk nearest 16 Mi rows), each read by whichever worker computes it, opening the file by its
    path (see morv.lazy). `problems` stays empty (files do not keep them); `complete` is the
    file's complete mark.

    `follow=True` follows a file while morv-receive writes it: it gives a Following, an iterator
    of the rows new at each flush (structured arrays as above, of the fields asked for, from row
    `start` up to `stop` where given, neither counted from the end), which ends with the series
    and then holds its record; TimeoutError after `timeout` seconds without new rows or the
    end, a look at the file every `poll` seconds (see morv.follow)."""
    if follow:
        if lazy:
            raise ValueError("a file is followed row by row, not lazily")
        from morv.follow import Following
        return Following(path, fields, start, stop, timeout, poll)
    import h5py  # only here: the rest of the package works without it
    with h5py.File(path, "r", swmr=swmr) as f:
        entry, data = f[ENTRY], f[DATA]
        attrs = entry.attrs
        present = [name for name in _stored_fields(data) if isinstance(data.get(dataset_name(name)), h5py.Dataset)]
        asked = fields is not None
        if fields is None:
            fields = present
        else:
            fields = list(fields)
            missing = [name for name in fields if name not in present]
            if missing:
                raise KeyError(f"{os.fspath(path)} has no field {', '.join(missing)} (it has {', '.join(present)})")
        rows = _rows(data, present, attrs)
        first, last, _ = slice(start, stop).indices(rows)
        last = max(first, last)
        if lazy:
            from morv import lazy as lazy_files
            events: Any = {name: lazy_files.field_array(path, f"{DATA}/{dataset_name(name)}", data[dataset_name(name)],
                                                        first, last, chunk_rows, swmr) for name in fields}
        else:
            events = _read(data, fields if rows or asked else [], first, last)
        return Series(series_id=int(attrs.get("series_id", 0)),
                      config={"ExposureTime": int(attrs.get("exposure_time_ns", 0)),
                              "Filename": _text(attrs.get("file_name", ""))},
                      events=events, complete=bool(attrs.get("complete", 0)), problems=[],
                      batches=int(attrs.get("batch_count", 0)), seconds=_duration(f),
                      start_time=_time(f, "start_time"), end_time=_time(f, "end_time"),
                      end_state=_text(attrs["end_state"]) if "end_state" in attrs else None,
                      end_reason=_text(attrs["end_reason"]) if "end_reason" in attrs else None,
                      account=_account(attrs))


def _account(attrs) -> dict[str, Any] | None:
    """The series-end's account as the receiver kept it (`service_account`, JSON with the stream's
    keys), in the form a streamed series gives it; None where the series ended without one."""
    text = _text(attrs.get("service_account", ""))
    if not text:
        return None
    account = json.loads(text)
    return {key: account[key] for key in ("batches", "events", "not_delivered", "ended", "error")}


def _stored_fields(data) -> list[str]:
    """The event fields the group may hold: in the stream's order where the extension tells it,
    else in the file's."""
    if STREAM_ORDER:
        return list(STREAM_ORDER)
    field_of = {dataset: name for name, dataset in DATASETS.items()}
    return [field_of.get(dataset, dataset) for dataset in data]


def _rows(data, fields, attrs) -> int:
    """The rows every field holds: while written, datasets may be longer than the rows flushed
    and counted."""
    rows = min((data[dataset_name(name)].shape[0] for name in fields), default=0)
    if "event_count" in attrs:
        rows = min(rows, int(attrs["event_count"]))
    return rows


def _read(data, fields, first, last) -> np.ndarray:
    """Rows first:last of `fields`, each in its stored type; no fields: none of the usual ones."""
    stored = {name: data[dataset_name(name)].dtype for name in fields}
    wide = [name for name, kind in stored.items() if kind.itemsize == 8]
    if STREAM_ORDER:
        kind = stream_dtype(fields or None, wide)
    else:  # no extension to lay the rows out as the stream's: the same C layout
        kind = np.dtype([(name, stored[name].newbyteorder("<")) for name in fields] or
                        [(name, "<u8") for name in FIELDS], align=True)
    events = np.empty(last - first, kind)
    for name in fields:
        events[name] = data[dataset_name(name)][first:last]
    return events


def _duration(f) -> float:
    duration = f.get(RECORD["duration"])
    return float(duration[()]) if duration is not None else 0.0


def _time(f, key) -> datetime.datetime | None:
    """A time of the record (UTC, ISO 8601 with milliseconds); None where empty or absent."""
    stored = f.get(RECORD[key])
    if stored is None:
        return None
    text = _text(stored[()]).rstrip("\0").strip()
    if not text:
        return None
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None


def _text(value) -> str:
    if isinstance(value, np.ndarray) and value.shape == ():
        value = value[()]
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
