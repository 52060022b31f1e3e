"""Control calls against the real service: the configuration round trip, the refusals with the
service's status and message, and time-outs."""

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
    ("exposure not a number", lambda c: c.set_exposure("soon"), 409, "Exposure time is expected to be int"),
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
