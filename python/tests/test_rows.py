"""The rows the stream gives: each field in the type a series file stores it in, values exact at
the edges of those types, a field widened to uint64 by a value beyond its type, and the rows'
memory reused from series to series. Sent by a sender of our own (a pyzmq PUSH socket)."""

import gc
import json
import time

import numpy as np
import pytest
import zmq

import morv

U16, U32, U64 = np.uint16, np.uint32, np.uint64
TYPES = {"channel": U16, "time_data": U64, "time_tag": U32, "start_counter": U32, "x": U16, "y": U16, "t": U32,
         "sign_counter": U16, "millisecond_counter": U32}
ALL = tuple(TYPES)
LAYOUTS = {
    "delay line": ("channel", "time_tag", "x", "y", "t", "millisecond_counter"),
    "every field": ALL,
    "time data only": ("time_data", "millisecond_counter"),
    "counter only": ("millisecond_counter",),
    "16-bit fields": ("channel", "x", "sign_counter", "millisecond_counter"),
}


def top(name):
    return int(np.iinfo(TYPES[name]).max)


def start(series_id=1):
    return [json.dumps({"config": {"ExposureTime": 10**9, "Filename": "/f.h5"}, "series_id": series_id,
                        "type": "series-start"}).encode(), b""]


def batch(number, events):
    meta = {"batch_number": number, "event_count": len(events), "type": "events"}
    return [json.dumps(meta).encode(), json.dumps({"events": events}, separators=(",", ":")).encode()]


END = [b'{"type":"series-end"}', b""]


class Sender:
    def __init__(self):
        self.context = zmq.Context()
        self.push = self.context.socket(zmq.PUSH)
        self.port = self.push.bind_to_random_port("tcp://127.0.0.1")

    def stream(self):
        s = morv.Stream(f"tcp://127.0.0.1:{self.port}")
        deadline = time.monotonic() + 10
        while not s.connected and time.monotonic() < deadline:
            time.sleep(0.01)
        return s

    def send(self, *messages):
        for m in messages:
            self.push.send_multipart(m)

    def close(self):
        self.push.close(linger=2000)
        self.context.term()


@pytest.fixture
def sender():
    s = Sender()
    yield s
    s.close()


def series_of(sender, *batches):
    with sender.stream() as stream:
        sender.send(start(), *[batch(i + 1, b) for i, b in enumerate(batches)], END)
        return stream.next_series(timeout=10)


@pytest.mark.parametrize("fields", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_each_field_has_its_file_type_and_keeps_its_edges(sender, fields):
    edges = [{name: value(name) for name in fields} for value in (lambda n: 0, lambda n: 1, top)]
    s = series_of(sender, edges)
    assert s.complete, s.problems
    assert s.events.dtype.names == fields
    assert {name: s.events.dtype[name] for name in fields} == {name: TYPES[name] for name in fields}
    for name in fields:
        assert s.events[name].tolist() == [0, 1, top(name)], name
    # Laid out as the C struct NumPy would make of the fields: each on its own alignment.
    assert s.events.dtype == np.dtype([(name, TYPES[name]) for name in fields], align=True)


WIDENED = {
    "a 16-bit field one past its top": ("x", 65_536),
    "a 16-bit field at 64 bits' top": ("channel", 2**64 - 1),
    "a 32-bit time tag of 64 bits": ("time_tag", 2**64 - 1),
    "a 32-bit field one past its top": ("t", 2**32),
}


@pytest.mark.parametrize("name,value", WIDENED.values(), ids=WIDENED.keys())
def test_a_value_beyond_its_type_widens_the_field_to_uint64(sender, name, value):
    fields = LAYOUTS["delay line"]
    before = [{f: top(f) if f == name else 3 for f in fields} for _ in range(1000)]
    beyond = {f: value if f == name else 4 for f in fields}
    s = series_of(sender, before, [beyond, {f: 5 for f in fields}])
    assert s.complete, s.problems
    assert s.events.dtype[name] == U64
    assert all(s.events.dtype[f] == TYPES[f] for f in fields if f != name)
    assert s.events[name].tolist() == [top(name)] * 1000 + [value, 5]
    assert s.events["y"].tolist() == [3] * 1000 + [4, 5]


def test_time_data_holds_64_bits_as_it_is(sender):
    fields = LAYOUTS["every field"]
    s = series_of(sender, [{f: 2**64 - 1 if f == "time_data" else 1 for f in fields}])
    assert (s.events.dtype["time_data"], s.events["time_data"].tolist()) == (U64, [2**64 - 1])


def test_batches_after_a_widening_stay_wide_and_those_before_keep_their_type(sender):
    fields = LAYOUTS["delay line"]
    row = {f: 2 for f in fields}
    with sender.stream() as stream:
        # Asked for batch by batch before they come: batches that arrived before the call would
        # come as one array.
        batches = stream.batches(timeout=10)
        sender.send(start(), batch(1, [row]), batch(2, [dict(row, x=70_000)]), batch(3, [row]), END)
        got = list(batches)
    assert [b.dtype["x"] for b in got] == [U16, U64, U64]
    assert [b["x"].tolist() for b in got] == [[2], [70_000], [2]]
    assert all(b.dtype["t"] == U32 for b in got)


def test_a_series_without_events_has_the_usual_fields_in_their_types(sender):
    s = series_of(sender)
    assert (len(s.events), s.events.dtype.names) == (0, morv.FIELDS)
    assert [s.events.dtype[f] for f in morv.FIELDS] == [TYPES[f] for f in morv.FIELDS]


def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_series_after_series_reuse_the_rows_memory(sender):
    """A scan loop that lets each series go before the next: the next lands in the same memory,
    and the process does not grow over many series."""
    fields = LAYOUTS["delay line"]
    events = [{f: i % 1000 for f in fields} for i in range(50_000)]  # 1 MB of rows
    addresses, rss = [], []
    with sender.stream() as stream:
        for n in range(1, 13):
            sender.send(start(n), *[batch(i + 1, events) for i in range(8)], END)
            series = stream.next_series(timeout=20)
            assert series.complete and len(series.events) == 400_000
            addresses.append(series.events.__array_interface__["data"][0])
            del series
            gc.collect()
            rss.append(rss_kib())
    assert len(set(addresses[1:])) == 1, addresses
    # 8 MB of rows each, more touched past them: twelve of them fresh would be over 100 MB.
    assert max(rss[2:]) - rss[1] < 40_000, rss
