"""Framing faults, from a sender of our own (a pyzmq PUSH socket): the client names each the way
morv-receive does, checked by running morv-receive (-output-dir, so that it reads every batch
too) against the same messages."""

import json
import subprocess
import tempfile
import time

import numpy as np
import pytest
import zmq

import morv
from conftest import BUILD


def start(series_id=1):
    return [json.dumps({"config": {"ExposureTime": 10**9, "Filename": "/f.h5"}, "series_id": series_id,
                        "type": "series-start"}).encode(), b""]


def batch(number, xs, count=None):
    events = [{"channel": 1, "time_tag": 2, "x": x, "y": 3, "t": 4, "millisecond_counter": number} for x in xs]
    meta = {"batch_number": number, "event_count": len(xs) if count is None else count, "type": "events"}
    return [json.dumps(meta).encode(), json.dumps({"events": events}).encode()]


def spoiled(number, xs, at):
    """A batch whose event `at` (from 0) carries a text for x."""
    meta, data = batch(number, xs)
    events = json.loads(data)["events"]
    events[at]["x"] = "bad"
    return [meta, json.dumps({"events": events}).encode()]


END = [b'{"type":"series-end"}', b""]


def end(batches, events, not_delivered=0, ended="completed", error=None):
    """A series-end with the service's account of series 1."""
    account = {"batches": batches, "ended": ended, "events": events, "not_delivered": not_delivered,
               "series_id": 1, "type": "series-end"}
    if error:
        account["error"] = error
    return [json.dumps(account, sort_keys=True, separators=(",", ":")).encode(), b""]
BIG = list(range(60_000))  # some 5 MB: read in many parts, by several parsers
GONE = "the sender closes its socket"

CASES = {
    "whole": ([start(), batch(1, [5, 6]), batch(2, [7]), END], [5, 6, 7]),
    "a lost batch": ([start(), batch(1, [5]), batch(3, [7]), END], [5, 7]),
    "a count that differs": ([start(), batch(1, [5, 6], count=3), END], [5, 6]),
    "a batch twice": ([start(), batch(1, [5]), batch(1, [5]), END], [5, 5]),
    "a batch without its data part": ([start(), batch(1, [5])[:1], batch(2, [6]), END], [6]),
    "three frames": ([start(), batch(1, [5]) + [b"extra"], END], [5]),
    "an event that is no event": ([start(), [b'{"batch_number":1,"event_count":1,"type":"events"}',
                                             b'{"events":[{"x":"five","millisecond_counter":1}]}'], END], []),
    "a big batch": ([start(), batch(1, [5]), batch(2, BIG), END], [5] + BIG),
    "a bad event deep in a big batch": ([start(), batch(1, [5]), spoiled(2, BIG, 45_000), END], [5] + BIG[:45_000]),
    "an unknown message": ([start(), [b'{"type":"hello"}', b""], batch(1, [5]), END], [5]),
    "a meta part that is not UTF-8": ([start(), [b'{"type":"\xff"}', b""], batch(1, [5]), END], [5]),
    "a second start": ([start(1), batch(1, [5]), start(2), END], [5]),
    "the sender goes away": ([start(), batch(1, [5]), GONE], [5]),
    "an account that matches": ([start(), batch(1, [5, 6]), batch(2, [7]), end(2, 3)], [5, 6, 7]),
    "an account of events not delivered": ([start(), batch(1, [5]), end(2, 4, 3, "stopped",
                                                                       "receiver stalled: 3 events not sent")], [5]),
    "an account of a batch lost on the way": ([start(), batch(1, [5]), end(2, 2)], [5]),
}


def deliver(push, messages):
    for m in messages:
        if m == GONE:
            break
        push.send_multipart(m)


def finish(context, push):
    push.close(linger=2000)  # what was sent goes out first, then the connection closes
    context.term()


WHOLE = [CASES["whole"][0], CASES["a big batch"][0], CASES["an account that matches"][0]]


def client_view(messages):
    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    port = push.bind_to_random_port("tcp://127.0.0.1")
    with morv.Stream(f"tcp://127.0.0.1:{port}") as stream:
        deadline = time.monotonic() + 10
        while not stream.connected and time.monotonic() < deadline:
            time.sleep(0.01)
        deliver(push, messages)
        finish(context, push)
        return stream.next_series(timeout=10)


def receiver_problems(messages):
    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    port = push.bind_to_random_port("tcp://127.0.0.1")
    with tempfile.TemporaryDirectory() as out, \
            subprocess.Popen([f"{BUILD}/bin/morv-receive", "-port", str(port), "-series", "1", "-quiet",
                              "-output-dir", out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True, errors="replace") as receiver:
        deliver(push, messages)  # blocks until morv-receive is connected
        finish(context, push)
        err = receiver.communicate(timeout=20)[1]
    prefix = "morv-receive: series 1: "
    return [line[len(prefix):] for line in err.splitlines() if line.startswith(prefix)]


@pytest.mark.parametrize("messages,xs", CASES.values(), ids=CASES.keys())
def test_problems_are_named_as_morv_receive_names_them(messages, xs):
    series = client_view(messages)
    assert series.problems == receiver_problems(messages)
    assert series.complete == (messages in WHOLE)
    assert series.events["x"].tolist() == xs
    assert np.all(series.events["channel"] == 1)


def test_a_fault_flood_is_named_in_bounded_lines():
    messages = [start()] + [batch(1, [5])] * 5000 + [END]
    series = client_view(messages)
    assert len(series.problems) == 33
    assert series.problems[-1] == "and 4967 more problems"  # 4999 repeats, 32 of them listed
    assert series.problems == receiver_problems(messages)
    assert len(series.events) == 5000


def test_the_series_end_account_is_handed_on():
    series = client_view(CASES["an account of events not delivered"][0])
    assert series.account == {"batches": 2, "events": 4, "not_delivered": 3, "ended": "stopped",
                              "error": "receiver stalled: 3 events not sent"}
    assert not series.complete
    assert client_view(CASES["whole"][0]).account is None


def test_messages_outside_a_series_are_stray_problems():
    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    port = push.bind_to_random_port("tcp://127.0.0.1")
    with morv.Stream(f"tcp://127.0.0.1:{port}") as stream:
        deliver(push, [batch(1, [5]), batch(2, [6]), END, start(), END])
        finish(context, push)
        series = stream.next_series(timeout=10)
    assert (series.complete, len(series.events)) == (True, 0)
    assert stream.stray_problems == ["batch outside a series"]


@pytest.mark.parametrize("after,expected", [([batch(2, [7]), END], [[5, 6], [7]]), ([END], [[5, 6]])],
                         ids=["a batch follows", "only the end follows"])
def test_batches_called_while_a_series_is_kept_whole_miss_nothing(after, expected):
    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    port = push.bind_to_random_port("tcp://127.0.0.1")
    with morv.Stream(f"tcp://127.0.0.1:{port}") as stream:
        deliver(push, [start(), batch(1, [5, 6])])
        with pytest.raises(TimeoutError):
            stream.next_series(timeout=0.5)  # batch 1 goes into the series kept whole meanwhile
        batches = stream.batches(timeout=10)
        deliver(push, after)
        assert [b["x"].tolist() for b in batches] == expected
        finish(context, push)
    assert (stream.last_series.complete, stream.last_series.batches) == (True, len(after))
