"""Series from the real service on the simulated detector, against what the simulator made and
what morv-receive received. Two services with the same seed make the same events for their first
series: one is taken by the client, the other by morv-receive (-events-out and -output-dir)."""

import datetime
import json
import shutil
import subprocess
import threading

import h5py
import numpy as np
import pytest

import morv
from conftest import BUILD, Service

RATE = 200_000
EXPOSURE_MS = 300


def run_series(client, name="/scan/run-1.h5"):
    client.set_exposure(EXPOSURE_MS)
    client.set_filename(name)
    client.start()


@pytest.fixture(scope="module")
def twins(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("twins")
    ours, theirs = (Service(str(tmp_path_factory.mktemp(n)), RATE) for n in ("ours", "theirs"))
    try:
        with morv.Stream(ours.endpoint) as stream:
            ours.await_receiver()
            run_series(morv.Client(ours.url))
            series = stream.next_series(timeout=30)
        events_out = tmp / "events.jsonl"
        receiver = subprocess.Popen([f"{BUILD}/bin/morv-receive", "-port", str(theirs.data), "-series", "1", "-quiet",
                                     "-events-out", str(events_out), "-output-dir", str(tmp / "out")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        theirs.await_receiver()
        run_series(morv.Client(theirs.url))
        out, err = receiver.communicate(timeout=60)
        assert receiver.returncode == 0, out + err
        yield {"series": series, "report": ours.report(), "events_out": events_out,
               "file": tmp / "out" / "scan" / "run-1.h5", "tmp": tmp}
    finally:
        ours.close()
        theirs.close()


def test_series_holds_every_event_the_simulator_made(twins):
    s = twins["series"]
    assert (s.series_id, s.complete, s.problems) == (1, True, [])
    assert s.config == {"ExposureTime": EXPOSURE_MS * 1_000_000, "Filename": "/scan/run-1.h5"}
    assert s.events.dtype.names == morv.FIELDS
    assert [s.events.dtype[name] for name in morv.FIELDS] == [np.uint16, np.uint32, np.uint16, np.uint16, np.uint32,
                                                              np.uint32]
    assert len(s.events) == twins["report"][0]["events"] == RATE * EXPOSURE_MS // 1000
    assert s.batches >= 1


def test_series_equals_morv_receive_value_for_value(twins):
    lines = [json.loads(line) for line in open(twins["events_out"])]
    events = twins["series"].events
    assert len(lines) == len(events)
    for name in morv.FIELDS:
        assert np.array_equal(events[name], np.array([e[name] for e in lines], dtype=np.uint64)), name


def test_open_series_reads_the_file_morv_receive_wrote(twins):
    from_file, from_stream = morv.open_series(twins["file"]), twins["series"]
    assert (from_file.series_id, from_file.config, from_file.complete, from_file.batches) == \
        (from_stream.series_id, from_stream.config, True, from_stream.batches)
    # Both give each field in the file's own type, laid out alike: the same array.
    assert from_file.events.dtype == from_stream.events.dtype
    assert np.array_equal(from_file.events, from_stream.events)
    # The series' record: how long it took, how and when it ended.
    assert 0.2 < from_file.seconds < 30
    assert (from_file.end_state, from_file.complete) == ("complete", True)
    assert from_file.end_reason.startswith("the series-end came after every batch")
    assert from_file.start_time.tzinfo is not None and from_file.start_time <= from_file.end_time
    assert abs((from_file.end_time - from_file.start_time).total_seconds() - from_file.seconds) < 0.01
    assert abs(from_file.start_time - datetime.datetime.now(datetime.timezone.utc)) < datetime.timedelta(minutes=5)
    # The service's account, as the series-end carried it to both.
    assert from_file.account == from_stream.account
    assert from_file.account["events"] == len(from_file.events) and from_file.account["not_delivered"] == 0


def test_open_series_reads_past_attributes_groups_and_links_it_does_not_know(twins):
    path = twins["tmp"] / "extended.h5"
    shutil.copy(twins["file"], path)
    with h5py.File(path, "r+") as f:
        data = f["entry/data"]
        data.attrs["signal"] = "x"
        f["entry"].create_group("instrument").attrs["NX_class"] = "NXinstrument"
        data["event_x"] = h5py.SoftLink("/entry/data/x")
        f["entry"].create_dataset("notes", data=np.arange(3))
    extended, events = morv.open_series(path).events, twins["series"].events
    assert all(np.array_equal(extended[name], events[name]) for name in morv.FIELDS)


def test_open_series_of_a_file_without_events(tmp_path):
    path = tmp_path / "empty.h5"
    with h5py.File(path, "w") as f:
        entry = f.create_group("entry")
        entry.attrs.update({"series_id": 4, "file_name": "/e.h5", "exposure_time_ns": 10**6, "batch_count": 0,
                            "event_count": 0, "complete": np.uint8(1)})
        entry.create_group("data").create_dataset("millisecond_counter", (0,), "u2")
    s = morv.open_series(path)
    assert (s.series_id, s.config, s.complete, len(s.events), s.events.dtype.names) == \
        (4, {"ExposureTime": 10**6, "Filename": "/e.h5"}, True, 0, morv.FIELDS)


def test_batches_of_a_stopped_series(make_service):
    service = make_service(100_000)
    client = morv.Client(service.url)
    with morv.Stream(service.endpoint) as stream:
        client.wait_for_receiver()
        client.set_exposure(30_000)
        client.start()
        sizes, stopper = [], threading.Thread(target=client.stop)
        for events in stream.batches(timeout=10):
            assert events.dtype.names == morv.FIELDS
            sizes.append(len(events))
            if not stopper.is_alive() and len(sizes) == 1:
                stopper.start()  # the stop returns once the series-end went out, which this loop takes
        stopper.join(timeout=30)
    made = service.report()[0]
    assert made["interrupted"]
    s = stream.last_series
    assert (s.complete, s.problems, s.events, s.batches) == (True, [], None, len(sizes))
    assert sum(sizes) == made["events"] < 30 * 100_000
    assert client.state()["state"] == "READY"


def test_next_series_gives_up_at_its_timeout():
    with morv.Stream("tcp://127.0.0.1:9") as stream:
        with pytest.raises(TimeoutError):
            stream.next_series(timeout=0.2)


@pytest.mark.parametrize("endpoint", ["127.0.0.1:22001", "tcp://127.0.0.1", "tcp://127.0.0.1:0", "ipc:///tmp/x"])
def test_endpoints_other_than_tcp_are_refused(endpoint):
    with pytest.raises(ValueError):
        morv.Stream(endpoint)


def test_a_closed_stream_refuses_to_read():
    stream = morv.Stream("tcp://127.0.0.1:9")
    stream.close()
    with pytest.raises(ValueError):
        stream.next_series(timeout=0.1)


def test_a_peer_that_is_no_sender_ends_the_stream(tmp_path):
    # A plain TCP listener that answers with HTTP: no ZMTP greeting, a fault that connecting again
    # does not heal.
    import socket
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with morv.Stream(f"tcp://127.0.0.1:{listener.getsockname()[1]}") as stream:
            peer, _ = listener.accept()
            with peer:
                peer.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n" + b"x" * 64)
                with pytest.raises(morv.StreamError):
                    stream.next_series(timeout=10)
