"""open_series on files made here as morv-receive lays them out (docs/file-format.md): only the
fields and rows asked for, each in its stored type, and the series' record."""

import h5py
import numpy as np
import pytest

import morv
from morv import files

ROWS = 1000
STORED = {"channel": "<u2", "time_tag": "<u4", "x": "<u2", "y": "<u2", "t": "<u8", "millisecond_counter": "<u4"}


def write_series(path, rows=ROWS, counted=None, **attrs):
    """A series file with fields of distinct values (t widened to 64 bits, as a file widens a
    dataset); `counted` rows in event_count where the datasets run longer (a file being written)."""
    values = {}
    with h5py.File(path, "w") as f:
        entry = f.create_group("entry")
        entry.attrs.update({"series_id": 3, "file_name": "/s.h5", "exposure_time_ns": 2 * 10**9, "batch_count": 2,
                            "event_count": rows if counted is None else counted, "end_state": "stopped_early",
                            "end_reason": "the service stopped the series on request", **attrs})
        entry["start_time"] = np.bytes_("2026-12-15T23:41:07.123Z".ljust(32, "\0"))
        entry["end_time"] = np.bytes_("2026-12-15T23:41:09.000Z".ljust(32, "\0"))
        entry["duration"] = 1.877
        data = entry.create_group("data")
        for i, (name, kind) in enumerate(STORED.items()):
            values[name] = (np.arange(rows, dtype=np.uint64) * 7 + i).astype(kind)
            if name == "t":
                values[name] += np.uint64(2**40)
            data.create_dataset(name, data=values[name], chunks=(128,), maxshape=(None,))
    return values


@pytest.fixture
def series_file(tmp_path):
    path = tmp_path / "series.h5"
    return path, write_series(path)


CASES = [
    ("everything", None, None, None),
    ("two fields", ["x", "t"], None, None),
    ("a slice across chunks", ["y"], 100, 400),
    ("from the end", ["channel", "millisecond_counter"], -10, None),
    ("past the end", ["x"], 990, 5000),
    ("empty slice", ["x"], 500, 400),
    ("fields in another order", ["t", "channel"], 0, 3),
]


@pytest.mark.parametrize("fields,start,stop", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_only_the_fields_and_rows_asked_for_in_their_stored_types(series_file, fields, start, stop):
    path, values = series_file
    events = morv.open_series(path, fields=fields, start=start, stop=stop).events
    # In the stream's order, whatever the order asked.
    assert events.dtype.names == tuple(name for name in morv.series.STREAM_ORDER if name in (fields or values))
    for name in events.dtype.names:
        assert events.dtype[name] == np.dtype(STORED[name]), name
        assert np.array_equal(events[name], values[name][start:stop]), name


def test_the_series_record(series_file):
    s = morv.open_series(series_file[0], fields=["x"])
    assert (s.series_id, s.config, s.batches, s.complete) == (3, {"ExposureTime": 2 * 10**9, "Filename": "/s.h5"}, 2,
                                                             False)
    assert (s.seconds, s.end_state, s.end_reason) == (1.877, "stopped_early", "the service stopped the series on request")
    assert s.start_time.isoformat() == "2026-12-15T23:41:07.123000+00:00"
    assert s.end_time.isoformat() == "2026-12-15T23:41:09+00:00"


def test_a_series_being_written_reads_up_to_the_rows_counted(tmp_path):
    path = tmp_path / "running.h5"
    values = write_series(path, counted=300, end_state="running")
    with h5py.File(path, "r+") as f:
        f["entry/end_time"][()] = np.bytes_(b"\0" * 32)
    s = morv.open_series(path, fields=["x"], start=-5)
    assert np.array_equal(s.events["x"], values["x"][295:300])
    assert (s.end_state, s.end_time) == ("running", None)


def test_a_field_the_file_lacks_is_named(series_file):
    with pytest.raises(KeyError, match="no field time_data"):
        morv.open_series(series_file[0], fields=["x", "time_data"])


def test_datasets_are_found_through_the_one_mapping(tmp_path, monkeypatch):
    path = tmp_path / "renamed.h5"
    values = write_series(path)
    with h5py.File(path, "r+") as f:
        f.move("entry/data/x", "entry/data/event_x")
    monkeypatch.setitem(files.DATASETS, "x", "event_x")
    assert np.array_equal(morv.open_series(path, fields=["x"]).events["x"], values["x"])
