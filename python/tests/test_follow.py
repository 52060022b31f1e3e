"""open_series(path, follow=True) on a file while it is written: by a writer process that writes
as morv-receive does (swmr_writer.py), and by morv-receive itself on the service's simulated
detector. Every row comes once, in order, in the eager read's types; following ends with the
series, or with a TimeoutError when the writer went away."""

import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import morv
from conftest import BUILD, HERE
from swmr_writer import values


class Writer:
    """swmr_writer.py in its own process, told what to write line by line."""

    def __init__(self, path):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "swmr_writer.py"), str(path)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.written = 0

    def send(self, line, wait=True):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if wait:
            assert self.proc.stdout.readline() == "ok\n", f"the writer failed at {line!r}"

    def rows(self, n, wait=True):
        self.send(f"rows {n}", wait)
        self.written += n

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def writer(tmp_path):
    made = []

    def make(name="follow.h5"):
        made.append(Writer(tmp_path / name))
        return made[-1]

    yield make
    for w in made:
        w.close()


def assert_rows(events, fields, first, last):
    expected = values(first, last)
    assert events.dtype.names == tuple(name for name in morv.series.STREAM_ORDER if name in fields)
    for name in events.dtype.names:
        assert events.dtype[name] == expected[name].dtype, name
        assert np.array_equal(events[name], expected[name]), name


def test_each_flush_comes_as_it_is_made_then_the_end_with_the_record(writer, tmp_path):
    w = writer()
    following = morv.open_series(tmp_path / "follow.h5", follow=True, timeout=20, poll=0.01)
    # Flushes within a chunk, across chunks, of one row and of many chunks.
    for n in (100, 4000, 1, 9000, 3 * 4096):
        first = w.written
        w.rows(n)
        assert_rows(next(following), values(0, 0), first, w.written)
        assert following.row == w.written
    w.send("end complete")
    assert next(following, None) is None
    s = following.series
    assert (s.series_id, s.end_state, s.complete, s.batches, s.seconds) == (9, "complete", True, 5, 3.0)
    assert len(s.events) == 0 and s.events.dtype.names == tuple(values(0, 0))
    # Laid out as the eager read lays out the rows.
    assert s.events.dtype == morv.open_series(tmp_path / "follow.h5").events.dtype


FOLLOWED = [
    ("every field", None, None, None),
    ("two fields from a row", ["t", "x"], 3000, None),
    ("one field up to a row", ["y"], 100, 7000),
]


@pytest.mark.parametrize("fields,start,stop", [c[1:] for c in FOLLOWED], ids=[c[0] for c in FOLLOWED])
def test_every_row_once_in_order_of_the_fields_asked(writer, tmp_path, fields, start, stop):
    w = writer()
    for n in (2000, 3000, 1, 5000, 999):  # written while the reader follows
        w.rows(n, wait=False)
    w.send("end stopped_early", wait=False)
    following = morv.open_series(tmp_path / "follow.h5", fields=fields, start=start, stop=stop, follow=True,
                                 timeout=20, poll=0.01)
    items = list(following)
    assert all(len(item) for item in items)
    last = stop if stop is not None else w.written
    assert_rows(np.concatenate(items), fields or values(0, 0), start or 0, last)
    # Stopped at a row, the series may still run; else it ended.
    assert following.series.end_state in (("running", "stopped_early") if stop else ("stopped_early",))


def test_a_writer_gone_away_is_a_time_out_after_the_rows_it_flushed(writer, tmp_path):
    w = writer()
    w.rows(5000)
    w.proc.send_signal(signal.SIGKILL)  # gone without an end: the record still says running
    w.proc.wait()
    following = morv.open_series(tmp_path / "follow.h5", fields=["x"], follow=True, timeout=0.5, poll=0.05)
    assert_rows(next(following), ["x"], 0, 5000)
    with pytest.raises(TimeoutError, match="no rows past 5000 and the series has not ended.*writer gone away"):
        next(following)


def test_a_look_that_fails_between_two_flushes_gives_no_row_again(writer, tmp_path):
    w = writer()
    w.rows(100)
    following = morv.open_series(tmp_path / "follow.h5", follow=True, timeout=20, poll=0.01)
    assert_rows(next(following), values(0, 0), 0, 100)
    look, failures = following._look, []

    def failing_once():  # the file briefly unreadable, as while its writer makes it
        if not failures:
            failures.append(1)
            raise OSError("unable to open the file")
        return look()

    following._look = failing_once
    w.rows(50)
    assert_rows(next(following), values(0, 0), 100, 150)
    assert failures


def test_a_file_that_never_comes_is_a_time_out(tmp_path):
    with pytest.raises(TimeoutError, match="could not be read"):
        next(morv.open_series(tmp_path / "never.h5", follow=True, timeout=0.3, poll=0.05))


def test_a_field_the_file_lacks_is_named(writer, tmp_path):
    w = writer()
    w.rows(10)
    with pytest.raises(KeyError, match="no field time_data"):
        next(morv.open_series(tmp_path / "follow.h5", fields=["x", "time_data"], follow=True, timeout=5))


@pytest.mark.parametrize("arguments", [{"start": -5}, {"stop": -1}, {"lazy": True}, {"timeout": 0}])
def test_what_following_cannot_do_is_refused(tmp_path, arguments):
    with pytest.raises(ValueError):
        morv.open_series(tmp_path / "any.h5", follow=True, **arguments)


def test_following_the_file_morv_receive_writes_gives_what_it_holds_in_the_end(make_service, tmp_path):
    service = make_service(200_000)
    out = tmp_path / "out"
    receiver = subprocess.Popen([f"{BUILD}/bin/morv-receive", "-port", str(service.data), "-series", "1", "-quiet",
                                 "-output-dir", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        service.await_receiver()
        client = morv.Client(service.url)
        client.set_exposure(3000)
        client.set_filename("/followed.h5")
        client.start()
        # Followed from before the file is made.
        following = morv.open_series(out / "followed.h5", follow=True, timeout=30)
        items = list(following)
        output, errors = receiver.communicate(timeout=60)
        assert receiver.returncode == 0, output + errors
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    whole = morv.open_series(out / "followed.h5")
    assert len(items) >= 2  # seen while it was written, a flush at a time
    assert all(item.dtype == whole.events.dtype for item in items)
    followed = np.concatenate(items)  # (which packs the fields: compared field by field)
    assert len(followed) == len(whole.events) == service.report()[0]["events"]
    for name in whole.events.dtype.names:
        assert np.array_equal(followed[name], whole.events[name]), name
    assert (following.series.end_state, following.series.complete) == ("complete", True)
