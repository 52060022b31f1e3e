"""Control calls against the real service: the configuration round trip, the refusals with the
service's status and message, and time-outs."""

import datetime
import socket
import time

import pytest

import morv


@pytest.fixture
def client(make_service):
    return morv.Client(make_service(1000).url, timeout=10)


def test_state_and_configuration_round_trip(client):
    assert client.state() == {"state": "READY", "connected_clients": 0}
    client.set_exposure(250)
    client.set_filename("/data/scan-1 <ü>.h5")
    assert client.exposure() == 250
    assert client.filename() == "/data/scan-1 <ü>.h5"


REFUSALS = [
    # The client refuses what is no whole number of milliseconds itself: sent as it is here.
    ("exposure not a number", lambda c: c._call("PUT", "/v1/config/exposure-time", {"value": "soon"}), 409,
     "Exposure time is expected to be int"),
    ("exposure past 32 bits of ms", lambda c: c.set_exposure(2**31), 409, "Exposure time is out of range"),
    ("file name not a text", lambda c: c.set_filename(7), 409, "Filename is expected to be string"),
    ("start with no exposure", lambda c: c.start(), 500,
     "cannot start an acquisition with a 0 millisecond exposure time"),
    ("start with no receiver", lambda c: (c.set_exposure(100), c.start()), 500,
     "cannot start the acquisition: only 1 connected client is allowed, currently 0"),
]


@pytest.mark.parametrize("call,status,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_carry_status_and_message(client, call, status, message):
    with pytest.raises(morv.ControlError) as refused:
        call(client)
    assert (refused.value.status, refused.value.message) == (status, message)
    assert client.state()["state"] == "READY"


def test_a_service_that_never_answers_times_out():
    with socket.socket() as listener:  # the kernel takes the connection; nobody ever answers
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client = morv.Client(f"http://127.0.0.1:{listener.getsockname()[1]}", timeout=0.3)
        began = time.monotonic()
        with pytest.raises(TimeoutError):
            client.state()
        assert time.monotonic() - began < 5


@pytest.mark.parametrize("url", ["https://127.0.0.1:22000", "127.0.0.1:22000", "http://"])
def test_urls_other_than_http_are_refused(url):
    with pytest.raises(ValueError):
        morv.Client(url)


def test_waiting_for_a_receiver_that_never_comes_times_out(client):
    began = time.monotonic()
    with pytest.raises(TimeoutError):
        client.wait_for_receiver(timeout=0.3)
    assert time.monotonic() - began < 5


@pytest.mark.parametrize("exposure,milliseconds", [
    (250, 250),
    (2.0, 2),
    (datetime.timedelta(seconds=1.5), 1500),
    (datetime.timedelta(minutes=2), 120_000),
])
def test_exposure_in_milliseconds_or_as_a_timedelta(client, exposure, milliseconds):
    client.set_exposure(exposure)
    assert client.exposure() == milliseconds
    assert client.exposure_time() == datetime.timedelta(milliseconds=milliseconds)


@pytest.mark.parametrize("exposure", [1.5, 0.999, float("nan"), float("inf"), datetime.timedelta(microseconds=1500),
                                      "1000", None, True])
def test_exposures_that_are_no_whole_number_of_milliseconds_are_refused_before_sending(client, exposure):
    client.set_exposure(7)
    with pytest.raises(ValueError):
        client.set_exposure(exposure)
    assert client.exposure() == 7


def test_start_gives_the_id_of_each_series(make_service):
    service = make_service(1000)
    client = morv.Client(service.url)
    with morv.Stream(service.endpoint) as stream:
        client.wait_for_receiver()
        client.set_exposure(datetime.timedelta(milliseconds=50))
        for expected in (1, 2):
            assert client.start() == expected
            assert stream.next_series(timeout=30).series_id == expected
