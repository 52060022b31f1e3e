"""Series files as morv-receive writes them (docs/file-format.md), read into a Series."""

import numpy as np

from morv.series import STREAM_ORDER, Series, event_dtype


def open_series(path, swmr=False):
    """Reads the series in the HDF5 file at `path`: every event field found under /entry/data
    (whatever its stored integer type) into one structured array, and the series' attributes.
    `swmr=True` reads a file that is still being written, up to its last flush. `problems` stays
    empty (files do not keep them); `complete` is the file's complete mark."""
    import h5py  # only here: the rest of the package works without it
    with h5py.File(path, "r", swmr=swmr) as f:
        entry = f["entry"]
        data = entry["data"]
        attrs = entry.attrs
        fields = [name for name in (STREAM_ORDER or data) if isinstance(data.get(name), h5py.Dataset)]
        lengths = [data[name].shape[0] for name in fields]
        # While written, datasets may be longer than the rows flushed and counted.
        rows = min(lengths, default=0)
        if "event_count" in attrs:
            rows = min(rows, int(attrs["event_count"]))
        events = np.zeros(rows, event_dtype(fields if rows else None))
        for name in fields if rows else ():
            events[name] = data[name][:rows]
        return Series(series_id=int(attrs.get("series_id", 0)),
                      config={"ExposureTime": int(attrs.get("exposure_time_ns", 0)),
                              "Filename": _text(attrs.get("file_name", ""))},
                      events=events, complete=bool(attrs.get("complete", 0)), problems=[],
                      batches=int(attrs.get("batch_count", 0)))


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
