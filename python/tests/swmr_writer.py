"""A series file written as morv-receive writes one, in a process of its own, step by step as its
standard input says: in single-writer/multi-reader mode, each flush the rows of every dataset
first, the count (event_count) after them, and the series' end in the record's attributes last.

    swmr_writer.py PATH        then lines: "rows N" (append N rows and flush), "end STATE"
                               (record the end and close); each answered with "ok" once done.

Row i of every field holds a value made from i (values(first, last)), so a reader can tell
each row from any other."""

import sys

import h5py
import numpy as np

STORED = {"channel": "<u2", "time_tag": "<u4", "x": "<u2", "y": "<u2", "t": "<u4", "millisecond_counter": "<u4"}
CHUNK = 4096


def values(first, last):
    """Rows first:last of every field."""
    i = np.arange(first, last, dtype=np.uint64)
    made = {"channel": i % 16, "time_tag": i * 3, "x": i % 65521, "y": (i * 7) % 65536, "t": i,
            "millisecond_counter": i // 1000}
    return {name: column.astype(STORED[name]) for name, column in made.items()}


def text(value):
    return np.bytes_(value.encode().ljust(32, b"\0"))


def main(path):
    with h5py.File(path, "w", libver="latest") as f:
        entry = f.create_group("entry")
        entry.attrs.update({"series_id": 9, "file_name": "/follow.h5", "exposure_time_ns": 10**9, "batch_count": 0,
                            "event_count": 0})
        entry.attrs["end_state"], entry.attrs["end_reason"] = "running", ""
        entry["start_time"] = text("2027-01-04T10:00:00.000Z")
        entry["end_time"] = text("")
        entry["duration"] = 0.0
        data = entry.create_group("data")
        sets = {name: data.create_dataset(name, (0,), kind, chunks=(CHUNK,), maxshape=(None,))
                for name, kind in STORED.items()}
        f.swmr_mode = True
        rows = batches = 0
        for line in sys.stdin:
            word, arg = line.split()
            if word == "rows":
                new = values(rows, rows + int(arg))
                for name, column in new.items():
                    sets[name].resize((rows + len(column),))
                    sets[name][rows:] = column
                f.flush()
                rows, batches = rows + int(arg), batches + 1
                entry.attrs.modify("event_count", rows)
                entry.attrs.modify("batch_count", batches)
                f.flush()
            else:
                entry["end_time"][()] = text("2027-01-04T10:00:03.000Z")
                entry["duration"][()] = 3.0
                # Written in place, as readers may hold the file.
                entry.attrs.modify("end_state", arg)
                entry.attrs.modify("end_reason", "the series-end came after every batch")
                entry.attrs["complete"] = np.uint8(1)
                f.close()
            print("ok", flush=True)
            if word == "end":
                return


if __name__ == "__main__":
    main(sys.argv[1])
